#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <utility>

#include "platform/input_file.h"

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
        case ENXIO:  // a socket, or a device without a driver behind it
        case ENODEV:
            return FileError::NotAFile;
        case ENAMETOOLONG:
            return FileError::NameTooLong;
        case EILSEQ:
            return FileError::BadPath;
        default:
            return FileError::IoError;
    }
}

int fd_of(std::intptr_t handle) noexcept {
    return static_cast<int>(handle);
}

}  // namespace

FileError InputFile::open(const std::string& utf8Path) noexcept {
    close();
    if (utf8Path.empty() || utf8Path.find('\0') != std::string::npos) return FileError::BadPath;
    // O_NONBLOCK keeps a FIFO from blocking the open; fstat rejects it right after.
    const int fd = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        // Some kinds of file fail to open with codes that say little (a socket gives ENXIO,
        // some devices EIO or ENODEV): when the path names something that is not a regular
        // file, that is the fault to report.
        struct stat st {};
        if (e != ENOENT && e != ENAMETOOLONG && ::stat(utf8Path.c_str(), &st) == 0 &&
            !S_ISREG(st.st_mode))
            return FileError::NotAFile;
        return from_errno(e);
    }
    struct stat st {};
    FileError err = FileError::None;
    if (::fstat(fd, &st) != 0)
        err = from_errno(errno);
    else if (!S_ISREG(st.st_mode))
        err = FileError::NotAFile;
    else if (st.st_size < 0)
        err = FileError::IoError;
    if (err != FileError::None) {
        ::close(fd);
        return err;
    }
    // The reader goes front to back; let the kernel read ahead generously.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    handle_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return FileError::None;
}

void InputFile::close() noexcept {
    if (handle_ != kNoHandle) ::close(fd_of(handle_));
    handle_ = kNoHandle;
    size_ = 0;
}

ReadResult InputFile::readAt(std::uint64_t offset, void* out, std::size_t n) const noexcept {
    ReadResult r;
    if (handle_ == kNoHandle) {
        r.osError = EBADF;
        return r;
    }
    auto* dst = static_cast<unsigned char*>(out);
    constexpr std::size_t kMaxPerCall = std::size_t{1} << 30;
    while (r.bytes < n) {
        const std::uint64_t at = offset + r.bytes;
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;  // no byte
        const std::size_t want = std::min(n - r.bytes, kMaxPerCall);
        const ssize_t got = ::pread(fd_of(handle_), dst + r.bytes, want, static_cast<off_t>(at));
        if (got > 0) {
            r.bytes += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;  // end of file
        } else if (errno != EINTR) {
            r.osError = errno;
            break;
        }
    }
    return r;
}

int InputFile::currentSize(std::uint64_t& out) const noexcept {
    if (handle_ == kNoHandle) return EBADF;
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) return errno;
    if (st.st_size < 0) return EOVERFLOW;
    out = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

std::string InputFile::describeError(int osError) {
    char buffer[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = ::strerror_r(osError, buffer, sizeof buffer);
#else
    const char* text = ::strerror_r(osError, buffer, sizeof buffer) == 0 ? buffer : nullptr;
#endif
    if (text == nullptr || *text == '\0') return "system error " + std::to_string(osError);
    return text;
}

}  // namespace platform
