// The value setter: every element of every slice of a float image set to one value, on the
// image's backend, one kernel launch per slice. Launch failures are thrown by the launcher; a
// failure on slice i leaves slices 0 ... i - 1 set and the rest unchanged. The trailing integer
// is not read (callers pass 0). An image of another device type than the wrapper's backend
// raises "GPGPU - Invalid call".
#pragma once

#include <cstdint>

#include "core/image/ZadImageEx.h"
#include "core/image/ZadImageInfoKernel.h"

namespace tessyl {

void cpu_value_setter(ZadImageEx<float> image, float value, std::int32_t unused = 0);
void cuda_value_setter(ZadImageEx<float> image, float value, std::int32_t unused = 0);
void opencl_value_setter(ZadImageEx<float> image, float value, std::int32_t unused = 0);

// The CPU kernel: the value setter's body at position (x, y) of a launch.
void _cpuvalue_setter_kernelr32(ZadImageInfoKernel<float> image, float value, std::int32_t x,
                                std::int32_t y, std::int32_t xBound, std::int32_t yBound,
                                std::int32_t unused);

}  // namespace tessyl
