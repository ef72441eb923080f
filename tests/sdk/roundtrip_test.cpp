// Writer to reader: every value written comes back through the reader's interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>

#include "scan_fixture.h"

namespace {

using zfs_test::ReaderState;
using zfs_test::ScratchDir;
using zfs_test::write_and_open;

// Shared by several tests below; the pose expectations compare against values built from it, so
// they only agree if both sides use the same constant.
constexpr double kPi = std::numbers::pi;
// Stored as the reflectance compensation of pixel 2; it must come back as NaN, and a colourless
// scan turns it into black.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A 3 x 4 scan in which every pixel differs from every other in every field.
zfscan::ScanWriter varied_scan() {
    zfscan::ScanWriter w(3, 4);
    w.setReflectanceWindow(100, 200);
    w.setImageWidth(16);
    // Written mode 1 is what the header test expects back as WAY_TWO.
    w.setWayMode(1);
    std::array<double, 16> pose{};
    // Sixteen distinct values, 0.5 to 15.5, so any misplaced element of the matrix shows up in the
    // element-by-element comparison.
    for (int i = 0; i < 16; ++i) pose[static_cast<std::size_t>(i)] = 0.5 + i;
    w.setPose(pose);
    // 4.0 lies past a half turn; the elevations run from the zenith down below the horizon.
    const double az[3] = {0.0, kPi / 2, 4.0};
    const double el[4] = {kPi / 2, 0.3, 0.0, -1.2};
    for (int l = 0; l < 3; ++l) w.setLineAzimuth(l, az[l]);
    for (int p = 0; p < 4; ++p) w.setPixelElevation(p, el[p]);
    // Above one, negative and NaN, so the reader must pass values through without clamping.
    const float comps[4] = {1.7f, -0.2f, kNaN, 0.25f};
    for (int l = 0; l < 3; ++l) {
        for (int p = 0; p < 4; ++p) {
            zfscan::Pixel& px = w.pixel(l, p);
            px.range = 1.5f + static_cast<float>(l) + 0.125f * static_cast<float>(p);
            px.rf = 90 + 10 * l + p;
            px.rfComp = comps[p];
            // Red, green and blue sit 100 apart, so no two channels or pixels share a value; the
            // largest blue is 223, still inside a byte.
            px.red = static_cast<std::uint8_t>(10 * l + p);
            px.green = static_cast<std::uint8_t>(100 + 10 * l + p);
            px.blue = static_cast<std::uint8_t>(200 + 10 * l + p);
            // Out of the mask where line + pixel is a multiple of 3, e.g. (0,0), (0,3), (1,2),
            // (2,1).
            px.inMask = (l + p) % 3 != 0;
            // Invalid where the flat index l * 4 + p leaves 1 after dividing by 5: indices 1, 6
            // and 11, i.e. (0,1), (1,2), (2,3).
            px.valid = (l * 4 + p) % 5 != 1;
            // Pixel 2 of every line has no panorama cell.
            px.mapsToImage = p != 2;
        }
    }
    return w;
}

TEST(ScanRoundTrip, HeaderPoseAndReaderStateMatchWhatWasWritten) {
    ScratchDir dir;
    const zfscan::ScanWriter w = varied_scan();
    auto reader = write_and_open(dir, w);
    ASSERT_TRUE(reader);

    const zfs::ZFSHeader* h = reader->GetFirstZFSHeader();
    ASSERT_NE(h, nullptr);
    // The writer always stamps version 1.
    EXPECT_EQ(h->version, 1);
    EXPECT_EQ(h->lines, 3);
    EXPECT_EQ(h->pixelsPerLine, 4);
    EXPECT_EQ(h->imageWidth, 16);
    EXPECT_EQ(h->rfMin, 100);
    EXPECT_EQ(h->rfMax, 200);
    EXPECT_EQ(h->wayMode, zfs::WAY_TWO);
    // Colour is on by default in the writer and setting a pose sets the transform flag.
    EXPECT_TRUE(h->hasColour);
    EXPECT_TRUE(h->hasTransform);

    EXPECT_EQ(reader->Lines(), 3);
    EXPECT_TRUE(reader->HasRGB());
    // Pixel count, grid width and window live in protected reader state, reached only through
    // ReaderState.
    EXPECT_EQ(ReaderState::pixels(*reader), 4);
    EXPECT_EQ(ReaderState::gridWidth(*reader), 16);
    EXPECT_EQ(ReaderState::access(*reader).rfMin, 100);
    EXPECT_EQ(ReaderState::access(*reader).rfMax, 200);

    ASSERT_TRUE(reader->trMatrix.HasTR());
    double m[16] = {};
    reader->trMatrix.GetTRMatrix4x4(m);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], 0.5 + i) << "element " << i;
}

