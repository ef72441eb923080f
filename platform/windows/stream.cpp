#include <io.h>

#include <cstdio>

#include "platform/stream.h"

namespace platform {

StandardErrorRedirect::StandardErrorRedirect(const char* path) noexcept {
    if (stream_detail::consume_injected_duplication_failure()) return;
    // A process without a console has no descriptor under the stream (_fileno gives -2).
    const int descriptor = _fileno(stderr);
    if (descriptor < 0) return;
    const int saved = _dup(descriptor);
    if (saved == -1) return;
    std::fflush(stderr);
    if (std::freopen(path != nullptr ? path : "NUL:", "w", stderr) == nullptr) {
        // freopen has closed the stream and its descriptor on the way: give the descriptor back
        // to whoever else writes to it. The C stream itself stays closed.
        _dup2(saved, descriptor);
        _close(saved);
        return;
    }
    saved_ = saved;
}

void StandardErrorRedirect::restore() noexcept {
    if (saved_ < 0) return;
    std::fflush(stderr);
    _dup2(saved_, _fileno(stderr));
    _close(saved_);
    saved_ = -1;
}

}  // namespace platform
