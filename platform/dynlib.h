// Loading a shared library at run time and looking up its symbols.
#pragma once

#include <string>

namespace platform {

// Owns one loaded library; frees it when destroyed or when another library replaces it.
class DynamicLibrary {
  public:
    DynamicLibrary() noexcept = default;
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads by narrow (UTF-8) path or by bare name through the system's library search.
    // Replaces (and frees) what was held; false when nothing could be loaded.
    bool load(const std::string& path) noexcept;
    void unload() noexcept;
    bool loaded() const noexcept { return handle_ != nullptr; }
    // The address of `name`, or null.
    void* symbol(const char* name) const noexcept;
    // The loader's reason for the last failed load on this thread (may be empty).
    static std::string lastError();

  private:
    void* handle_ = nullptr;
};

}  // namespace platform
