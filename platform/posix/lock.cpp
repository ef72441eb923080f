/*
 * The recursive lock is a heap-allocated recursive pthread mutex; creation first consumes any
 * injected test failure, and every call ignores null.
 */
#include <pthread.h>

#include <new>

#include "platform/common.h"

namespace platform {

struct RecursiveLock {
    pthread_mutex_t mutex;
};

RecursiveLock* create_recursive_lock() noexcept {
    if (consume_injected_lock_failure()) return nullptr;
    // Nothrow new makes an allocation failure return null rather than throw out of this noexcept
    // function.
    auto* created = new (std::nothrow) RecursiveLock{};
    if (created == nullptr) return nullptr;
    pthread_mutexattr_t attr;
    // The attribute is destroyed whether or not settype and init succeed; on any failure the
    // half-built lock is freed and null is returned.
    bool ok = pthread_mutexattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutex_init(&created->mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!ok) {
        delete created;
        return nullptr;
    }
    return created;
}

void destroy_recursive_lock(RecursiveLock* lock) noexcept {
    if (lock == nullptr) return;
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
}

void lock(RecursiveLock* lock) noexcept {
    if (lock != nullptr) pthread_mutex_lock(&lock->mutex);
}

void unlock(RecursiveLock* lock) noexcept {
    if (lock != nullptr) pthread_mutex_unlock(&lock->mutex);
}

}  // namespace platform
