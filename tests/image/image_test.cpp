// The image container on the CPU: size limits, slice views, the kernel descriptor, and shares
// changed from several threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Threads/ThreadSettings.h"
#include "core/image/Exceptions.h"
#include "core/image/ZadImageEx.h"
#include "gpgpu/gpgpu_test_support.h"
#include "image_test_support.h"
#include "support/test_images.h"

using gpgpu_test::thrown_text;
using image_test::CheckedImage;
using image_test::size_error_text;
using tessyl::DeviceType;
using tessyl::ZadImage;
using tessyl::ZadImageEx;
using test_images::make_image;
using test_images::share_count;

namespace ZadImageExException = tessyl::ZadImageExException;

namespace {

// 2^30 is the limit on elements per row (width x channels, padded when asked) and on rows (height
// x slices), as the cases below test.
constexpr std::int32_t k2p30 = 1 << 30;

// 2^36 / size + 1 elements, one element past the byte limit, split into a width and a row
// count that each stay within their own limit.
struct Split {
    // A width and a row count whose product is the element count wanted, each staying at or below
    // 2^30.
    std::int32_t width, rows;
};
// Element sizes 1, 2 and 4 have their own pairs; every other size, 8 among them, takes the default
// pair.
constexpr Split one_element_over_2p36(std::uint64_t size) {
    switch (size) {
        case 1:
            return {4097, 16773121};
        case 2:
            return {129, 266354561};
        case 4:
            return {685, 25080101};
        default:
            return {201, 42735993};
    }
}
// The product is taken in 64 bits, since it lies near 2^36. The static_assert below checks each
// pair at compile time, so a wrong pair fails the build rather than a case.
constexpr bool splits_right(std::uint64_t size) {
    const Split p = one_element_over_2p36(size);
    return std::uint64_t(p.width) * std::uint64_t(p.rows) == (std::uint64_t{1} << 36) / size + 1;
}
static_assert(splits_right(1) && splits_right(2) && splits_right(4) && splits_right(8));

// Typed fixture: each test using it runs once per element type listed below, so the byte figures
// scale with sizeof(T).
template <typename T>
class ImageOfType : public ::testing::Test {};

using ElementTypes =
    ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                     std::uint32_t, std::int64_t, std::uint64_t, float, double>;
TYPED_TEST_SUITE(ImageOfType, ElementTypes);

// One image shape to check. padded is passed on to checkSize and decides whether the width is
// rounded up before the check.
struct Geometry {
    const char* what;
    std::int32_t width, height, slices, channels;
    bool padded;
};

// Each limit is met exactly, and exceeded by the least step the geometry allows; the figures of
// a refusal are those the check computed (padded width x channels, rows, bytes).
TYPED_TEST(ImageOfType, SizeLimitsAdmitTheirExactValueAndRefuseOneMore) {
    using T = TypeParam;
    // Element size in bytes. A refusal reports its bytes as row elements x rows x s.
    constexpr std::uint64_t s = sizeof(T);
    // 2^16 rows of this many elements hold exactly 2^36 bytes.
    constexpr auto wBytes = static_cast<std::int32_t>((std::uint64_t{1} << 20) / s);
    // Width and rows for 2^36 / s + 1 elements; for s = 1 that is 4097 x 16773121. Only the byte
    // figure passes its limit, never the row or width figure.
    constexpr Split over = one_element_over_2p36(s);
    // refused says whether checkSize must throw. rowElements and rows are the figures the refusal
    // must name, and they are unused when the case is admitted.
    struct Case {
        Geometry g;
        bool refused;
        std::uint64_t rowElements, rows;
    };
    // Padded rows round the width up to the next multiple of 128 before multiplying by channels.
    // So 2^28 - 5 rounds to 2^28, and x 4 gives exactly 2^30. 2^28 + 1 rounds to 2^28 + 128, and x
    // 4 gives 2^30 + 512. Rows are height x slices, so 2^15 x 2^15 sits exactly at the limit.
    const Case cases[] = {
        {{"row elements at 2^30", k2p30, 1, 1, 1, false}, false, 0, 0},
        {{"row elements at 2^30 once padded", (1 << 28) - 5, 1, 1, 4, true}, false, 0, 0},
        {{"row elements one over", k2p30 + 1, 1, 1, 1, false}, true, (1u << 30) + 1, 1},
        {{"row elements over once padded", (1 << 28) + 1, 1, 1, 4, true},
         true,
         (1u << 30) + 512,
         1},
        {{"rows at 2^30", 1, 1 << 15, 1 << 15, 1, false}, false, 0, 0},
        {{"rows one over", 1, 1, k2p30 + 1, 1, false}, true, 1, (1u << 30) + 1},
        {{"bytes at 2^36", wBytes, 1 << 16, 1, 1, false}, false, 0, 0},
        {{"bytes one element over", over.width, over.rows, 1, 1, false},
         true,
         std::uint64_t(over.width),
         std::uint64_t(over.rows)},
        {{"nothing at all", 0, 0, 0, 0, true}, false, 0, 0},
    };
    // Each case gets a fresh image, because a refused check empties its image.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.g.what);
        CheckedImage<T> image(DeviceType::CPU);
        image.setGeometry(c.g.width, c.g.height, c.g.slices, c.g.channels);
        if (!c.refused) {
            // An admitted check leaves the geometry as set, which the width comparison confirms.
            EXPECT_NO_THROW(image.checkSize(c.g.padded));
            EXPECT_EQ(image.width, c.g.width);
            continue;
        }
        // The byte figure is recomputed from the two expected figures, so the text must agree on
        // all three numbers.
        EXPECT_EQ(
            thrown_text<ZadImageExException::size_error>([&] { image.checkSize(c.g.padded); }),
            size_error_text("[CPU] ", c.rowElements, c.rows, c.rowElements * c.rows * s));
        // A refusal resets the image to the empty state while keeping its CPU device type. The
        // all-zero "nothing at all" case is admitted even when padded.
        image_test::expect_empty(image, DeviceType::CPU);
    }
}

