#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/stream.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

// The spare descriptor must not reach a program the host starts meanwhile.
void keep_from_children(int descriptor) noexcept {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (handle != INVALID_HANDLE_VALUE) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

StandardErrorRedirect::StandardErrorRedirect(const char* path) noexcept {
    if (stream_detail::consume_injected_duplication_failure()) return;
    // A process without a console has no descriptor under the stream (_fileno gives -2).
    const int descriptor = _fileno(stderr);
    if (descriptor < 0) return;
    std::wstring target;
    try {
        if (path == nullptr)
            target = L"NUL:";
        else if (!windows_detail::utf8_to_wide(path, target) || target.empty())
            return;
    } catch (...) {
        return;
    }
    const int saved = _dup(descriptor);
    if (saved == -1) return;
    keep_from_children(saved);
    std::fflush(stderr);
    // Binary, so that the target receives the bytes as they were written, as on POSIX: _dup2
    // gives the descriptor the target's mode, and the end gives it back its own.
    const int opened =
        _wopen(target.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
    if (opened == -1) {
        _close(saved);
        return;
    }
    const bool moved = _dup2(opened, descriptor) == 0;
    _close(opened);
    if (!moved) {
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
