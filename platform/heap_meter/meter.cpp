// With glibc: forward every allocation to the C library's own entry points and count the usable
// size of each block (which makes frees exact without a side table). Elsewhere the C runtime
// offers no supported way to replace malloc, and the meter says it is not supported.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/heap_meter.h"

#if defined(__GLIBC__)
#include <atomic>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
std::size_t malloc_usable_size(void*);
}

namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void added(void* p) noexcept {
    if (p == nullptr) return;
    const std::size_t size = malloc_usable_size(p);
    const std::size_t now = g_live.fetch_add(size) + size;
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void removed(void* p) noexcept {
    if (p != nullptr) g_live.fetch_sub(malloc_usable_size(p));
}
}  // namespace

// The replacements are what the program and every module it loads must reach: never hidden,
// whatever the build's default visibility.
#define KORVEL_METER_ENTRY __attribute__((visibility("default")))

extern "C" {
KORVEL_METER_ENTRY void* malloc(std::size_t n) {
    void* p = __libc_malloc(n);
    added(p);
    return p;
}
KORVEL_METER_ENTRY void* calloc(std::size_t n, std::size_t size) {
    void* p = __libc_calloc(n, size);
    added(p);
    return p;
}
KORVEL_METER_ENTRY void* realloc(void* old, std::size_t n) {
    const std::size_t before = old != nullptr ? malloc_usable_size(old) : 0;
    void* p = __libc_realloc(old, n);
    if (p == nullptr) return nullptr;  // the old block is untouched
    g_live.fetch_sub(before);
    added(p);
    return p;
}
KORVEL_METER_ENTRY void free(void* p) {
    removed(p);
    __libc_free(p);
}
KORVEL_METER_ENTRY void* memalign(std::size_t alignment, std::size_t n) {
    void* p = __libc_memalign(alignment, n);
    added(p);
    return p;
}
KORVEL_METER_ENTRY void* aligned_alloc(std::size_t alignment, std::size_t n) {
    return memalign(alignment, n);
}
KORVEL_METER_ENTRY int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace platform::heap_meter {
bool supported() noexcept {
    return true;
}
std::size_t live_bytes() noexcept {
    return g_live.load();
}
std::size_t peak_bytes() noexcept {
    return g_peak.load();
}
void reset_peak() noexcept {
    g_peak.store(g_live.load());
}
}  // namespace platform::heap_meter

#else

namespace platform::heap_meter {
bool supported() noexcept {
    return false;
}
std::size_t live_bytes() noexcept {
    return 0;
}
std::size_t peak_bytes() noexcept {
    return 0;
}
void reset_peak() noexcept {}
}  // namespace platform::heap_meter

#endif