TEST(ScanRoundTrip, EveryPixelFieldMatchesWhatWasWritten) {
    ScratchDir dir;
    const zfscan::ScanWriter w = varied_scan();
    auto reader = write_and_open(dir, w);
    ASSERT_TRUE(reader);
    // A copy with both display aids off returns each pixel's stored colour instead of the mask or
    // out-of-window colours.
    zfs::ZFRf colour(reader->rfColor);
    colour.ShowMask(false);
    colour.ShowMinmax(false);

    // false means an absolute line number rather than a move relative to the current line.
    ASSERT_TRUE(reader->SkipTo(0, false));
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(reader->CurrentLine(), l);
        for (int p = 0; p < 4; ++p) {
            SCOPED_TRACE("line " + std::to_string(l) + " pixel " + std::to_string(p));
            const zfscan::Pixel& px = w.pixel(l, p);
            // The second argument must be 0; any other value is refused.
            ASSERT_TRUE(reader->Set(p, 0));
            EXPECT_EQ(reader->IsSetMask(p), px.inMask);
            EXPECT_EQ(reader->IsSet(p), px.valid);
            bool inWindow = false;
            // The window test is inclusive: rf 93 reports false, 100 reports true.
            EXPECT_EQ(reader->Rf(&inWindow), px.rf);
            EXPECT_EQ(inWindow, px.rf >= 100 && px.rf <= 200);

            double x = 0, y = 0, z = 0;
            reader->XYZ(x, y, z, nullptr);
            const double r = px.range;
            const double az = w.info().lineAzimuth[static_cast<std::size_t>(l)];
            const double el = w.info().pixelElevation[static_cast<std::size_t>(p)];
            EXPECT_NEAR(std::sqrt(x * x + y * y + z * z), r, 1e-12);
            EXPECT_NEAR(x, r * std::cos(el) * std::cos(az), 1e-12);
            EXPECT_NEAR(y, r * std::cos(el) * std::sin(az), 1e-12);
            EXPECT_NEAR(z, r * std::sin(el), 1e-12);

            // NaN never compares equal, so that case is checked with isnan.
            const double c = ReaderState::rfComp(*reader);
            if (std::isnan(px.rfComp))
                EXPECT_TRUE(std::isnan(c));
            else
                EXPECT_EQ(c, static_cast<double>(px.rfComp));

            EXPECT_EQ(colour.rgbrgb(), (zfs::math::rgb{px.red, px.green, px.blue}));

            // The cell is seeded with -7 so only the returned flag is tested here.
            std::pair<int, int> cell{-7, -7};
            EXPECT_EQ(reader->physical2image({p, l}, cell), px.mapsToImage);
        }
        // After the last line this moves to 3, equal to Lines(), the end position checked below.
        reader->NextLine(1);
    }
    EXPECT_EQ(reader->CurrentLine(), 3);
}

TEST(ScanRoundTrip, XYZAppliesAGivenTransformation) {
    ScratchDir dir;
    zfscan::ScanWriter w(1, 1);
    w.setLineAzimuth(0, 0.0);
    w.setPixelElevation(0, 0.0);
    w.pixel(0, 0).range = 2.0f;
    // Rotate a quarter turn about z, then shift by (10, 20, 30).
    w.setPose({0, -1, 0, 10, 1, 0, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1});
    auto reader = write_and_open(dir, w);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Set(0, 0));
    double x = 0, y = 0, z = 0;
    // Azimuth 0, elevation 0, range 2 gives (2, 0, 0) untransformed.
    reader->XYZ(x, y, z, nullptr);
    EXPECT_NEAR(x, 2.0, 1e-15);
    EXPECT_NEAR(y, 0.0, 1e-15);
    EXPECT_NEAR(z, 0.0, 1e-15);
    // The row-major pose maps (2, 0, 0) to (0*2 - 1*0 + 10, 1*2 + 20, 30) = (10, 22, 30).
    reader->XYZ(x, y, z, &reader->trMatrix);
    EXPECT_NEAR(x, 10.0, 1e-12);
    EXPECT_NEAR(y, 22.0, 1e-12);
    EXPECT_NEAR(z, 30.0, 1e-12);
}

