// OpenCL images on the machine's platform: the last share gives its buffer back to the runtime
// and its bytes to the device's budget; size errors name the thread's current device.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices.h"
#include "core/image/Exceptions.h"
#include "core/image/ZadImageEx.h"
#include "gpgpu/gpgpu_test_support.h"
#include "image_test_support.h"
#include "support/test_images.h"

using gpgpu_test::SettingsGuard;
using gpgpu_test::thrown_text;
using tessyl::DeviceType;
using tessyl::ZadImage;
using test_images::make_image;
using test_images::share_count;

namespace {

// n starts at 0, which is also what a failed query leaves.
cl_uint buffer_references(cl_mem buffer) {
    cl_uint n = 0;
    clGetMemObjectInfo(buffer, CL_MEM_REFERENCE_COUNT, sizeof n, &n, nullptr);
    return n;
}

// Bytes the OpenCL registry entry of the device counts as in use, read atomically.
std::int64_t used(int device) {
    return tessyl::registry_entry(DeviceType::OpenCL, device).used->load();
}

// Needs at least one OpenCL device; device 0 is made current before each test.
class OpenCLImage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(tessyl::opencl::initialize_device(), 1) << "no OpenCL device on this machine";
        tessyl::opencl::set_current_device_id(0);
    }

    SettingsGuard restore;
};

TEST_F(OpenCLImage, TheLastReleaseGivesTheBufferBack) {
    const std::int64_t before = used(0);
    // The budget grows by the offset plus every padded row of both slices: (3 + 2 x 4 x 16) = 131
    // floats, 524 bytes.
    auto image = make_image<float>(DeviceType::OpenCL, 6, 4, 2, 2, 16, 3);
    const auto buffer = static_cast<cl_mem>(image.storage.data);
    EXPECT_EQ(used(0), before + (3 + 2 * 4 * 16) * 4);
    // The test's own reference keeps the handle valid for the queries below.
    ASSERT_EQ(clRetainMemObject(buffer), CL_SUCCESS);
    ASSERT_EQ(buffer_references(buffer), 2u);

    ZadImage<float> copy(image);
    // Dropping one share leaves the buffer's references at 2: the image's one and the test's.
    copy.release();
    EXPECT_EQ(buffer_references(buffer), 2u);
    EXPECT_EQ(share_count(image), 1);

    // The last release drops the image's reference and returns all 524 bytes to the budget.
    image.release();
    EXPECT_EQ(buffer_references(buffer), 1u);
    EXPECT_EQ(used(0), before);
    image_test::expect_empty(image, DeviceType::OpenCL);
    EXPECT_EQ(image.countCell.data, nullptr);
    // Drops the test's own reference as well.
    clReleaseMemObject(buffer);
}

// The storage helpers round-trip every element, through a share as well as the owner.
TEST_F(OpenCLImage, StorageWrittenThroughOneShareIsReadThroughAnother) {
    auto image = make_image<std::int16_t>(DeviceType::OpenCL, 3, 2, 2, 1, 4, 1);
    std::vector<std::int16_t> values(test_images::storage_elements(image));
    // Offset 1 plus 2 slices x 2 rows x pitch 4 gives 17 elements.
    ASSERT_EQ(values.size(), 1u + 2 * 2 * 4);
    // The values -5 to 11 are all distinct, so a misplaced element shows.
    std::iota(values.begin(), values.end(), std::int16_t{-5});
    test_images::write_storage(image, values);
    const ZadImage<std::int16_t> copy(image);
    EXPECT_EQ(test_images::read_storage(copy), values);
}

TEST_F(OpenCLImage, SizeErrorsNameTheCurrentDevice) {
    image_test::CheckedImage<double> image(DeviceType::OpenCL);
    // One row of 2^30 + 1 doubles at 8 bytes each gives the expected byte total.
    image.setGeometry((1 << 30) + 1, 1, 1, 1);
    EXPECT_EQ(thrown_text<tessyl::ZadImageExException::size_error>([&] { image.checkSize(false); }),
              image_test::size_error_text("[OpenCL 0] ", (1u << 30) + 1, 1,
                                          ((std::uint64_t{1} << 30) + 1) * 8));
}

