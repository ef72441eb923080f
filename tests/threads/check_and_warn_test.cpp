#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/Threads/Mutex.h"
#include "core/Threads/checkAndWarn.h"
#include "platform/platform.h"
#include "support/capture_listener.h"

using testing_support::CapturedLog;
using testing_support::strip_header;

namespace {

TEST(CheckAndWarn, TrueConditionLogsNothing) {
    CapturedLog log;
    tessyl::checkAndWarn(true, "a/b.cpp", 1, "never %d", 1);
    EXPECT_TRUE(log.messages().empty());
}

// The expected part runs from the last separator of either kind, keeping it. For example,
// "C:\\src/core\\Mutex.cpp" gives "\\Mutex.cpp". A name without a separator, the empty one
// included, is used whole.
TEST(CheckAndWarn, FilePartKeepsItsSeparator) {
    const std::pair<const char*, const char*> cases[] = {
        {"Mutex.cpp", "Mutex.cpp"},
        {"src/core/Mutex.cpp", "/Mutex.cpp"},
        {"C:\\src\\Mutex.cpp", "\\Mutex.cpp"},
        {"C:\\src/core\\Mutex.cpp", "\\Mutex.cpp"},
        {"src\\core/Mutex.cpp", "/Mutex.cpp"},
        {"", ""},
    };
    // A fresh CapturedLog for each case keeps that case's warning at messages()[0].
    for (auto [file, part] : cases) {
        CapturedLog log;
        tessyl::checkAndWarn(false, file, 42, "went wrong");
        ASSERT_EQ(log.messages().size(), 1u) << file;
        const std::string msg = log.messages()[0];
        // strip_header drops the 14-byte header without checking it, so its first field is checked
        // here on its own.
        EXPECT_EQ(msg.substr(0, 3), "[1]");
        EXPECT_EQ(strip_header(msg),
                  std::string("Warning: Assert failed at ") + part + "(42):went wrong\n")
            << file;
    }
}

TEST(CheckAndWarn, FormatsArgumentsAndDropsOnlyOneTrailingLineFeed) {
    CapturedLog log;
    // "value %d of %s\n\n" formats to "value 5 of ten\n\n"; one line feed is dropped and the
    // line's own is added, so two remain. "no newline" gets just the added one.
    tessyl::checkAndWarn(false, "x.cpp", 7, "value %d of %s\n\n", 5, "ten");
    tessyl::checkAndWarn(false, "x.cpp", 8, "no newline");
    const auto msgs = log.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(strip_header(msgs[0]), "Warning: Assert failed at x.cpp(7):value 5 of ten\n\n");
    EXPECT_EQ(strip_header(msgs[1]), "Warning: Assert failed at x.cpp(8):no newline\n");
}

TEST(CheckAndWarn, OverlongTextIsCutAtTheLimitAndStillTerminated) {
    CapturedLog log;
    const std::string longArg(6000, 'a');
    tessyl::checkAndWarn(false, "x.cpp", 1, "%s", longArg.c_str());
    const std::string longFile = std::string(5000, 'd') + "/f.cpp";
    const std::string longFormat(5000, 'f');
    tessyl::checkAndWarn(false, longFile.c_str(), 1, "%s", longFormat.c_str());
    tessyl::checkAndWarn(false, (std::string(5000, 'p')).c_str(), 1, "tail");
    const auto msgs = log.messages();
    ASSERT_EQ(msgs.size(), 3u);
    // 4074 bytes of room including the terminator: 4073 characters of warning text.
    const std::string head = "Assert failed at x.cpp(1):";
    EXPECT_EQ(strip_header(msgs[0]),
              "Warning: " + head + std::string(4073 - head.size(), 'a') + "\n");
    // A long format argument and a 5000-character file name without a separator are both cut to
    // 4073 characters: "Warning: " (9), the text, and the line feed (1).
    EXPECT_EQ(strip_header(msgs[1]).size(), 9u + 4073u + 1u);
    EXPECT_EQ(strip_header(msgs[2]).size(), 9u + 4073u + 1u);
}

TEST(MutexInit, FailedLockSetUpIsReportedAndTheMutexLocksNothing) {
    CapturedLog log;
    // Only one creation is made to fail: m takes it, and healthy below must come out valid without
    // a second warning.
    platform::fail_next_lock_creations(1);
    tessyl::Mutex m;
    EXPECT_FALSE(m.valid());
    m.lock();  // no-ops, must not crash
    m.unlock();
    ASSERT_EQ(log.messages().size(), 1u);
    // The file part starts with "/", and any line number is accepted.
    EXPECT_TRUE(std::regex_match(
        strip_header(log.messages()[0]),
        std::regex(
            R"(Warning: Assert failed at /Mutex\.cpp\(\d+\):Failed to initialize critical section\.\n)")))
        << log.messages()[0];

    tessyl::Mutex healthy;
    EXPECT_TRUE(healthy.valid());
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST(MutexInit, IsRecursiveForItsOwner) {
    tessyl::Mutex m;
    m.lock();
    m.lock();
    m.unlock();
    m.unlock();
    SUCCEED() << "a non-recursive lock would have deadlocked above";
}

}  // namespace
