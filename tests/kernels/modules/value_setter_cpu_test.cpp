// The value setter on the CPU: exactly the pixels of every slice are set, nothing around them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/gpgpu/devices.h"
#include "core/kernels/value_setter/value_setter.h"
#include "gpgpu/gpgpu_test_support.h"
#include "kernel_test_support.h"

using namespace gpgpu_test;
using kernel_test::Geometry;
using tessyl::DeviceType;

namespace {

// Element i of `storage` belongs to a pixel of `g` (not to the offset before the image or to the
// padding at the end of a row).
bool in_pixel(const Geometry& g, std::size_t i) {
    const std::int64_t e = static_cast<std::int64_t>(i) - g.offset;
    const std::int64_t pitch = g.pitch != 0 ? g.pitch : std::int64_t{g.channels} * g.width;
    return e >= 0 && pitch > 0 && e % pitch < std::int64_t{g.channels} * g.width;
}

struct FillCase {
    const char* name;
    Geometry g;
};

TEST(CpuValueSetter, SetsThePixelsOfEverySliceAndNothingElse) {
    const FillCase cases[] = {
        {"3 x 2 of 3 channels, rows 12 apart", {3, 2, 1, 3, 12, 0}},
        {"offset start, four slices", {5, 3, 4, 2, 0, 7}},
        {"one pixel", {1, 1, 1, 1, 0, 0}},
        {"padded rows, three slices", {4, 2, 3, 1, 9, 2}},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = kernel_test::make<float>(DeviceType::CPU, c.g);
        test_images::write_storage(image,
                                   std::vector<float>(test_images::storage_elements(image), -7.0f));
        tessyl::cpu_value_setter(image, 127.5f, 0);
        const std::vector<float> after = test_images::read_storage(image);
        for (std::size_t i = 0; i < after.size(); ++i) {
            ASSERT_EQ(after[i], in_pixel(c.g, i) ? 127.5f : -7.0f) << "element " << i;
        }
        EXPECT_EQ(test_images::share_count(image), 1) << "the wrapper kept a share";
    }
}

TEST(CpuValueSetter, AnImageWithoutChannelsIsLeftAlone) {
    auto image = test_images::make_image<float>(DeviceType::CPU, 3, 2, 1, 0, 4);
    test_images::write_storage(image, std::vector<float>(8, -7.0f));
    tessyl::cpu_value_setter(image, 1.0f);
    EXPECT_EQ(test_images::read_storage(image), std::vector<float>(8, -7.0f));
}

TEST(CpuValueSetter, RunsOneLaunchPerSliceOverTheWholeSlice) {
    SettingsGuard restore;
    CapturedLog log;
    tessyl::thread_settings().cpu.verbosity = 4;
    auto image = test_images::make_image<float>(DeviceType::CPU, 6, 5, 4, 1);
    tessyl::cpu_value_setter(image, 2.0f);
    int launches = 0;
    for (const std::string& line : lines(log)) {
        if (line.find("] launch kernel (_cpuvalue_setter_kernelr32)") != std::string::npos) {
            ++launches;
        }
    }
    EXPECT_EQ(launches, 4);
    EXPECT_EQ(test_images::read_storage(image), std::vector<float>(6 * 5 * 4, 2.0f));
}

TEST(CpuValueSetter, RefusesWhatItCannotReach) {
    SettingsGuard restore;
    CapturedLog log;
    // An image of another backend: its storage is not host memory.
    tessyl::ZadImage<float> device(DeviceType::CUDA);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cpu_value_setter(device, 1.0f); }),
              "GPGPU - Invalid call");
    // No CPU device selected: the launcher refuses before anything is written.
    auto image = test_images::make_image<float>(DeviceType::CPU, 2, 2, 1, 1);
    test_images::write_storage(image, {1, 2, 3, 4});
    tessyl::cpu::set_current_device_id(-1);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cpu_value_setter(image, 9.0f); }),
              "cpu invalid device [init_launcher_2d]");
    tessyl::cpu::set_current_device_id(0);
    EXPECT_EQ(test_images::read_storage(image), (std::vector<float>{1, 2, 3, 4}));
}

}  // namespace
