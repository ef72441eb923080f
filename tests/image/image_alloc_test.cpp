// Allocation, fill, copy-in and conversion of CPU images. The device backends' own rules (the
// CUDA pitch, strided copies, conversions between backends) are in image_cuda_test.cpp and
// image_opencl_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image/Exceptions.h"
#include "core/image/ZadImageEx.h"
#include "gpgpu/gpgpu_test_support.h"
#include "image_test_support.h"
#include "support/test_images.h"

using gpgpu_test::thrown_text;
using tessyl::DeviceType;
using tessyl::Pointer;
using tessyl::ZadImage;
using tessyl::ZadImageEx;
using test_images::make_image;
using test_images::read_storage;
using test_images::share_count;

namespace {

// Shorthand for the device type of every image and host pointer in this file.
constexpr auto kCpu = DeviceType::CPU;

// Returns n consecutive floats starting at first, so iota(4) is {1, 2, 3, 4}; the copy tests use
// these distinct values to see which source element landed where.
std::vector<float> iota(std::size_t n, float first = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Wraps a vector as a CPU pointer whose size is its byte length; only the vector's data address is
// taken, so the vector must outlive the pointer.
Pointer host(std::vector<float>& values) {
    return {kCpu, values.size() * sizeof(float), values.data()};
}

// One geometry for the table-driven tests, in the order init takes them.
struct Dimensions {
    std::int32_t width, height, slices, channels;
};

}  // namespace

// ---- init ----------------------------------------------------------------------------------

TEST(ImageInit, GivesPackedStorageWithTheFirstAndLastElementProbed) {
    ZadImage<float> image(kCpu);
    image.init(kCpu, 2, 3, 1, 3, -1.0f, false);
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 3);
    EXPECT_EQ(image.slices, 1);
    EXPECT_EQ(image.channels, 3);
    // Unpitched rows are packed: the pitch is channels times width, 3 * 2 = 6 elements.
    EXPECT_EQ(image.pitch, 6);
    EXPECT_EQ(image.offset, 0);
    EXPECT_FALSE(image.pitched);
    EXPECT_EQ(image.nodata, -1.0f);
    EXPECT_EQ(image.device.id, -1);
    EXPECT_EQ(share_count(image), 1);
    ASSERT_NE(image.storage.data, nullptr);
    // The storage may be larger than the 2 x 3 x 1 x 3 = 18 floats, but never smaller.
    EXPECT_GE(image.storage.size, 18 * sizeof(float));
    const std::vector<float> stored = read_storage(image);
    ASSERT_EQ(stored.size(), 18u);
    // The first and last elements read back as 0, not as the nodata value -1 passed to init.
    EXPECT_EQ(stored[0], 0.0f);
    EXPECT_EQ(stored[17], 0.0f);
}

TEST(ImageInit, PitchedRowsOnTheCpuAreNotPadded) {
    ZadImage<float> image(kCpu);
    image.init(kCpu, 100, 4, 2, 3, 0.0f, true);
    // On the CPU the pitch stays channels times width, 3 * 100 = 300, even when pitched rows are
    // asked for, while the pitched flag is still set.
    EXPECT_EQ(image.pitch, 300);
    EXPECT_TRUE(image.pitched);
}

TEST(ImageInit, AZeroDimensionGivesNoStorageButACountCell) {
    // Each case zeroes one dimension; a single zero empties every dimension, leaves pitched false
    // although true is passed, and still keeps the nodata value.
    for (const Dimensions d : {Dimensions{0, 2, 1, 3}, Dimensions{2, 0, 1, 3},
                               Dimensions{2, 2, 0, 3}, Dimensions{2, 2, 1, 0}}) {
        SCOPED_TRACE(std::to_string(d.width) + " x " + std::to_string(d.height) + " x " +
                     std::to_string(d.slices) + " x " + std::to_string(d.channels));
        ZadImage<float> image(kCpu);
        image.init(kCpu, d.width, d.height, d.slices, d.channels, 7.5f, true);
        EXPECT_EQ(image.storage.data, nullptr);
        EXPECT_EQ(image.storage.size, 0u);
        EXPECT_EQ(image.width, 0);
        EXPECT_EQ(image.height, 0);
        EXPECT_EQ(image.slices, 0);
        EXPECT_EQ(image.channels, 0);
        EXPECT_EQ(image.pitch, 0);
        EXPECT_FALSE(image.pitched);
        EXPECT_EQ(image.nodata, 7.5f);
        // The image holds a count cell, as a single share, even though it has no storage.
        EXPECT_EQ(share_count(image), 1);
        image.fill(3.0f);  // nothing to set, and nothing refused
    }
}

