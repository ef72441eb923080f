/*
 * Wraps one platform recursive lock: both constructors create it, the destructor destroys it, and
 * lock and unlock forward to it. Only the default constructor warns at once when creation fails.
 */
#include "core/Threads/Mutex.h"

#include "core/Threads/checkAndWarn.h"
#include "platform/platform.h"

namespace tessyl {

Mutex::Mutex() : section_(platform::create_recursive_lock()) {
    if (section_ == nullptr) reportInitFailure(nullptr);
}

Mutex::Mutex(DeferWarning) noexcept : section_(platform::create_recursive_lock()) {}

Mutex::~Mutex() {
    platform::destroy_recursive_lock(section_);
}

void Mutex::lock() noexcept {
    platform::lock(section_);
}

void Mutex::unlock() noexcept {
    platform::unlock(section_);
}

void Mutex::reportInitFailure(LogSink* target) noexcept {
    checkAndWarnTo(target, false, __FILE__, __LINE__, "Failed to initialize critical section.\n");
}

}  // namespace tessyl
