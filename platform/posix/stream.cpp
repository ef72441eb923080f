#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/stream.h"

namespace platform {

namespace {

// dup2 may be interrupted by a signal before it has done anything; try again then.
bool move_descriptor(int from, int to) noexcept {
    int result;
    do {
        result = dup2(from, to);
    } while (result < 0 && errno == EINTR);
    return result >= 0;
}

}  // namespace

StandardErrorRedirect::StandardErrorRedirect(const char* path) noexcept {
    if (stream_detail::consume_injected_duplication_failure()) return;
    // Close-on-exec: a program the host starts meanwhile must not inherit the spare descriptor.
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0) return;
    std::fflush(stderr);
    const int target =
        open(path != nullptr ? path : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (target < 0) {
        close(saved);
        return;
    }
    const bool moved = move_descriptor(target, STDERR_FILENO);
    close(target);
    if (!moved) {
        close(saved);
        return;
    }
    saved_ = saved;
}

void StandardErrorRedirect::restore() noexcept {
    if (saved_ < 0) return;
    std::fflush(stderr);
    move_descriptor(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
}

}  // namespace platform
