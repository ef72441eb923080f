// What the kernel module tests share: the ten element types, CPU images filled from a list, and
// a description of each image's geometry for the tables of cases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/gpgpu/DeviceType.h"
#include "support/test_images.h"

namespace kernel_test {

using ElementTypes =
    ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                     std::uint32_t, std::int64_t, std::uint64_t, float, double>;

// Width, height, slices, channels, pitch (0: packed) and offset of an image.
struct Geometry {
    std::int32_t width, height, slices, channels, pitch;
    std::int64_t offset;
};

template <typename T>
tessyl::ZadImage<T> make(tessyl::DeviceType type, const Geometry& g) {
    return test_images::make_image<T>(type, g.width, g.height, g.slices, g.channels, g.pitch,
                                      g.offset);
}

// A CPU image of one slice whose storage holds `values` (which must fill it exactly).
template <typename T>
tessyl::ZadImage<T> cpu_image(const Geometry& g, const std::vector<T>& values, T nodata = T(-1)) {
    tessyl::ZadImage<T> image = make<T>(tessyl::DeviceType::CPU, g);
    image.nodata = nodata;
    test_images::write_storage(image, values);
    return image;
}

// Distinct, deterministic element values that fit every element type (0 to 99, never -1, so
// they never equal the default no-data value).
template <typename T>
std::vector<T> pattern(std::uint64_t count, std::uint64_t seed) {
    std::vector<T> out(count);
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (T& v : out) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        v = static_cast<T>((state >> 33) % 100);
    }
    return out;
}

}  // namespace kernel_test
