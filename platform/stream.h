// The process's standard error pointed somewhere else for a while.
//
// The descriptor under the C stream is moved, not only the stream, so that everything in the
// process that writes to standard error (other libraries, compilers loaded as libraries,
// std::cerr) follows. It is process-wide: callers serialise their redirections and end them in
// the reverse order of their start.
//
// The descriptor is duplicated, the stream flushed, the target opened and put in the
// descriptor's place; the end flushes, puts the duplicate back and closes it. The C stream
// object is never reopened, so it stays usable whatever fails. POSIX does this with dup2 and
// /dev/null; Windows with the C runtime's _dup, _wopen and _dup2 and the null device "NUL:", the
// target opened in binary mode so that it receives the bytes as written, as on POSIX (standard
// error takes its own mode back at the end).
#pragma once

#include <atomic>

namespace platform {

class StandardErrorRedirect {
  public:
    // To the null device.
    StandardErrorRedirect() noexcept : StandardErrorRedirect(nullptr) {}
    // To the file `path` (UTF-8; created or truncated); null means the null device. When the
    // descriptor cannot be duplicated or the target cannot be opened, nothing is redirected
    // and the end restores nothing.
    explicit StandardErrorRedirect(const char* path) noexcept;
    ~StandardErrorRedirect() { restore(); }
    StandardErrorRedirect(const StandardErrorRedirect&) = delete;
    StandardErrorRedirect& operator=(const StandardErrorRedirect&) = delete;

    // True while standard error points at the target.
    bool active() const noexcept { return saved_ >= 0; }
    // Ends the redirection early; the destructor then does nothing.
    void restore() noexcept;

  private:
    int saved_ = -1;  // the duplicate of the original descriptor, -1 when nothing is redirected
};

namespace stream_detail {
inline std::atomic<int> g_failDuplications{0};

// True (and counts down) while a test asked duplications to fail.
inline bool consume_injected_duplication_failure() noexcept {
    int n = g_failDuplications.load();
    while (n > 0) {
        if (g_failDuplications.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}
}  // namespace stream_detail

// For tests: the next n redirections find the descriptor impossible to duplicate, as in a
// process that has run out of descriptors or has no standard error at all.
inline void fail_next_standard_error_duplications(int n) noexcept {
    stream_detail::g_failDuplications.store(n);
}

}  // namespace platform
