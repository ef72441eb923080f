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

// Combining CRCs computed side by side. The CRC register is linear in the message, so the
// register after A followed by B is the register after A, advanced over len(B) zero bytes,
// XOR the register computed over B from zero. Advancing over a fixed number of zero bytes is a
// 32 x 32 matrix over GF(2), applied here through four tables of 256 entries.
using Matrix = std::array<std::uint32_t, 32>;

constexpr std::uint32_t matrix_times(const Matrix& m, std::uint32_t v) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; v != 0; ++i, v >>= 1)
        if ((v & 1u) != 0) sum ^= m[i];
    return sum;
}

constexpr Matrix matrix_square(const Matrix& m) {
    Matrix sq{};
    for (std::size_t i = 0; i < 32; ++i) sq[i] = matrix_times(m, m[i]);
    return sq;
}

using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

// The operator that advances the register over `bytes` zero bytes (a power of two).
constexpr ShiftTables make_shift(std::size_t bytes) {
    Matrix op{};  // one zero bit
    op[0] = kPoly;
    for (std::size_t i = 1; i < 32; ++i) op[i] = 1u << (i - 1);
    for (std::size_t bits = 1; bits < 8 * bytes; bits *= 2) op = matrix_square(op);
    ShiftTables t{};
    for (std::uint32_t i = 0; i < 256; ++i)
        for (std::size_t k = 0; k < 4; ++k) t[k][i] = matrix_times(op, i << (8 * k));
    return t;
}

inline std::uint32_t shift(const ShiftTables& t, std::uint32_t c) noexcept {
    return t[0][c & 0xFFu] ^ t[1][(c >> 8) & 0xFFu] ^ t[2][(c >> 16) & 0xFFu] ^ t[3][c >> 24];
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ZF_HAVE_HW_CRC 1

// The instruction takes three cycles but can start one per cycle: three independent streams
// over adjacent blocks keep it busy, and the blocks' registers are combined afterwards.
constexpr std::size_t kLongBlock = 8192;
constexpr std::size_t kShortBlock = 256;
constexpr ShiftTables kShiftLong = make_shift(kLongBlock);
constexpr ShiftTables kShiftShort = make_shift(kShortBlock);

__attribute__((target("sse4.2"))) inline void three_streams(std::uint64_t& c0,
                                                            const std::uint8_t*& p,
                                                            std::size_t block,
                                                            const ShiftTables& t) noexcept {
    std::uint64_t c1 = 0, c2 = 0;
    const std::uint8_t* end = p + block;
    do {
        std::uint64_t w0, w1, w2;
        std::memcpy(&w0, p, 8);
        std::memcpy(&w1, p + block, 8);
        std::memcpy(&w2, p + 2 * block, 8);
        c0 = __builtin_ia32_crc32di(c0, w0);
        c1 = __builtin_ia32_crc32di(c1, w1);
        c2 = __builtin_ia32_crc32di(c2, w2);
        p += 8;
    } while (p < end);
    c0 = shift(t, static_cast<std::uint32_t>(c0)) ^ c1;
    c0 = shift(t, static_cast<std::uint32_t>(c0)) ^ c2;
    p += 2 * block;
}

__attribute__((target("sse4.2"))) std::uint32_t crc_hw(std::uint32_t c, const std::uint8_t* p,
                                                       std::size_t n) noexcept {
    std::uint64_t c64 = c;
    while (n >= 3 * kLongBlock) {
        three_streams(c64, p, kLongBlock, kShiftLong);
        n -= 3 * kLongBlock;
    }
    while (n >= 3 * kShortBlock) {
        three_streams(c64, p, kShortBlock, kShiftShort);
        n -= 3 * kShortBlock;
    }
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