TEST(ScanRoundTrip, ScanWithoutColourOrTransformation) {
    ScratchDir dir;
    zfscan::ScanWriter w(2, 2);
    w.setColour(false);
    // Fields not named keep their defaults; the colour given here must not surface since the scan
    // has none.
    w.pixel(0, 0) = {.rfComp = 0.5f, .red = 9, .green = 9, .blue = 9};
    auto reader = write_and_open(dir, w);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->HasRGB());
    EXPECT_FALSE(reader->GetFirstZFSHeader()->hasColour);
    EXPECT_FALSE(reader->trMatrix.HasTR());
    EXPECT_FALSE(reader->GetFirstZFSHeader()->hasTransform);
    // Prefilled with -1 so the identity must actually be written; i % 5 == 0 picks the diagonal 0,
    // 5, 10, 15.
    double m[16];
    std::fill(std::begin(m), std::end(m), -1.0);
    reader->trMatrix.GetTRMatrix4x4(m);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], i % 5 == 0 ? 1.0 : 0.0) << "element " << i;
}

TEST(ScanRoundTrip, ZeroLinesOpensAndHasNothingToVisit) {
    ScratchDir dir;
    zfscan::ScanWriter w(0, 5);
    auto reader = write_and_open(dir, w);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Lines(), 0);
    EXPECT_EQ(ReaderState::pixels(*reader), 5);
    EXPECT_FALSE(reader->SkipTo(0, false));
    EXPECT_EQ(reader->CurrentLine(), 0);
    EXPECT_FALSE(reader->Set(0, 0));
    EXPECT_FALSE(reader->IsSetMask(0));
    EXPECT_FALSE(reader->IsSet(0));
    // No current line is reported as line -1.
    EXPECT_EQ(reader->Filter().line, -1);
    std::pair<int, int> cell;
    EXPECT_FALSE(reader->physical2image({0, 0}, cell));
    EXPECT_FALSE(reader->NextLine(1));
}

// What the colour accessor reports under each display setting.
TEST(ScanRoundTrip, ColourAccessorDisplaySettings) {
    struct Case {
        const char* what;
        bool colourScan;
        zfscan::Pixel pixel;
        bool showMask;
        bool showMinmax;
        zfs::math::rgb expected;
    };
    // rf 150 lies inside the 100 to 200 window used by every case.
    const zfscan::Pixel plain{.rf = 150, .rfComp = 0.5f, .red = 1, .green = 2, .blue = 3};
    zfscan::Pixel masked = plain;
    masked.inMask = false;
    zfscan::Pixel atLo = plain, atHi = plain, belowLo = plain, aboveHi = plain;
    // Both ends of the window keep the pixel's own colour; 99 and 201 are the first values
    // outside.
    atLo.rf = 100;
    atHi.rf = 200;
    belowLo.rf = 99;
    aboveHi.rf = 201;
    // A colourless scan shows grey from the compensation: 0.5 gives 128, values past 1 or below 0
    // are held at 255 or 0, and NaN gives 0.
    auto grey = [](float c) {
        zfscan::Pixel p{.rf = 150, .rfComp = c, .red = 50, .green = 60, .blue = 70};
        return p;
    };
    const zfs::math::rgb own{1, 2, 3};
    const Case cases[] = {
        {"true colour with both aids on", true, plain, true, true, own},
        {"masked pixel, mask shown", true, masked, true, false, zfs::ZFRf::kMaskColour},
        {"masked pixel, mask hidden", true, masked, false, true, own},
        {"raw value at lo", true, atLo, false, true, own},
        {"raw value at hi", true, atHi, false, true, own},
        {"raw value below lo", true, belowLo, false, true, zfs::ZFRf::kBelowMinColour},
        {"raw value above hi", true, aboveHi, false, true, zfs::ZFRf::kAboveMaxColour},
        {"below lo, minmax hidden", true, belowLo, true, false, own},
        {"no colour: grey of 0.5", false, grey(0.5f), false, false, {128, 128, 128}},
        {"no colour: 1.7 is white", false, grey(1.7f), false, false, {255, 255, 255}},
        {"no colour: -0.2 is black", false, grey(-0.2f), false, false, {0, 0, 0}},
        {"no colour: NaN is black", false, grey(kNaN), false, false, {0, 0, 0}},
    };
    // One folder for all cases; each case rewrites scan.zfs after the previous case's reader has
    // gone out of scope.
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zfscan::ScanWriter w(1, 1);
        w.setColour(c.colourScan);
        w.setReflectanceWindow(100, 200);
        w.setPixel(0, 0, c.pixel);
        auto reader = write_and_open(dir, w);
        ASSERT_TRUE(reader);
        // The reader's own accessor always opens with both aids on; only the copy changes them.
        EXPECT_TRUE(reader->rfColor.MaskShown());
        EXPECT_TRUE(reader->rfColor.MinmaxShown());
        zfs::ZFRf accessor(reader->rfColor);
        accessor.ShowMask(c.showMask);
        accessor.ShowMinmax(c.showMinmax);
        ASSERT_TRUE(reader->Set(0, 0));
        EXPECT_EQ(accessor.rgbrgb(), c.expected);
    }
}

