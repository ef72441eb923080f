// libFuzzer target: readZfs end to end, the plug-in's code and the SDK together. The input is a
// scan file; it is written to a scratch file (in TMPDIR, which fuzz-smoke points at /dev/shm)
// and read through the Korvel module, loaded the way a host loads it. The module and its static
// libraries are built with coverage instrumentation (plugin/fuzz/CMakeLists.txt), so coverage
// of the plug-in's code guides the search, not only the SDK's.
//
// Every result is checked against what the SDK says about the same file (opened directly, before
// the call): false only when the scan cannot be opened; points 3 x K, colours 3 x K and
// intensities K with K <= lines x pixels; every intensity <= 1 or NaN; the pose the scan's 4 x 4
// when it has one, otherwise untouched; the panorama W x floor(W/2) x 1 slice x 3 channels of
// 127.5 (no pixel) or integer colours 0..255 for a scan with colour, otherwise untouched. A
// violation traps. Exceptions (std::exception) thrown by readZfs are allowed results: a damaged
// file may be reported that way.
//
// As in the SDK's fuzzer, an input that fails only a checksum is resealed (checksums
// recomputed) and read resealed, so that mutations reach the code behind the checks.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/log/LogSink.h"
#include "platform/dynlib.h"
#include "plugin/exports.h"
#include "sdk/tooling/ReaderState.h"
#include "sdk/writer/ScanWriter.h"
#include "sdk/zfs/zfs.h"