TEST(ImageInit, NegativeDimensionsAreRefusedBeforeAnythingIsAllocated) {
    // The last case pairs a negative width with a zero height: the negative dimension is refused
    // even where the zero one would otherwise empty the image.
    for (const Dimensions d :
         {Dimensions{-1, 2, 1, 3}, Dimensions{2, -2, 1, 3}, Dimensions{2, 2, -1, 3},
          Dimensions{-2, 2, 1, -3}, Dimensions{-1, 0, 1, 1}}) {
        const std::string given = std::to_string(d.width) + " x " + std::to_string(d.height) +
                                  " x " + std::to_string(d.slices) + " x " +
                                  std::to_string(d.channels);
        SCOPED_TRACE(given);
        ZadImage<float> image(kCpu);
        // The message echoes the geometry as given, in the same "w x h x s x c" form the trace
        // uses.
        EXPECT_EQ(thrown_text<tessyl::ZadImageExException::size_error>([&] {
                      image.init(kCpu, d.width, d.height, d.slices, d.channels, 2.0f, false);
                  }),
                  "[CPU] ZadImageEx::init - Negative dimensions - " + given);
        image_test::expect_empty(image, kCpu);
        // The refusal comes before anything is allocated, so not even a count cell is made.
        EXPECT_EQ(image.countCell.data, nullptr);
    }
}

TEST(ImageInit, AGeometryOverTheLimitsIsRefusedAndLeavesTheImageEmpty) {
    ZadImage<float> image(kCpu);
    // 2^30 + 1 elements in one row: refused by the checks, before any allocation.
    EXPECT_EQ(
        thrown_text<tessyl::ZadImageExException::size_error>(
            [&] { image.init(kCpu, (1 << 30) + 1, 1, 1, 1, 0.0f, false); }),
        image_test::size_error_text("[CPU] ", (1u << 30) + 1, 1, (std::uint64_t{1} << 32) + 4));
    // The expected byte total (2^32) + 4 is the 2^30 + 1 elements of the single row times 4 bytes
    // of float.
    image_test::expect_empty(image, kCpu);
    EXPECT_EQ(image.countCell.data, nullptr);
}

TEST(ImageInit, RefusesADeviceTypeOtherThanTheImagesOwn) {
    ZadImage<float> image(kCpu);
    // A type other than the one the image was built with is refused by init itself, and the image
    // stays empty.
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { image.init(DeviceType::CUDA, 2, 2, 1, 1, 0.0f, false); }),
              "ZadImageEx::init - Invalid device type");
    image_test::expect_empty(image, kCpu);

    // Here the image and the argument agree on type 7, which is not a known backend, so the
    // refusal comes from the dispatch with its own message, and neither storage nor a count cell
    // is made.
    ZadImage<float> unknown(static_cast<DeviceType>(7));
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { unknown.init(static_cast<DeviceType>(7), 2, 2, 1, 1, 0.0f, false); }),
              "GPGPU - Invalid select");
    EXPECT_EQ(unknown.storage.data, nullptr);
    EXPECT_EQ(unknown.countCell.data, nullptr);
}

TEST(ImageInit, DropsTheShareTheImageHeldBefore) {
    ZadImage<float> first(kCpu);
    first.init(kCpu, 4, 4, 1, 1, 0.0f, false);
    // Copy construction shares the storage, so the count cell reads 2.
    ZadImage<float> second(first);
    ASSERT_EQ(share_count(first), 2);

    // Re-initialising the copy drops its share first: first goes back to being the sole owner and
    // keeps its 4 x 4 geometry, while second gets new storage.
    second.init(kCpu, 2, 2, 1, 1, 0.0f, false);
    EXPECT_EQ(share_count(first), 1);
    EXPECT_EQ(share_count(second), 1);
    EXPECT_NE(second.storage.data, first.storage.data);
    EXPECT_EQ(first.width, 4);
}

// ---- fill ----------------------------------------------------------------------------------

