// Writing the imported 10,000 x 5,000 sample as scan.e57 beside writing it as points.ply, in
// points per second, in one run; and the heap the E57 write takes beyond the point containers
// (its packet and page buffers, the panorama's PNG bytes, the XML and the SDK reader of the
// second walk that recovers each point's line and pixel).
//
// The PNG bytes are encoded before the timed part: korvel encodes the panorama once and writes
// the same bytes as panorama.png and into scan.e57.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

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
};

Imported& imported() {
    static Imported s;
    return s;
}

void setPointCounters(benchmark::State& state, const fs::path& file) {
    const double k = static_cast<double>(imported().points.cols());
    state.counters["points/s"] = benchmark::Counter(k * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["MiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
}

void BM_WritePly(benchmark::State& state) {
    Imported& s = imported();
    const fs::path file = s.dir / "points.ply";
    for (auto _ : state) korvel::host::writePly(file, s.points, s.colours, s.intensities);
    setPointCounters(state, file);
    fs::remove(file);
}
BENCHMARK(BM_WritePly)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_WriteE57(benchmark::State& state) {
    Imported& s = imported();
    const fs::path file = s.dir / "scan.e57";
    std::size_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        platform::heap_meter::reset_peak();
        const std::size_t base = platform::heap_meter::live_bytes();
        state.ResumeTiming();
        korvel::host::KeptPixelWalk walk(s.scan, s.points);
        korvel::host::E57Scan e57;
        e57.points = &s.points;
        e57.colours = &s.colours;
        e57.intensities = &s.intensities;
        e57.colour = true;
        e57.pose = &s.pose;
        e57.lines = walk.lines();
        e57.pixels = walk.pixels();
        e57.gridIndex = [&walk](std::int64_t first, std::int64_t count, std::int32_t* rows,
                                std::int32_t* columns) { walk.next(first, count, rows, columns); };
        e57.panoramaPng = s.png;
        e57.panoramaWidth = s.panorama.width;
        e57.panoramaHeight = s.panorama.height;
        e57.name = "sample";
        korvel::host::writeE57(file, e57);
        state.PauseTiming();
        peak = std::max(peak, platform::heap_meter::peak_bytes() - base);
        state.ResumeTiming();
    }
    setPointCounters(state, file);
    if (platform::heap_meter::supported())
        state.counters["heap peak MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["png MiB"] = static_cast<double>(s.png.size()) / (1 << 20);
    fs::remove(file);
}
BENCHMARK(BM_WriteE57)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
