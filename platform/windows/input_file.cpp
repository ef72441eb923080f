/*
 * Opens a disk file by UTF-8 path for positioned reads and turns Windows error codes into
 * FileError. open calls close first, so an old handle is never kept, then refuses bad or overlong
 * paths, directories and non-disk handles before it stores the handle and size. readAt reads at
 * any offset in a loop, currentSize rereads the size, and describeError gives an OS code's text. A
 * closed object holds kNoHandle and size 0, and readAt and currentSize then report
 * ERROR_INVALID_HANDLE.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/common.h"
#include "platform/input_file.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

// Missing files, paths and drives become NotFound, and sharing and lock conflicts count as
// AccessDenied; every code not listed becomes IoError.
FileError from_last_error(DWORD e) noexcept {
    switch (e) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return FileError::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return FileError::AccessDenied;
        case ERROR_FILENAME_EXCED_RANGE:
            return FileError::NameTooLong;
        case ERROR_INVALID_NAME:
            return FileError::BadPath;
        default:
            return FileError::IoError;
    }
}

// No Windows file system takes a name of more than 255 UTF-16 units, whatever the path's
// length; the system itself reports such a name as merely missing.
bool has_overlong_name(const std::wstring& path) noexcept {
    std::size_t run = 0;
    for (const wchar_t c : path) {
        run = (c == L'\\' || c == L'/') ? 0 : run + 1;
        if (run > 255) return true;
    }
    return false;
}

HANDLE handle_of(std::intptr_t h) noexcept {
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

FileError InputFile::open(const std::string& utf8Path) noexcept {
    close();
    if (utf8Path.empty() || utf8Path.find('\0') != std::string::npos) return FileError::BadPath;
    if (utf8Path.size() > 32767) return FileError::NameTooLong;  // beyond any Windows path
    std::wstring wide;
    try {
        if (!windows_detail::utf8_to_wide(utf8Path, wide)) return FileError::BadPath;
    } catch (...) {
        // The conversion throws only when the wide string cannot be allocated; this noexcept
        // function reports that as IoError.
        return FileError::IoError;
    }
    if (has_overlong_name(wide)) return FileError::NameTooLong;
    // Attributes come first so that a directory is reported as NotAFile and not as the access
    // error CreateFileW gives for it.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return from_last_error(GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileError::NotAFile;

    // Others may read the file while it is open, but not write, shorten, rename or delete it:
    // the data the reader checked at open stays what it reads afterwards.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return from_last_error(GetLastError());
    // Pipes and character devices such as a console open, but they are refused: readAt and the
    // stored size need a disk file.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return FileError::NotAFile;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) {
        CloseHandle(file);
        return FileError::IoError;
    }
    // The handle is stored only after every check has passed, so a failed open leaves the object
    // closed.
    handle_ = reinterpret_cast<std::intptr_t>(file);
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    return FileError::None;
}

void InputFile::close() noexcept {
    if (handle_ != kNoHandle) CloseHandle(handle_of(handle_));
    handle_ = kNoHandle;
    size_ = 0;
}

ReadResult InputFile::readAt(std::uint64_t offset, void* out, std::size_t n) const noexcept {
    ReadResult r;
    if (handle_ == kNoHandle) {
        r.osError = static_cast<int>(ERROR_INVALID_HANDLE);
        return r;
    }
    auto* dst = static_cast<unsigned char*>(out);
    // Each ReadFile takes a DWORD count, so at most 1 GiB is asked for per call: n = 3 GiB + 5
    // bytes takes four calls.
    constexpr std::size_t kMaxPerCall = std::size_t{1} << 30;
    while (r.bytes < n) {
        const std::uint64_t at = offset + r.bytes;
        // A positioned read on a synchronous handle: the offset travels in the OVERLAPPED.
        OVERLAPPED position{};
        // at = 0x100000010 gives Offset 0x10 and OffsetHigh 1.
        position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto want = static_cast<DWORD>(std::min(n - r.bytes, kMaxPerCall));
        DWORD got = 0;
        if (!ReadFile(handle_of(handle_), dst + r.bytes, want, &got, &position)) {
            const DWORD e = GetLastError();
            // A read past the end stops as a short count with osError left as the result was made;
            // other failures keep their code, and the bytes read so far stay counted.
            if (e != ERROR_HANDLE_EOF) r.osError = static_cast<int>(e);
            break;
        }
        if (got == 0) break;  // end of file
        r.bytes += got;
    }
    return r;
}

// Asks the handle again instead of using size_ from open. It returns 0 and sets out, or a Windows
// error code and leaves out unchanged.
int InputFile::currentSize(std::uint64_t& out) const noexcept {
    if (handle_ == kNoHandle) return static_cast<int>(ERROR_INVALID_HANDLE);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(handle_), &size)) return static_cast<int>(GetLastError());
    if (size.QuadPart < 0) return static_cast<int>(ERROR_INVALID_DATA);
    out = static_cast<std::uint64_t>(size.QuadPart);
    return 0;
}

// FormatMessageW allocates the text, which is freed on every path, including when the conversion
// throws. Trailing CR, LF and spaces are cut. A code with no system text gives "system error 5"
// for osError 5.
std::string InputFile::describeError(int osError) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(osError), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string utf8;
    if (n > 0 && text != nullptr) {
        std::wstring_view view(text, n);
        while (!view.empty() &&
               (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' '))
            view.remove_suffix(1);
        try {
            utf8 = wide_to_utf8(view);
        } catch (...) {
            LocalFree(text);
            throw;
        }
    }
    if (text != nullptr) LocalFree(text);
    if (utf8.empty()) utf8 = "system error " + std::to_string(osError);
    return utf8;
}

}  // namespace platform