TEST(ImageFill, SetsEveryElementOfEverySlice) {
    ZadImage<float> image(kCpu);
    image.init(kCpu, 5, 3, 2, 3, -1.0f, false);
    image.fill(127.5f);
    // 5 x 3 x 2 x 3 = 90 elements, all packed because the rows are unpitched.
    EXPECT_EQ(read_storage(image), std::vector<float>(5 * 3 * 2 * 3, 127.5f));
    EXPECT_EQ(share_count(image), 1) << "the share fill takes is dropped";
}

TEST(ImageFill, LeavesThePaddingOfRowsAlone) {
    auto image = make_image<float>(kCpu, 3, 2, 1, 3, 12, 2);
    // Storage of 2 + 24 elements: the loop below treats the first 2 as lying before the image, and
    // each of the two rows as 12 elements, of which the first 9 (3 channels times width 3) are
    // pixels.
    test_images::write_storage(image, std::vector<float>(2 + 24, -5.0f));
    image.fill(1.0f);
    const std::vector<float> stored = read_storage(image);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // For example, element 12 gives (12 - 2) % 12 = 10, past the 9 pixels of row 0, so it must
        // keep -5; element 14 gives 0, the start of row 1, so it is set.
        const bool inside = i >= 2 && (i - 2) % 12 < 9;
        EXPECT_EQ(stored[i], inside ? 1.0f : -5.0f) << "element " << i;
    }
}

TEST(ImageFill, AnImageOfNoKnownDeviceTypeIsRefused) {
    const ZadImage<float> image(static_cast<DeviceType>(0));
    // Type 0, which the conversion messages print as Unknown, is refused by the dispatch even on
    // an image without storage; fill can be called on a const image.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { image.fill(1.0f); }), "GPGPU - Invalid call");
}

// ---- copyFrom ------------------------------------------------------------------------------

