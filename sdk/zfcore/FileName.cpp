#include "sdk/zfcore/FileName.h"

#include <cstdint>

namespace zf {

namespace {

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no surrogates, at most
// U+10FFFF. NUL is refused too: it would cut the path short at the OS boundary.
bool well_formed_utf8(const std::string& s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(s[i]);
        if (b0 == 0) return false;
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1Fu;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0Fu;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07u;
        } else {
            return false;
        }
        if (n - i < static_cast<std::size_t>(len)) return false;
        for (int k = 1; k < len; ++k) {
            const auto b = static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

}  // namespace

bool FileName::fromUtf8(const std::string& utf8) {
    if (utf8.empty() || !well_formed_utf8(utf8)) {
        utf8_.clear();
        return false;
    }
    utf8_ = utf8;
    return true;
}

}  // namespace zf
