// The few CUDA runtime calls the device layer makes, behind plain declarations so that only one
// file of the library includes the toolkit's headers, and a build without CUDA can put a
// runtime-less file in its place. Every call returns the runtime's status code (0 = success).
#pragma once

#include <cstdint>
#include <string>

namespace tessyl::cuda_runtime {

enum class CopyKind : int { HostToDevice = 1, DeviceToHost = 2, DeviceToDevice = 3 };

const char* error_string(std::int32_t code);
std::int32_t device_count(std::int32_t& count);
std::int32_t total_memory(std::int32_t ordinal, std::int64_t& bytes);
// What device descriptions and the NVML lookup read of a device's properties.
struct DeviceProperties {
    std::string name;
    std::int64_t total_memory = 0;
    std::int32_t pci_bus = 0;
    std::int32_t pci_device = 0;
};
std::int32_t device_properties(std::int32_t ordinal, DeviceProperties& out);
std::int32_t set_device(std::int32_t ordinal);
std::int32_t allocate(void*& block, std::uint64_t bytes);
std::int32_t allocate_pitch(void*& block, std::uint64_t& pitch, std::uint64_t rowBytes,
                            std::uint64_t height);
std::int32_t release(void* block);
std::int32_t copy(void* dst, const void* src, std::uint64_t bytes, CopyKind kind);
std::int32_t copy_2d(void* dst, std::uint64_t dstPitch, const void* src, std::uint64_t srcPitch,
                     std::uint64_t rowBytes, std::uint64_t height, CopyKind kind);
std::int32_t synchronize();
// The ordinal of the device that holds `block`.
std::int32_t owner_ordinal(const void* block, std::int32_t& ordinal);

// ---- Kernel launches ----
struct Dim3 {
    std::uint32_t x = 1;
    std::uint32_t y = 1;
    std::uint32_t z = 1;
};
// Pushes the configuration of the next kernel call (grid, block, no dynamic shared memory,
// default stream): the first half of the kernel-launch syntax, the host launch stub being the
// second. 0 when pushed.
std::int32_t push_configuration(Dim3 grid, Dim3 block);
// cudaGetLastError: the last status of the runtime on this thread, which it then forgets.
std::int32_t last_error();
// The occupancy calculator for a kernel's host launch stub, without dynamic shared memory and
// without a block-size limit: the block size giving the most resident threads per
// multiprocessor, and the smallest grid that fills the device with such blocks.
std::int32_t suggested_block_size(const void* stub, std::int32_t& minGridSize,
                                  std::int32_t& blockSize);

// Ours, not the runtime's: makes the runtime's current device that of CUDA device `index`.
std::int32_t select_device(std::int32_t index);

}  // namespace tessyl::cuda_runtime
