#include "sdk/zfcore/Crc32c.h"

#include <array>
#include <cstring>

namespace zf {

namespace {

constexpr std::uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ kPoly : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t s = 1; s < 8; ++s)
        for (std::size_t i = 0; i < 256; ++i)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFu];
    return t;
}

constexpr Tables kTables = make_tables();

// Eight bytes per step, for processors without the instruction.
std::uint32_t crc_soft(std::uint32_t c, const std::uint8_t* p, std::size_t n) noexcept {
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        w ^= c;
        c = kTables[7][w & 0xFF] ^ kTables[6][(w >> 8) & 0xFF] ^ kTables[5][(w >> 16) & 0xFF] ^
            kTables[4][(w >> 24) & 0xFF] ^ kTables[3][(w >> 32) & 0xFF] ^
            kTables[2][(w >> 40) & 0xFF] ^ kTables[1][(w >> 48) & 0xFF] ^ kTables[0][w >> 56];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFFu];
    return c;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ZF_HAVE_HW_CRC 1
__attribute__((target("sse4.2"))) std::uint32_t crc_hw(std::uint32_t c, const std::uint8_t* p,
                                                       std::size_t n) noexcept {
    std::uint64_t c64 = c;
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        c64 = __builtin_ia32_crc32di(c64, w);
        p += 8;
        n -= 8;
    }
    c = static_cast<std::uint32_t>(c64);
    while (n-- > 0) c = __builtin_ia32_crc32qi(c, *p++);
    return c;
}

bool has_hw_crc() noexcept {
    static const bool yes = __builtin_cpu_supports("sse4.2");
    return yes;
}
#endif

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t size) noexcept {
    if (size == 0) return crc;
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t c = ~crc;
#ifdef ZF_HAVE_HW_CRC
    if (has_hw_crc()) return ~crc_hw(c, p, size);
#endif
    return ~crc_soft(c, p, size);
}

}  // namespace zf
