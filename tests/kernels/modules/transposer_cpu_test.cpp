// The transposer on the CPU, for each of the ten element types: rows become columns with all
// their channels, each image read and written through its own layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/kernels/transposer/transposer_cpu.h"
#include "gpgpu/gpgpu_test_support.h"
#include "kernel_test_support.h"

using namespace gpgpu_test;
using kernel_test::Geometry;
using tessyl::DeviceType;

namespace {

template <typename T>
class Transposer : public ::testing::Test {};
TYPED_TEST_SUITE(Transposer, kernel_test::ElementTypes);

TYPED_TEST(Transposer, RowsBecomeColumns) {
    using T = TypeParam;
    // a b c / d e f  ->  a d / b e / c f
    auto src = kernel_test::cpu_image<T>({3, 2, 1, 1, 0, 0}, {1, 2, 3, 4, 5, 6});
    auto dst = kernel_test::cpu_image<T>({2, 3, 1, 1, 0, 0}, std::vector<T>(6, T(0)));
    tessyl::cpu_transposer<T>(src, dst);
    EXPECT_EQ(test_images::read_storage(dst), (std::vector<T>{1, 4, 2, 5, 3, 6}));
}

TYPED_TEST(Transposer, APixelMovesWithAllItsChannels) {
    using T = TypeParam;
    // Source 2 x 1 of two channels: (p, q) at column 1, row 0 arrives at column 0, row 1.
    auto src = kernel_test::cpu_image<T>({2, 1, 1, 2, 0, 0}, {1, 2, 7, 9});
    auto dst = kernel_test::cpu_image<T>({1, 2, 1, 2, 0, 0}, std::vector<T>(4, T(0)));
    tessyl::cpu_transposer<T>(src, dst);
    EXPECT_EQ(test_images::read_storage(dst), (std::vector<T>{1, 2, 7, 9}));
}

TYPED_TEST(Transposer, EachSideKeepsItsOwnPitchAndPadding) {
    using T = TypeParam;
    // Destination 2 x 3, rows 8 apart: the last six elements of each row stay as they were.
    auto src = kernel_test::cpu_image<T>({3, 2, 1, 1, 5, 1}, {0, 1, 2, 3, 0, 0, 4, 5, 6, 0, 0});
    auto dst = kernel_test::cpu_image<T>({2, 3, 1, 1, 8, 0}, std::vector<T>(24, T(99)));
    tessyl::cpu_transposer<T>(src, dst);
    const std::vector<T> pad(6, T(99));
    std::vector<T> expected;
    for (const std::vector<T>& row : {std::vector<T>{1, 4}, {2, 5}, {3, 6}}) {
        expected.insert(expected.end(), row.begin(), row.end());
        expected.insert(expected.end(), pad.begin(), pad.end());
    }
    EXPECT_EQ(test_images::read_storage(dst), expected);
}

TYPED_TEST(Transposer, SlicesArePairedOneByOne) {
    using T = TypeParam;
    auto src = kernel_test::cpu_image<T>({2, 1, 2, 1, 0, 0}, {1, 2, 3, 4});
    auto dst = kernel_test::cpu_image<T>({1, 2, 2, 1, 0, 0}, std::vector<T>(4, T(0)));
    tessyl::cpu_transposer<T>(src, dst);
    EXPECT_EQ(test_images::read_storage(dst), (std::vector<T>{1, 2, 3, 4}));
}

TYPED_TEST(Transposer, ADestinationWithoutChannelsIsLeftAlone) {
    using T = TypeParam;
    auto src = kernel_test::cpu_image<T>({2, 2, 1, 1, 0, 0}, {1, 2, 3, 4});
    auto dst = kernel_test::cpu_image<T>({2, 2, 1, 0, 2, 0}, {5, 6, 7, 8});
    tessyl::cpu_transposer<T>(src, dst);
    EXPECT_EQ(test_images::read_storage(dst), (std::vector<T>{5, 6, 7, 8}));
}

TYPED_TEST(Transposer, RefusesSourcesTooSmallAndSharedElements) {
    using T = TypeParam;
    struct Case {
        const char* name;
        Geometry src, dst;
    };
    const Case cases[] = {
        {"source too narrow", {1, 3, 1, 1, 0, 0}, {3, 2, 1, 1, 0, 0}},
        {"source too low", {3, 1, 1, 1, 0, 0}, {2, 3, 1, 1, 0, 0}},
        {"source with fewer channels", {3, 2, 1, 1, 0, 0}, {2, 3, 1, 2, 0, 0}},
        {"other slice counts", {3, 2, 1, 1, 0, 0}, {2, 3, 2, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto src = kernel_test::make<T>(DeviceType::CPU, c.src);
        auto dst = kernel_test::make<T>(DeviceType::CPU, c.dst);
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cpu_transposer<T>(src, dst); }),
                  "cpu_transposer - Invalid input");
    }
    // In place, or two slices of one image that overlap, cannot be transposed; two slices that
    // do not overlap can.
    auto square = kernel_test::cpu_image<T>({2, 2, 2, 1, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cpu_transposer<T>(square, square); }),
              "cpu_transposer - Invalid input");
    tessyl::cpu_transposer<T>(square.getSlices(0), square.getSlices(1));
    EXPECT_EQ(test_images::read_storage(square), (std::vector<T>{1, 2, 3, 4, 1, 3, 2, 4}));
}

}  // namespace
