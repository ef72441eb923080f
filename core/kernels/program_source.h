// OpenCL program texts, kept in the library only in scrambled form.
//
// A text is scrambled by the compiler (the build step tessyl_scrambled_source turns a .cl file of
// the tree into a generated source that does so), so the binary holds no readable kernel code.
// Each thread that needs a text unscrambles its own copy on first use, keeps it readable for the
// thread's life and wipes it when the thread ends.
//
// The scrambler is a 64-bit linear congruential generator (the multiplier and increment of
// Knuth's MMIX) started from kProgramSourceSeed: per byte the state advances once and the byte
// is XORed with bits 33 to 40 of the state. Applying it twice gives the bytes back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessyl {

// A text of up to 994 characters and its terminating NUL, padded with NULs.
inline constexpr std::size_t kProgramSourceBytes = 995;
inline constexpr std::size_t kProgramSourceMaxLength = kProgramSourceBytes - 1;

inline constexpr std::uint64_t kProgramSourceSeed = 0xc6a4a7935bd1e995ULL;

using ProgramSourceBytes = std::array<char, kProgramSourceBytes>;

// Scrambles or unscrambles `bytes` in place.
constexpr void scramble(ProgramSourceBytes& bytes,
                        std::uint64_t seed = kProgramSourceSeed) noexcept {
    std::uint64_t state = seed;
    for (char& byte : bytes) {
        state = state * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
        byte = static_cast<char>(static_cast<unsigned char>(byte) ^
                                 static_cast<unsigned char>(state >> 33));
    }
}

// The stored form of one program text.
struct ScrambledSource {
    ProgramSourceBytes bytes{};
};

namespace detail {
template <class Char>
consteval ScrambledSource scrambled_from(const Char* text, std::size_t length) {
    ScrambledSource out{};
    for (std::size_t i = 0; i < length; ++i) {
        out.bytes[i] = static_cast<char>(static_cast<unsigned char>(text[i]));
    }
    scramble(out.bytes);
    return out;
}
}  // namespace detail

// The stored form of a text given as bytes (what the build step generates) or as a string
// literal. Only the compiler runs these, so the readable text never reaches the binary.
template <std::size_t N>
consteval ScrambledSource scramble_source(const std::array<unsigned char, N>& text) {
    static_assert(N <= kProgramSourceMaxLength,
                  "program text longer than 994 characters: it does not fit the 995-byte buffer "
                  "each thread unscrambles it into");
    return detail::scrambled_from(text.data(), N);
}
template <std::size_t N>
consteval ScrambledSource scramble_source(const char (&text)[N]) {
    static_assert(N - 1 <= kProgramSourceMaxLength,
                  "program text longer than 994 characters: it does not fit the 995-byte buffer "
                  "each thread unscrambles it into");
    return detail::scrambled_from(text, N - 1);
}

// One thread's readable copy of one stored text. It is filled with the stored bytes on first
// use and unscrambled in place while still scrambled; destruction overwrites all 995 bytes with
// zeros.
class ProgramSourceBuffer {
  public:
    ProgramSourceBuffer() noexcept = default;
    ~ProgramSourceBuffer();
    ProgramSourceBuffer(const ProgramSourceBuffer&) = delete;
    ProgramSourceBuffer& operator=(const ProgramSourceBuffer&) = delete;

    // The readable text, NUL-terminated inside the buffer. A buffer serves one stored text: the
    // first call decides which.
    const char* text(const ScrambledSource& stored) noexcept;

  private:
    ProgramSourceBytes bytes_{};
    bool filled_ = false;
    bool scrambled_ = false;
};

// The calling thread's readable copy of `Stored`, one buffer per text and thread; valid until
// the thread ends.
template <const ScrambledSource& Stored>
const char* thread_source() noexcept {
    thread_local ProgramSourceBuffer buffer;
    return buffer.text(Stored);
}

}  // namespace tessyl
