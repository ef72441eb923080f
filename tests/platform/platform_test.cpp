#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "platform/platform.h"
#include "support/time_zone.h"

namespace {

TEST(WideToUtf8, ConvertsValidText) {
    const std::pair<const wchar_t*, std::string> cases[] = {
        {L"", ""},
        {L"plain", "plain"},
        {L"\u00e9", "\xC3\xA9"},
        {L"\u0800\uFFFD", "\xE0\xA0\x80\xEF\xBF\xBD"},
        {L"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(platform::wide_to_utf8(in), out);
    EXPECT_EQ(platform::wide_to_utf8(static_cast<const wchar_t*>(nullptr)), "");
}

// Each invalid code unit becomes U+FFFD and the text around it is kept. Units are given as
// numbers so that the same table describes UTF-16 (Windows) and UTF-32 (elsewhere) wide text:
// a high surrogate followed by a low one is a pair in UTF-16, while UTF-32 has no pairs and
// both are invalid there.
TEST(WideToUtf8, ReplacesInvalidUnitsAndKeepsTheRest) {
    constexpr bool kUtf16 = sizeof(wchar_t) == 2;
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string pairText = kUtf16 ? "\xF0\x9F\x98\x80" : fffd + fffd;  // U+1F600
    struct Case {
        const char* name;
        std::vector<std::uint32_t> units;
        std::string utf8;
    };
    const std::vector<Case> cases = {
        {"lone high", {0xD83D}, fffd},
        {"lone low", {0xDE00}, fffd},
        {"lone high, text around", {'a', 0xD83D, 'b'}, "a" + fffd + "b"},
        {"lone low, text around", {'a', 0xDE00, 'b'}, "a" + fffd + "b"},
        {"high at the end", {'a', 'b', 0xDBFF}, "ab" + fffd},
        {"low at the start", {0xDC00, 'a', 'b'}, fffd + "ab"},
        {"reversed pair", {0xDE00, 0xD83D}, fffd + fffd},
        {"reversed pair, text around", {'x', 0xDE00, 0xD83D, 'y'}, "x" + fffd + fffd + "y"},
        {"two highs then a low", {0xD83D, 0xD83D, 0xDE00}, fffd + pairText},
        {"surrogates as a pair", {0xD83D, 0xDE00}, pairText},
        {"surrogates as a pair, text around", {'<', 0xD83D, 0xDE00, '>'}, "<" + pairText + ">"},
        {"lone high before other text", {0xD800, 0x00E9, 0x20AC}, fffd + "\xC3\xA9\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring text(c.units.begin(), c.units.end());
        EXPECT_EQ(platform::wide_to_utf8(text), c.utf8);
        EXPECT_EQ(platform::wide_to_utf8(text.c_str()), c.utf8);
    }
}

// UTF-32 only: a value beyond U+10FFFF (or below 0) is no code point either.
TEST(WideToUtf8, ReplacesValuesBeyondTheLastCodePoint) {
    if constexpr (sizeof(wchar_t) == 2) GTEST_SKIP() << "UTF-16 cannot hold such a value";
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::vector<std::uint32_t>, std::string> cases[] = {
        {{0x110000}, fffd},
        {{'a', 0x110000, 'b'}, "a" + fffd + "b"},
        {{0x10FFFF, 0x7FFFFFFF}, "\xF4\x8F\xBF\xBF" + fffd},
        {{0xFFFFFFFF, 'z'}, fffd + "z"},  // negative as a signed wchar_t
    };
    for (const auto& [units, utf8] : cases) {
        const std::wstring text(units.begin(), units.end());
        EXPECT_EQ(platform::wide_to_utf8(text), utf8);
    }
}

TEST(RecursiveLock, ReentersAndToleratesNull) {
    platform::RecursiveLock* lock = platform::create_recursive_lock();
    ASSERT_NE(lock, nullptr);
    platform::lock(lock);
    platform::lock(lock);
    platform::unlock(lock);
    platform::unlock(lock);
    platform::destroy_recursive_lock(lock);

    platform::lock(nullptr);
    platform::unlock(nullptr);
    platform::destroy_recursive_lock(nullptr);

    platform::fail_next_lock_creations(2);
    EXPECT_EQ(platform::create_recursive_lock(), nullptr);
    EXPECT_EQ(platform::create_recursive_lock(), nullptr);
    platform::RecursiveLock* again = platform::create_recursive_lock();
    EXPECT_NE(again, nullptr);
    platform::destroy_recursive_lock(again);
}

// Every size on every alignment, none included: a writable block on the alignment, null only
// for a failure (posix_memalign and _aligned_malloc differ on a block of no bytes).
TEST(AlignedAlloc, GivesWritableBlocksOnTheAlignmentAsked) {
    const std::size_t alignments[] = {8, 16, 64, 256, 4096};
    const std::size_t sizes[] = {0, 1, 1000, 65539};
    for (const std::size_t alignment : alignments) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(std::to_string(size) + " bytes on " + std::to_string(alignment));
            void* block = platform::aligned_alloc(size, alignment);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
            std::memset(block, 0xA5, size);
            platform::aligned_free(block);
        }
    }
    platform::aligned_free(nullptr);
}

// 1700000000 is 2023-11-14 22:13:20 UTC. Zones are POSIX rules (no zone database needed) on
// both sides of UTC, so that universal time passed off as local time shows.
TEST(LocalTime, FollowsTheProcesssTimeZone) {
    struct Case {
        const char* zone;
        int mday, hour, min;
    };
    const Case cases[] = {
        {"UTC0", 14, 22, 13},
        {"KRV-5:30", 15, 3, 43},
        {"KRW+9", 14, 13, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        const testing_support::TimeZone zone(c.zone);
        std::tm ours{};
        ASSERT_TRUE(platform::local_time(1700000000, ours));
        EXPECT_EQ(ours.tm_mday, c.mday);
        EXPECT_EQ(ours.tm_hour, c.hour);
        EXPECT_EQ(ours.tm_min, c.min);
        EXPECT_EQ(ours.tm_sec, 20);
    }
}

}  // namespace
