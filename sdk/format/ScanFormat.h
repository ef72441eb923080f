// On-disk layout of a scan file (version 1), shared by the reader in zfcore, the writer and the
// tests that build broken files on purpose. sdk/FORMAT.md describes the same layout in prose;
// keep the two in step.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zfscan::format {

static_assert(std::endian::native == std::endian::little,
              "the scan format is little-endian and is read in place");

inline constexpr std::array<std::uint8_t, 8> kMagic = {0x89, 'Z', 'F', 'S', 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 128;
inline constexpr std::size_t kRecordSize = 16;
inline constexpr std::size_t kPoseSize = 16 * sizeof(double);
// Largest panorama grid width a file may declare. Wider grids are not scans but damage: the
// panorama alone would need tens of gigabytes.
inline constexpr std::int32_t kMaxImageWidth = 65536;

// Header field offsets.
inline constexpr std::size_t kOffMagic = 0;
inline constexpr std::size_t kOffVersion = 8;
inline constexpr std::size_t kOffHeaderSize = 12;
inline constexpr std::size_t kOffFileSize = 16;
inline constexpr std::size_t kOffFlags = 24;
inline constexpr std::size_t kOffLines = 28;
inline constexpr std::size_t kOffPixels = 32;
inline constexpr std::size_t kOffImageWidth = 36;
inline constexpr std::size_t kOffRfMin = 40;
inline constexpr std::size_t kOffRfMax = 44;
inline constexpr std::size_t kOffWayMode = 48;
inline constexpr std::size_t kOffRecordSize = 52;
inline constexpr std::size_t kOffAnglesOffset = 56;
inline constexpr std::size_t kOffPoseOffset = 64;
inline constexpr std::size_t kOffPixelsOffset = 72;
inline constexpr std::size_t kOffAnglesCrc = 80;
inline constexpr std::size_t kOffPoseCrc = 84;
inline constexpr std::size_t kOffPixelsCrc = 88;
inline constexpr std::size_t kOffReserved = 92;
inline constexpr std::size_t kReservedSize = 32;
inline constexpr std::size_t kOffHeaderCrc = 124;

// Header flags.
inline constexpr std::uint32_t kFlagColour = 1u << 0;
inline constexpr std::uint32_t kFlagTransform = 1u << 1;
// The panorama mapping is not clamped to the grid: a full-turn azimuth gives column W and the
// nadir row H (one past the grid). For fixtures standing in for an SDK that does not clamp.
inline constexpr std::uint32_t kFlagUnclampedImage = 1u << 2;
inline constexpr std::uint32_t kKnownFlags = kFlagColour | kFlagTransform | kFlagUnclampedImage;

// Way modes a file may declare.
inline constexpr std::int32_t kWayNone = -1;
inline constexpr std::int32_t kWayMax = 1;

// Pixel record: range f32, raw reflectance i32, compensated reflectance f32, red, green, blue,
// flags.
inline constexpr std::size_t kRecRange = 0;
inline constexpr std::size_t kRecRf = 4;
inline constexpr std::size_t kRecRfComp = 8;
inline constexpr std::size_t kRecRed = 12;
inline constexpr std::size_t kRecGreen = 13;
inline constexpr std::size_t kRecBlue = 14;
inline constexpr std::size_t kRecFlags = 15;

// Pixel flags.
inline constexpr std::uint8_t kPixInMask = 1u << 0;   // inside the scan's mask
inline constexpr std::uint8_t kPixValid = 1u << 1;    // the scanner measured a return
inline constexpr std::uint8_t kPixNoImage = 1u << 2;  // has no place in the panorama grid

// Section alignment; every offset is the previous section's end rounded up to it.
inline constexpr std::uint64_t kAnglesAlign = 8;
inline constexpr std::uint64_t kPoseAlign = 8;
inline constexpr std::uint64_t kPixelsAlign = 16;

constexpr std::uint64_t align_up(std::uint64_t v, std::uint64_t a) {
    return (v + a - 1) / a * a;
}

// Where each section sits in a well-formed file of the given shape.
struct Layout {
    std::uint64_t anglesOffset = 0;
    std::uint64_t anglesSize = 0;
    std::uint64_t poseOffset = 0;  // 0 when there is no transformation
    std::uint64_t poseSize = 0;
    std::uint64_t pixelsOffset = 0;
    std::uint64_t pixelsSize = 0;
    std::uint64_t fileSize = 0;
};

// lines and pixels are non-negative and their product fits in 31 bits, so no sum overflows.
constexpr Layout canonical_layout(std::int32_t lines, std::int32_t pixels, bool transform) {
    Layout l;
    const auto L = static_cast<std::uint64_t>(lines);
    const auto P = static_cast<std::uint64_t>(pixels);
    l.anglesOffset = align_up(kHeaderSize, kAnglesAlign);
    l.anglesSize = (L + P) * sizeof(double);
    std::uint64_t end = l.anglesOffset + l.anglesSize;
    if (transform) {
        l.poseOffset = align_up(end, kPoseAlign);
        l.poseSize = kPoseSize;
        end = l.poseOffset + l.poseSize;
    }
    l.pixelsOffset = align_up(end, kPixelsAlign);
    l.pixelsSize = L * P * kRecordSize;
    l.fileSize = l.pixelsOffset + l.pixelsSize;
    return l;
}

// Little-endian loads and stores that make no assumption about alignment.
template <typename T>
T load(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
void store(std::uint8_t* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace zfscan::format