// A float image with 2^30 + 1 rows fails on rows whatever its width, so the text shows the width
// the check used. For example, 129 padded reports 256 and 256 x (2^30 + 1) x 4 bytes, while a
// packed width is reported unchanged.
TEST(ImageSize, PaddedRowsAreCheckedAtTheNextMultipleOf128) {
    struct Case {
        std::int32_t width;
        bool padded;
        std::uint64_t checkedWidth;
    };
    const Case cases[] = {
        {100, true, 128}, {128, true, 128}, {129, true, 256}, {100, false, 100}, {129, false, 129}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << (c.padded ? " padded" : " packed"));
        // Too many rows, so that the refusal shows the width the check used.
        CheckedImage<float> image(DeviceType::CPU);
        image.setGeometry(c.width, k2p30 + 1, 1, 1);
        EXPECT_EQ(thrown_text<ZadImageExException::size_error>([&] { image.checkSize(c.padded); }),
                  size_error_text("[CPU] ", c.checkedWidth, (1u << 30) + 1,
                                  c.checkedWidth * ((1u << 30) + 1) * 4));
    }
}

// make_image's arguments after the device are width, height, slices, channels, pitch, offset and
// pitched, as the expectations below read them back.
TYPED_TEST(ImageOfType, KernelDescriptorCarriesEveryField) {
    using T = TypeParam;
    auto image = make_image<T>(DeviceType::CPU, 7, 5, 3, 2, 16, 9, true);
    image.nodata = static_cast<T>(42);
    const tessyl::ZadImageInfoKernel<T> d = image.getKernelInfo();
    // A CPU image carries device id -1 in its descriptor.
    EXPECT_EQ(d.deviceId, -1);
    // The descriptor's data pointer equals the image's storage pointer, which must be set.
    EXPECT_EQ(d.data, image.storage.data);
    EXPECT_NE(d.data, nullptr);
    EXPECT_EQ(d.nodata, static_cast<T>(42));
    EXPECT_EQ(d.width, 7);
    EXPECT_EQ(d.height, 5);
    EXPECT_EQ(d.slices, 3);
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.pitch, 16);
    EXPECT_EQ(d.offset, 9);
    EXPECT_TRUE(d.pitched);

    // A slice's descriptor shows that slice from the same storage.
    const tessyl::ZadImageInfoKernel<T> s = image.getSlices(2).getKernelInfo();
    EXPECT_EQ(s.data, d.data);
    EXPECT_EQ(s.slices, 1);
    // A slice's offset skips k whole slices of pitch x height elements: 9 + 2 x 16 x 5 = 169.
    // Pitch, nodata and pitched carry over unchanged.
    EXPECT_EQ(s.offset, 9 + 2 * 16 * 5);
    EXPECT_EQ(s.nodata, static_cast<T>(42));
    EXPECT_EQ(s.pitch, 16);
    EXPECT_TRUE(s.pitched);
}

class ImageSlices : public ::testing::Test {
  protected:
    // 3 x 2 pixels of 2 channels, rows 8 apart, 4 slices, first element at 5.
    ZadImage<float> image = make_image<float>(DeviceType::CPU, 3, 2, 4, 2, 8, 5);
};

// Each slice keeps the parent's width, height, channels and pitch and has one slice. It starts k x
// pitch x height = k x 16 elements past the parent's offset, for example 5 + 48 for k = 3.
TEST_F(ImageSlices, EachSliceIsAShareStartingAtItsOwnRows) {
    for (std::int32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const ZadImageEx<float> slice = image.getSlices(k);
        EXPECT_EQ(slice.getNumSlices(), 1);
        EXPECT_EQ(slice.getWidth(), 3);
        EXPECT_EQ(slice.getHeight(), 2);
        EXPECT_EQ(slice.channels, 2);
        EXPECT_EQ(slice.pitch, 8);
        EXPECT_EQ(slice.offset, 5 + k * 8 * 2);
        EXPECT_EQ(slice.storage.data, image.storage.data);
        EXPECT_EQ(slice.countCell.data, image.countCell.data);
        // While it lives, the slice holds a second share on the parent's count. It is destroyed at
        // the end of each iteration, so the count is back to 1 before the next slice and after the
        // loop.
        EXPECT_EQ(share_count(image), 2);
    }
    EXPECT_EQ(share_count(image), 1);
    // Taking slices leaves the parent's slice count and offset untouched.
    EXPECT_EQ(image.getNumSlices(), 4);
    EXPECT_EQ(image.offset, 5);
}

