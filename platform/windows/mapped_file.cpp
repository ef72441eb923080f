/*
 * Maps a whole disk file read-only into memory by UTF-8 path. open closes any earlier mapping,
 * checks and converts the path with its own converter, and refuses directories and non-disk
 * handles. Only after all of that does it create the mapping and view. An empty file is opened
 * without any mapping: open_ is true while data_ stays null and size_ 0. close undoes either
 * state.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <utility>

#include "platform/mapped_file.h"

namespace platform {

namespace {

// Unlike the input file's version, an overlong name becomes BadPath here, and there is no
// NameTooLong.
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
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return FileError::BadPath;
        default:
            return FileError::IoError;
    }
}

bool utf8_to_wide(const std::string& in, std::wstring& out) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(),
                                      static_cast<int>(in.size()), nullptr, 0);
    // A zero-length result counts as failure, and so does invalid UTF-8, which
    // MB_ERR_INVALID_CHARS makes the sizing call reject; open has already refused the empty path.
    if (n <= 0) return false;
    out.assign(static_cast<std::size_t>(n), L'\0');
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(),
                               static_cast<int>(in.size()), out.data(), n) == n;
}

}  // namespace

FileError MappedFile::open(const std::string& utf8Path) noexcept {
    close();
    if (utf8Path.empty() || utf8Path.find('\0') != std::string::npos) return FileError::BadPath;
    std::wstring wide;
    try {
        if (!utf8_to_wide(utf8Path, wide)) return FileError::BadPath;
    } catch (...) {
        return FileError::IoError;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return from_last_error(GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileError::NotAFile;

    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return from_last_error(GetLastError());
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return FileError::NotAFile;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) {
        CloseHandle(file);
        return FileError::IoError;
    }
    // A zero-length file cannot be mapped, so it is opened without a view, and readers see size 0
    // and null data.
    if (size.QuadPart == 0) {
        CloseHandle(file);
        open_ = true;
        return FileError::None;
    }
    // Sizes 0, 0 map the file at its current length; the view below then covers that whole
    // mapping.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);  // the mapping object keeps the file open
    // The file handle is already closed here, so a failure leaves nothing open.
    if (mapping == nullptr) return FileError::MapFailed;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        CloseHandle(mapping);
        return FileError::MapFailed;
    }
    data_ = static_cast<const std::uint8_t*>(view);
    size_ = static_cast<std::size_t>(size.QuadPart);
    mapping_ = mapping;
    open_ = true;
    return FileError::None;
}

// Every field is reset, so the object is closed again whichever step of open it stopped at.
void MappedFile::close() noexcept {
    if (data_ != nullptr) UnmapViewOfFile(data_);
    if (mapping_ != nullptr) CloseHandle(static_cast<HANDLE>(mapping_));
    data_ = nullptr;
    size_ = 0;
    open_ = false;
    mapping_ = nullptr;
}

}  // namespace platform
