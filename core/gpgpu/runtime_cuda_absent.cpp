// Built in place of runtime_cuda.cpp when the library is configured without CUDA: there are no
// CUDA devices to find, so the backend's registry stays empty and every CUDA operation stops at
// its opening check. The remaining calls are never reached; they answer as a runtime without a
// device would.
#include "core/gpgpu/runtime_cuda.h"

namespace tessyl::cuda_runtime {

namespace {

constexpr std::int32_t kInvalidDevice = 101;

}  // namespace

const char* error_string(std::int32_t code) {
    switch (code) {
        case 0:
            return "no error";
        case 1:
            return "invalid argument";
        case 2:
            return "out of memory";
        case kInvalidDevice:
            return "invalid device ordinal";
        default:
            return "unrecognized error code";
    }
}

std::int32_t device_count(std::int32_t& count) {
    count = 0;
    return 0;
}

std::int32_t total_memory(std::int32_t, std::int64_t& bytes) {
    bytes = 0;
    return kInvalidDevice;
}

std::int32_t device_properties(std::int32_t, DeviceProperties& out) {
    out = DeviceProperties{};
    return kInvalidDevice;
}

std::int32_t set_device(std::int32_t) {
    return kInvalidDevice;
}
std::int32_t allocate(void*& block, std::uint64_t) {
    block = nullptr;
    return kInvalidDevice;
}
std::int32_t allocate_pitch(void*& block, std::uint64_t& pitch, std::uint64_t, std::uint64_t) {
    block = nullptr;
    pitch = 0;
    return kInvalidDevice;
}
std::int32_t release(void*) {
    return kInvalidDevice;
}
std::int32_t copy(void*, const void*, std::uint64_t, CopyKind) {
    return kInvalidDevice;
}
std::int32_t copy_2d(void*, std::uint64_t, const void*, std::uint64_t, std::uint64_t, std::uint64_t,
                     CopyKind) {
    return kInvalidDevice;
}
std::int32_t synchronize() {
    return kInvalidDevice;
}
std::int32_t owner_ordinal(const void*, std::int32_t& ordinal) {
    ordinal = -1;
    return kInvalidDevice;
}

std::int32_t push_configuration(Dim3, Dim3) {
    return kInvalidDevice;
}
std::int32_t last_error() {
    return 0;
}
std::int32_t suggested_block_size(const void*, std::int32_t& minGridSize, std::int32_t& blockSize) {
    minGridSize = 0;
    blockSize = 0;
    return kInvalidDevice;
}

}  // namespace tessyl::cuda_runtime
