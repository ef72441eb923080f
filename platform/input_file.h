// Reading a file through positioned reads into the caller's buffers.
//
// No memory mapping: a mapped file that another process shortens turns the next access to a
// page past its new end into a signal (SIGBUS on POSIX, an in-page exception on Windows),
// which would end the process that reads it. A read is a system call instead, and a shortened
// file merely makes it come up short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Why a file could not be opened, in the caller's terms rather than the OS's.
enum class FileError {
    None,
    NotFound,      // no such file, or a path component is missing
    AccessDenied,  // the OS refused to open it for reading
    NotAFile,      // a directory, device, pipe or socket
    BadPath,       // the path cannot be expressed to the OS (e.g. not convertible)
    NameTooLong,   // the path, or one of its components, is longer than the OS allows
    IoError,       // any other failure to open or size it
};

// The outcome of one positioned read. `bytes` short of the request: the file ends there
// (osError 0) or the OS failed to read on (osError holds its error code).
struct ReadResult {
    std::size_t bytes = 0;
    int osError = 0;
};

// One file opened for reading. The size is taken once at open; reads are positioned, so one
// InputFile keeps no file position and reads may come in any order. On Windows the file is
// opened with a share mode that lets others read it but neither write, shorten nor delete it
// while it is open; POSIX has no such mode, so readers must expect a file to change under them.
class InputFile {
  public:
    InputFile() noexcept = default;
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens the regular file named by a UTF-8 path, replacing (and closing) what was held.
    FileError open(const std::string& utf8Path) noexcept;
    void close() noexcept;

    bool isOpen() const noexcept { return handle_ != kNoHandle; }
    // The file's size when it was opened.
    std::uint64_t size() const noexcept { return size_; }

    // Reads n bytes at offset into out, going on after partial reads and interruptions, until
    // all are read, the file ends or the OS reports an error.
    //
    // A read that races with another process shortening the file may come back complete yet
    // hold zeros where the cut went (the OS lowers the size first, then drops the data). Check
    // currentSize() after the read: while it has not fallen below what was read, the bytes are
    // the file's.
    ReadResult readAt(std::uint64_t offset, void* out, std::size_t n) const noexcept;
    // The file's size now. 0, or the OS's error code (and nothing written) when it cannot tell.
    int currentSize(std::uint64_t& out) const noexcept;

    // The OS's text for an error code of ReadResult (UTF-8, never empty).
    static std::string describeError(int osError);

  private:
    static constexpr std::intptr_t kNoHandle = -1;  // also Windows' INVALID_HANDLE_VALUE
    std::intptr_t handle_ = kNoHandle;  // POSIX: the descriptor; Windows: the HANDLE's value
    std::uint64_t size_ = 0;
};

}  // namespace platform
