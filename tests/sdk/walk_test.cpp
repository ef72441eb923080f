// Moving through a scan: lines, pixels, the colour accessor copy and the panorama mapping.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "scan_fixture.h"
#include "sdk/format/ScanFormat.h"

namespace {

using zfs_test::ReaderState;
using zfs_test::ScratchDir;
using zfs_test::write_and_open;

constexpr double kPi = std::numbers::pi;

// Raw reflectance 1000 * line + pixel tells where the reader is.
zfscan::ScanWriter numbered(int lines, int pixels) {
    zfscan::ScanWriter w(lines, pixels);
    for (int l = 0; l < lines; ++l)
        for (int p = 0; p < pixels; ++p) {
            zfscan::Pixel& px = w.pixel(l, p);
            px.rf = 1000 * l + p;
            px.red = static_cast<std::uint8_t>(l);
            px.green = static_cast<std::uint8_t>(p);
            px.blue = 77;
        }
    return w;
}

TEST(ScanWalk, LineMovesLandWhereExpected) {
    ScratchDir dir;
    auto reader = write_and_open(dir, numbered(4, 3));
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->CurrentLine(), 0);  // an opened reader starts on the first line

    enum class Op { SkipTo, SkipBy, Next };
    struct Step {
        Op op;
        int arg;
        bool result;
        int line;
    };
    const Step steps[] = {
        {Op::SkipTo, 2, true, 2},        {Op::SkipBy, 1, true, 3},
        {Op::Next, 1, false, 4},         {Op::Next, 1, false, 4},
        {Op::SkipTo, 5, false, 4},       {Op::SkipTo, -1, false, 4},
        {Op::SkipBy, -2, true, 2},       {Op::SkipBy, -3, false, 2},
        {Op::SkipTo, 4, false, 4},       {Op::Next, -100, true, 0},
        {Op::Next, 2, true, 2},          {Op::SkipTo, 0, true, 0},
        {Op::SkipTo, INT_MAX, false, 0}, {Op::SkipBy, INT_MIN, false, 0},
        {Op::Next, INT_MAX, false, 4},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        bool r = false;
        switch (s.op) {
            case Op::SkipTo:
                r = reader->SkipTo(s.arg, false);
                break;
            case Op::SkipBy:
                r = reader->SkipTo(s.arg, true);
                break;
            case Op::Next:
                r = reader->NextLine(s.arg);
                break;
        }
        EXPECT_EQ(r, s.result);
        EXPECT_EQ(reader->CurrentLine(), s.line);
        EXPECT_EQ(ReaderState::access(*reader).Line(), s.line);
        // Data comes from the line the reader says it is on.
        if (s.line < 4) {
            ASSERT_TRUE(reader->Set(2, 0));
            EXPECT_EQ(reader->Rf(nullptr), 1000 * s.line + 2);
        } else {
            EXPECT_FALSE(reader->Set(0, 0));
        }
    }
}

TEST(ScanWalk, MovingToAnotherLineClearsTheCurrentPixel) {
    ScratchDir dir;
    auto reader = write_and_open(dir, numbered(2, 2));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Set(1, 0));
    ASSERT_EQ(reader->Rf(nullptr), 1);
    reader->NextLine(1);
    EXPECT_EQ(reader->Rf(nullptr), 0);
    EXPECT_TRUE(std::isnan(ReaderState::rfComp(*reader)));
}

