// Read-only memory mapping of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Why a file could not be mapped, in the caller's terms rather than the OS's.
enum class FileError {
    None,
    NotFound,      // no such file, or a path component is missing
    AccessDenied,  // the OS refused to open it for reading
    NotAFile,      // a directory, device, pipe or socket
    BadPath,       // the path cannot be expressed to the OS (e.g. not convertible)
    IoError,       // any other failure to open, size or read it
    MapFailed,     // opened and sized, but the mapping itself was refused
};

// Owns one read-only mapping of a file's full contents. An empty file is opened without a
// mapping (data() is null, size() is 0), since mapping zero bytes is an error on both sides.
// The mapping is private and read-only: nothing can write through it, and bytes past size()
// are never touched. A file shortened by someone else while it is mapped can still fault on
// access; the callers read scans that nobody writes to at the same time.
class MappedFile {
  public:
    MappedFile() noexcept = default;
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the file named by a UTF-8 path, replacing (and unmapping) what was held.
    FileError open(const std::string& utf8Path) noexcept;
    void close() noexcept;

    bool isOpen() const noexcept { return open_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

  private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool open_ = false;
    // Windows keeps the mapping object beside the view; POSIX needs nothing more.
    void* mapping_ = nullptr;
};

}  // namespace platform