TEST(ScanRoundTrip, OpeningWithoutColourModeHidesTheColour) {
    ScratchDir dir;
    zfscan::ScanWriter w(1, 1);
    w.pixel(0, 0) = {.rfComp = 1.0f, .red = 10, .green = 20, .blue = 30};
    // Opening with only ZFS_OPEN_LINES instead of the default mode 3072 leaves the header's colour
    // flag set but the reader reports no RGB.
    auto reader = write_and_open(dir, w, "scan.zfs", zfs::ZFS_OPEN_LINES);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->GetFirstZFSHeader()->hasColour);
    EXPECT_FALSE(reader->HasRGB());
    zfs::ZFRf accessor(reader->rfColor);
    accessor.ShowMask(false);
    accessor.ShowMinmax(false);
    ASSERT_TRUE(reader->Set(0, 0));
    // With colour hidden the accessor falls back to grey, and a compensation of 1.0 gives white.
    EXPECT_EQ(accessor.rgbrgb(), (zfs::math::rgb{255, 255, 255}));
}

TEST(ScanRoundTrip, FilterTalliesTheCurrentLineWithoutChangingIt) {
    ScratchDir dir;
    zfscan::ScanWriter w(2, 6);
    w.setReflectanceWindow(10, 20);
    // Line 0: valid at lo, valid at hi, valid below, valid above, masked in window, no return.
    const zfscan::Pixel line0[6] = {{.rf = 10},
                                    {.rf = 20},
                                    {.rf = 9},
                                    {.rf = 21},
                                    {.rf = 15, .inMask = false},
                                    {.rf = 15, .valid = false}};
    for (int p = 0; p < 6; ++p) w.setPixel(0, p, line0[p]);
    for (int p = 0; p < 6; ++p) w.pixel(1, p).rf = 15;
    auto reader = write_and_open(dir, w);
    ASSERT_TRUE(reader);

    // Before a filter is defined the result is marked undefined with zero counts.
    const zfs::LineFilterResult before = reader->Filter();
    EXPECT_FALSE(before.defined);
    EXPECT_EQ(before.valid, 0);

    // A filter built from a null header is refused.
    EXPECT_FALSE(reader->FilterDefine(zfs::ZFSFilter(nullptr)));
    ASSERT_TRUE(reader->FilterDefine(zfs::ZFSFilter(reader->GetFirstZFSHeader())));
    const zfs::LineFilterResult r0 = reader->Filter();
    EXPECT_TRUE(r0.defined);
    EXPECT_EQ(r0.line, 0);
    EXPECT_EQ(r0.pixels, 6);
    // Four valid: the masked pixel and the one with no return are not counted, and only 10 and 20
    // of the valid ones are inside the inclusive 10 to 20 window.
    EXPECT_EQ(r0.valid, 4);
    EXPECT_EQ(r0.inWindow, 2);
    // Filtering only tallies; the masked and valid flags of the line stay as written.
    EXPECT_FALSE(reader->IsSetMask(4));  // unchanged by the filter
    EXPECT_TRUE(reader->IsSet(2));

    reader->NextLine(1);
    const zfs::LineFilterResult r1 = reader->Filter();
    EXPECT_EQ(r1.line, 1);
    EXPECT_EQ(r1.valid, 6);
    EXPECT_EQ(r1.inWindow, 6);
}

