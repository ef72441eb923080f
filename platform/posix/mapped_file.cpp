/*
 * POSIX MappedFile opens the path read-only, uses fstat to check that it is a regular file whose
 * size fits size_t, then maps it privately and read-only. Descriptor closes the file on every
 * return, since the mapping stays valid without it. close unmaps and resets every field, so open
 * can call it first.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <utility>

#include "platform/mapped_file.h"

namespace platform {

namespace {

FileError from_errno(int e) noexcept {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return FileError::NotFound;
        case EACCES:
        case EPERM:
            return FileError::AccessDenied;
        case EISDIR:
            return FileError::NotAFile;
        case ENAMETOOLONG:
        // A name too long for the OS is reported as a path that cannot be expressed.
        case EILSEQ:
            return FileError::BadPath;
        default:
            return FileError::IoError;
    }
}

// Closes the descriptor on every path out of open(); the mapping outlives it.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

FileError MappedFile::open(const std::string& utf8Path) noexcept {
    close();
    if (utf8Path.empty() || utf8Path.find('\0') != std::string::npos) return FileError::BadPath;
    // O_NONBLOCK keeps a FIFO from blocking the open; fstat rejects it right after.
    Descriptor d{::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (d.fd < 0) return from_errno(errno);
    struct stat st {};
    if (::fstat(d.fd, &st) != 0) return from_errno(errno);
    if (!S_ISREG(st.st_mode)) return FileError::NotAFile;
    if (st.st_size < 0) return FileError::IoError;
    // Only a 32-bit size_t can be exceeded here; there, a 5 GiB file cannot be mapped whole.
    if (static_cast<unsigned long long>(st.st_size) > std::numeric_limits<std::size_t>::max())
        return FileError::MapFailed;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > 0) {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, d.fd, 0);
        // EACCES from mmap means the file may not be mapped for reading; any other error means the
        // mapping itself was refused.
        if (p == MAP_FAILED)
            return errno == EACCES ? FileError::AccessDenied : FileError::MapFailed;
        data_ = static_cast<const std::uint8_t*>(p);
    }
    size_ = size;
    open_ = true;
    return FileError::None;
}

void MappedFile::close() noexcept {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    open_ = false;
    mapping_ = nullptr;
}

}  // namespace platform
