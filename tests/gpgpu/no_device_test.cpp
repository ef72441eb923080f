// The CUDA and OpenCL backends as the module runs them: nothing has registered a device, so
// every operation stops at its opening check, before any runtime call. Linked with the real
// runtimes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gpgpu/devices.h"
#include "core/gpgpu/errors.h"
#include "core/gpgpu/memory.h"
#include "gpgpu_test_support.h"

using namespace gpgpu_test;
using tessyl::DeviceType;
using tessyl::Pointer;

namespace {

// Pairs an entry point with its name, so the expected error text and log line can be built from
// it.
struct Operation {
    std::string name;
    std::function<void()> run;
};

// Every CUDA entry point with minimal arguments. The lambdas capture empty and host by reference,
// so those must outlive any call to run.
std::vector<Operation> cuda_operations(Pointer& empty, Pointer& host) {
    namespace cuda = tessyl::cuda;
    return {
        {"memory_alloc", [] { cuda::memory_alloc<float>(1); }},
        {"memory_alloc_pitch",
         [] {
             std::uint64_t pitch = 0;
             cuda::memory_alloc_pitch<float>(1, 1, pitch);
         }},
        {"memory_free", [&] { cuda::memory_free(empty); }},
        {"copy_data_h2d", [&] { cuda::copy_data_h2d<float>(empty, host, 0, 0, 1); }},
        {"copy_data_d2h", [&] { cuda::copy_data_d2h<float>(host, empty, 0, 0, 1); }},
        {"copy_data_d2d", [&] { cuda::copy_data_d2d<float>(empty, empty, 0, 0, 1); }},
        {"copy_matrix_h2d", [&] { cuda::copy_matrix_h2d<float>(empty, host, 0, 0, 1, 1, 1, 1); }},
        {"copy_matrix_d2h", [&] { cuda::copy_matrix_d2h<float>(host, empty, 0, 0, 1, 1, 1, 1); }},
        {"copy_matrix_d2d", [&] { cuda::copy_matrix_d2d<float>(empty, empty, 0, 0, 1, 1, 1, 1); }},
    };
}

// The OpenCL counterpart, covering allocation, free and the three linear copies.
std::vector<Operation> opencl_operations(Pointer& empty, Pointer& host) {
    namespace opencl = tessyl::opencl;
    return {
        {"memory_alloc", [] { opencl::memory_alloc<float>(1); }},
        {"memory_free", [&] { opencl::memory_free(empty); }},
        {"copy_data_h2d", [&] { opencl::copy_data_h2d<float>(empty, host, 0, 0, 1); }},
        {"copy_data_d2h", [&] { opencl::copy_data_d2h<float>(host, empty, 0, 0, 1); }},
        {"copy_data_d2d", [&] { opencl::copy_data_d2d<float>(empty, empty, 0, 0, 1); }},
    };
}

// Each operation must throw a runtime_error reading "<name> [<operation>]" and log that text
// exactly once behind the prefix. A fresh log per operation keeps the cases apart.
void expect_all_refused(const std::vector<Operation>& operations, const std::string& name,
                        const std::string& prefix) {
    for (const Operation& op : operations) {
        CapturedLog log;
        EXPECT_EQ(thrown_text<std::runtime_error>(op.run), name + " [" + op.name + "]");
        EXPECT_EQ(lines(log), std::vector<std::string>{prefix + name + " [" + op.name + "]"});
    }
}

TEST(NoDevices, TheRegistriesStayEmpty) {
    // Nothing registers devices in this program, so both registries and both device lists stay
    // empty.
    EXPECT_EQ(tessyl::device_count(DeviceType::CUDA), 0u);
    EXPECT_EQ(tessyl::device_count(DeviceType::OpenCL), 0u);
    EXPECT_TRUE(tessyl::cuda_devices().empty());
    EXPECT_TRUE(tessyl::opencl_devices().empty());
}

TEST(NoDevices, EveryCudaOperationReports101) {
    float x = 0;
    Pointer empty{DeviceType::CUDA, 0, nullptr};  // even freeing nothing is refused
    Pointer host{DeviceType::CPU, 4, &x};
    // With no device selected, the log tag shows "*" instead of an index.
    expect_all_refused(cuda_operations(empty, host), "invalid device ordinal",
                       "[CUDA *] +++ ERROR +++ ");
    // With a device index set but still no devices, the registry check alone refuses.
    SettingsGuard restore;
    // Setting device_id 0 changes only the tag to "[CUDA 0]"; the refusal is the same, coming from
    // the empty registry.
    tessyl::thread_settings().cuda.device_id = 0;
    expect_all_refused(cuda_operations(empty, host), "invalid device ordinal",
                       "[CUDA 0] +++ ERROR +++ ");
}

TEST(NoDevices, EveryOpenCLOperationReportsMinus33) {
    float x = 0;
    Pointer empty{DeviceType::OpenCL, 0, nullptr};
    Pointer host{DeviceType::CPU, 4, &x};
    expect_all_refused(opencl_operations(empty, host), "cl invalid device",
                       "[OpenCL *] +++ ERROR +++ ");
}

// Even with both ids set, synchronize does not throw when no device is registered.
TEST(NoDevices, SynchronizeHasNothingToWaitFor) {
    SettingsGuard restore;
    tessyl::thread_settings().cuda.device_id = 0;
    tessyl::thread_settings().opencl.device_id = 0;
    EXPECT_NO_THROW(tessyl::cuda::synchronize("launch_kernel"));
    EXPECT_NO_THROW(tessyl::opencl::synchronize("launch_kernel"));
}

TEST(NoDevices, SelectingADeviceIsRefused) {
    CapturedLog log;
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::cuda::set_current_device_id(0); }),
              "invalid device ordinal [set_current_device_id]");
    EXPECT_EQ(lines(log),
              std::vector<std::string>{
                  "[CUDA] +++ ERROR +++ invalid device ordinal [set_current_device_id]"});
    // The refused selection leaves the current id at −1, and its log tag carries no index.
    EXPECT_EQ(tessyl::cuda::get_current_device_id(), -1);
    tessyl::cuda::set_current_device_id(-1);  // selecting none is always allowed
}

// The real runtime on a machine without a CUDA driver: enumeration reports the runtime's own
// finding and registers nothing.
TEST(NoDevices, CudaEnumerationWithoutADriverReportsTheRuntimesCode) {
    CapturedLog log;
    std::string text;
    try {
        // If enumeration succeeds, the machine has CUDA and the test does not apply; GTEST_SKIP
        // returns from the test body.
        const std::int32_t found = tessyl::cuda::initialize_device();
        GTEST_SKIP() << "this machine has " << found << " CUDA device(s)";
    } catch (const std::runtime_error& e) {
        text = e.what();
    }
    // Any of the three runtime codes is accepted, since which one is reported depends on the
    // machine's driver setup.
    const std::vector<std::string> expected = {
        tessyl::cuda::error_name(100) + " [initialize_device]",  // no device
        tessyl::cuda::error_name(35) + " [initialize_device]",   // no or an old driver
        tessyl::cuda::error_name(34) + " [initialize_device]",   // the driver's stub only
    };
    EXPECT_NE(std::find(expected.begin(), expected.end(), text), expected.end()) << text;
    // The same text is logged once, and the failed enumeration registers no device.
    EXPECT_EQ(lines(log), std::vector<std::string>{"[CUDA] +++ ERROR +++ " + text});
    EXPECT_EQ(tessyl::device_count(DeviceType::CUDA), 0u);
    EXPECT_TRUE(tessyl::cuda_devices().empty());
}

}  // namespace
