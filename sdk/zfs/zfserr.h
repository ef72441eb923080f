// Result codes of opening a scan, and their texts.
#pragma once

#include <cstdint>

#include "sdk/zfs/export.h"

namespace zfs {

// Every way an open can fail has its own code, so a caller (and a test) can tell them apart.
// The numbers are stable; new codes are only ever appended.
enum zfserr_t : std::int32_t {
    ZFS_OK = 0,
    ZFS_ERR_UNKNOWN = 1,           // nothing reported yet; callers preset their code to it
    ZFS_ERR_INVALID_NAME = 2,      // empty file name, or one that is not valid UTF-8
    ZFS_ERR_INVALID_MODE = 3,      // the open mode has unknown bits or lacks line access
    ZFS_ERR_NOT_FOUND = 4,         // no file at that path
    ZFS_ERR_ACCESS_DENIED = 5,     // the file exists but may not be read
    ZFS_ERR_NOT_A_FILE = 6,        // a directory, device, pipe or socket
    ZFS_ERR_READ_FAILED = 7,       // any other failure of the operating system to read it
    ZFS_ERR_EMPTY = 8,             // zero bytes long
    ZFS_ERR_BAD_MAGIC = 9,         // does not start like a scan file
    ZFS_ERR_BAD_VERSION = 10,      // a scan file of a version this library does not read
    ZFS_ERR_TRUNCATED = 11,        // shorter than its header says
    ZFS_ERR_TRAILING_DATA = 12,    // longer than its header says
    ZFS_ERR_HEADER_CHECKSUM = 13,  // the header's checksum does not match
    ZFS_ERR_BAD_HEADER = 14,       // header fields with values no writer produces
    ZFS_ERR_BAD_DIMENSIONS = 15,   // a negative line or pixel count
    ZFS_ERR_TOO_MANY_PIXELS = 16,  // lines x pixels beyond the signed 32-bit range
    ZFS_ERR_EXCEEDS_FILE = 17,     // lines x pixels (or the tables) do not fit in the file
    ZFS_ERR_BAD_IMAGE_WIDTH = 18,  // panorama grid width zero, negative or absurdly large
    ZFS_ERR_BAD_LAYOUT = 19,       // sections not at the offsets where a writer puts them
    ZFS_ERR_ANGLES_CHECKSUM = 20,  // the angle tables are damaged
    ZFS_ERR_POSE_CHECKSUM = 21,    // the transformation is damaged
    ZFS_ERR_PIXELS_CHECKSUM = 22,  // the pixel data is damaged
    ZFS_ERR_MAP_FAILED = 23,       // no longer reported: the reader maps no file into memory
    ZFS_ERR_OUT_OF_MEMORY = 24,    // no memory for the reader's tables
    ZFS_ERR_CHANGED = 25,          // the file became shorter while it was being opened
    ZFS_ERR_NAME_TOO_LONG = 26,    // the path, or a name in it, is longer than the system allows
    ZFS_ERR_GAP_NOT_ZERO = 27,     // bytes in the padding between sections are not zero
    ZFS_ERR_BAD_FILE_SIZE = 28,    // the header's file size is not what its sections add up to
    ZFS_ERR_STRAY_POSE_CHECKSUM = 29,  // a pose checksum in a scan that has no pose
};

// Plain-words text of a code, NUL-terminated, in static storage (never null, never freed).
// Unknown codes get a text that says so.
ZFS_API const wchar_t* ZFSErrorString(zfserr_t code) noexcept;

}  // namespace zfs
