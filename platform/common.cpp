/*
 * Code shared by the POSIX and Windows sides: a test counter that makes lock creation fail, move
 * and destroy for the owning DynamicLibrary and InputFile wrappers, and the overload of
 * wide_to_utf8 that accepts null.
 */
#include "platform/common.h"

#include <atomic>
#include <utility>

#include "platform/dynlib.h"
#include "platform/input_file.h"

namespace platform {

namespace {
std::atomic<int> g_failLocks{0};
}

void fail_next_lock_creations(int n) noexcept {
    g_failLocks.store(n);
}

bool consume_injected_lock_failure() noexcept {
    int n = g_failLocks.load();
    // compare_exchange_weak reloads n whenever another thread changed it, so each decrement is
    // claimed exactly once: after fail_next_lock_creations(2), two calls return true and the third
    // returns false.
    while (n > 0) {
        if (g_failLocks.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

DynamicLibrary::~DynamicLibrary() {
    unload();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    // The self-move guard keeps this object from unloading the very handle it is about to take.
    if (this != &other) {
        unload();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

std::string wide_to_utf8(const wchar_t* text) {
    if (text == nullptr) return {};
    return wide_to_utf8(std::wstring_view(text));
}

// Ownership of an input file is the same on every system; only open, read and close differ.
InputFile::~InputFile() {
    close();
}

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), size_(std::exchange(other.size_, 0)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kNoHandle);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

}  // namespace platform
