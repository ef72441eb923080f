#include "platform/common.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<int> g_failLocks{0};
}

void fail_next_lock_creations(int n) noexcept {
    g_failLocks.store(n);
}

bool consume_injected_lock_failure() noexcept {
    int n = g_failLocks.load();
    while (n > 0) {
        if (g_failLocks.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

std::string wide_to_utf8(const wchar_t* text) {
    if (text == nullptr) return {};
    return wide_to_utf8(std::wstring_view(text));
}

}  // namespace platform