TEST(ScanWalk, PixelIndicesOutsideTheLineAreRefused) {
    ScratchDir dir;
    zfscan::ScanWriter w = numbered(2, 3);
    w.pixel(1, 1) = {.range = 5.0f, .rf = 1001, .rfComp = 0.5f};
    auto reader = write_and_open(dir, w);
    ASSERT_TRUE(reader);
    reader->NextLine(1);
    for (int bad : {-1, 3, 4, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(reader->Set(1, 0));
        EXPECT_FALSE(reader->Set(bad, 0));
        // A refused Set leaves no current pixel behind, not the previous one.
        EXPECT_EQ(reader->Rf(nullptr), 0);
        double x = 1, y = 1, z = 1;
        reader->XYZ(x, y, z, nullptr);
        EXPECT_EQ(x, 0.0);
        EXPECT_EQ(y, 0.0);
        EXPECT_EQ(z, 0.0);
        EXPECT_TRUE(std::isnan(ReaderState::rfComp(*reader)));
        EXPECT_FALSE(reader->IsSetMask(bad));
        EXPECT_FALSE(reader->IsSet(bad));
    }
    ASSERT_TRUE(reader->Set(1, 0));
    EXPECT_FALSE(reader->Set(1, 1));  // the second argument is reserved: 0 only
    EXPECT_EQ(reader->Rf(nullptr), 0);
}

TEST(ScanWalk, RfCompReadsThroughTheGivenLineAccess) {
    ScratchDir dir;
    zfscan::ScanWriter w(2, 2);
    w.pixel(0, 1).rfComp = 0.25f;
    w.pixel(1, 1).rfComp = 0.75f;
    auto reader = write_and_open(dir, w);
    ASSERT_TRUE(reader);
    const zfs::ZFLineAccess first = ReaderState::access(*reader);  // a copy, left on line 0
    reader->NextLine(1);
    ASSERT_TRUE(reader->Set(1, 0));
    EXPECT_EQ(ReaderState::rfComp(*reader), 0.75);
    EXPECT_EQ(ReaderState::rfCompThrough(*reader, first), 0.25);
    EXPECT_TRUE(std::isnan(ReaderState::rfCompThrough(*reader, zfs::ZFLineAccess{})));
}

TEST(ScanWalk, CopiedColourAccessorFollowsTheReader) {
    ScratchDir dir;
    auto reader = write_and_open(dir, numbered(3, 4));
    ASSERT_TRUE(reader);
    zfs::ZFRf copy(reader->rfColor);  // copied before any pixel is set
    copy.ShowMask(false);
    copy.ShowMinmax(false);
    zfs::ZFRf second(copy);
    EXPECT_EQ(copy.rgbrgb(), (zfs::math::rgb{0, 0, 0}));

    reader->SkipTo(0, false);
    for (int l = 0; l < 3; ++l, reader->NextLine(1)) {
        for (int p : {3, 0, 2}) {
            ASSERT_TRUE(reader->Set(p, 0));
            const zfs::math::rgb want{static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(p),
                                      77};
            EXPECT_EQ(copy.rgbrgb(), want) << "line " << l << " pixel " << p;
            EXPECT_EQ(second.rgbrgb(), want);
        }
    }
    // The reader's own accessor keeps its own settings: its display aids stay on.
    EXPECT_TRUE(reader->rfColor.MaskShown());

    const zfs::ZFRf detached;
    EXPECT_EQ(detached.rgbrgb(), zfs::ZFRf::kMaskColour);  // follows nothing: no pixel, no mask
}

// The panorama rule: equirectangular over a W x W/2 grid, column from the line's azimuth
// (0 at the left edge, one turn across), row from the pixel's elevation (zenith on top).
TEST(ScanWalk, Physical2ImageRule) {
    const double azimuths[] = {0.0,
                               kPi,
                               -kPi / 2,
                               2 * kPi - 1e-12,
                               4 * kPi + kPi / 2,
                               kPi / 4,
                               std::numeric_limits<double>::quiet_NaN()};
    const int columns[] = {0, 4, 6, 7, 2, 1, -1};
    const double elevations[] = {kPi / 2,
                                 0.0,
                                 -kPi / 2,
                                 kPi / 2 + 1e-9,
                                 -kPi / 2 - 1e-9,
                                 kPi / 8,
                                 std::numeric_limits<double>::infinity()};
    const int rows[] = {0, 2, 3, -1, -1, 1, -1};
    constexpr int L = 7, P = 7;

    ScratchDir dir;
    zfscan::ScanWriter w(L, P);
    w.setImageWidth(8);
    for (int l = 0; l < L; ++l) w.setLineAzimuth(l, azimuths[l]);
    for (int p = 0; p < P; ++p) w.setPixelElevation(p, elevations[p]);
    auto reader = write_and_open(dir, w);
    ASSERT_TRUE(reader);
    ASSERT_EQ(ReaderState::gridWidth(*reader), 8);

    for (int l = 0; l < L; ++l) {
        for (int p = 0; p < P; ++p) {
            SCOPED_TRACE("line " + std::to_string(l) + " pixel " + std::to_string(p));
            std::pair<int, int> cell{-9, -9};
            const bool maps = columns[l] >= 0 && rows[p] >= 0;
            ASSERT_EQ(reader->physical2image({p, l}, cell), maps);
            if (maps)
                EXPECT_EQ(cell, std::make_pair(columns[l], rows[p]));
            else
                EXPECT_EQ(cell, std::make_pair(-9, -9));  // left alone
        }
    }
    std::pair<int, int> cell{-9, -9};
    for (auto [p, l] : {std::pair{-1, 0}, {P, 0}, {0, -1}, {0, L}, {INT_MIN, INT_MAX}})
        EXPECT_FALSE(reader->physical2image({p, l}, cell)) << p << "," << l;
    EXPECT_EQ(cell, std::make_pair(-9, -9));
}

TEST(ScanWalk, Physical2ImageFlaggedPixelsAndSharedCells) {
    ScratchDir dir;
    zfscan::ScanWriter w(3, 2);
    w.setImageWidth(8);
    w.setLineAzimuth(0, 1.0);
    w.setLineAzimuth(1, 1.0);  // same column as line 0: both lines land on the same cells
    w.setLineAzimuth(2, 3.0);
    w.pixel(2, 1).mapsToImage = false;
    auto reader = write_and_open(dir, w);
    ASSERT_TRUE(reader);

    std::pair<int, int> a, b, c;
    ASSERT_TRUE(reader->physical2image({0, 0}, a));
    ASSERT_TRUE(reader->physical2image({0, 1}, b));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(reader->physical2image({0, 2}, c));
    EXPECT_NE(a, c);
    EXPECT_FALSE(reader->physical2image({1, 2}, c));
    // The mapping does not depend on where the reader is.
    reader->SkipTo(2, false);
    ASSERT_TRUE(reader->Set(0, 0));
    std::pair<int, int> again;
    ASSERT_TRUE(reader->physical2image({0, 0}, again));
    EXPECT_EQ(again, a);
}

TEST(ScanWalk, OddGridWidthKeepsEveryCellInsideTheGrid) {
    ScratchDir dir;
    constexpr int L = 60, P = 33;
    zfscan::ScanWriter w(L, P);
    w.setImageWidth(2001);
    w.setLineAzimuth(L - 1, 2 * kPi - 1e-13);  // the right edge
    w.setPixelElevation(0, kPi / 2);           // the zenith
    w.setPixelElevation(P - 1, -kPi / 2);      // the nadir
    auto reader = write_and_open(dir, w);
    ASSERT_TRUE(reader);
    ASSERT_EQ(ReaderState::gridWidth(*reader), 2001);
    int maxColumn = -1, maxRow = -1, minRow = INT_MAX;
    for (int l = 0; l < L; ++l)
        for (int p = 0; p < P; ++p) {
            std::pair<int, int> cell;
            ASSERT_TRUE(reader->physical2image({p, l}, cell));
            ASSERT_GE(cell.first, 0);
            ASSERT_LT(cell.first, 2001);
            ASSERT_GE(cell.second, 0);
            ASSERT_LT(cell.second, 1000);
            maxColumn = std::max(maxColumn, cell.first);
            maxRow = std::max(maxRow, cell.second);
            minRow = std::min(minRow, cell.second);
        }
    EXPECT_EQ(maxColumn, 2000);
    EXPECT_EQ(maxRow, 999);
    EXPECT_EQ(minRow, 0);
}

// The header flag "panorama mapping not clamped": the nadir maps to row H and an azimuth that
// rounds to a full turn to column W, one past the grid; without the flag both are clamped. The
// angles that have no cell keep having none.
TEST(ScanWalk, UnclampedMappingGivesCellsOnePastTheGrid) {
    constexpr int W = 2001, H = W / 2;  // odd width: H = 1000
    // -1e-300 mod 2 pi is -1e-300; adding the full turn rounds to exactly 2 pi, so the column
    // is W / W * W = W. IEEE arithmetic makes this the same on every machine.
    const double azimuths[] = {0.0, -1e-300, kPi, 2 * kPi - 1e-13,
                               std::numeric_limits<double>::quiet_NaN()};
    const double elevations[] = {kPi / 2, 0.0, -kPi / 2, -kPi / 2 - 1e-9,
                                 std::numeric_limits<double>::infinity()};
    constexpr int L = 5, P = 5;
    const int unclampedColumns[] = {0, W, 1000, 2000, -1};
    const int unclampedRows[] = {0, 500, H, -1, -1};
    const int clampedColumns[] = {0, W - 1, 1000, 2000, -1};
    const int clampedRows[] = {0, 500, H - 1, -1, -1};

    for (bool unclamped : {true, false}) {
        SCOPED_TRACE(unclamped ? "unclamped" : "clamped");
        ScratchDir dir;
        zfscan::ScanWriter w(L, P);
        w.setImageWidth(W);
        w.setUnclampedImageMapping(unclamped);
        EXPECT_EQ(w.info().unclampedImageMapping, unclamped);
        for (int l = 0; l < L; ++l) w.setLineAzimuth(l, azimuths[l]);
        for (int p = 0; p < P; ++p) w.setPixelElevation(p, elevations[p]);
        // The flag is bit 2 of the header's flags, and nothing else changes.
        const std::vector<std::uint8_t> bytes = w.bytes();
        const auto flags =
            zfscan::format::load<std::uint32_t>(bytes.data() + zfscan::format::kOffFlags);
        EXPECT_EQ((flags & zfscan::format::kFlagUnclampedImage) != 0, unclamped);
        auto reader = write_and_open(dir, w);
        ASSERT_TRUE(reader);
        const int* columns = unclamped ? unclampedColumns : clampedColumns;
        const int* rows = unclamped ? unclampedRows : clampedRows;
        for (int l = 0; l < L; ++l)
            for (int p = 0; p < P; ++p) {
                SCOPED_TRACE("line " + std::to_string(l) + " pixel " + std::to_string(p));
                std::pair<int, int> cell{-9, -9};
                const bool maps = columns[l] >= 0 && rows[p] >= 0;
                ASSERT_EQ(reader->physical2image({p, l}, cell), maps);
                EXPECT_EQ(cell,
                          maps ? std::make_pair(columns[l], rows[p]) : std::make_pair(-9, -9));
            }
        // The pixel flag "no place in the panorama" still wins.
        zfscan::ScanWriter flagged(1, 1);
        flagged.setUnclampedImageMapping(unclamped);
        flagged.setPixelElevation(0, -kPi / 2);
        flagged.pixel(0, 0).mapsToImage = false;
        auto second = write_and_open(dir, flagged, "flagged.zfs");
        ASSERT_TRUE(second);
        std::pair<int, int> cell{-9, -9};
        EXPECT_FALSE(second->physical2image({0, 0}, cell));
    }
}

}  // namespace
