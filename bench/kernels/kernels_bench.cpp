// The kernel wrappers against the plain work they stand for, side by side in one run, on warm
// 4096 x 2048 images of 3 float channels:
// - cpu_value_setter against std::fill of the same elements (target: at least 0.9 times its
//   throughput);
// - opencl_value_setter on the OpenCL device against clEnqueueFillBuffer of the same buffer
//   (target: at least 0.8 times);
// - the CPU adder against a plain OpenMP loop applying the same no-data rule (target: at least
//   0.9 times).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices.h"
#include "core/kernels/adder/adder_cpu.h"
#include "core/kernels/value_setter/value_setter.h"
#include "support/test_images.h"

using tessyl::DeviceType;

namespace {

constexpr std::int32_t kWidth = 4096;
constexpr std::int32_t kHeight = 2048;
constexpr std::int32_t kChannels = 3;
constexpr std::size_t kElements = std::size_t{kWidth} * kHeight * kChannels;

void count_bytes(benchmark::State& state, std::size_t bytesPerElement) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kElements * bytesPerElement));
}

// A CPU image whose every page has been written once.
tessyl::ZadImage<float> warm_cpu_image(float value) {
    auto image = test_images::make_image<float>(DeviceType::CPU, kWidth, kHeight, 1, kChannels);
    float* data = static_cast<float*>(image.storage.data);
    std::fill(data, data + kElements, value);
    return image;
}

// ---- Value setter -------------------------------------------------------------------------

void BM_CpuValueSetter(benchmark::State& state) {
    auto image = warm_cpu_image(0.0f);
    for (auto _ : state) {
        tessyl::cpu_value_setter(image, 127.5f, 0);
        benchmark::ClobberMemory();
    }
    count_bytes(state, sizeof(float));
}

void BM_StdFill(benchmark::State& state) {
    auto image = warm_cpu_image(0.0f);
    float* data = static_cast<float*>(image.storage.data);
    for (auto _ : state) {
        std::fill(data, data + kElements, 127.5f);
        benchmark::ClobberMemory();
    }
    count_bytes(state, sizeof(float));
}

BENCHMARK(BM_CpuValueSetter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdFill)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first OpenCL device, selected on the calling thread, with a warm image on it.
tessyl::ZadImage<float> opencl_image() {
    if (tessyl::opencl::initialize_device() < 1) throw std::runtime_error("no OpenCL device");
    tessyl::opencl::set_current_device_id(0);
    auto image = test_images::make_image<float>(DeviceType::OpenCL, kWidth, kHeight, 1, kChannels);
    tessyl::opencl_value_setter(image, 0.0f, 0);  // builds the program and touches the buffer
    return image;
}

void BM_OpenCLValueSetter(benchmark::State& state) {
    try {
        auto image = opencl_image();
        for (auto _ : state) tessyl::opencl_value_setter(image, 127.5f, 0);
        count_bytes(state, sizeof(float));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_ClEnqueueFillBuffer(benchmark::State& state) {
    try {
        auto image = opencl_image();
        const cl_command_queue queue = tessyl::opencl_device(0).queue;
        const auto buffer = static_cast<cl_mem>(image.storage.data);
        const float value = 127.5f;
        for (auto _ : state) {
            clEnqueueFillBuffer(queue, buffer, &value, sizeof value, 0, kElements * sizeof(float),
                                0, nullptr, nullptr);
            clFinish(queue);
        }
        count_bytes(state, sizeof(float));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// The device works on the platform's own threads: time it by the clock on the wall.
BENCHMARK(BM_OpenCLValueSetter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClEnqueueFillBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Adder --------------------------------------------------------------------------------

// a += b with the no-data rule: a's elements are 1 and b's 0, but every fourth element of b is
// b's no-data value. After the first pass every pass sees the same values: a stays 1 where b is
// 0, and where b is missing a holds (and keeps) its own no-data value.
struct AdderImages {
    AdderImages() : a(warm_cpu_image(1.0f)), b(warm_cpu_image(0.0f)) {
        a.nodata = -1.0f;
        b.nodata = -2.0f;
        float* data = static_cast<float*>(b.storage.data);
        for (std::size_t i = 0; i < kElements; i += 4) data[i] = -2.0f;
    }
    tessyl::ZadImage<float> a;
    tessyl::ZadImage<float> b;
};

void BM_CpuAdder(benchmark::State& state) {
    AdderImages images;
    for (auto _ : state) {
        tessyl::cpu_adder<float>(images.a, images.b, 0);
        benchmark::ClobberMemory();
    }
    count_bytes(state, 2 * sizeof(float));
}

void BM_PlainAdderLoop(benchmark::State& state) {
    AdderImages images;
    float* a = static_cast<float*>(images.a.storage.data);
    const float* b = static_cast<const float*>(images.b.storage.data);
    const float nodataA = images.a.nodata;
    const float nodataB = images.b.nodata;
    const auto n = static_cast<std::int64_t>(kElements);
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < n; ++i) {
            const float ea = a[i];
            float result = nodataA;
            if (ea != nodataA && b[i] != nodataB) result = ea + b[i];
            a[i] = result;
        }
        benchmark::ClobberMemory();
    }
    count_bytes(state, 2 * sizeof(float));
}

BENCHMARK(BM_CpuAdder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainAdderLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
