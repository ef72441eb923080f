// A scan file opened and checked: the format layer under the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/zfcore/FileName.h"
#include "sdk/zfcore/export.h"
#include "sdk/zfs/zfserr.h"

namespace zf {

// The header of a scan file, decoded and checked.
struct ScanFileHeader {
    std::uint32_t version = 0;
    std::int32_t lines = 0;
    std::int32_t pixelsPerLine = 0;
    std::int32_t imageWidth = 0;
    std::int32_t rfMin = 0;
    std::int32_t rfMax = 0;
    std::int32_t wayMode = -1;
    bool colour = false;
    bool transform = false;
    bool unclampedImage = false;  // panorama cells may lie one past the grid
};

// Why a read of pixel records after the open got less than it asked for.
struct ReadFailure {
    enum class Kind { None, Shrunk, Failed };
    Kind kind = Kind::None;
    std::int32_t firstLine = 0;  // the lines asked for
    std::int32_t lineCount = 0;
    std::uint64_t offset = 0;      // the first byte asked for
    std::uint64_t length = 0;      // the bytes asked for
    std::uint64_t sizeAtOpen = 0;  // the file's size when it was opened
    std::uint64_t sizeNow = 0;     // Shrunk: its size after the read
    int osError = 0;               // Failed: the OS's code
};

// The OS's text for a ReadFailure's error code (UTF-8, never empty).
ZFCORE_API std::string describeSystemError(int osError);

// Owns one open scan file. open() checks everything before it hands the file out: the header,
// the placement of every section inside the file, the zero gaps and the checksum of the header
// and of every section, reading the whole file once. Header, angle tables and pose stay in
// memory; pixel records are read on request, by positioned reads into the caller's buffer (no
// memory mapping, so a file shortened by someone else gives a failed read, never a signal).
class ZFCORE_API ScanFile {
  public:
    // Null, with `err` saying why, when the file cannot be used; `err` is ZFS_OK otherwise.
    static std::unique_ptr<ScanFile> open(const FileName& name, zfs::zfserr_t& err) noexcept;

    ~ScanFile();
    ScanFile(const ScanFile&) = delete;
    ScanFile& operator=(const ScanFile&) = delete;

    const ScanFileHeader& header() const noexcept;
    // The UTF-8 path the file was opened by.
    const std::string& path() const noexcept;
    // Azimuth of line l and elevation of pixel index p, in radians. Indices must be in range.
    double lineAzimuth(std::int32_t l) const noexcept;
    double pixelElevation(std::int32_t p) const noexcept;
    // The 16 elements of the transformation, row-major; false when the scan has none.
    bool pose(double* out16) const noexcept;
    // Bytes of one line's records: pixelsPerLine x 16.
    std::uint64_t lineBytes() const noexcept;

    // Reads the records of lines [first, first + count) into out (count x lineBytes() bytes),
    // line-major. The range must lie inside the scan. False, with `failure` saying why, when the
    // file has become shorter than it was at open (checked after every read: a read that races
    // with a cut may come back complete but hold zeros) or the OS fails to read it; `out` is
    // then partly written. Safe to call from several threads at once.
    bool readLines(std::int32_t first, std::int32_t count, std::uint8_t* out,
                   ReadFailure& failure) const noexcept;

  private:
    struct Impl;
    explicit ScanFile(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zf
