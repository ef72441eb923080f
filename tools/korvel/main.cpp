// korvel: a host program that imports a laser scan the way the real host does: it loads the
// Korvel plug-in at run time, installs its own log sink, checks the interface version, calls
// readZfs, and writes what it received.
#include <CLI/CLI.hpp>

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

#include "core/log/LogSink.h"
#include "platform/dynlib.h"
#include "plugin/exports.h"
#include "sdk/zfs/zfs.h"
#include "tools/korvel/outputs.h"
#include "tools/scangen/SampleScan.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;

// Every message of the plug-in goes to standard error as it arrives.
class StderrListener : public tessyl::LogListener {
  public:
    void onMessage(const char* text) override {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
    void onLevel(int) override {}
};

struct Plugin {
    platform::DynamicLibrary library;
    korvel::ReadZfsFn readZfs = nullptr;
    korvel::SetLogInstanceFn setLogInstance = nullptr;
    korvel::VersionFn version = nullptr;
    korvel::NumOfScansFn numOfScans = nullptr;
};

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
    if (plugin.version() != korvel::kInterfaceVersion)
        throw std::runtime_error("the plug-in speaks interface " +
                                 std::to_string(plugin.version()) + ", this host " +
                                 std::to_string(korvel::kInterfaceVersion));
}

// Grid size as the scan's header gives it; empty when the scan cannot be opened.
std::optional<std::pair<int, int>> gridSize(const std::string& path) {
    zf::FileName name;
    if (!name.fromUtf8(path)) return std::nullopt;
    zfs::zfserr_t err = zfs::ZFS_ERR_UNKNOWN;
    const zfs::ZFSLinebylinePtr reader(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &err));
    if (!reader) return std::nullopt;
    const zfs::ZFSHeader* h = reader->GetFirstZFSHeader();
    return std::make_pair(h->lines, h->pixelsPerLine);
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Options {
    std::string scan;
    std::string out = "korvel-out";
    std::string plugin = KORVEL_DEFAULT_PLUGIN;
    int sampleLines = 10000;
    int samplePixels = 5000;
    std::uint64_t seed = 1;
    bool quiet = false;
};

int run(const Options& opt) {
    using Clock = std::chrono::steady_clock;
    std::ostringstream stages;
    stages << std::fixed << std::setprecision(3);

    fs::create_directories(korvel::host::pathFromUtf8(opt.out));
    std::string scan = opt.scan;
    if (scan.empty()) {
        scan = korvel::host::utf8Of(korvel::host::pathFromUtf8(opt.out) / "sample.zfs");
        const auto t0 = Clock::now();
        zfscan::generateSampleScan(scan, opt.sampleLines, opt.samplePixels, opt.seed);
        stages << "sample " << secondsSince(t0) << " s, ";
    }

    auto t0 = Clock::now();
    Plugin plugin;
    loadPlugin(plugin, opt.plugin);
    StderrListener listener;
    tessyl::LogSink sink;
    sink.listeners.push_back(&listener);
    plugin.setLogInstance(&sink);
    stages << "load " << secondsSince(t0) << " s, ";

    Eigen::MatrixXd points;
    korvel::ColourMatrix colours;
    Eigen::VectorXf intensities;
    Eigen::MatrixXd pose;
    tessyl::ZadImage<float> panorama(tessyl::DeviceType::CPU);

    t0 = Clock::now();
    const bool ok = plugin.readZfs(scan, nullptr, points, colours, intensities, pose, panorama);
    const double importSeconds = secondsSince(t0);
    plugin.setLogInstance(nullptr);
    if (!ok) {
        std::cerr << "korvel: cannot read the scan '" << scan << "'\n";
        return kExitUnreadable;
    }
    stages << "import " << importSeconds << " s, ";

    t0 = Clock::now();
    const fs::path out = korvel::host::pathFromUtf8(opt.out);
    korvel::host::writePly(out / "points.ply", points, colours, intensities);
    const bool hasPose = pose.rows() == 4 && pose.cols() == 4;
    if (hasPose) korvel::host::writePose(out / "pose.txt", pose);
    const bool hasPanorama = korvel::host::hasPanorama(panorama);
    if (hasPanorama)
        korvel::host::writePanoramaPng(out / "panorama.png", panorama);
    else
        fs::remove(out / "panorama.png");  // from an earlier import into this folder
    stages << "write " << secondsSince(t0) << " s";

    const auto grid = gridSize(scan);
    const auto stats = korvel::host::cloudStats(points, intensities);
    std::ostringstream s;
    s << std::fixed << std::setprecision(3);
    s << "scan          " << scan << "\n";
    if (grid) {
        const double total = static_cast<double>(grid->first) * grid->second;
        s << "grid          " << grid->first << " lines x " << grid->second << " pixels ("
          << static_cast<long long>(total) << " pixels)\n";
        s << "points kept   " << stats.points << " (" << std::setprecision(1)
          << (total > 0 ? 100.0 * static_cast<double>(stats.points) / total : 0.0) << " %)\n"
          << std::setprecision(3);
        s << "throughput    " << std::setprecision(1)
          << (importSeconds > 0 ? total / importSeconds / 1e6 : 0.0) << " M pixels/s (import)\n"
          << std::setprecision(3);
    } else {
        s << "points kept   " << stats.points << "\n";
    }
    if (stats.points > 0) {
        s << "bounding box  x [" << stats.min.x() << ", " << stats.max.x() << "]  y ["
          << stats.min.y() << ", " << stats.max.y() << "]  z [" << stats.min.z() << ", "
          << stats.max.z() << "]\n";
        s << "intensity     [" << stats.intensityMin << ", " << stats.intensityMax << "]\n";
    }
    s << "pose          " << (hasPose ? "present" : "absent") << "\n";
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
    s << "outputs       " << korvel::host::utf8Of(out / "points.ply")
      << (hasPose ? ", " + korvel::host::utf8Of(out / "pose.txt") : std::string())
      << (hasPanorama ? ", " + korvel::host::utf8Of(out / "panorama.png") : std::string()) << "\n";

    std::ofstream(out / "summary.txt") << s.str();
    if (!opt.quiet) std::cout << s.str();
    return kExitOk;
}

int runMain(int argc, char** argv) {
    CLI::App app{
        "Imports a laser scan through the Korvel plug-in and writes its points (PLY), pose, colour "
        "panorama (PNG) and a summary.\nWithout SCAN, a synthetic sample scan is made in the "
        "output folder first."};
    Options opt;
    app.add_option("scan", opt.scan, "Scan file to import");
    app.add_option("-o,--out", opt.out,
                   "Folder for points.ply, pose.txt, panorama.png and summary.txt")
        ->capture_default_str();
    app.add_option("--plugin", opt.plugin, "Path of the plug-in module")->capture_default_str();
    app.add_option("--sample-lines", opt.sampleLines, "Lines of the sample scan")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    app.add_option("--sample-pixels", opt.samplePixels, "Pixels per line of the sample scan")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    app.add_option("--seed", opt.seed, "Seed of the sample scan")->capture_default_str();
    app.add_flag("-q,--quiet", opt.quiet, "Print no summary");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }
    if (opt.scan.empty() &&
        static_cast<long long>(opt.sampleLines) * opt.samplePixels > INT32_MAX) {
        std::cerr << "korvel: a sample scan holds at most " << INT32_MAX
                  << " pixels (--sample-lines x --sample-pixels)\n";
        return kExitUsage;
    }
    return run(opt);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return runMain(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "korvel: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "korvel: unexpected failure\n";
    }
    return kExitUnreadable;
}
