// CUDA device descriptions: properties from the CUDA runtime double, health readings from the
// NVML stand-in. The stand-in is opened first by its path, so NVML's search by name in this
// process finds it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gpgpu/DeviceInfo.h"
#include "core/gpgpu/devices.h"
#include "cuda_double/cuda_double.h"
#include "gpgpu_test_support.h"
#include "tests/monitor/fake_nvml/fake_nvml_client.h"

using gpgpu_test::lines;
using gpgpu_test::thrown_text;
using tessyl::DeviceType;
using testing_support::CapturedLog;

namespace {

constexpr std::int64_t kGiB = 1ll << 30;

class CudaDeviceInfo : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(nvml.ready());
        cuda_double::reset();
        cuda_double::set_devices(
            {{"Double GPU 0", 8 * kGiB, 1, 0}, {"Double GPU 1", 4 * kGiB, 0x41, 2}});
        ASSERT_EQ(tessyl::cuda::initialize_device(), 2);
        nvml.reset();
        // The NVML devices in the other order than CUDA's: CUDA device 1 is NVML device 0.
        nvml.set("count", 2);
        nvml.set("dev0.bus", 0x41);
        nvml.set("dev0.device", 2);
        nvml.set("dev1.bus", 1);
        nvml.set("dev1.device", 0);
        cuda_double::clear_calls();
    }
    void TearDown() override { cuda_double::reset(); }

    static std::size_t property_queries() {
        return cuda_double::calls(cuda_double::Call::GetDeviceProperties).size();
    }

    fake_nvml::Client nvml{FAKE_NVML_PATH};
};

TEST_F(CudaDeviceInfo, DescribesTheDeviceFromItsProperties) {
    // Every bit but the NVML readings.
    const tessyl::DeviceInfo info = tessyl::cuda::get_device_info(1, 0x827F);
    EXPECT_EQ(info.type, DeviceType::CUDA);
    EXPECT_EQ(info.type_name, "CUDA");
    EXPECT_EQ(info.name, "Double GPU 1");
    EXPECT_FALSE(info.host_unified_memory);
    EXPECT_TRUE(info.capability_flag);
    EXPECT_EQ(info.limit_x, 65536);
    EXPECT_EQ(info.limit_y, 32768);
    EXPECT_EQ(info.total_memory, 4 * kGiB);
    EXPECT_EQ(info.pci_location, 65000002);
    EXPECT_EQ(info.index, 1);
    EXPECT_EQ(info.free_memory, -1);
    EXPECT_EQ(info.temperature, -1.0f);
    // Name, total memory and PCI location: one properties query each.
    EXPECT_EQ(property_queries(), 3u);
    EXPECT_THAT(nvml.trace(), testing::IsEmpty());
}

TEST_F(CudaDeviceInfo, AFailingPropertiesQueryCostsOnlyItsField) {
    cuda_double::fail_next(cuda_double::Call::GetDeviceProperties, cudaErrorInvalidValue);
    CapturedLog log;
    const tessyl::DeviceInfo info = tessyl::cuda::get_device_info(0, 0x8204);
    EXPECT_EQ(info.name, "");  // the first query, which failed
    EXPECT_EQ(info.total_memory, 8 * kGiB);
    EXPECT_EQ(info.pci_location, 1000000);
    EXPECT_EQ(info.index, 0);
    EXPECT_TRUE(lines(log).empty());
}

TEST_F(CudaDeviceInfo, HealthReadingsComeFromTheSameGpuInNvml) {
    nvml.set("dev0.fan", 45);
    nvml.set("dev0.free", 3 * kGiB);
    nvml.set("dev0.temperature", 64);
    nvml.set("dev0.shutdown", 97);
    nvml.set("dev0.slowdown", 92);
    nvml.set("dev0.gpu", 12);
    const tessyl::DeviceInfo info = tessyl::cuda::get_device_info(1, 0x7D80);
    EXPECT_EQ(info.fan_speed, 45.0f);
    EXPECT_EQ(info.free_memory, 3 * kGiB);
    EXPECT_EQ(info.used_memory, 1 * kGiB);
    EXPECT_EQ(info.temperature, 64.0f);
    EXPECT_EQ(info.shutdown_temperature, 97.0f);
    EXPECT_EQ(info.slowdown_temperature, 92.0f);
    EXPECT_EQ(info.utilization, 12.0f);
    EXPECT_EQ(info.total_memory, -1);  // not asked
    // The two thresholds are two readings, each asking NVML for both.
    const std::vector<std::string> trace = nvml.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "nvmlDeviceGetTemperatureThreshold 0 1"), 2);
}