// Indices at or past the slice count, and negative ones including INT32_MIN, throw
// std::runtime_error. The count stays 1, so no share outlives the refusal.
TEST_F(ImageSlices, IndicesOutsideTheSlicesAreRefusedWithoutTakingAShare) {
    for (std::int32_t k : {4, 5, -1, INT32_MIN}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { image.getSlices(k); }),
                  "ZadImageEx::getSlices - Invalid input");
        EXPECT_EQ(share_count(image), 1);
    }
}

TEST_F(ImageSlices, ASliceOverTheLimitsIsRefusedAndItsShareDropped) {
    // Widening the parent past 2^30 makes every slice too large. A slice's row is width x 2
    // channels, it has 2 rows (its height), and its bytes are kRow x 2 x 4 for float.
    image.width = k2p30 + 1;
    constexpr std::uint64_t kRow = 2 * ((std::uint64_t{1} << 30) + 1);  // width x 2 channels
    EXPECT_EQ(thrown_text<ZadImageExException::size_error>([&] { image.getSlices(1); }),
              size_error_text("[CPU] ", kRow, 2, kRow * 2 * 4));
    // getSlices dropped the share it took for the refused slice, so the count is back to 1.
    EXPECT_EQ(share_count(image), 1);
    EXPECT_EQ(image.width, k2p30 + 1);  // the image itself is not checked
}

// A share that was released while others remain holds nothing any more: releasing it again, or
// destroying it, must not take another share's count.
TEST(ImageSharing, AReleasedShareDropsItsCountOnce) {
    auto image = make_image<float>(DeviceType::CPU, 4, 4, 1, 1);
    {
        // copy holds the second share. Releasing it lowers the count and nulls its count cell.
        ZadImage<float> copy(image);
        ASSERT_EQ(share_count(image), 2);
        copy.release();
        EXPECT_EQ(share_count(image), 1);
        // Geometry and storage stay readable on the released share.
        EXPECT_EQ(copy.width, 4);
        EXPECT_EQ(copy.storage.data, image.storage.data);
        EXPECT_EQ(copy.countCell.data, nullptr);
        // A second release finds no count cell and changes nothing.
        copy.release();
        EXPECT_EQ(share_count(image), 1);
    }
    // Destroying the released copy does not decrement either.
    EXPECT_EQ(share_count(image), 1);
    // Releasing the last share empties the image and clears its count cell.
    image.release();
    image_test::expect_empty(image, DeviceType::CPU);
    EXPECT_EQ(image.countCell.data, nullptr);
    // An image without a share has nothing to release.
    image.release();
    // An image constructed from a device type alone has no share, and release leaves it empty.
    ZadImage<float> empty(DeviceType::CPU);
    empty.release();
    image_test::expect_empty(empty, DeviceType::CPU);
}

TEST(ImageSharing, AssignmentOverAReleasedShareTakesTheNewOneOnly) {
    auto first = make_image<float>(DeviceType::CPU, 2, 2, 1, 1);
    auto second = make_image<float>(DeviceType::CPU, 3, 3, 1, 1);
    ZadImage<float> holder(first);
    holder.release();
    // Assigning over a released share must not decrement first's count again. It only adds a share
    // to second, raising its count to 2, and holder takes second's geometry.
    holder = second;
    EXPECT_EQ(share_count(first), 1);
    EXPECT_EQ(share_count(second), 2);
    EXPECT_EQ(holder.width, 3);
}

TEST(ImageSharing, SharesChangedOnManyThreadsKeepAnExactCount) {
    auto image = make_image<double>(DeviceType::CPU, 8, 4, 3, 2);
    // Four threads each run a million rounds of copy, assignment and slice on top of the caller's
    // share. enter does nothing and dropOwn is false, so once all threads have joined the count
    // must be exactly 1 again. A lost or doubled update shows up as another number.
    image_test::churn_shares(image, 4, 1000000, false, [] {});
    EXPECT_EQ(share_count(image), 1);
    EXPECT_EQ(image.width, 8);
}

TEST(ImageTag, SizeErrorsOnAnUnknownDeviceTypeNameTheSelectFailure) {
    CheckedImage<float> image(DeviceType::None);
    // A width past 2^30 makes the check refuse. With DeviceType::None the refusal instead throws
    // the std::runtime_error of the failed select.
    image.setGeometry(k2p30 + 1, 1, 1, 1);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { image.checkSize(false); }),
              "GPGPU - Invalid select");
}

}  // namespace
