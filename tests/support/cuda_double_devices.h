// CUDA devices of the runtime double (tests/cuda_double), registered with the library for the
// scope's duration: the double starts afresh with these devices, the library enumerates them and
// the calling thread selects device 0. On the way out the library forgets them and the double
// is reset (blocks a test left live are freed).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "core/gpgpu/devices.h"
#include "cuda_double/cuda_double.h"

namespace testing_support {

class CudaDoubleDevices {
  public:
    explicit CudaDoubleDevices(std::vector<cuda_double::Device> devices) {
        cuda_double::reset();
        forget();
        const auto count = static_cast<std::int32_t>(devices.size());
        cuda_double::set_devices(std::move(devices));
        EXPECT_EQ(tessyl::cuda::initialize_device(), count);
        if (count > 0) tessyl::cuda::set_current_device_id(0);
        cuda_double::clear_calls();
    }
    ~CudaDoubleDevices() {
        forget();
        cuda_double::reset();
    }
    CudaDoubleDevices(const CudaDoubleDevices&) = delete;
    CudaDoubleDevices& operator=(const CudaDoubleDevices&) = delete;

    // Empties the library's CUDA lists, as in a process that never enumerated.
    static void forget() {
        tessyl::device_registry(tessyl::DeviceType::CUDA).clear();
        tessyl::cuda_devices().clear();
    }
};

}  // namespace testing_support