TEST_F(CudaDeviceInfo, UsedMemoryIsTotalLessFreeAndNeverNegative) {
    struct Case {
        const char* name;
        long long free;       // NVML's free bytes for CUDA device 0 (8 GiB)
        bool memoryFails;     // NVML's memory query fails
        bool propertiesFail;  // the runtime's properties query fails
        std::int64_t used;
    };
    const std::vector<Case> cases = {
        {"part used", 6 * kGiB, false, false, 2 * kGiB},
        {"nothing used", 8 * kGiB, false, false, 0},
        {"more free than total", 9 * kGiB, false, false, 0},
        {"all used", 0, false, false, 8 * kGiB},
        {"no NVML reading", 6 * kGiB, true, false, -1},
        {"no total", 6 * kGiB, false, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nvml.set("dev1.free", c.free);
        nvml.set("result.nvmlDeviceGetMemoryInfo", c.memoryFails ? 3 : 0);
        if (c.propertiesFail)
            cuda_double::fail_next(cuda_double::Call::GetDeviceProperties, cudaErrorInvalidValue);
        EXPECT_EQ(tessyl::cuda::get_device_info(0, 0x100).used_memory, c.used);
    }
}

// Every NVML-backed field makes sure NVML is started, whatever fails before its reading. Only
// the first start of a process shows, so each case runs in a process of its own: the
// "threadsafe" death-test style runs the test program afresh up to that case.
using CudaDeviceInfoDeathTest = CudaDeviceInfo;

TEST_F(CudaDeviceInfoDeathTest, EveryNvmlFieldStartsNvmlEvenWhenThePropertiesQueryFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::uint32_t bit;
    };
    const Case cases[] = {
        {"free memory", tessyl::DeviceInfoMask::free_memory},
        {"used memory", tessyl::DeviceInfoMask::used_memory},
        {"temperature", tessyl::DeviceInfoMask::temperature},
        {"shutdown temperature", tessyl::DeviceInfoMask::shutdown_temperature},
        {"slowdown temperature", tessyl::DeviceInfoMask::slowdown_temperature},
        {"fan speed", tessyl::DeviceInfoMask::fan_speed},
        {"utilization", tessyl::DeviceInfoMask::utilization},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                // Every properties query of the request fails, NVML's own search included.
                cuda_double::fail_next(cuda_double::Call::GetDeviceProperties,
                                       cudaErrorInvalidValue, 100);
                const tessyl::DeviceInfo info = tessyl::cuda::get_device_info(0, c.bit);
                const std::vector<std::string> trace = nvml.trace();
                const bool started = std::count(trace.begin(), trace.end(), "nvmlInit") == 1;
                std::fprintf(stderr, "NVML %s, used memory %lld\n",
                             started ? "started" : "not started",
                             static_cast<long long>(info.used_memory));
                std::exit(started ? 0 : 1);
            },
            testing::ExitedWithCode(0), "NVML started, used memory -1\n");
    }
}

TEST_F(CudaDeviceInfo, ReadingsNvmlCannotGiveKeepTheirDefaults) {
    struct Case {
        const char* name;
        const char* key;
        long long value;
    };
    for (const Case& c : {Case{"every NVML call fails", "result.nvmlDeviceGetHandleByIndex", 9},
                          Case{"no NVML device on the PCI location", "dev0.bus", 7}}) {
        SCOPED_TRACE(c.name);
        nvml.reset();
        nvml.set("count", 2);
        nvml.set(c.key, c.value);
        CapturedLog log;
        const tessyl::DeviceInfo info = tessyl::cuda::get_device_info(0, 0x7F80);
        gpgpu_test::expectNoReadings(info);
        EXPECT_EQ(info.total_memory, 8 * kGiB);
        EXPECT_EQ(info.index, 0);
        EXPECT_TRUE(lines(log).empty());
    }
}

TEST_F(CudaDeviceInfo, MaskZeroAsksNothing) {
    const tessyl::DeviceInfo info = tessyl::cuda::get_device_info(1, 0);
    EXPECT_EQ(info.type, DeviceType::None);
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.total_memory, -1);
    EXPECT_EQ(info.index, 1);
    EXPECT_THAT(cuda_double::calls(), testing::IsEmpty());
    EXPECT_THAT(nvml.trace(), testing::IsEmpty());
}

TEST_F(CudaDeviceInfo, IndexOutsideTheRegistryIsAnInvalidDevice) {
    for (const std::int32_t index : {2, -1}) {
        CapturedLog log;
        EXPECT_EQ(
            thrown_text<std::runtime_error>([&] { tessyl::cuda::get_device_info(index, 0x4); }),
            "invalid device ordinal [get_device_info]");
        EXPECT_EQ(lines(log),
                  std::vector<std::string>{
                      "[CUDA *] +++ ERROR +++ invalid device ordinal [get_device_info]"});
    }
    EXPECT_THAT(cuda_double::calls(), testing::IsEmpty());
}

}  // namespace
