// Walking a full-size sample scan through the reader, in the order the plug-in calls it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "sdk/tooling/ReaderState.h"
#include "sdk/zfs/zfs.h"
#include "tools/scangen/SampleScan.h"

namespace {

// Lines and pixels per line of the generated sample; BM_GenerateSample writes a file of the same
// size.
constexpr int kLines = 10000;
constexpr int kPixels = 5000;

using zfscan::tooling::ReaderState;

// One sample for the whole program, removed at exit.
class Sample {
  public:
    Sample() {
        std::random_device rd;
        // A random number in the folder name keeps two benchmark processes running at once from
        // sharing or removing each other's sample.
        dir_ = std::filesystem::temp_directory_path() / ("zfscan-bench-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "sample.zfs").string();
        // Done in the constructor, so the file exists before any benchmark that asks for its path
        // reaches its timed loop.
        zfscan::generateSampleScan(path_, kLines, kPixels, 1);
    }
    ~Sample() {
        // The error_code overload keeps a failed removal from throwing while static objects are
        // destroyed at exit.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::filesystem::path dir_;
    std::string path_;
};

const std::string& sample_path() {
    // Function-local static: the sample is generated on the first call only, and every caller
    // makes that call before its timed loop.
    static Sample sample;
    return sample.path();
}

// Returns a null pointer after marking the benchmark skipped when the scan cannot be opened; each
// caller returns at once on null, so its loop never runs.
zfs::ZFSLinebylinePtr open_sample(benchmark::State& state) {
    zf::FileName name;
    name.fromUtf8(sample_path());
    zfs::zfserr_t err = zfs::ZFS_ERR_UNKNOWN;
    zfs::ZFSLinebylinePtr r(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &err));
    if (!r) state.SkipWithError("cannot open the sample");
    return r;
}

// pixels and calls are totals over all iterations; kIsRate divides them by the elapsed time,
// giving per-second figures.
void report(benchmark::State& state, double pixels, double calls) {
    state.SetItemsProcessed(static_cast<std::int64_t>(pixels));
    state.counters["pixels/s"] = benchmark::Counter(pixels, benchmark::Counter::kIsRate);
    state.counters["calls/s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
}

// Every one of the seven per-pixel calls on every pixel, Filter and the advance per line.
void BM_WalkEveryCall(benchmark::State& state) {
    auto reader = open_sample(state);
    if (!reader) return;
    zfs::ZFRf colour(reader->rfColor);
    colour.ShowMask(false);
    colour.ShowMinmax(false);
    // The filter is defined once, from the first header, before any line is read; each line then
    // calls Filter.
    reader->FilterDefine(zfs::ZFSFilter(reader->GetFirstZFSHeader()));
    const int L = reader->Lines();
    // P comes from the opened reader rather than from kPixels, so the loops follow the file as it
    // was read.
    const int P = ReaderState::pixels(*reader);
    const zfs::ZFLineAccess& access = ReaderState::access(*reader);
    double pixels = 0, calls = 0;
    for (auto _ : state) {
        double sum = 0;
        unsigned bits = 0;
        reader->SkipTo(0, false);
        for (int l = 0; l < L; ++l) {
            // DoNotOptimize on Filter's result keeps the call from being dropped as unused.
            benchmark::DoNotOptimize(reader->Filter());
            for (int i = 0; i < P; ++i) {
                reader->Set(i, 0);
                bits += reader->IsSetMask(i);
                bits += reader->IsSet(i);
                bits += static_cast<unsigned>(reader->Rf(nullptr));
                double x, y, z;
                reader->XYZ(x, y, z, nullptr);
                // Each result feeds sum or bits, and both go through DoNotOptimize after the walk,
                // so none of the seven calls can be optimised away.
                sum += x + y + z + ReaderState::rfCompThrough(*reader, access);
                const zfs::math::rgb c = colour.rgbrgb();
                bits += c.r + c.g + c.b;
            }
            reader->NextLine(1);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(bits);
        pixels += double(L) * P;
        // Seven calls per pixel (Set, IsSetMask, IsSet, Rf, XYZ, rfCompThrough, rgbrgb) and two
        // per line (Filter, NextLine); a 10000 x 5000 walk makes 350,000,000 + 20,000 calls per
        // iteration.
        calls += double(L) * P * 7 + double(L) * 2;
    }
    report(state, pixels, calls);
}
BENCHMARK(BM_WalkEveryCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// The points pass exactly as the plug-in makes it: pixels outside the mask, without a return or
// outside the reflectance window are skipped after the calls that reject them.
void BM_WalkPluginOrder(benchmark::State& state) {
    auto reader = open_sample(state);
    if (!reader) return;
    zfs::ZFRf colour(reader->rfColor);
    colour.ShowMask(false);
    colour.ShowMinmax(false);
    reader->FilterDefine(zfs::ZFSFilter(reader->GetFirstZFSHeader()));
    const int L = reader->Lines();
    const int P = ReaderState::pixels(*reader);
    const zfs::ZFLineAccess& access = ReaderState::access(*reader);
    // Inclusive reflectance window from the access state; a pixel is kept only for lo <= rf <= hi.
    const int lo = access.rfMin, hi = access.rfMax;
    double pixels = 0, calls = 0;
    // The kept count of one pass, overwritten by each iteration.
    std::int64_t kept = 0;
    for (auto _ : state) {
        double sum = 0;
        unsigned bits = 0;
        std::int64_t n = 0;
        reader->SkipTo(0, false);
        for (int l = 0; l < L; ++l) {
            benchmark::DoNotOptimize(reader->Filter());
            for (int i = 0; i < P; ++i) {
                reader->Set(i, 0);
                // Calls are counted as they are made: Set and IsSetMask here, then one each for
                // IsSet and Rf, three for XYZ, rfCompThrough and rgbrgb, and two per line for
                // Filter and NextLine.
                calls += 2;
                if (!reader->IsSetMask(i)) continue;
                calls += 1;
                if (!reader->IsSet(i)) continue;
                calls += 1;
                const int rf = reader->Rf(nullptr);
                // A pixel rejected here has already cost four calls.
                if (rf < lo || rf > hi) continue;
                double x, y, z;
                reader->XYZ(x, y, z, nullptr);
                sum += x + y + z + ReaderState::rfCompThrough(*reader, access);
                const zfs::math::rgb c = colour.rgbrgb();
                bits += c.r + c.g + c.b;
                calls += 3;
                ++n;
            }
            reader->NextLine(1);
            calls += 2;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(bits);
        pixels += double(L) * P;
        kept = n;
    }
    report(state, pixels, calls);
    // The number of points the last pass kept, reported as a plain value rather than a rate.
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_WalkPluginOrder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The panorama pass: Set, physical2image and the colour of every pixel that maps.
void BM_PanoramaPass(benchmark::State& state) {
    auto reader = open_sample(state);
    if (!reader) return;
    zfs::ZFRf colour(reader->rfColor);
    colour.ShowMask(false);
    colour.ShowMinmax(false);
    const int L = reader->Lines();
    const int P = ReaderState::pixels(*reader);
    double pixels = 0, calls = 0;
    for (auto _ : state) {
        unsigned bits = 0;
        // Rewound for each iteration; no filter is defined on this reader, unlike in the two walks
        // above.
        reader->SkipTo(0, false);
        for (int l = 0; l < L; ++l) {
            for (int j = 0; j < P; ++j) {
                reader->Set(j, 0);
                std::pair<int, int> cell;
                calls += 2;
                // physical2image takes the position as {pixel, line} and the cell is used only
                // when it returns true; only then is the colour read and counted.
                if (reader->physical2image({j, l}, cell)) {
                    const zfs::math::rgb c = colour.rgbrgb();
                    bits += c.r + static_cast<unsigned>(cell.first + cell.second);
                    calls += 1;
                }
            }
            reader->NextLine(1);
            // One call per line for NextLine; per pixel, two for Set and physical2image and one
            // more for rgbrgb when the pixel maps.
            calls += 1;
        }
        benchmark::DoNotOptimize(bits);
        pixels += double(L) * P;
    }
    report(state, pixels, calls);
}
BENCHMARK(BM_PanoramaPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening checks every byte (header, tables, 800 MB of pixels) before handing the reader out.
void BM_OpenAndCheck(benchmark::State& state) {
    zf::FileName name;
    name.fromUtf8(sample_path());
    for (auto _ : state) {
        zfs::zfserr_t err = zfs::ZFS_ERR_UNKNOWN;
        // Each iteration opens the scan anew and releases the reader at the end of the iteration,
        // so every round repeats the full open.
        zfs::ZFSLinebylinePtr r(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &err));
        if (!r) state.SkipWithError("cannot open the sample");
        benchmark::DoNotOptimize(r.get());
    }
    // Bytes are iterations times the file size, so the reported rate is how fast whole files are
    // opened.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(sample_path())));
}
BENCHMARK(BM_OpenAndCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// The generator writing the full-size sample.
void BM_GenerateSample(benchmark::State& state) {
    // Calling sample_path makes sure the folder exists, generating the shared sample first if no
    // earlier benchmark has; the output sits beside it.
    const std::filesystem::path path =
        std::filesystem::path(sample_path()).parent_path() / "generated.zfs";
    // Each iteration overwrites the same file; items are lines times pixels, 50,000,000 per
    // iteration.
    for (auto _ : state) zfscan::generateSampleScan(path.string(), kLines, kPixels, 7);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLines * kPixels);
    std::error_code ec;
    std::filesystem::remove(path, ec);
}
// Fixed at two iterations and reported in seconds.
BENCHMARK(BM_GenerateSample)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace

// Supplies main; the shared Sample is destroyed, and its folder removed, after main returns.
BENCHMARK_MAIN();
