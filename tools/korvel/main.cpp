// korvel: a host program that imports a laser scan the way the real host does: it loads the
// Korvel plug-in at run time, installs its own log sink, checks the interface version, calls
// readZfs, and writes what it received.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log/LogSink.h"
#include "platform/arguments.h"
#include "platform/dynlib.h"
#include "platform/process.h"
#include "plugin/exports.h"
#include "sdk/zfs/zfs.h"
#include "tools/korvel/e57_writer.h"
#include "tools/korvel/grid_walk.h"
#include "tools/korvel/outputs.h"
#include "tools/korvel/progress.h"
#include "tools/scangen/SampleScan.h"

namespace fs = std::filesystem;
using korvel::host::OutputError;
using korvel::host::pathFromUtf8;
using korvel::host::Progress;
using korvel::host::utf8Of;

namespace {

// Any exception that reaches main other than OutputError, such as a plug-in that cannot be loaded
// or a failing grid walk, also ends with kExitUnreadable.
constexpr int kExitOk = 0;
constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutput = 3;

// Every message of the plug-in goes to standard error as it arrives, on a line of its own.
class StderrListener : public tessyl::LogListener {
  public:
    explicit StderrListener(Progress& progress) : progress_(progress) {}
    // The progress line is interrupted first so the plug-in's text is not mixed into it, and
    // stderr is flushed per message so each shows at once.
    void onMessage(const char* text) override {
        progress_.interrupt();
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
    // Levels are ignored: every message that reaches the sink is printed.
    void onLevel(int) override {}

  private:
    Progress& progress_;
};

// The function pointers point into library and are valid only while it stays loaded.
struct Plugin {
    platform::DynamicLibrary library;
    korvel::ReadZfsFn readZfs = nullptr;
    korvel::SetLogInstanceFn setLogInstance = nullptr;
    korvel::VersionFn version = nullptr;
    korvel::NumOfScansFn numOfScans = nullptr;
};

// A missing symbol throws std::runtime_error, which main turns into exit status 1.
template <typename Fn>
Fn resolve(const platform::DynamicLibrary& lib, const char* name) {
    void* address = lib.symbol(name);
    if (address == nullptr)
        throw std::runtime_error(std::string("the plug-in lacks '") + name + "'");
    return reinterpret_cast<Fn>(address);
}

void loadPlugin(Plugin& plugin, const std::string& path) {
    if (!plugin.library.load(path))
        throw std::runtime_error("cannot load the plug-in '" + path +
                                 "': " + platform::DynamicLibrary::lastError());
    plugin.readZfs = resolve<korvel::ReadZfsFn>(plugin.library, "readZfs");
    plugin.setLogInstance = resolve<korvel::SetLogInstanceFn>(plugin.library, "setLogInstance");
    plugin.version = resolve<korvel::VersionFn>(plugin.library, "version");
    plugin.numOfScans = resolve<korvel::NumOfScansFn>(plugin.library, "numOfScansZfs");
    // Checked only after all four symbols resolved, so a module lacking one fails on the name
    // rather than the version.
    if (plugin.version() != korvel::kInterfaceVersion)
        throw std::runtime_error("the plug-in speaks interface " +
                                 std::to_string(plugin.version()) + ", this host " +
                                 std::to_string(korvel::kInterfaceVersion));
}

// What the scan's header says; empty when the scan cannot be opened.
struct ScanFacts {
    int lines = 0;
    int pixels = 0;
    bool colour = false;
};
// Opens its own reader just for the header; nullopt when the path does not convert or the scan
// does not open.
std::optional<ScanFacts> scanFacts(const std::string& path) {
    zf::FileName name;
    if (!name.fromUtf8(path)) return std::nullopt;
    zfs::zfserr_t err = zfs::ZFS_ERR_UNKNOWN;
    const zfs::ZFSLinebylinePtr reader(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &err));
    if (!reader) return std::nullopt;
    const zfs::ZFSHeader* h = reader->GetFirstZFSHeader();
    return ScanFacts{h->lines, h->pixelsPerLine, reader->HasRGB()};
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// formats defaults to ply alone, so points.ply is written unless --format says otherwise.
struct Options {
    std::string scan;
    std::string sample;
    std::string out = "korvel-out";
    std::string plugin = KORVEL_DEFAULT_PLUGIN;
    int sampleLines = 10000;
    int samplePixels = 5000;
    std::uint64_t seed = 1;
    bool float32 = false;
    bool quiet = false;
    std::vector<std::string> formats{"ply"};
    bool wants(const std::string& format) const {
        return std::find(formats.begin(), formats.end(), format) != formats.end();
    }
};

// ---- The sample scan ------------------------------------------------------------------------

// What the stamp beside a sample says: the generator and the options that made it, and the file
// as it was written (size and modification time), so that a sample changed since is not taken
// for current. Empty when the sample is not there.
std::string sampleStamp(const fs::path& sample, const Options& opt) {
    // The error_code forms make a missing or unreadable sample yield an empty stamp instead of
    // throwing.
    std::error_code ec;
    const auto bytes = fs::file_size(sample, ec);
    if (ec) return {};
    const auto modified = fs::last_write_time(sample, ec);
    if (ec) return {};
    std::ostringstream s;
    s << "korvel sample scan\ngenerator " << zfscan::kSampleGeneratorVersion << "\nlines "
      << opt.sampleLines << "\npixels " << opt.samplePixels << "\nseed " << opt.seed << "\nbytes "
      << bytes << "\nmodified " << modified.time_since_epoch().count() << "\n";
    return s.str();
}

fs::path stampPathOf(const fs::path& sample) {
    fs::path stamp = sample;
    stamp += ".stamp";
    return stamp;
}

bool sampleIsCurrent(const fs::path& sample, const Options& opt) {
    const std::string expected = sampleStamp(sample, opt);
    if (expected.empty()) return false;
    std::ifstream in(stampPathOf(sample), std::ios::binary);
    std::ostringstream found;
    found << in.rdbuf();
    // A missing stamp leaves in failed, so the result is false without comparing.
    return in && found.str() == expected;
}

// Makes the sample scan at opt.sample unless the one there is current. The stamp goes first
// and comes back last, so that an interrupted run never leaves a stamp beside another file.
void makeSample(const Options& opt, Progress& progress, std::ostringstream& stages) {
    const fs::path sample = pathFromUtf8(opt.sample);
    if (sampleIsCurrent(sample, opt)) {
        stages << "sample reused, ";
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    korvel::host::removeOutput(stampPathOf(sample));
    if (sample.has_parent_path()) korvel::host::makeFolder(sample.parent_path());
    progress.start("making the sample scan " + opt.sample);
    zfscan::SampleOptions options;
    options.progress = [&progress](double done) { progress.update(done); };
    try {
        zfscan::generateSampleScan(opt.sample, opt.sampleLines, opt.samplePixels, opt.seed,
                                   options);
    } catch (const std::runtime_error& e) {
        throw OutputError("cannot make the sample scan '" + opt.sample + "': " + e.what());
    }
    progress.finish();
    // Computed after generation, so it records the new file's size and modification time.
    korvel::host::writeText(stampPathOf(sample), sampleStamp(sample, opt));
    stages << "sample " << secondsSince(t0) << " s, ";
}

// ---- The import -----------------------------------------------------------------------------

int run(const Options& opt) {
    using Clock = std::chrono::steady_clock;
    // Progress is drawn only when not quiet and standard error is a terminal.
    Progress progress(!opt.quiet && platform::standard_error_is_terminal(), stderr);
    std::ostringstream stages;
    stages << std::fixed << std::setprecision(3);

    std::string scan = opt.scan;
    if (!opt.sample.empty()) {
        scan = opt.sample;
        makeSample(opt, progress, stages);
    }

    auto t0 = Clock::now();
    Plugin plugin;
    loadPlugin(plugin, opt.plugin);
    StderrListener listener(progress);
    tessyl::LogSink sink;
    sink.listeners.push_back(&listener);
    // The module must not keep the sink past its end, whatever leaves this function (readZfs
    // lets exceptions through).
    struct SinkInstalled {
        korvel::SetLogInstanceFn set;
        ~SinkInstalled() { set(nullptr); }
    } installed{plugin.setLogInstance};
    plugin.setLogInstance(&sink);
    stages << "load " << secondsSince(t0) << " s, ";

    Eigen::MatrixXd points;
    korvel::ColourMatrix colours;
    Eigen::VectorXf intensities;
    Eigen::MatrixXd pose;
    tessyl::ZadImage<float> panorama(tessyl::DeviceType::CPU);

    progress.start("importing " + scan);
    t0 = Clock::now();
    const bool ok = plugin.readZfs(scan, nullptr, points, colours, intensities, pose, panorama);
    const double importSeconds = secondsSince(t0);
    // Returns before the output folder is touched; the progress line is interrupted, not finished.
    if (!ok) {
        progress.interrupt();
        std::cerr << "korvel: cannot read the scan '" << scan << "'\n";
        return kExitUnreadable;
    }
    progress.finish();
    stages << "import " << importSeconds << " s, ";

    // The folder is made only now that there is something to put in it.
    const fs::path out = pathFromUtf8(opt.out);
    korvel::host::makeFolder(out);
    const fs::path pointsPath = out / "points.ply", posePath = out / "pose.txt",
                   panoramaPath = out / "panorama.png", summaryPath = out / "summary.txt",
                   e57Path = out / "scan.e57";
    // What an earlier import left goes first, its summary before anything else: from here on a
    // final name holds only a complete file of this import, whatever fails or interrupts it.
    for (const fs::path& p : {summaryPath, pointsPath, posePath, panoramaPath, e57Path})
        korvel::host::removeOutput(p);

    t0 = Clock::now();
    // One progress callback shared by every writer below.
    const auto bar = [&progress](double done) { progress.update(done); };
    if (opt.wants("ply")) {
        progress.start("writing points.ply");
        korvel::host::writePly(
            pointsPath, points, colours, intensities,
            opt.float32 ? korvel::host::Coordinates::Float : korvel::host::Coordinates::Double,
            bar);
        progress.finish();
    }
    // A pose of any other shape counts as absent, and pose.txt is not written.
    const bool hasPose = pose.rows() == 4 && pose.cols() == 4;
    if (hasPose) {
        progress.start("writing pose.txt");
        korvel::host::writePose(posePath, pose);
        progress.finish();
    }
    const bool hasPanorama = korvel::host::hasPanorama(panorama);
    // With scan.e57 to write, the panorama is encoded once, for panorama.png and the scan's image.
    std::vector<std::uint8_t> panoramaPng;
    if (hasPanorama) {
        progress.start("writing panorama.png");
        // The in-memory encoding reports no progress; without e57 the PNG is streamed to the file
        // with the progress bar.
        if (opt.wants("e57")) {
            panoramaPng = korvel::host::encodePanoramaPng(panorama);
            korvel::host::writeBytes(panoramaPath, panoramaPng);
        } else {
            korvel::host::writePanoramaPng(panoramaPath, panorama, bar);
        }
        progress.finish();
    }
    // A separate open of the scan; nullopt leaves the grid, kept share, throughput and colour
    // lines out of the summary.
    const auto facts = scanFacts(scan);
    const auto stats = korvel::host::cloudStats(points, intensities);
    if (opt.wants("e57")) {
        progress.start("writing scan.e57");
        // Opens the scan once more; a scan that cannot be opened throws std::runtime_error, exit
        // 1.
        korvel::host::KeptPixelWalk walk(scan, points);
        korvel::host::E57Scan e57;
        e57.points = &points;
        e57.colours = &colours;
        e57.intensities = &intensities;
        // The scan's own colours only when its header opened and reports RGB; otherwise colour
        // stays false.
        e57.colour = facts && facts->colour;
        e57.pose = hasPose ? &pose : nullptr;
        e57.lines = walk.lines();
        e57.pixels = walk.pixels();
        // Declared after walk so it is destroyed first, its destructor stopping and joining the
        // thread while the walk still exists.
        korvel::host::PrefetchedGrid grid(walk, points.cols());
        // Captures grid by reference, valid only inside this block, where writeE57 uses it.
        e57.gridIndex = [&grid](std::int64_t first, std::int64_t count, std::int32_t* rows,
                                std::int32_t* columns) { grid.next(first, count, rows, columns); };
        if (hasPanorama) {
            e57.panoramaPng = std::move(panoramaPng);
            e57.panoramaWidth = panorama.width;
            e57.panoramaHeight = panorama.height;
        }
        e57.name = utf8Of(pathFromUtf8(scan).stem());
        // Handed over so writeE57 does not compute the statistics again.
        e57.stats = &stats;
        korvel::host::writeE57(e57Path, e57, bar);
        progress.finish();
    }
    stages << "write " << secondsSince(t0) << " s";

    std::ostringstream s;
    s << std::fixed << std::setprecision(3);
    s << "scan          " << scan << "\n";
    if (facts) {
        // The product is taken in double: 100000 lines x 50000 pixels is 5e9, beyond int.
        const double total = static_cast<double>(facts->lines) * facts->pixels;
        s << "grid          " << facts->lines << " lines x " << facts->pixels << " pixels ("
          << static_cast<long long>(total) << " pixels)\n";
        // The share of the grid kept: 1000 points out of a 4000-pixel grid prints 25.0 %; the
        // precision goes back to 3 afterwards.
        s << "points kept   " << stats.points << " (" << std::setprecision(1)
          << (total > 0 ? 100.0 * static_cast<double>(stats.points) / total : 0.0) << " %)\n"
          << std::setprecision(3);
        // Grid pixels, not kept points, per second of the import alone, in millions: 5e7 pixels in
        // 10 s prints 5.0.
        s << "throughput    " << std::setprecision(1)
          << (importSeconds > 0 ? total / importSeconds / 1e6 : 0.0) << " M pixels/s (import)\n"
          << std::setprecision(3);
    } else {
        s << "points kept   " << stats.points << "\n";
    }
    s << "coordinates   " << (opt.float32 ? "float" : "double") << ", in the scanner's frame\n";
    // Bounds and intensity range only when there is at least one point.
    if (stats.points > 0) {
        s << "bounding box  x [" << stats.min.x() << ", " << stats.max.x() << "]  y ["
          << stats.min.y() << ", " << stats.max.y() << "]  z [" << stats.min.z() << ", "
          << stats.max.z() << "]\n";
        s << "intensity     [" << stats.intensityMin << ", " << stats.intensityMax << "]\n";
    }
    if (facts)
        s << "colour        "
          << (facts->colour ? "present"
                            : "none: the scan has no colour; the points' colours are the SDK's "
                              "grey levels of the reflectance")
          << "\n";
    s << "pose          "
      << (hasPose ? "present (pose.txt maps the scanner's frame into the project's)" : "absent")
      << "\n";
    if (hasPanorama) {
        const auto pano = korvel::host::panoramaStats(panorama);
        s << "panorama      " << pano.width << " x " << pano.height << ", " << std::setprecision(1)
          << (pano.cells > 0
                  ? 100.0 * static_cast<double>(pano.painted) / static_cast<double>(pano.cells)
                  : 0.0)
          << " % of cells painted\n"
          << std::setprecision(3);
    } else {
        s << "panorama      none\n";
    }
    s << "stages        " << stages.str() << "\n";
    std::string written;
    // Appends each wanted path, separated by ", ".
    const auto list = [&written](bool wanted, const fs::path& p) {
        if (wanted) written += (written.empty() ? "" : ", ") + utf8Of(p);
    };
    list(opt.wants("ply"), pointsPath);
    list(opt.wants("e57"), e57Path);
    list(hasPose, posePath);
    list(hasPanorama, panoramaPath);
    s << "outputs       " << written << "\n";

    // Written after every other output has been committed, so a summary.txt means the import's
    // outputs are complete.
    progress.start("writing summary.txt");
    korvel::host::writeText(summaryPath, s.str());
    progress.finish();
    // Quiet suppresses printing only; summary.txt is still written.
    if (!opt.quiet) std::cout << s.str() << std::flush;
    return kExitOk;
}

int runMain(int argc, char** argv) {
    CLI::App app{
        "Imports a laser scan through the Korvel plug-in and writes its points (PLY), pose, colour "
        "panorama (PNG) and a summary into the output folder.\nGive the SCAN to import, or "
        "--sample FILE to make a synthetic scan and import that."};
    app.footer(
        "Points are in the scanner's frame; pose.txt maps the scanner's frame into the "
        "project's.\n"
        "Each output is written as NAME.partial and renamed to NAME only once it is complete; "
        "outputs of an earlier import into the same folder are removed first, so pose.txt and "
        "panorama.png are absent when the scan has no pose or no colour. The folder is made "
        "only once the scan has been read.\n"
        "Progress goes to standard error when it is a terminal.\n"
        "Exit status: 0 success; 1 the scan or the plug-in cannot be read; 2 usage error; 3 an "
        "output (or the sample scan) cannot be written, the message giving its path and the "
        "system's reason.");
    Options opt;
    auto* scanOption = app.add_option("scan", opt.scan, "Scan file to import");
    auto* sampleOption =
        app.add_option("--sample", opt.sample,
                       "Make a synthetic sample scan at FILE and import it; a sample that "
                       "FILE.stamp shows was made by this generator with these options is "
                       "reused")
            ->type_name("FILE");
    scanOption->excludes(sampleOption);
    app.add_option("-o,--out", opt.out,
                   "Folder for points.ply, scan.e57, pose.txt, panorama.png and summary.txt")
        ->capture_default_str();
    app.add_option("--plugin", opt.plugin, "Path of the plug-in module")->capture_default_str();
    app.add_option("--sample-lines", opt.sampleLines, "Lines of the sample scan")
        ->check(CLI::Range(1, 1000000))
        ->needs(sampleOption)
        ->capture_default_str();
    app.add_option("--sample-pixels", opt.samplePixels, "Pixels per line of the sample scan")
        ->check(CLI::Range(1, 1000000))
        ->needs(sampleOption)
        ->capture_default_str();
    app.add_option("--seed", opt.seed, "Seed of the sample scan")
        ->needs(sampleOption)
        ->capture_default_str();
    app.add_option("--format", opt.formats,
                   "Point formats to write, comma-separated or repeated: ply (points.ply), e57 "
                   "(scan.e57: the points as a structured grid with the pose and the panorama)")
        ->delimiter(',')
        ->allow_extra_args(false)  // the scan after a format is not taken for another
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::IsMember({"ply", "e57"}))
        ->capture_default_str();
    app.add_flag("--float32", opt.float32,
                 "Write points.ply's coordinates as 32-bit floats (default: 64-bit doubles)");
    app.add_flag("-q,--quiet", opt.quiet, "Print neither the summary nor progress");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help or version requests return app.exit's own status.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }
    if (opt.scan.empty() && opt.sample.empty()) {
        std::cerr << "korvel: give a scan to import, or --sample FILE to make one\n" << app.help();
        return kExitUsage;
    }
    // The product is taken in long long: each option may reach 1000000, and 1000000 x 1000000 =
    // 1e12 is rejected, while the default 10000 x 5000 = 5e7 passes.
    if (!opt.sample.empty() &&
        static_cast<long long>(opt.sampleLines) * opt.samplePixels > INT32_MAX) {
        std::cerr << "korvel: a sample scan holds at most " << INT32_MAX
                  << " pixels (--sample-lines x --sample-pixels)\n";
        return kExitUsage;
    }
    try {
        // Only OutputError maps to status 3 here; other exceptions go on to main.
        return run(opt);
    } catch (const OutputError& e) {
        std::cerr << "korvel: " << e.what() << "\n";
        return kExitOutput;
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        platform::Utf8Arguments utf8(argc, argv);  // paths arrive as UTF-8 on Windows too
        return runMain(utf8.argc(), utf8.argv());
    } catch (const std::exception& e) {
        std::cerr << "korvel: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "korvel: unexpected failure\n";
    }
    // Reached after any exception not handled below main.
    return kExitUnreadable;
}
