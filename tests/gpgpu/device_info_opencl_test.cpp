// OpenCL device descriptions on the machine's real platform (PoCL in CI), compared with what
// the platform itself answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gpgpu/DeviceInfo.h"
#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices.h"
#include "gpgpu_test_support.h"

using gpgpu_test::lines;
using gpgpu_test::thrown_text;
using tessyl::DeviceType;
using testing_support::CapturedLog;

namespace {

// Every test starts only once OpenCL has registered at least one device, and gets the handle of
// registry entry 0 so the platform can be asked directly for the values get_device_info(0, ...)
// should report.
class OpenCLDeviceInfo : public testing::Test {
  protected:
    void SetUp() override {
        // initialize_device returns the number of devices registered; a failed ASSERT in SetUp
        // stops the test before its body runs.
        ASSERT_GE(tessyl::opencl::initialize_device(), 1) << "no OpenCL device on this machine";
        device = tessyl::opencl_device(0).device;
    }
    cl_device_id device = nullptr;
};

// The name, global memory size and unified-memory flag are read straight from OpenCL first, as
// reference values; any failed query stops the test.
TEST_F(OpenCLDeviceInfo, EveryFieldAskedGivesThePlatformsAnswers) {
    // Zero-filled and large, so the copied name stays NUL-terminated.
    char name[1024] = {};
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof name, name, nullptr), CL_SUCCESS);
    cl_ulong global = 0;
    ASSERT_EQ(clGetDeviceInfo(device, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof global, &global, nullptr),
              CL_SUCCESS);
    cl_bool unified = CL_FALSE;
    ASSERT_EQ(
        clGetDeviceInfo(device, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof unified, &unified, nullptr),
        CL_SUCCESS);

    // 0xFFFF sets every mask bit, so every field is asked for.
    const tessyl::DeviceInfo info = tessyl::opencl::get_device_info(0, 0xFFFF);
    // A default-constructed description supplies the expected values of the fields OpenCL leaves
    // alone.
    const tessyl::DeviceInfo defaults;
    EXPECT_EQ(info.type, DeviceType::OpenCL);
    EXPECT_EQ(info.type_name, "OpenCL");
    // No board name on this platform: the device's own name.
    EXPECT_EQ(info.name, std::string(name));
    EXPECT_FALSE(info.name.empty());
    EXPECT_EQ(info.host_unified_memory, unified != CL_FALSE);
    EXPECT_EQ(info.total_memory, static_cast<std::int64_t>(global));
    EXPECT_GT(info.total_memory, 0);
    // A CPU device answers none of the PCI queries.
    EXPECT_EQ(info.pci_location, -1);
    EXPECT_EQ(info.index, 0);
    // What OpenCL does not describe keeps its default even when asked.
    EXPECT_FALSE(info.capability_flag);
    EXPECT_EQ(info.limit_x, defaults.limit_x);
    EXPECT_EQ(info.limit_y, defaults.limit_y);
    gpgpu_test::expectNoReadings(info);
}

// Mask 0x200 fills total memory and nothing else: type stays None and the name stays empty, yet
// the index is set.
TEST_F(OpenCLDeviceInfo, OnlyTheAskedFieldsAreFilled) {
    const tessyl::DeviceInfo total = tessyl::opencl::get_device_info(0, 0x200);
    EXPECT_GT(total.total_memory, 0);
    EXPECT_EQ(total.type, DeviceType::None);
    EXPECT_EQ(total.name, "");
    EXPECT_FALSE(total.host_unified_memory);
    EXPECT_EQ(total.index, 0);

    // Mask 0 fills no field, but the index is still copied into the description.
    const tessyl::DeviceInfo none = tessyl::opencl::get_device_info(0, 0);
    EXPECT_EQ(none.type, DeviceType::None);
    EXPECT_EQ(none.total_memory, -1);
    EXPECT_EQ(none.pci_location, -1);
    EXPECT_EQ(none.index, 0);
}

TEST_F(OpenCLDeviceInfo, IndexBeyondTheRegistryIsAnInvalidDevice) {
    // The first index past the registry's end, checked together with -1 below the start.
    const auto count = static_cast<std::int32_t>(tessyl::device_count(DeviceType::OpenCL));
    for (const std::int32_t index : {count, -1}) {
        CapturedLog log;
        EXPECT_EQ(
            thrown_text<std::runtime_error>([&] { tessyl::opencl::get_device_info(index, 0x4); }),
            "cl invalid device [get_device_info]");
        EXPECT_EQ(lines(log), std::vector<std::string>{
                                  "[OpenCL *] +++ ERROR +++ cl invalid device [get_device_info]"});
    }
}

}  // namespace
