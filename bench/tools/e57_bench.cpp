// Writing the imported 10,000 x 5,000 sample as scan.e57 beside writing it as points.ply, in
// points per second, in one run; and the heap the E57 write takes beyond the point containers
// (its packet and page buffers, the panorama's PNG bytes, the XML and the SDK reader of the
// second walk that recovers each point's line and pixel).
//
// The PNG bytes are encoded before the timed part: korvel encodes the panorama once and writes
// the same bytes as panorama.png and into scan.e57.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/image/ZadImageEx.h"
#include "platform/dynlib.h"
#include "platform/heap_meter.h"
#include "plugin/exports.h"
#include "tools/korvel/e57_writer.h"
#include "tools/korvel/grid_walk.h"
#include "tools/korvel/outputs.h"
#include "tools/scangen/SampleScan.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 10000;
constexpr int kPixels = 5000;

// The coloured sample with a pose, imported once through the loaded module; its folder (where
// the outputs go too) is removed at exit.
struct Imported {
    Imported() {
        dir = fs::temp_directory_path() /
              ("korvel-e57-bench-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir);
        scan = (dir / "sample.zfs").string();
        zfscan::generateSampleScan(scan, kLines, kPixels, 1, zfscan::SampleOptions{});
        if (!library.load(KORVEL_MODULE_PATH))
            throw std::runtime_error("cannot load " + std::string(KORVEL_MODULE_PATH));
        auto readZfs = reinterpret_cast<korvel::ReadZfsFn>(library.symbol("readZfs"));
        if (!readZfs(scan, nullptr, points, colours, intensities, pose, panorama))
            throw std::runtime_error("cannot import the sample");
        png = korvel::host::encodePanoramaPng(panorama);
        stats = korvel::host::cloudStats(points, intensities);
    }
    ~Imported() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::string scan;
    platform::DynamicLibrary library;
    Eigen::MatrixXd points, pose;
    korvel::ColourMatrix colours;
    Eigen::VectorXf intensities;
    tessyl::ZadImage<float> panorama{tessyl::DeviceType::CPU};
    std::vector<std::uint8_t> png;
    korvel::host::CloudStats stats;
};

Imported& imported() {
    static Imported s;
    return s;
}

void setPointCounters(benchmark::State& state, std::uintmax_t bytes) {
    const double k = static_cast<double>(imported().points.cols());
    state.counters["points/s"] = benchmark::Counter(k * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    if (bytes > 0) state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}

// Each round's file goes before the next round, untimed: the system drops a removed file's
// pages without writing them back, so that no round waits for the disk on an earlier round's
// bytes.
std::uintmax_t dropOutput(const fs::path& file) {
    const std::uintmax_t bytes = fs::file_size(file);
    fs::remove(file);
    return bytes;
}

void BM_WritePly(benchmark::State& state) {
    Imported& s = imported();
    const fs::path file = s.dir / "points.ply";
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        korvel::host::writePly(file, s.points, s.colours, s.intensities);
        state.PauseTiming();
        bytes = dropOutput(file);
        state.ResumeTiming();
    }
    setPointCounters(state, bytes);
}
BENCHMARK(BM_WritePly)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

korvel::host::E57Scan e57Of(const Imported& s, korvel::host::GridIndexFn grid, std::int32_t lines,
                            std::int32_t pixels) {
    korvel::host::E57Scan e57;
    e57.points = &s.points;
    e57.colours = &s.colours;
    e57.intensities = &s.intensities;
    e57.colour = true;
    e57.pose = &s.pose;
    e57.lines = lines;
    e57.pixels = pixels;
    e57.gridIndex = std::move(grid);
    e57.panoramaPng = s.png;
    e57.panoramaWidth = s.panorama.width;
    e57.panoramaHeight = s.panorama.height;
    e57.name = "sample";
    // korvel computes them for its summary either way.
    e57.stats = &s.stats;
    return e57;
}

// What korvel --format e57 does once the scan is imported: the second walk for the grid
// positions, and the file.
void BM_WriteE57(benchmark::State& state) {
    Imported& s = imported();
    const fs::path file = s.dir / "scan.e57";
    std::size_t peak = 0;
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        platform::heap_meter::reset_peak();
        const std::size_t base = platform::heap_meter::live_bytes();
        state.ResumeTiming();
        korvel::host::KeptPixelWalk walk(s.scan, s.points);
        korvel::host::PrefetchedGrid grid(walk, s.points.cols());
        korvel::host::writeE57(
            file, e57Of(
                      s,
                      [&grid](std::int64_t first, std::int64_t count, std::int32_t* rows,
                              std::int32_t* columns) { grid.next(first, count, rows, columns); },
                      walk.lines(), walk.pixels()));
        state.PauseTiming();
        peak = std::max(peak, platform::heap_meter::peak_bytes() - base);
        bytes = dropOutput(file);
        state.ResumeTiming();
    }
    setPointCounters(state, bytes);
    if (platform::heap_meter::supported())
        state.counters["heap peak MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["png MiB"] = static_cast<double>(s.png.size()) / (1 << 20);
}
BENCHMARK(BM_WriteE57)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// Its two parts apart: the walk alone, and the file alone with made-up grid positions.
void BM_GridWalkAlone(benchmark::State& state) {
    Imported& s = imported();
    std::vector<std::int32_t> rows(4096), columns(4096);
    for (auto _ : state) {
        korvel::host::KeptPixelWalk walk(s.scan, s.points);
        for (std::int64_t first = 0; first < s.points.cols(); first += 4096) {
            const std::int64_t n = std::min<std::int64_t>(4096, s.points.cols() - first);
            walk.next(first, n, rows.data(), columns.data());
        }
    }
    setPointCounters(state, 0);
}
BENCHMARK(BM_GridWalkAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_WriteE57FileAlone(benchmark::State& state) {
    Imported& s = imported();
    const fs::path file = s.dir / "scan.e57";
    std::uintmax_t bytes = 0;
    const auto made = [](std::int64_t first, std::int64_t count, std::int32_t* rows,
                         std::int32_t* columns) {
        for (std::int64_t i = 0; i < count; ++i) {
            rows[i] = static_cast<std::int32_t>((first + i) / kPixels);
            columns[i] = static_cast<std::int32_t>((first + i) % kPixels);
        }
    };
    for (auto _ : state) {
        korvel::host::writeE57(file, e57Of(s, made, kLines, kPixels));
        state.PauseTiming();
        bytes = dropOutput(file);
        state.ResumeTiming();
    }
    setPointCounters(state, bytes);
}
BENCHMARK(BM_WriteE57FileAlone)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
