// A scan file that another process shortens while the reader walks it: the walk ends with
// ZFSReadError naming the file, never with a signal and never with a silently short result.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "scan_fixture.h"
#include "sdk/format/ScanFormat.h"

namespace {

namespace fmt = zfscan::format;
namespace fs = std::filesystem;
using zfs_test::open_scan;
using zfs_test::ReaderState;
using zfs_test::ScratchDir;

// 64 lines of 4096 pixels, 4 MiB of records: the reader holds a run of about 1 MiB and reads
// the next one ahead, so a walk needs several reads and most of the file is read after the
// cut. Raw reflectance 1000 * line + pixel tells where the data came from.
constexpr int kLines = 64;
constexpr int kPixels = 4096;
constexpr std::uint64_t kLineBytes = kPixels * fmt::kRecordSize;

zfscan::ScanWriter numbered() {
    zfscan::ScanWriter w(kLines, kPixels);
    for (int l = 0; l < kLines; ++l)
        for (int p = 0; p < kPixels; ++p) w.pixel(l, p).rf = 1000 * l + p;
    return w;
}

const fmt::Layout kLayout = fmt::canonical_layout(kLines, kPixels, false);

// What a caught exception said.
struct Caught {
    std::string what;
    std::string path;
    zfs::ZFSReadError::Cause cause{};
};

// Shortens the file while a reader holds it open. Windows refuses: the reader's share mode lets
// nobody write to the file meanwhile, which is what keeps it whole there.
bool cut_while_open(const std::string& path, std::uint64_t size) {
    std::error_code ec;
    fs::resize_file(fs::path(path), size, ec);
#ifdef _WIN32
    EXPECT_TRUE(ec) << "another handle shortened a file the reader holds";
#else
    EXPECT_FALSE(ec) << ec.message();
#endif
    return !ec;
}

template <typename F>
std::optional<Caught> catch_read_error(F&& f) {
    try {
        f();
    } catch (const zfs::ZFSReadError& e) {
        return Caught{e.what(), e.Path(), e.GetCause()};
    }
    return std::nullopt;
}

TEST(ScanChangedFile, ShortenedDuringTheWalkEndsItWithTheFileNamed) {
    struct Case {
        const char* what;
        std::uint64_t newSize;
    };
    const Case cases[] = {
        {"to nothing", 0},
        {"into the angle tables", 1000},
        {"in the middle of line 9", kLayout.pixelsOffset + 9 * kLineBytes + 100},
        {"by its last byte", kLayout.fileSize - 1},
    };
    ScratchDir dir;
    const zfscan::ScanWriter w = numbered();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.path("walked.zfs");
        w.write(path);
        zfs_test::Opened o = open_scan(path);
        ASSERT_EQ(o.err, zfs::ZFS_OK);
        zfs::ZFSLinebyline& r = *o.reader;

        int line = 0;  // lines whose every pixel was read and checked
        auto walkOn = [&](int upTo) {
            for (; line < upTo; ++line) {
                ASSERT_EQ(r.CurrentLine(), line);
                for (int p : {0, 1234, kPixels - 1}) {
                    ASSERT_TRUE(r.Set(p, 0));
                    ASSERT_EQ(r.Rf(nullptr), 1000 * line + p) << "line " << line;
                }
                r.NextLine(1);
            }
        };
        walkOn(2);
        if (!cut_while_open(path, c.newSize)) {
            walkOn(kLines);  // refused: the walk goes on to the end with the whole file
            EXPECT_EQ(line, kLines);
            continue;
        }
        const std::optional<Caught> caught = catch_read_error([&] { walkOn(kLines); });

        // Lines the reader had read before the cut are served whole (walkOn checks every one);
        // the walk stops at the first line whose read met the shorter file, never at the end.
        ASSERT_TRUE(caught.has_value()) << "the walk ended without an error after " << line;
        EXPECT_LT(line, kLines);
        EXPECT_EQ(caught->path, path);
        EXPECT_EQ(caught->cause, zfs::ZFSReadError::Cause::Changed);
        EXPECT_NE(caught->what.find("'" + path + "'"), std::string::npos) << caught->what;
        EXPECT_NE(caught->what.find("changed while it was being read"), std::string::npos)
            << caught->what;
        EXPECT_NE(caught->what.find("now " + std::to_string(c.newSize) + " bytes"),
                  std::string::npos)
            << caught->what;

        // The reader is done: on no line, and every move throws again, even one that needs no
        // read.
        EXPECT_FALSE(r.Set(0, 0));
        EXPECT_EQ(r.Rf(nullptr), 0);
        EXPECT_EQ(r.Filter().pixels, 0);
        EXPECT_THROW(r.NextLine(1), zfs::ZFSReadError);
        EXPECT_THROW(r.SkipTo(kLines, false), zfs::ZFSReadError);
        EXPECT_THROW(r.SkipTo(0, false), zfs::ZFSReadError);
        std::pair<int, int> cell;
        EXPECT_THROW(r.physical2image({0, kLines - 1}, cell), zfs::ZFSReadError);
    }
}

