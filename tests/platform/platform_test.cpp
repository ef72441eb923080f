#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/platform.h"

namespace {

TEST(WideToUtf8, ConvertsOrGivesNothing) {
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xDC00), 0};
    const wchar_t beyond[] = {L'a', static_cast<wchar_t>(0x110000), 0};
    const std::pair<const wchar_t*, std::string> cases[] = {
        {L"", ""},
        {L"plain", "plain"},
        {L"\u00e9", "\xC3\xA9"},
        {L"\u0800\uFFFD", "\xE0\xA0\x80\xEF\xBF\xBD"},
        {L"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {lone, ""},
        {beyond, ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(platform::wide_to_utf8(in), out);
    EXPECT_EQ(platform::wide_to_utf8(static_cast<const wchar_t*>(nullptr)), "");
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

TEST(LocalTime, MatchesTheCLibrary) {
    const std::time_t t = 1700000000;
    std::tm ours{};
    ASSERT_TRUE(platform::local_time(t, ours));
    std::tm theirs{};
    localtime_r(&t, &theirs);
    EXPECT_EQ(ours.tm_hour, theirs.tm_hour);
    EXPECT_EQ(ours.tm_min, theirs.tm_min);
    EXPECT_EQ(ours.tm_sec, theirs.tm_sec);
}

}  // namespace
