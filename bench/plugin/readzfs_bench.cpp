// readZfs on the sample scan through the loaded module, beside a baseline that walks the same
// scan with the same SDK calls into containers sized beforehand: the floor the SDK interface
// sets, once with containers already in memory and once with fresh ones. Reports pixels per
// second, and the heap peak of one import against the worst-case size of the point containers
// plus the panorama.
//
// The panorama's share of an import: BM_ReadZfs on the coloured sample against the same scan
// without colour (which skips the panorama stage and nothing else). Its allocation: init + fill
// of a fresh panorama against a plain allocation of the same bytes and a parallel first-touch
// fill.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "core/image/ZadImageEx.h"
#include "core/log/LogSink.h"
#include "platform/dynlib.h"
#include "platform/heap_meter.h"
#include "platform/memory.h"
#include "plugin/exports.h"
#include "plugin/reader_state.h"
#include "sdk/zfs/zfs.h"
#include "tools/scangen/SampleScan.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 10000;
constexpr int kPixels = 5000;
// The sample's panorama: lines / 2 columns, at most 4096.
constexpr int kPanoramaWidth = 4096;
constexpr int kPanoramaHeight = kPanoramaWidth / 2;
constexpr std::size_t kPanoramaFloats = std::size_t{kPanoramaWidth} * kPanoramaHeight * 3;

// The sample scan, made once per run in a temporary folder and removed at exit.
class Sample {
  public:
    explicit Sample(bool colour) {
        dir_ = fs::temp_directory_path() /
               ("korvel-bench-" + std::string(colour ? "colour-" : "grey-") +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
        path_ = (dir_ / "sample.zfs").string();
        zfscan::SampleOptions options;
        options.colour = colour;
        zfscan::generateSampleScan(path_, kLines, kPixels, 1, options);
    }
    ~Sample() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    fs::path dir_;
    std::string path_;
};

const Sample& sample() {
    static Sample s(true);
    return s;
}

const Sample& colourlessSample() {
    static Sample s(false);
    return s;
}

struct Module {
    Module() {
        if (!library.load(KORVEL_MODULE_PATH))
            throw std::runtime_error("cannot load " + std::string(KORVEL_MODULE_PATH));
        readZfs = reinterpret_cast<korvel::ReadZfsFn>(library.symbol("readZfs"));
        setLogInstance =
            reinterpret_cast<korvel::SetLogInstanceFn>(library.symbol("setLogInstance"));
    }
    platform::DynamicLibrary library;
    korvel::ReadZfsFn readZfs = nullptr;
    korvel::SetLogInstanceFn setLogInstance = nullptr;
};

Module& module() {
    static Module m;
    return m;
}

void setPixelCounters(benchmark::State& state, std::int64_t kept) {
    const double pixels = static_cast<double>(kLines) * kPixels;
    state.counters["pixels/s"] = benchmark::Counter(
        pixels * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["kept"] = static_cast<double>(kept);
}

// state.range(0): 1 the coloured sample (with its panorama), 0 the same scan without colour.
void BM_ReadZfs(benchmark::State& state) {
    const bool colour = state.range(0) != 0;
    const std::string& path = colour ? sample().path() : colourlessSample().path();
    Eigen::MatrixXd points, pose;
    korvel::ColourMatrix colours;
    Eigen::VectorXf intensities;
    tessyl::ZadImage<float> panorama(tessyl::DeviceType::CPU);
    std::size_t peak = 0;
    // One untimed import first: on a virtual machine the first touch of memory the guest has
    // never used costs far more than the page faults a host sees in steady use.
    module().readZfs(path, nullptr, points, colours, intensities, pose, panorama);
    for (auto _ : state) {
        // Each import starts from empty containers, as a host importing a new scan does.
        state.PauseTiming();
        points.resize(0, 0);
        colours.resize(0, 0);
        intensities.resize(0);
        panorama.release();
        platform::heap_meter::reset_peak();
        const std::size_t base = platform::heap_meter::live_bytes();
        state.ResumeTiming();
        if (!module().readZfs(path, nullptr, points, colours, intensities, pose, panorama))
            state.SkipWithError("readZfs failed");
        state.PauseTiming();
        peak = std::max(peak, platform::heap_meter::peak_bytes() - base);
        state.ResumeTiming();
    }
    setPixelCounters(state, points.cols());
    if (colour && panorama.width != kPanoramaWidth) state.SkipWithError("unexpected panorama");
    if (platform::heap_meter::supported()) {
        const double worstCase = static_cast<double>(kLines) * kPixels * (3 * 8 + 3 + 4) +
                                 (colour ? static_cast<double>(kPanoramaFloats) * 4 : 0.0);
        state.counters["peak/worst-case"] = static_cast<double>(peak) / worstCase;
        state.counters["peak MiB"] = static_cast<double>(peak) / (1 << 20);
    }
}
BENCHMARK(BM_ReadZfs)
    ->ArgName("colour")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A fresh panorama as readZfs makes it: init, then fill with 127.5; released after each round.
void BM_PanoramaInitFill(benchmark::State& state) {
    for (auto _ : state) {
        tessyl::ZadImage<float> image(tessyl::DeviceType::CPU);
        image.init(tessyl::DeviceType::CPU, kPanoramaWidth, kPanoramaHeight, 1, 3, -1.0f, false);
        image.fill(127.5f);
        benchmark::DoNotOptimize(image.storage.data);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPanoramaFloats * 4);
}
BENCHMARK(BM_PanoramaInitFill)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for it: the same bytes allocated plainly and set by a parallel loop that touches
// each page first from the thread that fills it.
void BM_PlainAllocParallelFill(benchmark::State& state) {
    for (auto _ : state) {
        auto* data = static_cast<float*>(platform::aligned_alloc(kPanoramaFloats * 4, 8));
        if (data == nullptr) {
            state.SkipWithError("allocation failed");
            break;
        }
        const auto n = static_cast<std::int64_t>(kPanoramaFloats);
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < n; ++i) data[i] = 127.5f;
        benchmark::DoNotOptimize(data);
        platform::aligned_free(data);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPanoramaFloats * 4);
}
BENCHMARK(BM_PlainAllocParallelFill)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same walk written straight against the SDK into containers sized for the whole grid.
// Returns the number of points kept, or -1 when the scan cannot be opened.
Eigen::Index baselineWalk(const std::string& path, Eigen::MatrixXd& points,
                          korvel::ColourMatrix& colours, Eigen::VectorXf& intensities) {
    zf::FileName name;
    name.fromUtf8(path);
    zfs::zfserr_t err = zfs::ZFS_ERR_UNKNOWN;
    zfs::ZFSLinebylinePtr reader(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &err));
    if (!reader) return -1;
    const zfs::ZFLineAccess& access = korvel::ReaderState::lineAccess(*reader);
    const int lo = access.rfMin, hi = access.rfMax;
    zfs::ZFRf colour(reader->rfColor);
    colour.ShowMask(false);
    colour.ShowMinmax(false);
    const int pixels = korvel::ReaderState::pixelsPerLine(*reader);
    const int lines = reader->Lines();
    Eigen::Index kept = 0;
    reader->SkipTo(0, false);
    for (int l = 0; l < lines; ++l) {
        benchmark::DoNotOptimize(reader->Filter());
        for (int i = 0; i < pixels; ++i) {
            reader->Set(i, 0);
            if (!reader->IsSetMask(i) || !reader->IsSet(i)) continue;
            const int rf = reader->Rf(nullptr);
            if (rf < lo || rf > hi) continue;
            double* p = points.data() + 3 * kept;
            reader->XYZ(p[0], p[1], p[2], nullptr);
            const double c = korvel::ReaderState::rfComp(*reader);
            const zfs::math::rgb rgb = colour.rgbrgb();
            std::uint8_t* q = colours.data() + 3 * kept;
            q[0] = rgb.r;
            q[1] = rgb.g;
            q[2] = rgb.b;
            intensities[kept] = static_cast<float>(1.0 < c ? 1.0 : c);
            ++kept;
        }
        reader->NextLine(1);
    }
    benchmark::ClobberMemory();
    return kept;
}

