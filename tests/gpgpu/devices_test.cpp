/*
 * Tests the process-wide device registries and the CPU backend's calls. From start-up the CPU
 * registry holds one entry with used 0 and total -1, and no CUDA or OpenCL device is registered. A
 * second build_cpu_registry keeps that entry, while a build into an emptied registry adds one and
 * logs a line only at verbosity 2. Index lookups, current-device selection and CPU descriptions
 * are checked for their error texts and log lines. Tests that change thread settings or the CPU
 * registry do so inside SettingsGuard and EmptiedCpuRegistry scopes.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/gpgpu/DeviceInfo.h"
#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices.h"
#include "gpgpu_test_support.h"

using namespace gpgpu_test;
using tessyl::DeviceType;

namespace {

// Empties the CPU registry for the scope and puts the start-up entry back afterwards.
class EmptiedCpuRegistry {
  public:
    // Copying the entries copies their cell handles, so the entry restored later points at the
    // same counters other tests read.
    EmptiedCpuRegistry() : saved_(tessyl::device_registry(DeviceType::CPU)) {
        tessyl::device_registry(DeviceType::CPU).clear();
    }
    // Runs on scope exit, including when an ASSERT returns early from the loop.
    ~EmptiedCpuRegistry() { tessyl::device_registry(DeviceType::CPU) = saved_; }

  private:
    std::vector<tessyl::MemoryPoolInfo> saved_;
};

TEST(CpuRegistry, HoldsOneUnmeteredEntryFromStartUp) {
    const auto& registry = tessyl::device_registry(DeviceType::CPU);
    ASSERT_EQ(registry.size(), 1u);
    // used starts at 0 and total at -1; fraction is 0.95 and spare 0.0.
    EXPECT_EQ(registry[0].used->load(), 0);
    EXPECT_EQ(registry[0].total->load(), -1);
    EXPECT_DOUBLE_EQ(registry[0].fraction->load(), 0.95);
    EXPECT_DOUBLE_EQ(registry[0].spare->load(), 0.0);
    EXPECT_EQ(tessyl::device_count(DeviceType::CPU), 1u);
    EXPECT_EQ(tessyl::device_count(DeviceType::CUDA), 0u);
    EXPECT_EQ(tessyl::device_count(DeviceType::OpenCL), 0u);
}

// Verbosity 5 would log any rebuild, so an empty log plus the same used handle shows that the
// second call did nothing.
TEST(CpuRegistry, SecondStartUpChangesNothingAndWritesNothing) {
    SettingsGuard restore;
    CapturedLog log;
    tessyl::thread_settings().cpu.verbosity = 5;
    const auto cells = tessyl::device_registry(DeviceType::CPU)[0].used;
    tessyl::build_cpu_registry();
    ASSERT_EQ(tessyl::device_registry(DeviceType::CPU).size(), 1u);
    EXPECT_EQ(tessyl::device_registry(DeviceType::CPU)[0].used, cells);
    EXPECT_TRUE(log.messages().empty());
}

TEST(CpuRegistry, StartUpLineDependsOnVerbosityAndDevice) {
    struct Case {
        int verbosity;
        int deviceId;
        std::vector<std::string> expected;
    };
    // Only the verbosity-2 cases log. Device id -1 puts '*' in the tag where 0 would show the id.
    const Case cases[] = {
        {1, 0, {}},
        {2, 0, {"[CPU 0] Initialized 1 device(s)."}},
        {2, -1, {"[CPU *] Initialized 1 device(s)."}},
        {0, 0, {}},
    };
    for (const Case& c : cases) {
        SettingsGuard restore;
        // The registry must be empty, or build_cpu_registry changes nothing and logs nothing.
        EmptiedCpuRegistry empty;
        CapturedLog log;
        tessyl::thread_settings().cpu.verbosity = c.verbosity;
        tessyl::thread_settings().cpu.device_id = c.deviceId;
        tessyl::build_cpu_registry();
        EXPECT_EQ(lines(log), c.expected) << c.verbosity << " " << c.deviceId;
        const auto& registry = tessyl::device_registry(DeviceType::CPU);
        ASSERT_EQ(registry.size(), 1u);
        EXPECT_EQ(registry[0].total->load(), -1);
    }
}

// An empty message gives an empty string; otherwise the message gets the backend tag and a closing
// period.
TEST(CpuRegistry, InfoMessages) {
    SettingsGuard restore;
    EXPECT_EQ(tessyl::cpu::compose_info_message(""), "");
    EXPECT_EQ(tessyl::cpu::compose_info_message("Ready"), "[CPU 0] Ready.");
    tessyl::thread_settings().cpu.device_id = -1;
    EXPECT_EQ(tessyl::cpu::compose_info_message("Ready"), "[CPU *] Ready.");
}

// The empty CUDA and OpenCL registries reject every index with out_of_range, and the CPU registry
// accepts only 0. registry_entry hands back the entry itself, so its total handle matches, and
// DeviceType::None is rejected with a runtime_error.
TEST(Lookups, ValidateTheIndex) {
    for (int index : {-1, 0, 1}) {
        EXPECT_EQ(thrown_text<std::out_of_range>([&] { tessyl::cuda_device(index); }),
                  "invalid vector subscript");
        EXPECT_EQ(thrown_text<std::out_of_range>([&] { tessyl::opencl_device(index); }),
                  "invalid vector subscript");
    }
    EXPECT_EQ(thrown_text<std::out_of_range>([] { tessyl::registry_entry(DeviceType::CPU, 1); }),
              "invalid vector subscript");
    EXPECT_EQ(tessyl::registry_entry(DeviceType::CPU, 0).total,
              tessyl::device_registry(DeviceType::CPU)[0].total);
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::device_registry(DeviceType::None); }),
              "GPGPU - Invalid select");
}

// CPU starts selected at 0, and CUDA and OpenCL start at -1. The CPU accepts -1 and 0 only. A
// rejected selection keeps the previous id, and OpenCL rejects 0 because its registry is empty.
// These log lines carry no device id in the tag.
TEST(CurrentDevice, StartsPerBackendAndSelectionIsValidated) {
    SettingsGuard restore;
    EXPECT_EQ(tessyl::cpu::get_current_device_id(), 0);
    EXPECT_EQ(tessyl::cuda::get_current_device_id(), -1);
    EXPECT_EQ(tessyl::opencl::get_current_device_id(), -1);

    CapturedLog log;
    tessyl::cpu::set_current_device_id(-1);
    EXPECT_EQ(tessyl::cpu::get_current_device_id(), -1);
    tessyl::cpu::set_current_device_id(0);
    EXPECT_EQ(tessyl::cpu::get_current_device_id(), 0);
    for (int index : {1, -2}) {
        EXPECT_EQ(
            thrown_text<std::runtime_error>([&] { tessyl::cpu::set_current_device_id(index); }),
            "cpu invalid device [set_current_device_id]");
    }
    EXPECT_EQ(tessyl::cpu::get_current_device_id(), 0);
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::opencl::set_current_device_id(0); }),
              "cl invalid device [set_current_device_id]");
    EXPECT_EQ(tessyl::opencl::get_current_device_id(), -1);
    EXPECT_EQ(lines(log), (std::vector<std::string>{
                              "[CPU] +++ ERROR +++ cpu invalid device [set_current_device_id]",
                              "[CPU] +++ ERROR +++ cpu invalid device [set_current_device_id]",
                              "[OpenCL] +++ ERROR +++ cl invalid device [set_current_device_id]",
                          }));
}

// Mask 0x200 leaves the CPU description untouched apart from the index. Mask 0x3 fills type and
// type_name, and index 5 is accepted even though the registry holds a single entry.
TEST(CpuDeviceInfo, FillsOnlyTheAskedFields) {
    const tessyl::DeviceInfo defaults;
    const tessyl::DeviceInfo total = tessyl::cpu::get_device_info(0, 0x200);
    EXPECT_EQ(total.total_memory, -1);
    EXPECT_EQ(total.index, 0);
    EXPECT_EQ(total.type, DeviceType::None);
    EXPECT_EQ(total.type_name, "");

    const tessyl::DeviceInfo named = tessyl::cpu::get_device_info(5, 0x3);
    EXPECT_EQ(named.type, DeviceType::CPU);
    EXPECT_EQ(named.type_name, "CPU");
    EXPECT_EQ(named.index, 5);

    // Every bit asked: the CPU knows its type and name and nothing else.
    const tessyl::DeviceInfo all = tessyl::cpu::get_device_info(0, 0xFFFF);
    EXPECT_EQ(all.type, DeviceType::CPU);
    EXPECT_EQ(all.type_name, "CPU");
    EXPECT_EQ(all.name, "");
    EXPECT_FALSE(all.host_unified_memory);
    EXPECT_FALSE(all.capability_flag);
    EXPECT_EQ(all.limit_x, defaults.limit_x);
    EXPECT_EQ(all.free_memory, -1);
    EXPECT_EQ(all.used_memory, -1);
    EXPECT_EQ(all.total_memory, -1);
    EXPECT_EQ(all.temperature, -1.0f);
    EXPECT_EQ(all.utilization, -1.0f);
    EXPECT_EQ(all.pci_location, -1);

    const tessyl::DeviceInfo none = tessyl::cpu::get_device_info(2, 0);
    EXPECT_EQ(none.type, DeviceType::None);
    EXPECT_EQ(none.index, 2);
}

// Negative indices are rejected, and the log tag shows the current device id, 0 here.
TEST(CpuDeviceInfo, NegativeIndexIsAnInvalidDevice) {
    CapturedLog log;
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::cpu::get_device_info(-1, 0x2); }),
              "cpu invalid device [get_device_info]");
    EXPECT_EQ(lines(log), std::vector<std::string>{
                              "[CPU 0] +++ ERROR +++ cpu invalid device [get_device_info]"});
}

}  // namespace
