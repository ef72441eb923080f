#include "core/gpgpu/backend.h"
#include "core/gpgpu/runtime_cuda.h"

namespace tessyl::detail {

// 101 cudaErrorInvalidDevice, 2 cudaErrorMemoryAllocation, 1 cudaErrorInvalidValue (also for a
// device record without a block, when bytes are to move); names come from the runtime itself.
constinit const Backend kCuda{DeviceType::CUDA,
                              101,
                              2,
                              1,
                              0,
                              &ThreadSettings::cuda,
                              &cuda_runtime::error_string,
                              &cuda_runtime::select_device};

}  // namespace tessyl::detail
