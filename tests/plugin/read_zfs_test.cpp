/*
 * Exercises the module's readZfs export end to end: each fixture test builds a scan with the SDK's
 * ScanWriter, writes it into a directory of its own and reads it back through the loaded module
 * into host-side containers. The checks cover which pixels become points and in what order, how
 * compensated reflectance is capped, how the pose is filled, what an unopenable file logs and
 * leaves untouched, and how the colour panorama is painted from the scan. On Linux without
 * sanitizers, an address-space limit forces allocation failures, to show which exception reaches
 * the host and that no handle on the scan file is left open. The remaining tests check the
 * module's other entry points, its log routing and its exported symbols.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "plugin_module.h"
#include "sdk/writer/ScanWriter.h"
#include "sdk/zfs/zfs.h"
#include "support/test_images.h"

namespace fs = std::filesystem;
using plugin_test::module;
using plugin_test::ModuleLog;
using testing_support::strip_header;
using zfscan::Pixel;
using zfscan::ScanWriter;

namespace {

// The host's out-containers for one readZfs call, passed in the order readZfs takes them; the
// tests preset them with markers or stale contents to see what the call replaces and what it
// leaves alone.
struct Containers {
    Eigen::MatrixXd points;
    korvel::ColourMatrix colours;
    Eigen::VectorXf intensities;
    Eigen::MatrixXd pose;
    tessyl::ZadImage<float> panorama{tessyl::DeviceType::CPU};

    // Forwards readZfs's result; a failed open gives false, and a failed allocation shows up as an
    // exception thrown out of this call.
    bool read(const std::string& path) {
        return module().readZfs(path, nullptr, points, colours, intensities, pose, panorama);
    }
};

class ReadZfs : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random seed and the test's name together give each test a directory of its own,
        // which TearDown removes with everything written into it.
        dir_ =
            fs::temp_directory_path() /
            ("korvel-plugin-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the scan beside the test's other files and returns its path as the string readZfs
    // takes; tests that read two scans pass distinct names.
    std::string write(const ScanWriter& w, const std::string& name = "scan.zfs") {
        const std::string path = (dir_ / name).string();
        w.write(path);
        return path;
    }

    // Where the SDK puts pixel (line, p) of a writer's grid, in the scanner's frame.
    static Eigen::Vector3d expectedXyz(const ScanWriter& w, int line, int p) {
        // Spherical to Cartesian from the line's azimuth, the pixel's elevation and its range: r =
        // 2, el = 0, az = 0 gives (2, 0, 0), and el = pi/2 gives (0, 0, 2).
        const double az = w.info().lineAzimuth[static_cast<size_t>(line)];
        const double el = w.info().pixelElevation[static_cast<size_t>(p)];
        const double r = w.pixel(line, p).range;
        return {r * std::cos(el) * std::cos(az), r * std::cos(el) * std::sin(az), r * std::sin(el)};
    }

    fs::path dir_;
};

TEST_F(ReadZfs, KeepsValidPixelsInsideTheInclusiveWindowInScanOrder) {
    // Line 0: below, at lo, inside, at hi, above. Line 1: masked, unset, both, kept.
    ScanWriter w(2, 5);
    w.setReflectanceWindow(10, 20);
    const int rf0[] = {9, 10, 15, 20, 21};
    for (int p = 0; p < 5; ++p)
        w.setPixel(0, p,
                   {.range = 1.0f + p,
                    .rf = rf0[p],
                    .rfComp = 0.1f * p,
                    .red = static_cast<uint8_t>(10 + p),
                    .green = 7,
                    .blue = 200});
    w.setPixel(1, 0, {.range = 2.0f, .rf = 12, .inMask = false});
    w.setPixel(1, 1, {.range = 2.0f, .rf = 12, .valid = false});
    w.setPixel(1, 2, {.range = 2.0f, .rf = 12, .inMask = false, .valid = false});
    w.setPixel(1, 3, {.range = 3.5f, .rf = 12, .rfComp = 0.75f, .red = 1, .green = 2, .blue = 3});
    w.setPixel(1, 4, {.range = 2.0f, .rf = 30});
    Containers c;
    ASSERT_TRUE(c.read(write(w)));

    const std::pair<int, int> kept[] = {{0, 1}, {0, 2}, {0, 3}, {1, 3}};
    // Points and colours come as three rows with one column per kept pixel, intensities as one
    // entry per point taken from rfComp.
    ASSERT_EQ(c.points.rows(), 3);
    ASSERT_EQ(c.points.cols(), 4);
    ASSERT_EQ(c.colours.rows(), 3);
    ASSERT_EQ(c.colours.cols(), 4);
    ASSERT_EQ(c.intensities.size(), 4);
    for (int k = 0; k < 4; ++k) {
        const auto [line, p] = kept[k];
        const Pixel& px = w.pixel(line, p);
        const Eigen::Vector3d xyz = expectedXyz(w, line, p);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(c.points(i, k), xyz[i], 1e-12) << k;
        EXPECT_EQ(c.colours(0, k), px.red) << k;
        EXPECT_EQ(c.colours(1, k), px.green) << k;
        EXPECT_EQ(c.colours(2, k), px.blue) << k;
        EXPECT_EQ(c.intensities[k], px.rfComp) << k;
    }
}

TEST_F(ReadZfs, CompensatedReflectanceIsCappedAboveOneOnly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inputs[] = {1.7f, 1.0f, 0.5f, -0.2f, nan, std::numeric_limits<float>::infinity()};
    // Only values above 1 are cut down to 1, infinity included; 1 itself, negatives and NaN pass
    // unchanged, and NaN is checked with isnan because it never compares equal.
    const float stored[] = {1.0f, 1.0f, 0.5f, -0.2f, nan, 1.0f};
    ScanWriter w(1, 6);
    for (int p = 0; p < 6; ++p) w.setPixel(0, p, {.range = 1.0f, .rf = 5, .rfComp = inputs[p]});
    Containers c;
    ASSERT_TRUE(c.read(write(w)));
    ASSERT_EQ(c.intensities.size(), 6);
    for (int p = 0; p < 6; ++p) {
        if (std::isnan(stored[p]))
            EXPECT_TRUE(std::isnan(c.intensities[p])) << p;
        else
            EXPECT_EQ(c.intensities[p], stored[p]) << p;
    }
}

TEST_F(ReadZfs, EmptyResultsStillSucceed) {
    struct Case {
        const char* name;
        ScanWriter writer;
    };
    ScanWriter noLines(0, 4);
    ScanWriter noneKept(3, 4);
    for (int l = 0; l < 3; ++l)
        for (int p = 0; p < 4; ++p) noneKept.setPixel(l, p, {.rf = 1, .valid = (p % 2 == 0)});
    // With the window at 2..3, the valid pixels (even p, rf 1) fall below it and the odd ones are
    // invalid, so no pixel of the three lines is kept.
    noneKept.setReflectanceWindow(2, 3);  // the valid ones fall below the window
    for (const auto* w : {&noLines, &noneKept}) {
        Containers c;
        // Success with nothing kept still has to replace these: the result is three rows by zero
        // columns, and intensities are emptied.
        c.points.setOnes(3, 7);  // stale contents from an earlier import
        c.intensities.setOnes(9);
        ASSERT_TRUE(c.read(write(*w)));
        EXPECT_EQ(c.points.rows(), 3);
        EXPECT_EQ(c.points.cols(), 0);
        EXPECT_EQ(c.colours.rows(), 3);
        EXPECT_EQ(c.colours.cols(), 0);
        EXPECT_EQ(c.intensities.size(), 0);
    }
}

TEST_F(ReadZfs, PoseIsRowMajorAndLeftAloneWithoutTransformation) {
    std::array<double, 16> rowMajor{};
    for (int i = 0; i < 16; ++i) rowMajor[static_cast<size_t>(i)] = 0.5 + i;
    ScanWriter withPose(1, 1);
    withPose.setPose(rowMajor);
    ScanWriter without(1, 1);
    without.clearPose();
    const std::string posed = write(withPose, "posed.zfs");
    const std::string bare = write(without, "bare.zfs");

    // Whatever shape the host's pose had, a posed scan yields 4 x 4 with pose(r, c) = rowMajor[4r
    // + c]; for example pose(1, 2) is rowMajor[6] = 6.5.
    for (auto [rows, cols] : {std::pair{4, 4}, std::pair{2, 8}, std::pair{0, 0}, std::pair{3, 3}}) {
        Containers c;
        c.pose.setConstant(rows, cols, -7.0);
        ASSERT_TRUE(c.read(posed));
        ASSERT_EQ(c.pose.rows(), 4);
        ASSERT_EQ(c.pose.cols(), 4);
        for (int r = 0; r < 4; ++r)
            for (int col = 0; col < 4; ++col)
                EXPECT_EQ(c.pose(r, col), rowMajor[static_cast<size_t>(4 * r + col)]);
    }

    // A scan without a pose leaves the host's matrix with its 2 x 3 shape and its -7 entries.
    Containers c;
    c.pose.setConstant(2, 3, -7.0);
    ASSERT_TRUE(c.read(bare));
    EXPECT_EQ(c.pose.rows(), 2);
    EXPECT_EQ(c.pose.cols(), 3);
    EXPECT_TRUE((c.pose.array() == -7.0).all());
}

TEST_F(ReadZfs, UnopenableScanLogsTwoMessagesAndTouchesNothing) {
    const std::string missingAscii = (dir_ / "missing.zfs").string();
    const std::string missingUtf8 = (dir_ / "sc\xC3\xA4n-\xE2\x82\xAC.zfs").string();
    const std::string notAScan = (dir_ / "junk.zfs").string();
    zfscan::writeBytes(notAScan, std::vector<std::uint8_t>(64, 0x5A));

    // Three ways to fail the open: a missing ASCII name, a missing name with non-ASCII UTF-8
    // characters, and 64 bytes that are no scan; in each case all four containers must keep their
    // sizes and values.
    for (const std::string& path : {missingAscii, missingUtf8, notAScan}) {
        ModuleLog log;
        Containers c;
        c.points.setConstant(3, 2, 4.0);
        c.colours.setConstant(3, 2, 9);
        c.intensities.setConstant(2, 0.25f);
        c.pose.setConstant(4, 4, 3.0);
        EXPECT_FALSE(c.read(path));
        EXPECT_TRUE((c.points.array() == 4.0).all() && c.points.cols() == 2);
        EXPECT_TRUE((c.colours.array() == 9).all() && c.colours.cols() == 2);
        EXPECT_TRUE((c.intensities.array() == 0.25f).all() && c.intensities.size() == 2);
        EXPECT_TRUE((c.pose.array() == 3.0).all());

        // The SDK's own reason, as the SDK states it for that file.
        zf::FileName name;
        name.fromUtf8(path);
        zfs::zfserr_t code = zfs::ZFS_ERR_UNKNOWN;
        // Opening the same file directly through the SDK must fail as well, and the text of its
        // error code is the reason the module is expected to repeat in its second message.
        zfs::ZFSLinebylinePtr reader(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &code));
        ASSERT_EQ(reader, nullptr);
        const std::string reason = platform::wide_to_utf8(zfs::ZFSErrorString(code));
        ASSERT_FALSE(reason.empty());

        const auto msgs = log.messages();
        ASSERT_EQ(msgs.size(), 2u) << path;
        EXPECT_EQ(msgs[0].substr(0, 3), "[1]");
        // Messages are compared after strip_header removes their header; the first names the path
        // exactly as passed, UTF-8 included.
        EXPECT_EQ(strip_header(msgs[0]), "[Korvel] Unable to load '" + path + "'!\n");
        EXPECT_EQ(strip_header(msgs[1]), "[Korvel] Error: " + reason + "\n");
    }
}

TEST_F(ReadZfs, ColourlessScanSaysSoAndStillReadsPoints) {
    ScanWriter grey(1, 2);
    grey.setColour(false);
    grey.setPixel(0, 0, {.range = 2.0f, .rf = 1, .rfComp = 0.5f});
    grey.setPixel(0, 1, {.range = 2.0f, .rf = 1, .rfComp = 0.25f});
    ScanWriter coloured(1, 2);

    {
        ModuleLog log;
        Containers c;
        // The width acts as a marker: a scan without colour must log one message, still deliver
        // its points and leave the panorama as passed.
        c.panorama.width = 77;  // a marker the plug-in must leave alone
        ASSERT_TRUE(c.read(write(grey, "grey.zfs")));
        EXPECT_EQ(c.points.cols(), 2);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(strip_header(log.messages()[0]), "[Korvel] Scan has no color!\n");
        EXPECT_EQ(c.panorama.width, 77);
    }
    {
        ModuleLog log;
        Containers c;
        ASSERT_TRUE(c.read(write(coloured, "coloured.zfs")));
        // A scan with colour logs nothing on success.
        EXPECT_TRUE(log.messages().empty());
    }
}

// ---- The colour panorama -------------------------------------------------------------------

// Channels of the panorama's cell (column, row), read through the layout's own formula.
std::array<float, 3> cellOf(const tessyl::ZadImageEx<float>& image, int column, int row) {
    // Index = offset + pitch * row + channels * column, counted in floats; with pitch 12 and 3
    // channels, cell (1, 2) starts at offset + 27.
    const auto* data = static_cast<const float*>(image.storage.data);
    const std::int64_t at = image.offset + static_cast<std::int64_t>(image.pitch) * row +
                            static_cast<std::int64_t>(image.channels) * column;
    return {data[at], data[at + 1], data[at + 2]};
}

// The value of every cell that no pixel maps to.
constexpr std::array<float, 3> kUnpainted = {127.5f, 127.5f, 127.5f};

std::array<float, 3> colourOf(const Pixel& p) {
    return {static_cast<float>(p.red), static_cast<float>(p.green), static_cast<float>(p.blue)};
}

// Every cell of the panorama, as (column, row) -> expected colour, the rest unpainted.
void expectPanorama(const tessyl::ZadImageEx<float>& image,
                    const std::map<std::pair<int, int>, std::array<float, 3>>& painted) {
    // Walks every cell, so a painted cell missing from `painted` fails just as a wrong colour
    // does.
    for (int row = 0; row < image.height; ++row) {
        for (int column = 0; column < image.width; ++column) {
            const auto it = painted.find({column, row});
            EXPECT_EQ(cellOf(image, column, row), it == painted.end() ? kUnpainted : it->second)
                << "cell (" << column << ", " << row << ")";
        }
    }
}

// 4 lines of 2 pixels over a 4 x 2 grid: line l lands in column l, pixel p in row p.
ScanWriter fourByTwo() {
    // Each pixel's colour encodes where it came from: red 10l + p, green 200 + p, blue l, so pixel
    // (3, 1) is (31, 201, 3) and no two pixels share a colour.
    ScanWriter w(4, 2);
    EXPECT_EQ(w.info().imageWidth, 4);
    for (int l = 0; l < 4; ++l)
        for (int p = 0; p < 2; ++p)
            w.setPixel(l, p,
                       {.rf = 1,
                        .red = static_cast<std::uint8_t>(10 * l + p),
                        .green = static_cast<std::uint8_t>(200 + p),
                        .blue = static_cast<std::uint8_t>(l)});
    return w;
}

TEST_F(ReadZfs, PanoramaIsAFreshCpuImageOfTheGridsWidthAndHalfItsHeight) {
    struct Case {
        int width;
        int height;
    } const cases[] = {{2001, 1000}, {4, 2}, {3, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.width);
        ScanWriter w(2, 3);
        w.setImageWidth(k.width);
        Containers c;
        // What the host held before is dropped, not written into.
        tessyl::ZadImage<float> before(tessyl::DeviceType::CPU);
        before.init(tessyl::DeviceType::CPU, 5, 5, 1, 3, 0.0f, false);
        before.fill(0.0f);
        // The host starts out holding a 5 x 5 image that must be dropped: after the read the
        // host's image has new storage, holds its only share, and the old image keeps its own
        // share and zero contents.
        c.panorama = before;
        ASSERT_TRUE(c.read(write(w)));
        EXPECT_EQ(c.panorama.deviceType, static_cast<std::int32_t>(tessyl::DeviceType::CPU));
        EXPECT_EQ(c.panorama.width, k.width);
        EXPECT_EQ(c.panorama.height, k.height);
        EXPECT_EQ(c.panorama.slices, 1);
        EXPECT_EQ(c.panorama.channels, 3);
        // Three channels per cell, no padding and no offset, so each row is 3 * width floats and
        // missing data is marked -1.
        EXPECT_EQ(c.panorama.pitch, 3 * k.width);
        EXPECT_EQ(c.panorama.offset, 0);
        EXPECT_FALSE(c.panorama.pitched);
        EXPECT_EQ(c.panorama.nodata, -1.0f);
        EXPECT_EQ(test_images::share_count(c.panorama), 1) << "the host holds the only share";
        EXPECT_NE(c.panorama.storage.data, before.storage.data);
        EXPECT_EQ(test_images::share_count(before), 1);
        EXPECT_EQ(cellOf(before, 0, 0), (std::array<float, 3>{0, 0, 0}));
    }
}

TEST_F(ReadZfs, PanoramaPaintsEveryMappedPixelLineByLineTheLaterOneWinning) {
    ScanWriter w = fourByTwo();
    // All pixels have rf 1, so this window keeps no point; painting ignores mask, validity and
    // window, and only mapsToImage decides whether a pixel paints.
    w.setReflectanceWindow(5, 9);                  // no pixel is kept as a point...
    w.pixel(0, 0).inMask = false;                  // ...and masked,
    w.pixel(0, 1).valid = false;                   // invalid,
    w.pixel(1, 0).rf = 100;                        // out-of-window pixels are painted all the same
    w.pixel(1, 1).mapsToImage = false;             // a pixel that maps nowhere leaves 127.5
    w.setLineAzimuth(3, w.info().lineAzimuth[2]);  // lines 2 and 3 share column 2
    Containers c;
    ASSERT_TRUE(c.read(write(w)));
    EXPECT_EQ(c.points.cols(), 0);
    ASSERT_EQ(c.panorama.width, 4);
    expectPanorama(c.panorama, {{{0, 0}, colourOf(w.pixel(0, 0))},
                                {{0, 1}, colourOf(w.pixel(0, 1))},
                                {{1, 0}, colourOf(w.pixel(1, 0))},
                                {{2, 0}, colourOf(w.pixel(3, 0))},
                                {{2, 1}, colourOf(w.pixel(3, 1))}});
}

TEST_F(ReadZfs, PanoramaOfAScanWhereNothingMapsIsUnpaintedEverywhere) {
    ScanWriter w = fourByTwo();
    for (int l = 0; l < 4; ++l)
        for (int p = 0; p < 2; ++p) w.pixel(l, p).mapsToImage = false;
    Containers c;
    ASSERT_TRUE(c.read(write(w)));
    // All eight pixels still become points even though none of them paints.
    EXPECT_EQ(c.points.cols(), 8);
    ASSERT_EQ(c.panorama.width, 4);
    expectPanorama(c.panorama, {});
}

TEST_F(ReadZfs, PanoramaCellsOutsideTheGridAreSkipped) {
    // An SDK that does not clamp its mapping: line 3 at an azimuth that rounds to a full turn
    // maps to column W, pixel 2 at the nadir to row H. Written unchecked, column W of row 0
    // would land in cell (0, 1) and row H past the end of the image.
    ScanWriter w(4, 3);
    ASSERT_EQ(w.info().imageWidth, 6);
    w.setUnclampedImageMapping(true);
    w.setLineAzimuth(3, -1e-300);
    w.setPixelElevation(2, -std::numbers::pi / 2);
    for (int l = 0; l < 4; ++l)
        for (int p = 0; p < 3; ++p)
            w.setPixel(l, p, {.red = static_cast<std::uint8_t>(1 + l), .green = 50, .blue = 60});
    Containers c;
    ASSERT_TRUE(c.read(write(w)));
    ASSERT_EQ(c.panorama.width, 6);
    ASSERT_EQ(c.panorama.height, 3);
    // Lines 0, 1, 2 sit in columns 0, 1 and 3; pixels 0 and 1 in rows 0 and 1.
    std::map<std::pair<int, int>, std::array<float, 3>> painted;
    const int columnOfLine[] = {0, 1, 3};
    for (int l = 0; l < 3; ++l)
        for (int p = 0; p < 2; ++p) painted[{columnOfLine[l], p}] = colourOf(w.pixel(l, p));
    expectPanorama(c.panorama, painted);
}

TEST_F(ReadZfs, ColourlessScanLeavesThePanoramaExactlyAsPassed) {
    ScanWriter grey = fourByTwo();
    grey.setColour(false);
    Containers c;
    c.panorama.init(tessyl::DeviceType::CPU, 3, 2, 1, 3, 4.0f, false);
    c.panorama.fill(9.0f);
    const tessyl::ZadImage<float> held(c.panorama);
    ASSERT_TRUE(c.read(write(grey)));
    EXPECT_EQ(c.panorama.storage.data, held.storage.data);
    EXPECT_EQ(c.panorama.width, 3);
    EXPECT_EQ(c.panorama.nodata, 4.0f);
    EXPECT_EQ(test_images::share_count(held), 2);
    EXPECT_EQ(test_images::read_storage(held), std::vector<float>(18, 9.0f));
}

// Linux only: the handles are read from /proc and the allocation failures made with an
// address-space limit (RLIMIT_AS), neither of which Windows has.
// Sanitizer runtimes reserve address space of their own and abort on an allocation they cannot
// serve, so address-space limits say nothing under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KORVEL_TEST_SANITIZED 1
#endif
#endif

#if defined(__linux__) && !defined(KORVEL_TEST_SANITIZED)
// Open descriptors and mappings of this process that refer to `path`.
std::vector<std::string> handlesOn(const fs::path& path) {
    // Compares against the canonical path; a descriptor whose link cannot be read yields an empty
    // path through `ec`, which never matches.
    const fs::path target = fs::canonical(path);
    std::vector<std::string> found;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec) == target) found.push_back("fd " + fd.path().string());
    }
    // Any mapping line that contains the path counts as a handle too.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(target.string()) != std::string::npos) found.push_back(line);
    return found;
}

// The address space held to what the process has now plus `headroom` bytes while in scope.
class AddressSpaceLimit {
  public:
    // The first field of statm is the program's total size in pages, so with 50000 pages of 4096
    // bytes and 1 GiB of headroom the soft limit becomes 204800000 + 1073741824 bytes.
    explicit AddressSpaceLimit(std::uint64_t headroom) {
        ::getrlimit(RLIMIT_AS, &saved_);
        std::uint64_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // Only the soft limit changes; the hard limit stays as it was, which lets the destructor
        // put back the saved values.
        rlimit limited = saved_;
        limited.rlim_cur = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + headroom;
        applied_ = ::setrlimit(RLIMIT_AS, &limited) == 0;
    }
    ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &saved_); }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
    bool applied() const { return applied_; }

  private:
    rlimit saved_{};
    bool applied_ = false;
};

TEST_F(ReadZfs, APanoramaThatCannotBeAllocatedReachesTheHostWithTheScanReleased) {
    // 65536 x 32768 cells of three floats: 24 GiB that the limit below refuses.
    ScanWriter w(2, 2);
    w.setImageWidth(65536);
    const std::string path = write(w);
    Containers c;
    c.panorama.width = 77;  // a marker: the host's image is not touched before the allocation
    {
        AddressSpaceLimit limit(std::uint64_t{1} << 30);
        ASSERT_TRUE(limit.applied());
        // The allocation failure reaches the host as runtime_error; afterwards the host's image is
        // untouched, the points have already been delivered and no handle on the scan remains.
        EXPECT_THROW(c.read(path), std::runtime_error);
    }
    EXPECT_EQ(c.panorama.width, 77);
    EXPECT_EQ(c.panorama.storage.data, nullptr);
    EXPECT_EQ(c.points.cols(), 4) << "the points pass before it is kept";
    EXPECT_THAT(handlesOn(path), ::testing::IsEmpty());
}
TEST_F(ReadZfs, PointContainersThatCannotBeSizedReachTheHostAsBadAllocWithTheScanReleased) {
    // 4,000,000 pixels: the worst-case points alone need 96 MB, more than the limit leaves and
    // more than a malloc arena of another thread (64 MB of address space reserved already)
    // could serve instead.
    ScanWriter w(4000, 1000);
    const std::string path = write(w);
    Containers c;
    c.pose.setConstant(4, 4, 7.0);
    {
        AddressSpaceLimit limit(std::uint64_t{40} << 20);
        ASSERT_TRUE(limit.applied());
        // This time the failure reaches the host as bad_alloc, before any point or panorama has
        // been delivered, and the scan file is released.
        EXPECT_THROW(c.read(path), std::bad_alloc);
    }
    EXPECT_EQ(c.points.cols(), 0);
    EXPECT_EQ(c.panorama.storage.data, nullptr);
    EXPECT_THAT(handlesOn(path), ::testing::IsEmpty());
}
#endif

TEST(PluginEntryPoints, VersionScanCountAndLogRouting) {
    EXPECT_EQ(module().version(), 8400);
    EXPECT_EQ(module().numOfScansZfs(), 1);

    tessyl::LogSink host;
    // In each of these calls setLogInstance returns the module's own default sink, never the
    // host's, and passing nullptr routes logging back to that default.
    tessyl::LogSink* const moduleDefault = module().setLogInstance(nullptr);
    ASSERT_NE(moduleDefault, nullptr);
    EXPECT_NE(moduleDefault, &host);
    EXPECT_EQ(module().setLogInstance(&host), moduleDefault);
    EXPECT_EQ(module().setLogInstance(nullptr), moduleDefault);

    // After routing back, a failed open no longer reaches the host's sink.
    testing_support::CaptureListener listener;
    host.listeners.push_back(&listener);
    module().setLogInstance(&host);
    Containers c;
    EXPECT_FALSE(c.read("/nonexistent/dir/a.zfs"));
    // A failed open sends two messages to the installed sink; once routing is back on the default,
    // a second failure adds none to the host's.
    EXPECT_EQ(listener.messages().size(), 2u);
    module().setLogInstance(nullptr);
    EXPECT_FALSE(c.read("/nonexistent/dir/b.zfs"));
    EXPECT_EQ(listener.messages().size(), 2u);
}

// The module's dynamic symbol table, through nm. A Windows build reads the DLL's export table
// with objdump instead (plugin.exports_exactly_the_five_names in tests/plugin/CMakeLists.txt).
#if !defined(_WIN32)
TEST(PluginEntryPoints, ExportsExactlyTheFiveSymbols) {
    const auto nm =
        platform::run_command(std::string("nm -D --defined-only '") + KORVEL_MODULE_PATH + "'");
    ASSERT_EQ(nm.exitCode, 0) << nm.output;
    std::vector<std::string> names;
    std::istringstream lines(nm.output);
    // Matches an address, nm's one-letter symbol type and a name; T marks code and R read-only
    // data, and entries are collected as name:type.
    const std::regex entry(R"(^[0-9a-f]+ ([A-Za-z]) (\S+)\s*$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // AddressSanitizer adds an ODR indicator beside each exported variable.
        if (std::regex_match(line, m, entry) && m[2].str().rfind("__odr_asan", 0) != 0)
            names.push_back(m[2].str() + ":" + m[1].str());
    }
    EXPECT_THAT(names,
                ::testing::UnorderedElementsAre("readZfs:T", "numOfScansZfs:T", "setLogInstance:T",
                                                "version:T", "NvOptimusEnablementCuda:R"));
}
#endif

TEST(PluginEntryPoints, OptimusFlagIsOne) {
    const auto* flag =
        static_cast<const std::int32_t*>(module().library().symbol("NvOptimusEnablementCuda"));
    ASSERT_NE(flag, nullptr);
    // The exported flag must read as 1 in the loaded module.
    EXPECT_EQ(*flag, 1);
}

}  // namespace
