// A stand-in for the CUDA runtime, for tests: the runtime calls the device layer makes,
// implemented on host memory. "Device" blocks are host blocks the double keeps track of, so
// copies really move data and a copy outside a live block is refused. Every call is recorded
// with its arguments, and any call can be scripted to fail.
//
// A test program links this library in place of the real runtime: it sets the target property
// TESSYL_OWN_CUDA_RUNTIME and links tessyl_cuda_double (see korvel_use_cuda_double).
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <string>
#include <vector>

namespace cuda_double {

enum class Call {
    Malloc,
    MallocPitch,
    Free,
    Memcpy,
    Memcpy2D,
    DeviceSynchronize,
    GetLastError,
    GetDeviceCount,
    GetDeviceProperties,
    SetDevice,
    GetDevice,
    PointerGetAttributes,
};

// What cudaGetDeviceProperties reports for one ordinal.
struct Device {
    std::string name;
    std::size_t totalGlobalMem = 0;
    int pciBusID = 0;
    int pciDeviceID = 0;
};

// One call as the double saw it. Fields a call does not have stay at their defaults.
struct Record {
    Call call{};
    int currentDevice = 0;  // the runtime's current device when the call was made
    cudaError_t result = cudaSuccess;
    void* dst = nullptr;        // cudaMemcpy*, cudaFree (the block), cudaMalloc* (the new block)
    const void* src = nullptr;  // cudaMemcpy*, cudaPointerGetAttributes
    std::size_t bytes = 0;      // cudaMalloc and cudaMemcpy sizes
    std::size_t dpitch = 0;     // cudaMemcpy2D; the pitch cudaMallocPitch returned
    std::size_t spitch = 0;
    std::size_t width = 0;  // cudaMemcpy2D, cudaMallocPitch (bytes)
    std::size_t height = 0;
    int kind = -1;     // cudaMemcpyKind
    int ordinal = -1;  // cudaSetDevice, cudaGetDeviceProperties
};

// Back to the start: no devices, current device 0, pitch alignment 512, nothing scripted or
// recorded; blocks still live are freed.
void reset();

void set_devices(std::vector<Device> devices);

// Row pitches of cudaMallocPitch are the row width rounded up to this many bytes.
void set_pitch_alignment(std::size_t bytes);

// The next `times` calls of `call` return `code` and do nothing else.
void fail_next(Call call, cudaError_t code, int times = 1);

std::vector<Record> calls();
std::vector<Record> calls(Call which);
void clear_calls();

// Blocks allocated and not yet freed.
std::size_t live_blocks();

}  // namespace cuda_double
