// The memory operations against the bare calls they wrap: per-call overhead of the CPU
// operations (target: at most 50 ns more than the raw call) and the throughput of large copies
// (target: within 5 % of the raw call), on the host and on the OpenCL device.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices.h"
#include "core/gpgpu/memory.h"
#include "platform/memory.h"

using tessyl::DeviceType;
using tessyl::Pointer;

namespace {

// Reports iterations times the bytes moved per iteration, so the library can print throughput.
// Both factors are widened to 64 bits before the multiply.
void count_bytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
}

// ---- CPU: allocation and release ------------------------------------------------------------

void BM_CpuAllocFree(benchmark::State& state) {
    // Element count of floats, so the wrapper is asked for four times this many bytes.
    const auto count = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        // Allocation and release are both inside the timed loop, so each iteration costs one full
        // pair. DoNotOptimize keeps the pointer from being discarded.
        Pointer p = tessyl::cpu::memory_alloc<float>(count);
        benchmark::DoNotOptimize(p.data);
        tessyl::cpu::memory_free(p);
    }
}

void BM_RawAlignedAllocFree(benchmark::State& state) {
    // The same block size the library asks for: count * 4 rounded past the next multiple of 8.
    const auto bytes = (static_cast<std::size_t>(state.range(0)) * 4 / 8 + 1) * 8;
    // Worked numbers: 16 floats give 64 / 8 + 1 = 9, times 8 is 72 bytes; 4096 floats give 2049 *
    // 8 = 16392 bytes.
    for (auto _ : state) {
        // Alignment 8, the same value the size above is rounded to.
        void* p = platform::aligned_alloc(bytes, 8);
        benchmark::DoNotOptimize(p);
        platform::aligned_free(p);
    }
}

BENCHMARK(BM_CpuAllocFree)->Arg(16)->Arg(4096);
BENCHMARK(BM_RawAlignedAllocFree)->Arg(16)->Arg(4096);

// ---- CPU: copies ----------------------------------------------------------------------------

struct HostPair {
    // Both blocks are allocated once per benchmark run, outside the timed loop, and released by
    // the destructor when the benchmark function returns.
    explicit HostPair(std::size_t bytes)
        : src(tessyl::cpu::untyped::memory_alloc(bytes, 1)),
          dst(tessyl::cpu::untyped::memory_alloc(bytes, 1)) {
        std::memset(src.data, 1, bytes);  // touch every page before timing
        // A different fill value from src, so dst's pages are also resident before the first copy.
        std::memset(dst.data, 2, bytes);
    }
    ~HostPair() {
        tessyl::cpu::memory_free(src);
        tessyl::cpu::memory_free(dst);
    }
    Pointer src, dst;
};

void BM_CpuCopy(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    HostPair pair(bytes);
    for (auto _ : state) {
        // ClobberMemory after the copy stops the compiler from treating the copied bytes as unused
        // and dropping the copy.
        tessyl::cpu::copy_data_h2h<char>(pair.dst, pair.src, 0, 0, bytes);
        benchmark::ClobberMemory();
    }
    count_bytes(state, bytes);
}

void BM_RawMemcpy(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    HostPair pair(bytes);
    for (auto _ : state) {
        std::memcpy(pair.dst.data, pair.src.data, bytes);
        benchmark::ClobberMemory();
    }
    count_bytes(state, bytes);
}

// Sizes of 64 bytes, 1 MiB and 256 MiB separate per-call overhead from bandwidth.
BENCHMARK(BM_CpuCopy)->Arg(64)->Arg(1 << 20)->Arg(256 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawMemcpy)->Arg(64)->Arg(1 << 20)->Arg(256 << 20)->Unit(benchmark::kMicrosecond);

// ---- OpenCL: transfers ----------------------------------------------------------------------

// The first OpenCL device, selected on the calling thread; false without one.
bool opencl_ready(benchmark::State& state) {
    // initialize_device returns the number of devices found. An exception from it is swallowed, so
    // a failed setup becomes a skip rather than an abort.
    try {
        if (tessyl::opencl::initialize_device() > 0) {
            tessyl::opencl::set_current_device_id(0);
            return true;
        }
    } catch (const std::exception&) {
    }
    // After SkipWithError the caller must return before entering the state loop, which every
    // OpenCL benchmark below does.
    state.SkipWithError("no OpenCL device");
    return false;
}

struct DeviceTransfer {
    // Members are initialised in declaration order, so host is built before hostRecord takes
    // host.data(). hostRecord describes that vector as a CPU Pointer of the same byte size.
    explicit DeviceTransfer(std::size_t bytes)
        : host(bytes, 1),
          hostRecord{DeviceType::CPU, bytes, host.data()},
          device(tessyl::opencl::untyped::memory_alloc(bytes, 1)),
          queue(tessyl::opencl_device(0).queue) {}
    // Only the device buffer is released here. The host vector frees itself, and hostRecord owns
    // nothing.
    ~DeviceTransfer() { tessyl::opencl::memory_free(device); }
    std::vector<char> host;
    Pointer hostRecord;
    Pointer device;
    cl_command_queue queue;
};

void BM_OpenCLWrite(benchmark::State& state) {
    if (!opencl_ready(state)) return;
    const auto bytes = static_cast<std::size_t>(state.range(0));
    DeviceTransfer t(bytes);
    // Writes the whole host buffer to offset 0 of the device buffer through the wrapper on each
    // iteration.
    for (auto _ : state) tessyl::opencl::copy_data_h2d<char>(t.device, t.hostRecord, 0, 0, bytes);
    count_bytes(state, bytes);
}

void BM_RawEnqueueWriteBuffer(benchmark::State& state) {
    if (!opencl_ready(state)) return;
    const auto bytes = static_cast<std::size_t>(state.range(0));
    DeviceTransfer t(bytes);
    for (auto _ : state) {
        // CL_TRUE makes the write blocking, so each timed iteration includes the transfer's
        // completion, not just the enqueue.
        clEnqueueWriteBuffer(t.queue, static_cast<cl_mem>(t.device.data), CL_TRUE, 0, bytes,
                             t.host.data(), 0, nullptr, nullptr);
    }
    count_bytes(state, bytes);
}

void BM_OpenCLRead(benchmark::State& state) {
    if (!opencl_ready(state)) return;
    const auto bytes = static_cast<std::size_t>(state.range(0));
    DeviceTransfer t(bytes);
    for (auto _ : state) tessyl::opencl::copy_data_d2h<char>(t.hostRecord, t.device, 0, 0, bytes);
    count_bytes(state, bytes);
}

void BM_RawEnqueueReadBuffer(benchmark::State& state) {
    if (!opencl_ready(state)) return;
    const auto bytes = static_cast<std::size_t>(state.range(0));
    DeviceTransfer t(bytes);
    for (auto _ : state) {
        // Blocking read of the whole buffer back into the host vector, the raw counterpart of
        // copy_data_d2h above.
        clEnqueueReadBuffer(t.queue, static_cast<cl_mem>(t.device.data), CL_TRUE, 0, bytes,
                            t.host.data(), 0, nullptr, nullptr);
    }
    count_bytes(state, bytes);
}

// The transfers run on the platform's own threads: time them by the clock on the wall.
BENCHMARK(BM_OpenCLWrite)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();
// Sizes of 4 KiB, 1 MiB and 64 MiB for each direction, matched between wrapper and raw call.
BENCHMARK(BM_RawEnqueueWriteBuffer)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK(BM_OpenCLRead)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK(BM_RawEnqueueReadBuffer)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
