// libFuzzer target: opening arbitrary bytes as a scan file, and walking whatever opens the way
// the plug-in does (points pass, then panorama pass), plus the odd calls a caller might make.
//
// Random bytes almost never carry valid checksums, so every input that fails only a checksum
// is tried a second time with its checksums recomputed: the first run covers the checks, the
// second the code behind them.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sdk/format/ScanFormat.h"
#include "sdk/tooling/ReaderState.h"
#include "sdk/writer/ScanWriter.h"
#include "sdk/zfs/zfs.h"

namespace {

using zfscan::tooling::ReaderState;

// One scratch file per fuzzing process, removed when it exits.
class ScratchFile {
  public:
    ScratchFile() {
        std::random_device rd;
        path_ = (std::filesystem::temp_directory_path() /
                 ("zfscan-fuzz-" + std::to_string(rd()) + std::to_string(rd()) + ".zfs"))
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

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// unclamped: the file's header carries the flag "panorama mapping not clamped", which lets a
// cell lie one past the grid (column W, row W / 2).
void walk(zfs::ZFSLinebyline& r, bool unclamped) {
    const int L = r.Lines();
    const int P = ReaderState::pixels(r);
    const int W = ReaderState::gridWidth(r);
    check(L >= 0 && P >= 0 && W > 0);
    check(static_cast<std::int64_t>(L) * P <= INT32_MAX);
    const zfs::ZFLineAccess& access = ReaderState::access(r);
    const int lo = access.rfMin, hi = access.rfMax;

    const zfs::way_t way = zfs::WayCounting::DetectWayModeFromZFSHeader(r.GetFirstZFSHeader());
    if (way >= 0) r.InitWay(way, 0.0, true);
    double pose[16];
    if (r.trMatrix.HasTR()) r.trMatrix.GetTRMatrix4x4(pose);
    r.FilterDefine(zfs::ZFSFilter(r.GetFirstZFSHeader()));
    zfs::ZFRf colour(r.rfColor);
    colour.ShowMask(false);
    colour.ShowMinmax(false);

    volatile double sink = 0;
    r.SkipTo(0, false);
    for (int l = 0; l < L; ++l) {
        const zfs::LineFilterResult f = r.Filter();
        check(f.valid <= f.pixels && f.inWindow <= f.valid);
        for (int i = 0; i < P; ++i) {
            check(r.Set(i, 0));
            if (!r.IsSetMask(i) || !r.IsSet(i)) continue;
            const int rf = r.Rf(nullptr);
            if (rf < lo || rf > hi) continue;
            double x, y, z;
            r.XYZ(x, y, z, nullptr);
            r.XYZ(x, y, z, &r.trMatrix);
            const zfs::math::rgb c = colour.rgbrgb();
            sink = sink + x + y + z + ReaderState::rfComp(r) + c.r + c.g + c.b;
        }
        r.NextLine(1);
    }

    r.SkipTo(0, false);
    for (int l = 0; l < L; ++l) {
        for (int j = 0; j < P; ++j) {
            r.Set(j, 0);
            std::pair<int, int> cell;
            if (r.physical2image({j, l}, cell)) {
                const int lastColumn = unclamped ? W : W - 1;
                const int lastRow = unclamped ? W / 2 : W / 2 - 1;
                check(cell.first >= 0 && cell.first <= lastColumn && cell.second >= 0 &&
                      cell.second <= lastRow);
                sink = sink + r.rfColor.rgbrgb().r;
            }
        }
        r.NextLine(1);
    }

    // Calls outside the usual order must be harmless too.
    std::pair<int, int> cell;
    check(!r.physical2image({P, 0}, cell) && !r.physical2image({0, L}, cell));
    check(!r.Set(-1, 0) && !r.IsSet(P) && !r.IsSetMask(-1));
    r.SkipTo(-1, true);
    r.NextLine(-1);
    if (r.Set(0, 0)) sink = sink + r.Rf(nullptr);
    (void)sink;
}

bool checksum_error(zfs::zfserr_t e) {
    return e == zfs::ZFS_ERR_HEADER_CHECKSUM || e == zfs::ZFS_ERR_ANGLES_CHECKSUM ||
           e == zfs::ZFS_ERR_POSE_CHECKSUM || e == zfs::ZFS_ERR_PIXELS_CHECKSUM;
}

zfs::zfserr_t open_and_walk(const std::string& path, std::span<const std::uint8_t> bytes) {
    zfscan::writeBytes(path, bytes);
    zf::FileName name;
    name.fromUtf8(path);
    zfs::zfserr_t err = zfs::ZFS_ERR_UNKNOWN;
    zfs::ZFSLinebylinePtr r(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &err));
    check((r != nullptr) == (err == zfs::ZFS_OK));
    check(zfs::ZFSErrorString(err) != nullptr);
    if (r) {
        namespace fmt = zfscan::format;
        const bool unclamped = bytes.size() >= fmt::kHeaderSize &&
                               (fmt::load<std::uint32_t>(bytes.data() + fmt::kOffFlags) &
                                fmt::kFlagUnclampedImage) != 0;
        walk(*r, unclamped);
    }
    return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ScratchFile scratch;
    const zfs::zfserr_t err = open_and_walk(scratch.path(), {data, size});
    if (checksum_error(err)) {
        std::vector<std::uint8_t> resealed(data, data + size);
        zfscan::resealAll(resealed);
        open_and_walk(scratch.path(), resealed);
    }
    return 0;
}