TEST(ImageCopyFrom, CopiesAPackedBlockFromTheSourceOffsetToTheImagesOffset) {
    auto image = make_image<float>(kCpu, 2, 2, 1, 2, 0, 3);
    test_images::write_storage(image, std::vector<float>(3 + 8, 0.0f));
    std::vector<float> source = iota(12);
    // With source pitch 0 and source offset 4, the 2 x 2 x 1 x 2 = 8 copied elements are the
    // values 5 to 12, and they land after the image's 3 offset elements, which stay 0.
    image.copyFrom(host(source), 2, 2, 1, 2, 0, 4);
    const std::vector<float> expected = {0, 0, 0, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(read_storage(image), expected);

    // A source pitch equal to the row is packed as well.
    image.copyFrom(host(source), 2, 2, 1, 2, 4, 0);
    // A row is 2 channels times width 2 = 4 elements, so pitch 4 with offset 0 writes the values 1
    // to 8 over the previous contents.
    EXPECT_EQ(read_storage(image), (std::vector<float>{0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ImageCopyFrom, RowsThatAreNotPackedOnBothSidesAreRefusedOnTheCpu) {
    auto padded = make_image<float>(kCpu, 2, 2, 1, 1, 4);
    auto packed = make_image<float>(kCpu, 2, 2, 1, 1);
    std::vector<float> source = iota(8);
    // Source pitch 4 is wider than the block's 2-element rows; the CPU refuses it whether the
    // destination rows are padded (pitch 4) or packed, and the storage is left unchanged.
    for (auto* image : {&padded, &packed}) {
        const std::vector<float> before = read_storage(*image);
        EXPECT_EQ(thrown_text<tessyl::PointerException::invalid_pitch>(
                      [&] { image->copyFrom(host(source), 2, 2, 1, 1, 4, 0); }),
                  "Pointer - Invalid pitch");
        EXPECT_EQ(read_storage(*image), before);
    }
    // A block narrower than the image's rows but packed itself, into an image with packed
    // rows, is copied element after element from the image's first element on.
    auto wide = make_image<float>(kCpu, 4, 2, 1, 1);
    test_images::write_storage(wide, std::vector<float>(8, 0.0f));
    wide.copyFrom(host(source), 2, 2, 1, 1, 2, 0);
    // So the values 1 to 4 fill the whole first row of wide, not the left half of each row, and
    // the second row keeps its zeros.
    EXPECT_EQ(read_storage(wide), (std::vector<float>{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(ImageCopyFrom, AnEmptyBlockOrANullSourceCopiesNothing) {
    auto image = make_image<float>(kCpu, 2, 2, 1, 1);
    test_images::write_storage(image, {9, 9, 9, 9});
    std::vector<float> source = iota(4);
    // A zero width, and on the next line a zero slice count, make an empty block; copyFrom returns
    // without touching the storage, as it does for a null source even when the size is nonzero.
    image.copyFrom(host(source), 0, 2, 1, 1, 0, 0);
    image.copyFrom(host(source), 2, 2, 0, 1, 0, 0);
    image.copyFrom(Pointer{kCpu, 16, nullptr}, 2, 2, 1, 1, 0, 0);
    EXPECT_EQ(read_storage(image), (std::vector<float>{9, 9, 9, 9}));
}

TEST(ImageCopyFrom, ABlockReachingPastTheImageIsRefusedBeforeAnythingIsCopied) {
    auto image = make_image<float>(kCpu, 2, 2, 1, 1);
    test_images::write_storage(image, {9, 9, 9, 9});
    std::vector<float> source = iota(6);
    // A 2 x 3 block needs 6 elements, but the image has only 4; the refusal comes before any
    // element is written, so all four 9s remain.
    EXPECT_EQ(
        thrown_text<std::runtime_error>([&] { image.copyFrom(host(source), 2, 3, 1, 1, 0, 0); }),
        "ZadImageEx::copyFrom - Invalid size");
    EXPECT_EQ(read_storage(image), (std::vector<float>{9, 9, 9, 9}));
}

TEST(ImageCopyFrom, UnknownDeviceTypesOnEitherSideAreRefused) {
    auto image = make_image<float>(kCpu, 2, 1, 1, 1);
    std::vector<float> source = iota(2);
    // Type 5 on the source pointer, and type 0 on the image below, both fail at the dispatch with
    // the same message.
    EXPECT_EQ(
        thrown_text<std::runtime_error>([&] {
            image.copyFrom(Pointer{static_cast<DeviceType>(5), 8, source.data()}, 2, 1, 1, 1, 0, 0);
        }),
        "GPGPU - Invalid select");
    const ZadImage<float> unknown(static_cast<DeviceType>(0));
    EXPECT_EQ(
        thrown_text<std::runtime_error>([&] { unknown.copyFrom(host(source), 2, 1, 1, 1, 0, 0); }),
        "GPGPU - Invalid select");
}

// ---- converting constructor ----------------------------------------------------------------

TEST(ImageConversion, ToTheSameDeviceTypeShares) {
    auto image = make_image<float>(kCpu, 3, 2, 1, 1);
    // Converting to the image's own type takes a share instead of copying: the data pointer is the
    // same and the count is 2.
    const ZadImage<float> same(kCpu, image);
    EXPECT_EQ(same.storage.data, image.storage.data);
    EXPECT_EQ(share_count(image), 2);
}

TEST(ImageConversion, NamesBothTypesWhenNeitherSideIsTheCpu) {
    // from and to are raw device type numbers; the messages print 2 as CUDA, 3 as OpenCL and 0 as
    // Unknown, while a target of 9 gets the dispatch's refusal instead.
    struct Case {
        std::int32_t from, to;
        const char* text;
    } const cases[] = {
        {2, 3, "ZadImageEx::constructor - Incompatible device types [CUDA vs OpenCL]"},
        {3, 2, "ZadImageEx::constructor - Incompatible device types [OpenCL vs CUDA]"},
        {0, 2, "ZadImageEx::constructor - Incompatible device types [Unknown vs CUDA]"},
        {3, 9, "GPGPU - Invalid select"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The sources are built without storage, so only the pair of types decides the outcome.
        const ZadImage<float> source(static_cast<DeviceType>(c.from));
        EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                      const ZadImage<float> converted(static_cast<DeviceType>(c.to), source);
                  }),
                  c.text);
    }
}

TEST(ImageConversion, IntoAnUnknownDeviceTypeTheBackendsRefusalReachesTheCaller) {
    // A CPU source into an image of no known backend: the allocation fails both times, so the
    // backend's own refusal is what the caller sees.
    auto image = make_image<float>(kCpu, 2, 2, 1, 1);
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { const ZadImage<float> converted(static_cast<DeviceType>(0), image); }),
              "GPGPU - Invalid select");
    // Neither failed attempt left a share on the source, so its count is still 1.
    EXPECT_EQ(share_count(image), 1);
}
