/*
 * Wraps dlopen, dlsym and dlclose; unload nulls the handle, so no library is closed twice.
 */
#include <dlfcn.h>

#include <utility>

#include "platform/dynlib.h"

namespace platform {

bool DynamicLibrary::load(const std::string& path) noexcept {
    unload();
    // RTLD_NOW makes unresolved symbols fail the load itself; RTLD_LOCAL keeps this library's
    // symbols out of other libraries' lookups.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle_ != nullptr;
}

void DynamicLibrary::unload() noexcept {
    if (handle_ != nullptr) dlclose(std::exchange(handle_, nullptr));
}

void* DynamicLibrary::symbol(const char* name) const noexcept {
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

std::string DynamicLibrary::lastError() {
    const char* e = dlerror();
    return e != nullptr ? e : "";
}

}  // namespace platform
