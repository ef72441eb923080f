// The launchers against what they stand for, side by side in one run:
// - CPU: one launch over a 4096 x 2048 image with 3 channels whose kernel writes one value per
//   element, against a plain OpenMP loop writing the same elements into the same warm buffer
//   (target: at least 0.9 times its throughput);
// - OpenCL: a whole launch of a trivial kernel (program already cached) against the bare
//   kernel creation, arguments, enqueue, finish and release of the same kernel (target: at
//   most 1.1 times its time).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices.h"
#include "core/gpgpu/memory.h"
#include "core/image/ZadImageInfoKernel.h"
#include "core/kernels/launcher_cpu.h"
#include "core/kernels/launcher_opencl.h"

using tessyl::ZadImageInfoKernel;

namespace {

constexpr std::int32_t kWidth = 4096;
constexpr std::int32_t kHeight = 2048;
constexpr std::int32_t kChannels = 3;
constexpr std::size_t kElements = std::size_t{kWidth} * kHeight * kChannels;

std::vector<float>& image() {
    static std::vector<float> storage(kElements, 1.0f);  // touched once, warm afterwards
    return storage;
}

ZadImageInfoKernel<float> descriptor() {
    return {-1, image().data(), -1.0f, kWidth, kHeight, 1, kChannels, kWidth * kChannels, 0, false};
}

// The per-pixel kernel a value setter has: bounds, then every channel of the pixel.
void write_value(ZadImageInfoKernel<float> d, float value, std::int32_t x, std::int32_t y,
                 std::int32_t, std::int32_t, std::int32_t) {
    if (x >= d.width || y >= d.height || d.channels < 1) return;
    float* pixel = d.data + tessyl::element_index(d, x, y, 0);
    for (std::int32_t k = 0; k < d.channels; ++k) pixel[k] = value;
}

void count_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kElements * sizeof(float)));
}

void BM_CpuLaunchWriteValue(benchmark::State& state) {
    const auto args = std::make_tuple(descriptor(), 2.0f, std::int32_t{0});
    for (auto _ : state) {
        tessyl::cpu::init_launcher_2d(kWidth, kHeight);
        tessyl::cpu::launch_kernel<write_value>("_cpubench_kernelr32", args);
        benchmark::ClobberMemory();
    }
    count_bytes(state);
}

void BM_PlainOpenMPLoopWriteValue(benchmark::State& state) {
    float* data = image().data();
    const std::int64_t pixels = std::int64_t{kWidth} * kHeight;
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (std::int64_t p = 0; p < pixels; ++p) {
            for (std::int32_t k = 0; k < kChannels; ++k) data[p * kChannels + k] = 2.0f;
        }
        benchmark::ClobberMemory();
    }
    count_bytes(state);
}

BENCHMARK(BM_CpuLaunchWriteValue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainOpenMPLoopWriteValue)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- OpenCL ---------------------------------------------------------------------------------

const std::string kSource = R"CL(
__kernel void _openclbench_kernelr32(__global float* data, float nodata, int width, int height,
                                     int slices, int channels, int pitch, long offset,
                                     float value, int unused) {
    int x = get_global_id(0), y = get_global_id(1);
    if (x >= width || y >= height || channels < 1) return;
    for (int k = 0; k < channels; ++k) data[offset + (long)pitch * y + (long)channels * x + k] = value;
}
)CL";
constexpr const char* kKernel = "_openclbench_kernelr32";
constexpr std::int32_t kSide = 64;

// The first OpenCL device with a small image on it, selected on the calling thread.
struct OpenCLSetup {
    OpenCLSetup() {
        if (tessyl::opencl::initialize_device() < 1) throw std::runtime_error("no OpenCL device");
        tessyl::opencl::set_current_device_id(0);
        block = tessyl::opencl::memory_alloc<float>(kSide * kSide);
        slice = {-1, static_cast<float*>(block.data), -1.0f, kSide, kSide, 1, 1, kSide, 0, false};
    }
    ~OpenCLSetup() { tessyl::opencl::memory_free(block); }
    tessyl::Pointer block;
    ZadImageInfoKernel<float> slice{};
};

void BM_OpenCLLaunch(benchmark::State& state) {
    try {
        OpenCLSetup setup;
        tessyl::opencl::init_launcher_2d(kSide, kSide);  // builds and caches the program
        tessyl::opencl::launch_kernel(kKernel, kSource, setup.slice, 1.0f);
        for (auto _ : state) {
            tessyl::opencl::init_launcher_2d(kSide, kSide);
            tessyl::opencl::launch_kernel(kKernel, kSource, setup.slice, 1.0f);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_BareOpenCLLaunch(benchmark::State& state) {
    try {
        OpenCLSetup setup;
        const tessyl::OpenCLDevice& device = tessyl::opencl_device(0);
        const char* text = kSource.c_str();
        cl_int code = CL_SUCCESS;
        cl_program program = clCreateProgramWithSource(device.context, 1, &text, nullptr, &code);
        if (code != CL_SUCCESS ||
            clBuildProgram(program, 1, &device.device, nullptr, nullptr, nullptr) != CL_SUCCESS) {
            throw std::runtime_error("build failed");
        }
        const cl_mem buffer = static_cast<cl_mem>(setup.block.data);
        const ZadImageInfoKernel<float>& d = setup.slice;
        const float value = 1.0f;
        const std::int32_t unused = 0;
        const std::size_t global[2] = {kSide, kSide};
        for (auto _ : state) {
            cl_kernel kernel = clCreateKernel(program, kKernel, &code);
            clSetKernelArg(kernel, 0, sizeof buffer, &buffer);
            clSetKernelArg(kernel, 1, sizeof d.nodata, &d.nodata);
            clSetKernelArg(kernel, 2, sizeof d.width, &d.width);
            clSetKernelArg(kernel, 3, sizeof d.height, &d.height);
            clSetKernelArg(kernel, 4, sizeof d.slices, &d.slices);
            clSetKernelArg(kernel, 5, sizeof d.channels, &d.channels);
            clSetKernelArg(kernel, 6, sizeof d.pitch, &d.pitch);
            clSetKernelArg(kernel, 7, sizeof d.offset, &d.offset);
            clSetKernelArg(kernel, 8, sizeof value, &value);
            clSetKernelArg(kernel, 9, sizeof unused, &unused);
            clEnqueueNDRangeKernel(device.queue, kernel, 2, nullptr, global, nullptr, 0, nullptr,
                                   nullptr);
            clFinish(device.queue);
            clReleaseKernel(kernel);
        }
        clReleaseProgram(program);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// The kernels run on the platform's own threads: time them by the clock on the wall.
BENCHMARK(BM_OpenCLLaunch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareOpenCLLaunch)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