TEST_F(OpenCLImage, TwoDevicesSizeErrorsNameTheSecondWhenItIsCurrent) {
    // The test is skipped unless there are two OpenCL devices.
    if (tessyl::device_count(DeviceType::OpenCL) < 2) GTEST_SKIP() << "one OpenCL device";
    tessyl::opencl::set_current_device_id(1);
    image_test::CheckedImage<float> image(DeviceType::OpenCL);
    image.setGeometry(64, 1, (1 << 30) + 1, 1);
    image.pitched = true;
    // With pitched set and checkSize(true), the expected message counts 128 elements per row for a
    // width of 64, and 2^30 + 1 rows.
    EXPECT_EQ(thrown_text<tessyl::ZadImageExException::size_error>([&] { image.checkSize(true); }),
              image_test::size_error_text("[OpenCL 1] ", 128, (1u << 30) + 1,
                                          128 * ((std::uint64_t{1} << 30) + 1) * 4));
    image_test::expect_empty(image, DeviceType::OpenCL);
}

// ---- Allocation, fill and copy-in on the device ---------------------------------------------

TEST_F(OpenCLImage, InitGivesUnpaddedRowsThatFillSets) {
    ZadImage<float> image(DeviceType::OpenCL);
    // OpenCL keeps rows packed even when pitched rows are asked for: the pitch is 5 x 3 = 15, for
    // 90 elements over 3 rows and 2 slices.
    image.init(DeviceType::OpenCL, 5, 3, 2, 3, -1.0f, true);
    EXPECT_EQ(image.pitch, 15);
    EXPECT_TRUE(image.pitched);
    EXPECT_EQ(share_count(image), 1);
    const std::vector<float> probed = test_images::read_storage(image);
    ASSERT_EQ(probed.size(), 90u);
    // Both probes leave the first and last element at 0.
    EXPECT_EQ(probed.front(), 0.0f);
    EXPECT_EQ(probed.back(), 0.0f);

    image.fill(127.5f);
    EXPECT_EQ(test_images::read_storage(image), std::vector<float>(90, 127.5f));
}

TEST_F(OpenCLImage, ConversionsCopyToTheDeviceAndBack) {
    auto cpu = make_image<float>(DeviceType::CPU, 4, 3, 2, 2);
    std::vector<float> values(test_images::storage_elements(cpu));
    std::iota(values.begin(), values.end(), 0.5f);
    test_images::write_storage(cpu, values);

    // Conversion from the CPU to OpenCL copies the storage into a separate OpenCL buffer holding
    // the same values.
    const ZadImage<float> device(DeviceType::OpenCL, cpu);
    EXPECT_NE(device.storage.data, nullptr);
    EXPECT_EQ(device.storage.type, DeviceType::OpenCL);
    EXPECT_EQ(test_images::read_storage(device), values);
    const ZadImage<float> back(DeviceType::CPU, device);
    EXPECT_EQ(test_images::read_storage(back), values);
    EXPECT_EQ(share_count(cpu), 1);
    EXPECT_EQ(share_count(device), 1);
}

TEST_F(OpenCLImage, BlocksWithWiderRowsAreRefused) {
    auto image = make_image<float>(DeviceType::OpenCL, 2, 2, 1, 1);
    std::vector<float> source(8, 1.0f);
    const tessyl::Pointer host{DeviceType::CPU, source.size() * sizeof(float), source.data()};
    // OpenCL refuses a source pitch wider than the block in both directions, host to device and
    // device to host.
    EXPECT_EQ(thrown_text<tessyl::PointerException::invalid_pitch>(
                  [&] { image.copyFrom(host, 2, 2, 1, 1, 4, 0); }),
              "Pointer - Invalid pitch");
    auto cpu = make_image<float>(DeviceType::CPU, 2, 2, 1, 1);
    auto wide = make_image<float>(DeviceType::OpenCL, 4, 2, 1, 1);
    EXPECT_EQ(thrown_text<tessyl::PointerException::invalid_pitch>(
                  [&] { cpu.copyFrom(wide.storage, 2, 2, 1, 1, 4, 0); }),
              "Pointer - Invalid pitch");
}

}  // namespace
