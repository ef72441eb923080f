// A launch that finds its program in the cache pays one key, one lock and one map lookup
// (target: at most 1 us), on the OpenCL platform of the machine. Measured with the cache
// holding only that program and holding as many as the module's kernel names (4 operations x 10
// element types), beside the key's construction alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/gpgpu/devices.h"
#include "core/kernels/program_cache.h"

namespace {

constexpr const char* kSource =
    "__kernel void _openclbench_fill_kernelr32(__global float* out, float value, int unused) {\n"
    "    out[get_global_id(0)] = value;\n"
    "}\n";
constexpr const char* kName = "_openclbench_fill_kernelr32";

bool have_device() {
    return tessyl::opencl::initialize_device() >= 1;
}

// Fills a fresh cache with `others` programs besides the measured one.
void fill(tessyl::ProgramCache& cache, std::int64_t others) {
    cache.obtain(0, kName, kSource);
    for (std::int64_t i = 0; i < others; ++i) {
        cache.obtain(0, kName + std::to_string(i), kSource);
    }
}

void BM_CacheHit(benchmark::State& state) {
    if (!have_device()) {
        state.SkipWithError("no OpenCL device");
        return;
    }
    tessyl::ProgramCache cache;
    fill(cache, state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(cache.obtain(0, kName, kSource));
}
BENCHMARK(BM_CacheHit)->Arg(0)->Arg(39);

void BM_KeyOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tessyl::program_key(0, kName));
}
BENCHMARK(BM_KeyOnly);

}  // namespace

BENCHMARK_MAIN();
