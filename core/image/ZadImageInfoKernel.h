// The flat descriptor through which a kernel sees one image (in practice one slice), handed
// over by value. Host code and device code (nvcc) compile this one declaration, so both sides
// of a launch agree on its layout; the checks below hold it to natural alignment for every
// element type the kernels exist for.
//
// Element (x, y, channel k) is data[offset + pitch * y + channels * x + k], computed in 64-bit
// signed arithmetic from the 32-bit fields (see element_index).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__CUDACC__)
#define TESSYL_HOST_DEVICE __host__ __device__
#else
#define TESSYL_HOST_DEVICE
#endif

namespace tessyl {

template <typename T>
struct ZadImageInfoKernel {
    std::int64_t deviceId;  // no kernel reads it
    T* data;                // host or device address; an OpenCL buffer handle on that backend
    T nodata;
    std::int32_t width;
    std::int32_t height;
    std::int32_t slices;
    std::int32_t channels;
    std::int32_t pitch;  // elements between the starts of consecutive rows
    std::int64_t offset;
    bool pitched;  // no kernel reads it
};

// Index of channel k of pixel (x, y): never overflows 32 bits on the way, whatever the geometry.
template <typename T>
TESSYL_HOST_DEVICE inline std::int64_t element_index(const ZadImageInfoKernel<T>& d, std::int32_t x,
                                                     std::int32_t y, std::int32_t k) {
    return d.offset + static_cast<std::int64_t>(d.pitch) * y +
           static_cast<std::int64_t>(d.channels) * x + k;
}

namespace kernel_info_layout {

constexpr std::size_t round_up(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

// Where natural alignment puts each field for elements of type T.
template <typename T>
struct Expected {
    static constexpr std::size_t nodata = 16;
    static constexpr std::size_t width = round_up(nodata + sizeof(T), 4);
    static constexpr std::size_t pitch = width + 16;
    static constexpr std::size_t offset = round_up(pitch + 4, 8);
    static constexpr std::size_t pitched = offset + 8;
    static constexpr std::size_t size = round_up(pitched + 1, 8);
};

template <typename T>
constexpr bool natural() {
    using D = ZadImageInfoKernel<T>;
    using E = Expected<T>;
    return offsetof(D, deviceId) == 0 && offsetof(D, data) == 8 &&
           offsetof(D, nodata) == E::nodata && offsetof(D, width) == E::width &&
           offsetof(D, height) == E::width + 4 && offsetof(D, slices) == E::width + 8 &&
           offsetof(D, channels) == E::width + 12 && offsetof(D, pitch) == E::pitch &&
           offsetof(D, offset) == E::offset && offsetof(D, pitched) == E::pitched &&
           sizeof(D) == E::size && alignof(D) == 8;
}

static_assert(sizeof(void*) == 8, "descriptors carry 64-bit addresses");
static_assert(natural<std::int8_t>() && natural<std::uint8_t>());
static_assert(natural<std::int16_t>() && natural<std::uint16_t>());
static_assert(natural<std::int32_t>() && natural<std::uint32_t>());
static_assert(natural<std::int64_t>() && natural<std::uint64_t>());
static_assert(natural<float>() && natural<double>());
// The one-byte to four-byte types share a layout (width at 20), the eight-byte ones another.
static_assert(Expected<std::int8_t>::width == 20 && Expected<float>::width == 20);
static_assert(Expected<float>::size == 56 && Expected<double>::width == 24);
static_assert(Expected<double>::size == 64);

}  // namespace kernel_info_layout

}  // namespace tessyl