// physical2image answers the lines the reader holds from memory and reads any other; that read
// meets the shorter file and throws. RfComp through a copied access cannot throw: it gives NaN,
// and the next line move reports the failure.
TEST(ScanChangedFile, LooksBeyondTheCurrentLineMeetTheShorterFile) {
    ScratchDir dir;
    const std::string path = dir.path("looked.zfs");
    numbered().write(path);

    {
        zfs_test::Opened o = open_scan(path);
        ASSERT_EQ(o.err, zfs::ZFS_OK);
        if (!cut_while_open(path, kLayout.pixelsOffset)) return;
        std::pair<int, int> cell{-1, -1};
        EXPECT_TRUE(o.reader->physical2image({5, 0}, cell));  // the current line
        EXPECT_TRUE(o.reader->physical2image({5, 1}, cell));  // read together with it
        const std::optional<Caught> caught = catch_read_error([&] {
            o.reader->physical2image({5, kLines - 1}, cell);
        });
        ASSERT_TRUE(caught.has_value());
        EXPECT_NE(
            caught->what.find("no longer holds all of line " + std::to_string(kLines - 1) + ","),
            std::string::npos)
            << caught->what;
        EXPECT_THROW(o.reader->NextLine(1), zfs::ZFSReadError);
    }

    numbered().write(path);
    {
        zfs_test::Opened o = open_scan(path);
        ASSERT_EQ(o.err, zfs::ZFS_OK);
        zfs::ZFSLinebyline& r = *o.reader;
        const zfs::ZFLineAccess first = ReaderState::access(r);  // a copy, left on line 0
        ASSERT_TRUE(r.SkipTo(kLines - 1, false));
        ASSERT_TRUE(r.Set(7, 0));
        ASSERT_TRUE(cut_while_open(path, kLayout.pixelsOffset + kLineBytes / 2));
        EXPECT_TRUE(std::isnan(ReaderState::rfCompThrough(r, first)));
        EXPECT_EQ(r.Rf(nullptr), 1000 * (kLines - 1) + 7);  // the current line is still whole
        EXPECT_THROW(r.NextLine(1), zfs::ZFSReadError);     // moving past the end needs no read
    }
}

// A copied access still reads the line it was left on while the file is intact, also when the
// reader has long moved on and read other lines into its buffers since.
TEST(ScanChangedFile, CopiedAccessReadsItsOwnLineAfterTheReaderMovedOn) {
    ScratchDir dir;
    const std::string path = dir.path("copied.zfs");
    zfscan::ScanWriter w = numbered();
    for (int l = 0; l < kLines; ++l) w.pixel(l, 9).rfComp = 0.5f + static_cast<float>(l);
    w.write(path);
    zfs_test::Opened o = open_scan(path);
    ASSERT_EQ(o.err, zfs::ZFS_OK);
    zfs::ZFSLinebyline& r = *o.reader;
    ASSERT_TRUE(r.SkipTo(2, false));
    const zfs::ZFLineAccess onTwo = ReaderState::access(r);
    for (int target : {kLines - 1, 0, 13}) {
        ASSERT_TRUE(r.SkipTo(target, false));
        ASSERT_TRUE(r.Set(9, 0));
        EXPECT_EQ(ReaderState::rfCompThrough(r, onTwo), 2.5) << target;
        EXPECT_EQ(ReaderState::rfComp(r), 0.5 + target);
    }
    // Stepping back line by line reads each line once more and serves the right one.
    ASSERT_TRUE(r.SkipTo(kLines - 1, false));
    for (int l = kLines - 1; l >= 0; --l, r.NextLine(-1)) {
        ASSERT_EQ(r.CurrentLine(), l);
        ASSERT_TRUE(r.Set(9, 0));
        ASSERT_EQ(r.Rf(nullptr), 1000 * l + 9);
        if (l == 0) break;
    }
}

// The checks at open cover the whole file also when it is read in several pieces.
TEST(ScanChangedFile, OpenChecksEveryPieceOfALargeFile) {
    ScratchDir dir;
    const std::vector<std::uint8_t> good = numbered().bytes();
    const std::uint64_t piece = 256 * 1024;  // what the open reads at a time
    ASSERT_GT(kLayout.pixelsSize, 4 * piece);
    const std::string path = dir.path("large.zfs");
    zfscan::writeBytes(path, good);
    ASSERT_EQ(open_scan(path).err, zfs::ZFS_OK);
    for (std::uint64_t at :
         {kLayout.pixelsOffset, kLayout.pixelsOffset + piece - 1, kLayout.pixelsOffset + piece,
          kLayout.pixelsOffset + 3 * piece + 3, kLayout.fileSize - 1}) {
        std::vector<std::uint8_t> f = good;
        f[at] ^= 0x10;
        zfscan::writeBytes(path, f);
        EXPECT_EQ(open_scan(path).err, zfs::ZFS_ERR_PIXELS_CHECKSUM) << "byte " << at;
    }
    for (std::uint64_t at : {kLayout.pixelsOffset + piece, kLayout.fileSize - 1}) {
        zfscan::writeBytes(path, std::span(good.data(), static_cast<std::size_t>(at)));
        EXPECT_EQ(open_scan(path).err, zfs::ZFS_ERR_TRUNCATED) << "cut at " << at;
    }
}

// The whole story in a process of its own: a walk through a memory mapping would end that
// process with a signal when the file is cut under it.
TEST(ScanChangedFile, ProcessWalkingAShortenedFileIsNotKilled) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows lets no other process shorten a file the reader holds";
#endif
    ScratchDir dir;
    const std::string scan = dir.path("child.zfs");
    const std::string ready = dir.path("ready");
    const std::string go = dir.path("go");
    numbered().write(scan);

    std::error_code cutError;
    std::thread cutter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(fs::path(ready)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fs::resize_file(fs::path(scan), 1000, cutError);
        std::ofstream(fs::path(go)) << "go\n";
    });
    const platform::CommandResult result = platform::run_command(
        std::string("'") + SDK_WALK_CHILD + "' '" + scan + "' '" + ready + "' '" + go + "' 2>&1");
    cutter.join();
    ASSERT_FALSE(cutError) << cutError.message();
    EXPECT_EQ(result.exitCode, 0) << "-1: ended by a signal; output: " << result.output;
    EXPECT_NE(result.output.find("ZFSReadError: The scan file '" + scan +
                                 "' changed while it was being read"),
              std::string::npos)
        << result.output;
}

}  // namespace
