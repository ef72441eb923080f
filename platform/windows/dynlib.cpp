#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <utility>

#include "platform/dynlib.h"

namespace platform {

bool DynamicLibrary::load(const std::string& path) noexcept {
    unload();
    handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
    return handle_ != nullptr;
}

void DynamicLibrary::unload() noexcept {
    if (handle_ != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(std::exchange(handle_, nullptr)));
}

void* DynamicLibrary::symbol(const char* name) const noexcept {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

std::string DynamicLibrary::lastError() {
    return "error " + std::to_string(GetLastError());
}

}  // namespace platform
