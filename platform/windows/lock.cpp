/*
 * Wraps a Windows critical section, which the thread holding it may enter again, behind an opaque
 * heap-allocated handle. Creation may return null, and lock, unlock and destroy each ignore a null
 * handle.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <new>

#include "platform/common.h"

namespace platform {

struct RecursiveLock {
    CRITICAL_SECTION section;
};

RecursiveLock* create_recursive_lock() noexcept {
    // When consume_injected_lock_failure reports true, creation fails with null before anything is
    // allocated.
    if (consume_injected_lock_failure()) return nullptr;
    auto* created = new (std::nothrow) RecursiveLock{};  // zero-filled
    if (created == nullptr) return nullptr;
    if (InitializeCriticalSectionAndSpinCount(&created->section, 4096) != 1) {
        delete created;
        return nullptr;
    }
    return created;
}

void destroy_recursive_lock(RecursiveLock* lock) noexcept {
    if (lock == nullptr) return;
    DeleteCriticalSection(&lock->section);
    delete lock;
}

void lock(RecursiveLock* lock) noexcept {
    if (lock != nullptr) EnterCriticalSection(&lock->section);
}

void unlock(RecursiveLock* lock) noexcept {
    if (lock != nullptr) LeaveCriticalSection(&lock->section);
}

}  // namespace platform
