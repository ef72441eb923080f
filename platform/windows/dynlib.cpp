#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/dynlib.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace platform {

// The wide call, since the path is UTF-8 and the ANSI one would read it in the process's code
// page. The loader documents backslashes only, so slashes are turned into them.
bool DynamicLibrary::load(const std::string& path) noexcept {
    unload();
    std::wstring wide;
    try {
        if (path.empty() || !windows_detail::utf8_to_wide(path, wide)) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        }
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    handle_ = reinterpret_cast<void*>(LoadLibraryW(wide.c_str()));
    return handle_ != nullptr;
}

void DynamicLibrary::unload() noexcept {
    if (handle_ != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(std::exchange(handle_, nullptr)));
}

void* DynamicLibrary::symbol(const char* name) const noexcept {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

// The system's text for the thread's last error, then its code.
std::string DynamicLibrary::lastError() {
    const DWORD code = GetLastError();
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring_view view(text != nullptr ? text : L"", text != nullptr ? n : 0);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' '))
        view.remove_suffix(1);
    std::string reason;
    try {
        reason = wide_to_utf8(view);
    } catch (...) {
        if (text != nullptr) LocalFree(text);
        throw;
    }
    if (text != nullptr) LocalFree(text);
    return (reason.empty() ? "" : reason + " ") + "(error " + std::to_string(code) + ")";
}

}  // namespace platform