TEST(ScanRoundTrip, WayModeIsDetectedAndChosen) {
    ScratchDir dir;
    // Each of the three modes written reads back as the same value.
    for (int mode : {-1, 0, 1}) {
        zfscan::ScanWriter w(1, 1);
        w.setWayMode(mode);
        auto reader = write_and_open(dir, w);
        ASSERT_TRUE(reader);
        EXPECT_EQ(zfs::WayCounting::DetectWayModeFromZFSHeader(reader->GetFirstZFSHeader()), mode);
    }
    EXPECT_EQ(zfs::WayCounting::DetectWayModeFromZFSHeader(nullptr), zfs::WAY_NONE);

    auto reader = write_and_open(dir, zfscan::ScanWriter(1, 1));
    ASSERT_TRUE(reader);
    // Accepted here, so the refused calls below can be shown to leave WAY_TWO in place.
    EXPECT_TRUE(reader->InitWay(zfs::WAY_TWO, 0.0, true));
    EXPECT_EQ(reader->WayMode(), zfs::WAY_TWO);
    EXPECT_FALSE(reader->InitWay(zfs::WAY_NONE, 0.0, true));
    EXPECT_FALSE(reader->InitWay(zfs::WAY_ONE, std::numeric_limits<double>::infinity(), true));
    // 7 is no known mode and is refused like WAY_NONE and an infinite value.
    EXPECT_FALSE(reader->InitWay(static_cast<zfs::way_t>(7), 0.0, true));
    EXPECT_EQ(reader->WayMode(), zfs::WAY_TWO);
}

TEST(ScanRoundTrip, NonAsciiPathsOpen) {
    ScratchDir dir;
    // Built from a UTF-8 string so the folder name is the same on every platform.
    std::filesystem::create_directories(dir.dir() / std::filesystem::path(u8"Übersicht 扫描"));
    const std::string path = dir.path("Übersicht 扫描/Raum ✓ スキャン é.zfs");
    zfscan::ScanWriter w(1, 2);
    w.pixel(0, 1).rf = 4242;
    w.write(path);
    // open_scan hands the path to FileName::fromUtf8, so the reader sees the UTF-8 name.
    zfs_test::Opened o = zfs_test::open_scan(path);
    ASSERT_EQ(o.err, zfs::ZFS_OK);
    ASSERT_TRUE(o.reader);
    ASSERT_TRUE(o.reader->Set(1, 0));
    EXPECT_EQ(o.reader->Rf(nullptr), 4242);

    // A missing file yields ZFS_ERR_NOT_FOUND, not the generic error.
    EXPECT_EQ(zfs_test::open_scan(dir.path("Übersicht 扫描/fehlt ✗.zfs")).err,
              zfs::ZFS_ERR_NOT_FOUND);
}

TEST(ScanRoundTrip, StreamedAndInMemoryWritersProduceTheSameFile) {
    ScratchDir dir;
    const zfscan::ScanWriter w = varied_scan();
    const std::string path = dir.path("streamed.zfs");
    {
        zfscan::LineStreamWriter s(path, w.info());
        // Takes four pixels as one span from the line's first pixel, so it relies on each line's
        // pixels lying next to each other in the writer.
        for (int l = 0; l < w.lines(); ++l) s.writeLine(std::span(&w.pixel(l, 0), 4));
        // Finished inside the block so the writer is gone before the file is read back.
        s.finish();
    }
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    const std::vector<std::uint8_t> streamed((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
    // Compared byte for byte with what the in-memory writer produces.
    EXPECT_EQ(streamed, w.bytes());
}

TEST(ScanRoundTrip, UnfinishedStreamLeavesNoFile) {
    ScratchDir dir;
    const std::string path = dir.path("unfinished.zfs");
    {
        // A 2 x 2 grid of which only one line is written, so finish throws and leaving the block
        // must remove the partial file.
        zfscan::LineStreamWriter s(path, zfscan::ScanInfo::grid(2, 2));
        const zfscan::Pixel line[2];
        s.writeLine(line);
        EXPECT_THROW(s.finish(), std::logic_error);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path)));
}

}  // namespace