namespace {

using zfscan::tooling::ReaderState;

// Inputs the module is not asked to read, checked through the SDK before the call. A header may
// ask for up to 2^31 pixels and a 65536-wide panorama (25 GB of floats), which no -rss_limit_mb
// a fuzzer runs with can hold. The pixel count is bounded by the input's size anyway (a pixel
// takes 16 bytes of the file), the panorama is not, and its cost comes at every input: its
// W x W/2 cells are allocated, filled and checked, which under ASan takes about 0.1 s for a
// 2001-wide grid, a hundred times a small scan. The plug-in's code does not depend on the width
// beyond the mapping of pixels to cells, which narrow grids (odd widths too) exercise as well:
// wider grids are skipped (1024 x 512 x 3 floats are 6 MiB).
constexpr std::int64_t kMaxPixels = 4'000'000;
constexpr int kMaxPanoramaWidth = 1024;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// One scratch file per fuzzing process, removed when it exits.
class ScratchFile {
  public:
    ScratchFile() {
        std::random_device rd;
        path_ = (std::filesystem::temp_directory_path() /
                 ("korvel-fuzz-" + std::to_string(rd()) + std::to_string(rd()) + ".zfs"))
                    .string();
    }
    ~ScratchFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The module as a host holds it, with a host sink without listeners installed once, so that
// nothing is printed per input. Members in this order: the module is unloaded before the sink
// it logs to is destroyed.
class Host {
  public:
    Host() {
        if (!library_.load(KORVEL_MODULE_PATH)) {
            std::fprintf(stderr, "read_zfs_fuzzer: cannot load %s: %s\n", KORVEL_MODULE_PATH,
                         platform::DynamicLibrary::lastError().c_str());
            std::abort();
        }
        readZfs = reinterpret_cast<korvel::ReadZfsFn>(resolve("readZfs"));
        setLogInstance_ = reinterpret_cast<korvel::SetLogInstanceFn>(resolve("setLogInstance"));
        setLogInstance_(&sink_);
    }
    ~Host() { setLogInstance_(nullptr); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    korvel::ReadZfsFn readZfs = nullptr;

  private:
    void* resolve(const char* name) {
        void* p = library_.symbol(name);
        if (p == nullptr) {
            std::fprintf(stderr, "read_zfs_fuzzer: %s has no %s\n", KORVEL_MODULE_PATH, name);
            std::abort();
        }
        return p;
    }

    tessyl::LogSink sink_;
    platform::DynamicLibrary library_;
    korvel::SetLogInstanceFn setLogInstance_ = nullptr;
};

Host& host() {
    static Host h;
    return h;
}

// What the SDK says about the scratch file.
struct Expected {
    zfs::zfserr_t error = zfs::ZFS_ERR_UNKNOWN;
    int lines = 0;
    int pixels = 0;
    int gridWidth = 0;
    bool colour = false;
    bool transform = false;
    double pose[16] = {};  // row-major, with a transformation
};

Expected openThroughSdk(const std::string& path) {
    Expected e;
    zf::FileName name;
    name.fromUtf8(path);
    const zfs::ZFSLinebylinePtr r(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &e.error));
    if (!r) return e;
    e.lines = r->Lines();
    e.pixels = ReaderState::pixels(*r);
    e.gridWidth = ReaderState::gridWidth(*r);
    e.colour = r->HasRGB();
    e.transform = r->trMatrix.HasTR();
    if (e.transform) r->trMatrix.GetTRMatrix4x4(e.pose);
    return e;
}

bool checksumError(zfs::zfserr_t e) {
    return e == zfs::ZFS_ERR_HEADER_CHECKSUM || e == zfs::ZFS_ERR_ANGLES_CHECKSUM ||
           e == zfs::ZFS_ERR_POSE_CHECKSUM || e == zfs::ZFS_ERR_PIXELS_CHECKSUM;
}

// What the containers hold before the call: shapes and values readZfs never produces, so that
// "untouched" can be told from "written".
constexpr double kPoseMark = -42.25;
constexpr float kPanoramaMark = -3.5f;
constexpr int kPanoramaWidth = 5, kPanoramaHeight = 2, kPanoramaChannels = 3;

bool poseUntouched(const Eigen::MatrixXd& pose) {
    return pose.rows() == 2 && pose.cols() == 3 && (pose.array() == kPoseMark).all();
}

// The panorama checks visit every cell: kept out of the coverage and address instrumentation
// (that would take much of an input's time and guide nothing); they read only within the storage
// size checked first.
#if defined(__clang__)
#define KORVEL_FUZZ_UNTRACED __attribute__((no_sanitize("coverage", "address")))
#else
#define KORVEL_FUZZ_UNTRACED
#endif

KORVEL_FUZZ_UNTRACED void checkPanoramaUntouched(const tessyl::ZadImageEx<float>& panorama,
                                                 const void* storage) {
    check(panorama.storage.data == storage &&
          panorama.storage.size >=
              kPanoramaWidth * kPanoramaHeight * kPanoramaChannels * sizeof(float) &&
          panorama.width == kPanoramaWidth && panorama.height == kPanoramaHeight &&
          panorama.slices == 1 && panorama.channels == kPanoramaChannels && panorama.offset == 0 &&
          panorama.pitch == kPanoramaWidth * kPanoramaChannels);
    const float* const cells = static_cast<const float*>(storage);
    for (int i = 0; i < kPanoramaWidth * kPanoramaHeight * kPanoramaChannels; ++i)
        check(cells[i] == kPanoramaMark);
}

// A colour channel as the plug-in stores it: an integer 0..255.
KORVEL_FUZZ_UNTRACED inline bool isColour(float v) {
    return v >= 0.0f && v <= 255.0f && v == std::floor(v);
}

// W x floor(W/2) x 1 x 3 on the CPU; a cell no pixel reached keeps 127.5 in all three channels,
// any other holds one pixel's colour. A grid without rows (W = 1) is an empty image: the image
// keeps no zero dimension (init leaves an empty image all zero, without storage), and the host
// takes such an image for "no panorama".
KORVEL_FUZZ_UNTRACED void checkPanorama(const tessyl::ZadImageEx<float>& panorama, int gridWidth) {
    check(panorama.deviceType == static_cast<std::int32_t>(tessyl::DeviceType::CPU));
    if (gridWidth / 2 == 0) {
        check(panorama.width == 0 && panorama.height == 0 && panorama.storage.data == nullptr);
        return;
    }
    check(panorama.width == gridWidth && panorama.height == gridWidth / 2 && panorama.slices == 1 &&
          panorama.channels == 3);
    check(panorama.storage.data != nullptr && panorama.offset >= 0 &&
          panorama.pitch >= panorama.width * panorama.channels);
    const std::uint64_t elements = static_cast<std::uint64_t>(panorama.offset) +
                                   static_cast<std::uint64_t>(panorama.height) * panorama.pitch;
    check(panorama.storage.size >= elements * sizeof(float));
    const float* const base = static_cast<const float*>(panorama.storage.data) + panorama.offset;
    for (std::int64_t y = 0; y < panorama.height; ++y) {
        const float* cell = base + y * panorama.pitch;
        for (std::int32_t x = 0; x < panorama.width; ++x, cell += 3) {
            const bool empty = cell[0] == 127.5f && cell[1] == 127.5f && cell[2] == 127.5f;
            check(empty || (isColour(cell[0]) && isColour(cell[1]) && isColour(cell[2])));
        }
    }
}

// Set KORVEL_FUZZ_SHOW_EXCEPTIONS=1 to see each distinct exception text once (on stderr), e.g.
// when replaying a corpus; by default exceptions are accepted silently.
void noteException(const char* what) {
    static const bool show = std::getenv("KORVEL_FUZZ_SHOW_EXCEPTIONS") != nullptr;
    static std::set<std::string> seen;
    if (show && seen.insert(what).second) std::fprintf(stderr, "readZfs threw: %s\n", what);
}

void readAndCheck(const std::string& path, const Expected& e) {
    const bool opens = e.error == zfs::ZFS_OK;
    if (opens && (static_cast<std::int64_t>(e.lines) * e.pixels > kMaxPixels ||
                  e.gridWidth > kMaxPanoramaWidth)) {
        return;  // see kMaxPixels
    }

    Eigen::MatrixXd points = Eigen::MatrixXd::Constant(3, 2, 7.0);
    korvel::ColourMatrix colours = korvel::ColourMatrix::Constant(3, 2, 9);
    Eigen::VectorXf intensities = Eigen::VectorXf::Constant(2, 5.0f);
    Eigen::MatrixXd pose = Eigen::MatrixXd::Constant(2, 3, kPoseMark);
    tessyl::ZadImage<float> panorama(tessyl::DeviceType::CPU);
    panorama.init(tessyl::DeviceType::CPU, kPanoramaWidth, kPanoramaHeight, 1, kPanoramaChannels,
                  -1.0f, false);
    panorama.fill(kPanoramaMark);
    const void* const passedStorage = panorama.storage.data;

    bool ok = false;
    try {
        ok = host().readZfs(path, nullptr, points, colours, intensities, pose, panorama);
    } catch (const std::exception& ex) {
        noteException(ex.what());
        return;
    }

    check(ok == opens);
    if (!ok) return;

    const Eigen::Index kept = intensities.size();
    check(points.rows() == 3 && points.cols() == kept);
    check(colours.rows() == 3 && colours.cols() == kept);
    check(kept <= static_cast<Eigen::Index>(e.lines) * e.pixels);
    for (Eigen::Index i = 0; i < kept; ++i) {
        const float v = intensities[i];
        check(v <= 1.0f || std::isnan(v));
    }

    // Either untouched or 4 x 4; more precisely, the scan's transformation when it has one.
    check(poseUntouched(pose) || (pose.rows() == 4 && pose.cols() == 4));
    if (e.transform) {
        check(pose.rows() == 4 && pose.cols() == 4);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                check(std::memcmp(&pose(r, c), &e.pose[4 * r + c], sizeof(double)) == 0);
    } else {
        check(poseUntouched(pose));
    }

    if (e.colour) {
        checkPanorama(panorama, e.gridWidth);
    } else {
        checkPanoramaUntouched(panorama, passedStorage);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The panorama's fill is an OpenMP loop: on one thread unless told otherwise, so that a
    // fuzzing process uses one core (more with -workers) and its coverage does not depend on
    // thread timing.
    setenv("OMP_NUM_THREADS", "1", 0);
    host();  // loaded before the first input, so its coverage counters are known from the start
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ScratchFile scratch;
    const std::span<const std::uint8_t> bytes(data, size);
    zfscan::writeBytes(scratch.path(), bytes);
    Expected e = openThroughSdk(scratch.path());
    if (checksumError(e.error)) {
        std::vector<std::uint8_t> resealed(bytes.begin(), bytes.end());
        zfscan::resealAll(resealed);
        zfscan::writeBytes(scratch.path(), resealed);
        e = openThroughSdk(scratch.path());
    }
    readAndCheck(scratch.path(), e);
    return 0;
}
