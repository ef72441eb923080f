/*
 * Converts between UTF-16 and UTF-8. Each direction makes a sizing call first, then converts into
 * a buffer of exactly the size that call gave.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <climits>

#include "platform/common.h"
#include "platform/windows/wide.h"

namespace platform {

// Flags 0: every unpaired surrogate becomes U+FFFD (WC_ERR_INVALID_CHARS would fail the whole
// conversion instead). The default-character arguments must be null for UTF-8.
std::string wide_to_utf8(std::wstring_view text) {
    // Empty input, input longer than INT_MAX units and any failed call all give an empty string.
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
    const int inLen = static_cast<int>(text.size());
    const int outLen =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), inLen, nullptr, 0, nullptr, nullptr);
    if (outLen <= 0) return {};
    std::string out(static_cast<size_t>(outLen), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text.data(), inLen, out.data(), outLen, nullptr, nullptr) !=
        outLen)
        return {};
    return out;
}

namespace windows_detail {

bool utf8_to_wide(std::string_view text, std::wstring& out) {
    out.clear();
    // Empty text converts to an empty string and succeeds, whereas the sizing call would return 0
    // for it.
    if (text.empty()) return true;
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    const int inLen = static_cast<int>(text.size());
    const int outLen =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), inLen, nullptr, 0);
    // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail the sizing call, so such text gives false
    // instead of U+FFFD.
    if (outLen <= 0) return false;
    out.assign(static_cast<size_t>(outLen), L'\0');
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), inLen, out.data(),
                               outLen) == outLen;
}

}  // namespace windows_detail

}  // namespace platform
