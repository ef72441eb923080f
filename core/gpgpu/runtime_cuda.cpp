/*
 * Thin wrappers over the CUDA runtime that turn each result into a 32-bit status and fill every
 * out-parameter on both paths, with 0 or -1 when the call fails. Every wrapper except
 * push_configuration passes its code through status, which takes back the runtime's last-error
 * copy of any failure it returns. A kernel launch is push_configuration followed by the kernel's
 * host launch stub, and then last_error to read what the launch reported. Byte counts and copy
 * directions reach the runtime unchanged, which the static assertions guarantee at build time.
 */
#include <cuda_runtime.h>

#include <cstddef>
#include <cstring>

#include "core/gpgpu/runtime_cuda.h"

// The configuration push behind the kernel-launch syntax; the runtime's headers declare it only
// for nvcc's own translation units.
extern "C" unsigned CUDARTAPI __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim,
                                                          std::size_t sharedMem,
                                                          struct CUstream_st* stream);

namespace tessyl::cuda_runtime {

// std::uint64_t byte counts convert to std::size_t without narrowing; on a target where
// std::size_t were smaller, the build stops here instead of truncating sizes.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "byte counts pass through unchanged");

namespace {

// A failed call also leaves its code as the runtime's last error, where the next launch's check
// would find it and blame the launch. The code is returned (and reported) here, so that copy of
// it is taken back; an error that sticks to the device is reported again by the next call.
std::int32_t status(cudaError_t code) {
    if (code != cudaSuccess) (void)cudaGetLastError();
    return static_cast<std::int32_t>(code);
}

cudaMemcpyKind kind_of(CopyKind kind) {
    // A plain cast: the assertions below keep each CopyKind value equal to its cudaMemcpyKind, so
    // for example DeviceToHost (2) becomes cudaMemcpyDeviceToHost.
    return static_cast<cudaMemcpyKind>(kind);
}

static_assert(static_cast<int>(CopyKind::HostToDevice) == cudaMemcpyHostToDevice);
static_assert(static_cast<int>(CopyKind::DeviceToHost) == cudaMemcpyDeviceToHost);
static_assert(static_cast<int>(CopyKind::DeviceToDevice) == cudaMemcpyDeviceToDevice);

}  // namespace

const char* error_string(std::int32_t code) {
    return cudaGetErrorString(static_cast<cudaError_t>(code));
}

std::int32_t device_count(std::int32_t& count) {
    int n = 0;
    const cudaError_t code = cudaGetDeviceCount(&n);
    // On failure the count is 0, so a caller that skips the status still sees no devices.
    count = code == cudaSuccess ? n : 0;
    return status(code);
}

std::int32_t total_memory(std::int32_t ordinal, std::int64_t& bytes) {
    cudaDeviceProp prop{};
    const cudaError_t code = cudaGetDeviceProperties(&prop, ordinal);
    bytes = code == cudaSuccess ? static_cast<std::int64_t>(prop.totalGlobalMem) : 0;
    return status(code);
}

std::int32_t device_properties(std::int32_t ordinal, DeviceProperties& out) {
    cudaDeviceProp prop{};
    const cudaError_t code = cudaGetDeviceProperties(&prop, ordinal);
    if (code != cudaSuccess) {
        out = DeviceProperties{};
        return status(code);
    }
    // strnlen stops at the end of the name array, so a name that fills it without a terminating
    // NUL is copied whole without reading past it.
    out.name.assign(prop.name, strnlen(prop.name, sizeof prop.name));
    out.total_memory = static_cast<std::int64_t>(prop.totalGlobalMem);
    out.pci_bus = prop.pciBusID;
    out.pci_device = prop.pciDeviceID;
    return status(code);
}

std::int32_t set_device(std::int32_t ordinal) {
    return status(cudaSetDevice(ordinal));
}

std::int32_t allocate(void*& block, std::uint64_t bytes) {
    return status(cudaMalloc(&block, bytes));
}

std::int32_t allocate_pitch(void*& block, std::uint64_t& pitch, std::uint64_t rowBytes,
                            std::uint64_t height) {
    std::size_t rowPitch = 0;
    const cudaError_t code = cudaMallocPitch(&block, &rowPitch, rowBytes, height);
    // Set from rowPitch on every path; rowPitch starts at 0.
    pitch = rowPitch;
    return status(code);
}

std::int32_t release(void* block) {
    return status(cudaFree(block));
}

std::int32_t copy(void* dst, const void* src, std::uint64_t bytes, CopyKind kind) {
    return status(cudaMemcpy(dst, src, bytes, kind_of(kind)));
}

std::int32_t copy_2d(void* dst, std::uint64_t dstPitch, const void* src, std::uint64_t srcPitch,
                     std::uint64_t rowBytes, std::uint64_t height, CopyKind kind) {
    return status(cudaMemcpy2D(dst, dstPitch, src, srcPitch, rowBytes, height, kind_of(kind)));
}

std::int32_t synchronize() {
    return status(cudaDeviceSynchronize());
}

std::int32_t owner_ordinal(const void* block, std::int32_t& ordinal) {
    cudaPointerAttributes attributes{};
    const cudaError_t code = cudaPointerGetAttributes(&attributes, block);
    // On failure the ordinal is -1, which no device ordinal can be.
    ordinal = code == cudaSuccess ? attributes.device : -1;
    return status(code);
}

std::int32_t push_configuration(Dim3 grid, Dim3 block) {
    // Not passed through status: the runtime's own result comes back and the last error is left as
    // it is. Zero dynamic shared memory and a null stream select the default stream.
    return static_cast<std::int32_t>(__cudaPushCallConfiguration(
        dim3(grid.x, grid.y, grid.z), dim3(block.x, block.y, block.z), 0, nullptr));
}

std::int32_t last_error() {
    return status(cudaGetLastError());
}

std::int32_t suggested_block_size(const void* stub, std::int32_t& minGridSize,
                                  std::int32_t& blockSize) {
    int grid = 0, block = 0;
    // The two zeros are the dynamic shared memory per block and the block-size limit, where 0
    // means none.
    const cudaError_t code = cudaOccupancyMaxPotentialBlockSize(&grid, &block, stub, 0, 0);
    minGridSize = code == cudaSuccess ? grid : 0;
    blockSize = code == cudaSuccess ? block : 0;
    return status(code);
}

}  // namespace tessyl::cuda_runtime