// The floor the SDK interface sets: containers sized once and already in memory.
void BM_BaselineWalk(benchmark::State& state) {
    const std::string& path = sample().path();
    const Eigen::Index n = static_cast<Eigen::Index>(kLines) * kPixels;
    Eigen::MatrixXd points(3, n);
    korvel::ColourMatrix colours(3, n);
    Eigen::VectorXf intensities(n);
    Eigen::Index kept = baselineWalk(path, points, colours, intensities);
    for (auto _ : state) kept = baselineWalk(path, points, colours, intensities);
    if (kept < 0) state.SkipWithError("open failed");
    setPixelCounters(state, kept);
}
BENCHMARK(BM_BaselineWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, but each walk writes into freshly allocated containers (allocated outside the
// timing), so it pays the first touch of their memory as an import into new containers does.
void BM_BaselineWalkFreshContainers(benchmark::State& state) {
    const std::string& path = sample().path();
    const Eigen::Index n = static_cast<Eigen::Index>(kLines) * kPixels;
    Eigen::MatrixXd points;
    korvel::ColourMatrix colours;
    Eigen::VectorXf intensities;
    Eigen::Index kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        points.resize(0, 0);
        colours.resize(0, 0);
        intensities.resize(0);
        points.resize(3, n);
        colours.resize(3, n);
        intensities.resize(n);
        state.ResumeTiming();
        kept = baselineWalk(path, points, colours, intensities);
    }
    if (kept < 0) state.SkipWithError("open failed");
    setPixelCounters(state, kept);
}
BENCHMARK(BM_BaselineWalkFreshContainers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
