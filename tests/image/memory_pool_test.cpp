/*
 * Tests MemoryPoolInfo, the budget check run before an allocation, and the exception and Pointer
 * types beside it. Alloc compares a request against total x fraction less the bytes recorded as
 * used, and throws out_of_memory with its figures divided by the unit it is given, MiB here. It
 * never updates the used counter itself. Copies of a MemoryPoolInfo point at the same counter
 * cells, and assignment points the target at the source's cells. The exception types derive from
 * std::runtime_error and build their text from a tag, a message and figures.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/image/Exceptions.h"
#include "core/image/MemoryPoolInfo.h"
#include "core/image/Pointer.h"

using tessyl::MemoryPoolInfo;
namespace MemoryPoolInfoException = tessyl::MemoryPoolInfoException;
namespace PointerException = tessyl::PointerException;
namespace ZadImageExException = tessyl::ZadImageExException;

namespace {

// Passed to Alloc as the unit of the refusal figures, so the cases read in MiB.
constexpr std::int64_t kMiB = 1048576;
const std::string kRefused = "MemoryPoolInfo Alloc - Not enough memory";

struct AllocCase {
    const char* what;
    std::int64_t total;
    std::int64_t used;
    double fraction;
    std::uint64_t bytes;
    std::optional<std::string> refusal;  // none: admitted
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AllocCase& c, std::ostream* os) {
    *os << c.what;
}

class AllocTest : public ::testing::TestWithParam<AllocCase> {};

TEST_P(AllocTest, AdmitsOrRefusesWithTheExactText) {
    const AllocCase& c = GetParam();
    MemoryPoolInfo pool(c.total, c.fraction);
    // Sets the bytes already in use before the request.
    pool.used->store(c.used);
    if (!c.refusal) {
        EXPECT_NO_THROW(pool.Alloc(c.bytes, kMiB));
    } else {
        try {
            pool.Alloc(c.bytes, kMiB);
            // Only out_of_memory is caught: any other exception escapes and fails the test, and a
            // request admitted by mistake is reported here.
            ADD_FAILURE() << "admitted";
        } catch (const MemoryPoolInfoException::out_of_memory& e) {
            EXPECT_EQ(e.what(), *c.refusal);
        }
    }
    // Admission never counts: the caller adds after its allocation succeeded.
    EXPECT_EQ(pool.used->load(), c.used);
}

// The budget is total x fraction, here 95 MiB of 100 MiB. A request of exactly 95 MiB fits, and
// one byte more is refused and printed as 95. A total of -1 or 0 means no limit. UINT64_MAX
// against a real budget is refused with (2^64 - 1) / 2^20 = 17592186044415 as its first figure.
// Fraction 0.5 prints as 0.50, and fraction 1.0 admits the whole total. Test names come from what,
// which gtest requires to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Budgets, AllocTest,
    ::testing::Values(
        AllocCase{"unlimited", -1, 0, 0.95, UINT64_MAX, std::nullopt},
        AllocCase{"zero_total_is_unlimited", 0, 0, 0.95, 1ull << 62, std::nullopt},
        AllocCase{"exactly_the_reserve_stays_free", 100 * kMiB, 0, 0.95, 95 * kMiB, std::nullopt},
        AllocCase{"one_byte_into_the_reserve", 100 * kMiB, 0, 0.95, 95 * kMiB + 1,
                  kRefused + " (95) (100) (0.95)"},
        AllocCase{"more_than_free_prints_small_figures_as_one", 100 * kMiB, 99 * kMiB + kMiB / 2,
                  0.95, kMiB, kRefused + " (1) (1)"},
        AllocCase{"one_byte_against_a_full_budget", 100 * kMiB, 100 * kMiB, 0.95, 1,
                  kRefused + " (1) (1)"},
        AllocCase{"more_in_use_than_the_budget", 100 * kMiB, 101 * kMiB, 0.95, 1,
                  kRefused + " (1) (1)"},
        AllocCase{"request_beyond_the_signed_range", 100 * kMiB, 0, 0.95, UINT64_MAX,
                  kRefused + " (17592186044415) (100)"},
        AllocCase{"fraction_printed_with_two_digits", 100 * kMiB, 0, 0.5, 60 * kMiB,
                  kRefused + " (60) (100) (0.50)"},
        AllocCase{"whole_budget_with_fraction_one", 100 * kMiB, 0, 1.0, 100 * kMiB, std::nullopt}),
    [](const ::testing::TestParamInfo<AllocCase>& p) { return std::string(p.param.what); });

TEST(MemoryPoolInfo, StartsWithFreshCells) {
    MemoryPoolInfo a(1000, 0.95);
    MemoryPoolInfo b(1000, 0.95);
    EXPECT_EQ(a.used->load(), 0);
    EXPECT_EQ(a.total->load(), 1000);
    EXPECT_DOUBLE_EQ(a.fraction->load(), 0.95);
    EXPECT_DOUBLE_EQ(a.spare->load(), 0.0);
    // Each pool creates its own cells, so two pools with equal settings still have distinct used
    // handles. spare starts at 0.
    EXPECT_NE(a.used, b.used);
}

TEST(MemoryPoolInfo, CopiesShareTheCountersAndAssignmentRebindsThem) {
    MemoryPoolInfo entry(100 * kMiB, 0.95);
    MemoryPoolInfo copy = entry;
    copy.used->fetch_add(42);
    // The increment made through the copy shows in entry, since both point at one used cell.
    EXPECT_EQ(entry.used->load(), 42);

    // Assignment rebinds the handles: the old cells are left as they were.
    const auto oldUsed = entry.used;
    const MemoryPoolInfo fresh(-1, 0.5);
    entry = fresh;
    EXPECT_EQ(entry.used, fresh.used);
    EXPECT_EQ(entry.total, fresh.total);
    EXPECT_EQ(entry.fraction, fresh.fraction);
    EXPECT_EQ(entry.spare, fresh.spare);
    // copy still holds the old cells, with used at 42.
    EXPECT_EQ(oldUsed->load(), 42);
    EXPECT_EQ(copy.used, oldUsed);

    MemoryPoolInfo moved(7, 0.1);
    const auto movedTotal = moved.total;
    // Move assignment likewise leaves entry with the moved pool's cells, total 7.
    entry = std::move(moved);
    EXPECT_EQ(entry.total, movedTotal);
    EXPECT_EQ(entry.total->load(), 7);
}

TEST(Exceptions, CarryTheirMessagesAndDeriveFromRuntimeError) {
    static_assert(std::is_base_of_v<std::runtime_error, MemoryPoolInfoException::out_of_memory>);
    static_assert(std::is_base_of_v<std::runtime_error, MemoryPoolInfoException::generic_error>);
    static_assert(std::is_base_of_v<std::runtime_error, PointerException::out_of_memory>);
    static_assert(std::is_base_of_v<std::runtime_error, PointerException::invalid_pitch>);
    static_assert(std::is_base_of_v<std::runtime_error, ZadImageExException::out_of_memory>);
    static_assert(std::is_base_of_v<std::runtime_error, ZadImageExException::size_error>);

    EXPECT_STREQ(PointerException::invalid_pitch().what(), "Pointer - Invalid pitch");
    EXPECT_STREQ(
        ZadImageExException::out_of_memory("[CUDA 0] ", "ZadImageEx - Not enough memory").what(),
        "[CUDA 0] ZadImageEx - Not enough memory");
    // size_error joins the tag, the message and then "rowElements x rows [bytes]". out_of_memory
    // joins only the tag and the message.
    EXPECT_STREQ(ZadImageExException::size_error(1073741825ull, 3ull, 68719476740ull, "[CPU 0] ",
                                                 "ZadImageEx - Size exceeds the allowable limit - ")
                     .what(),
                 "[CPU 0] ZadImageEx - Size exceeds the allowable limit - 1073741825 x 3 "
                 "[68719476740]");
}

// A default Pointer has type None and size 0 and counts as empty. After copy assignment from the
// aggregate {type, size, data}, it carries that data pointer and is not empty.
TEST(Pointer, IsAPlainValueThatStartsEmpty) {
    tessyl::Pointer p;
    EXPECT_EQ(p.type, tessyl::DeviceType::None);
    EXPECT_EQ(p.size, 0u);
    EXPECT_TRUE(p.empty());
    int x = 0;
    const tessyl::Pointer q{tessyl::DeviceType::CPU, 4, &x};
    p = q;
    EXPECT_EQ(p.data, &x);
    EXPECT_FALSE(p.empty());
}

}  // namespace
