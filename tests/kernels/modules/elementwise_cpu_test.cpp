// The adder and the multiplier on the CPU, for each of the ten element types: the no-data rule,
// the arithmetic of each type, and the geometry they accept.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/kernels/adder/adder_cpu.h"
#include "core/kernels/multiplier/multiplier_cpu.h"
#include "gpgpu/gpgpu_test_support.h"
#include "kernel_test_support.h"

using namespace gpgpu_test;
using kernel_test::Geometry;
using tessyl::DeviceType;

namespace {

// Typed fixture, run once for each type in kernel_test::ElementTypes. Its helpers build single-row
// CPU images and apply a kernel that writes into a.
template <typename T>
class ElementWise : public ::testing::Test {
  protected:
    // a op b over one row, with the no-data values 100 (a) and 50 (b); returns a afterwards.
    static std::vector<T> run(void (*kernel)(tessyl::ZadImageEx<T>, tessyl::ZadImageEx<T>, char,
                                             std::int32_t),
                              std::vector<T> a, std::vector<T> b, char op) {
        // Geometry is width, height, slices, channels, pitch, offset: one packed row of a.size()
        // single-channel pixels with nothing before it.
        const Geometry row{static_cast<std::int32_t>(a.size()), 1, 1, 1, 0, 0};
        auto imageA = kernel_test::cpu_image<T>(row, a, T(100));
        auto imageB = kernel_test::cpu_image<T>(row, b, T(50));
        // The result replaces a's elements and b is only read, so a is what is returned.
        kernel(imageA, imageB, op, 0);
        return test_images::read_storage(imageA);
    }
    static std::vector<T> add(std::vector<T> a, std::vector<T> b, char op = 0) {
        return run(tessyl::cpu_adder<T>, a, b, op);
    }
    static std::vector<T> multiply(std::vector<T> a, std::vector<T> b, char op = 0) {
        return run(tessyl::cpu_multiplier<T>, a, b, op);
    }
};

TYPED_TEST_SUITE(ElementWise, kernel_test::ElementTypes);

TYPED_TEST(ElementWise, NoDataOnEitherSideGivesTheWrittenImagesNoData) {
    using T = TypeParam;
    const T nd_a = T(100), nd_b = T(50);
    // a = [1, nodata_a, 5], b = [2, 3, nodata_b]; every op but 1 adds (or multiplies).
    EXPECT_EQ(this->add({1, nd_a, 5}, {2, 3, nd_b}, 0), (std::vector<T>{3, nd_a, nd_a}));
    EXPECT_EQ(this->add({1, nd_a, 5}, {2, 3, nd_b}, 7), (std::vector<T>{3, nd_a, nd_a}));
    // Op 1 subtracts: 1 - 2 is -1, which wraps to the maximum for unsigned types.
    EXPECT_EQ(this->add({1, nd_a, 5}, {2, 3, nd_b}, 1),
              (std::vector<T>{static_cast<T>(-1), nd_a, nd_a}));
    EXPECT_EQ(this->multiply({3, nd_a, 5}, {2, 3, nd_b}, 0), (std::vector<T>{6, nd_a, nd_a}));
    // Op 1 of the multiplier divides: 8 / 2 = 4. Where b holds its no-data 50, the result is a's
    // no-data 100, not b's.
    EXPECT_EQ(this->multiply({8, nd_a, 5}, {2, 3, nd_b}, 1), (std::vector<T>{4, nd_a, nd_a}));
}

TYPED_TEST(ElementWise, IntegersWrapAndDivideTowardZero) {
    using T = TypeParam;
    using L = std::numeric_limits<T>;
    if constexpr (std::is_integral_v<T>) {
        // Sums and products wrap around modulo the type's range.
        EXPECT_EQ(this->add({L::max()}, {1})[0], L::min());
        // Op 1 subtracts, so min - 1 wraps to max.
        EXPECT_EQ(this->add({L::min()}, {1}, 1)[0], L::max());
        // The expected product is computed in uint64 and narrowed. For int32, 2147483647 × 2 =
        // 4294967294 becomes -2.
        EXPECT_EQ(this->multiply({L::max()}, {2})[0],
                  static_cast<T>(static_cast<std::uint64_t>(L::max()) * 2));
        if constexpr (std::is_signed_v<T>) {
            // Division truncates toward zero: 7 / -2 and -7 / 2 both give -3, not -4.
            EXPECT_EQ(this->multiply({7}, {static_cast<T>(-2)}, 1)[0], T(-3));
            EXPECT_EQ(this->multiply({static_cast<T>(-7)}, {2}, 1)[0], T(-3));
            // The most negative value divided by -1 wraps to itself instead of trapping.
            EXPECT_EQ(this->multiply({L::min()}, {static_cast<T>(-1)}, 1)[0], L::min());
        } else {
            // 7 / 2 = 3 and max / max = 1.
            EXPECT_EQ(this->multiply({7}, {2}, 1)[0], T(3));
            EXPECT_EQ(this->multiply({L::max()}, {L::max()}, 1)[0], T(1));
        }
        // Dividing by an element 0 (not b's no-data) gives a's no-data value.
        EXPECT_EQ(this->multiply({7, 8}, {0, 2}, 1), (std::vector<T>{T(100), 4}));
    } else {
        // Floating division keeps the fraction and follows IEEE rules, with no special case for a
        // zero divisor: 7 / 0 is +infinity and 0 / 0 is NaN.
        EXPECT_EQ(this->multiply({7}, {-2}, 1)[0], T(-3.5));
        EXPECT_EQ(this->multiply({7}, {0}, 1)[0], L::infinity());
        EXPECT_TRUE(std::isnan(this->multiply({0}, {0}, 1)[0]));
        // The sum must equal the same addition done in T.
        EXPECT_EQ(this->add({T(0.1)}, {T(0.2)})[0], T(0.1) + T(0.2));
    }
}

TEST(ElementWiseNarrow, EightAndSixteenBitOperandsAreComputedWideAndWrappedBack) {
    const Geometry one{1, 1, 1, 1, 0, 0};
    auto a = kernel_test::cpu_image<std::uint8_t>(one, {200});
    auto b = kernel_test::cpu_image<std::uint8_t>(one, {2});
    tessyl::cpu_multiplier<std::uint8_t>(a, b, 0);
    EXPECT_EQ(test_images::read_storage(a)[0], 144);  // 400 wrapped
    // 65535 * 65535 overflows int32: it must wrap, not be undefined.
    auto c = kernel_test::cpu_image<std::uint16_t>(one, {65535}, 7);
    auto d = kernel_test::cpu_image<std::uint16_t>(one, {65535}, 7);
    tessyl::cpu_multiplier<std::uint16_t>(c, d, 0);
    EXPECT_EQ(test_images::read_storage(c)[0], 1);
}

TYPED_TEST(ElementWise, ANaNNoDataValueMatchesNothing) {
    using T = TypeParam;
    if constexpr (std::is_floating_point_v<T>) {
        const T nan = std::numeric_limits<T>::quiet_NaN();
        const Geometry row{2, 1, 1, 1, 0, 0};
        auto a = kernel_test::cpu_image<T>(row, {2, 5}, T(-1));
        // b's no-data value and its second element are both NaN. NaN compares unequal to
        // everything, so that element is not no-data, and 5 + NaN is NaN.
        auto b = kernel_test::cpu_image<T>(row, {1, nan}, nan);
        tessyl::cpu_adder<T>(a, b, 0);
        const std::vector<T> out = test_images::read_storage(a);
        EXPECT_EQ(out[0], T(3));
        EXPECT_TRUE(std::isnan(out[1])) << "b's NaN was taken for its no-data value";
    }
}

TYPED_TEST(ElementWise, WorksSliceBySliceOverBsPixelsWithTheirOwnLayouts) {
    using T = TypeParam;
    // a: 3 x 2, 2 channels, 2 slices, rows padded to 8, 3 elements before it; b packed.
    const Geometry ga{3, 2, 2, 2, 8, 3}, gb{3, 2, 2, 2, 0, 0};
    auto a = kernel_test::make<T>(DeviceType::CPU, ga);
    auto b = kernel_test::make<T>(DeviceType::CPU, gb);
    const std::vector<T> va = kernel_test::pattern<T>(test_images::storage_elements(a), 1);
    const std::vector<T> vb = kernel_test::pattern<T>(test_images::storage_elements(b), 2);
    test_images::write_storage(a, va);
    test_images::write_storage(b, vb);
    tessyl::cpu_adder<T>(a, b, 0);
    const std::vector<T> out = test_images::read_storage(a);
    std::vector<T> expected = va;
    // a's element at 3 + (slice × 2 + row) × 8 + x × 2 + channel gets b's element at (slice × 2 +
    // row) × 6 + x × 2 + channel. For example, slice 1, row 1, x 2, channel 1 pairs a's element 32
    // with b's 23. Elements 6 and 7 of each 8-element row of a, and the 3 before it, keep their
    // pattern values.
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                for (int k = 0; k < 2; ++k) {
                    const std::size_t ia = 3 + (z * 2 + y) * 8 + x * 2 + k;
                    const std::size_t ib = (z * 2 + y) * 6 + x * 2 + k;
                    // The cast narrows the sum the same way the kernel's result is stored in T, so
                    // narrow types wrap.
                    expected[ia] = static_cast<T>(va[ia] + vb[ib]);
                }
    EXPECT_EQ(out, expected);
}

TYPED_TEST(ElementWise, AnImageWithoutChannelsIsLeftAlone) {
    using T = TypeParam;
    // No channels and pitch 3 give six storage elements, none of them a pixel element, so neither
    // kernel may change any.
    const Geometry g{2, 2, 1, 0, 3, 0};
    auto a = kernel_test::cpu_image<T>(g, {1, 2, 3, 4, 5, 6});
    auto b = kernel_test::cpu_image<T>(g, {1, 1, 1, 1, 1, 1});
    tessyl::cpu_adder<T>(a, b, 0);
    tessyl::cpu_multiplier<T>(a, b, 1);
    EXPECT_EQ(test_images::read_storage(a), (std::vector<T>{1, 2, 3, 4, 5, 6}));
}

TYPED_TEST(ElementWise, RefusesPairsItWouldReadOrWriteOutside) {
    using T = TypeParam;
    // An image of `g` holding ones.
    const auto ones = [](const Geometry& g) {
        auto image = kernel_test::make<T>(DeviceType::CPU, g);
        test_images::write_storage(image,
                                   std::vector<T>(test_images::storage_elements(image), T(1)));
        return image;
    };
    struct Case {
        const char* name;
        Geometry a, b;
    };
    // a smaller than b in width, height or channels is refused. Differing slice counts are refused
    // even when the element counts match, as in the last two cases. a's storage must stay as it
    // was.
    const Case cases[] = {
        {"a narrower", {1, 2, 1, 1, 0, 0}, {2, 2, 1, 1, 0, 0}},
        {"a lower", {4, 1, 1, 1, 0, 0}, {2, 2, 1, 1, 0, 0}},
        {"a with fewer channels", {2, 1, 1, 2, 0, 0}, {1, 1, 1, 4, 0, 0}},
        {"other slice counts", {2, 1, 2, 1, 0, 0}, {2, 2, 1, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = ones(c.a);
        auto b = ones(c.b);
        const std::vector<T> before = test_images::read_storage(a);
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cpu_adder<T>(a, b, 0); }),
                  "cpu_adder - Invalid input");
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cpu_multiplier<T>(a, b, 0); }),
                  "cpu_multiplier - Invalid input");
        EXPECT_EQ(test_images::read_storage(a), before);
    }
    // A CPU kernel given an image on the OpenCL device is refused with the device message, not the
    // geometry one.
    tessyl::ZadImage<T> device(DeviceType::OpenCL);
    auto host = ones({2, 2, 1, 1, 0, 0});
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cpu_adder<T>(host, device, 0); }),
              "GPGPU - Invalid call");
}

}  // namespace
