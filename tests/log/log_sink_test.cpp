/*
 * Checks how a log sink builds and hands out messages. begin(level) starts a message, << and write
 * append text into a buffer that grows as needed, and end(newline) puts the header in front,
 * passes the finished text to each listener and sets the level back to 0. The header holds a level
 * mark and the local time, and can also show a counter, a prefix and a suffix. An end without a
 * line feed makes the next message a continuation with no header. Further tests cover the gate,
 * suppression, appends too large to store, wide text, failing listeners, removing and owning
 * listeners, and routing through the active log instance from many threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log/LogSink.h"
#include "support/capture_listener.h"
#include "support/time_zone.h"

using tessyl::LogSink;
using testing_support::CapturedLog;
using testing_support::CaptureListener;
using testing_support::TimeZone;

namespace {

// A host-style sink with one capturing listener.
struct SinkFixture : ::testing::Test {
    // listener is declared before sink, so it is destroyed after the sink that holds its address.
    SinkFixture() { sink.listeners.push_back(&listener); }
    CaptureListener listener;
    LogSink sink;
};

std::string localTimeText(std::time_t t) {
    const std::tm tm = testing_support::local_tm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "[%H:%M:%S]", &tm);
    return buf;
}

TEST_F(SinkFixture, HeaderIsLevelMarkThenTimeThenSpace) {
    // A second boundary can pass between begin and end, so the header may carry either time. The
    // set below accepts both.
    const std::time_t before = std::time(nullptr);
    sink.begin(1);
    sink << "abc";
    sink.end(true);
    const std::time_t after = std::time(nullptr);

    ASSERT_EQ(listener.messages().size(), 1u);
    const std::string msg = listener.messages()[0];
    const std::set<std::string> expected = {"[1]" + localTimeText(before) + " abc\n",
                                            "[1]" + localTimeText(after) + " abc\n"};
    EXPECT_TRUE(expected.count(msg)) << msg;
    // onLevel(1) during begin, the message, then onLevel(0) after the dispatch.
    EXPECT_THAT(listener.events(), ::testing::ElementsAre("level 1", "msg", "level 0"));
    // After end the sink is back at level 0 with mark '0', and the one message it sent out has
    // been counted.
    EXPECT_EQ(sink.level, 0);
    EXPECT_EQ(sink.levelMark, '0');
    EXPECT_EQ(sink.messageCount, 1u);
}

std::string utcTimeText(std::time_t t) {
    const std::tm tm = testing_support::utc_tm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "[%H:%M:%S]", &tm);
    return buf;
}

// Under UTC (the usual setting of a build machine) local and universal time agree, so the
// header's clock is checked under zones where they do not, given as POSIX rules so that no
// zone database is needed: 5:30 east of UTC and 9 hours west. Each message is written from a
// thread of its own, since a thread keeps the last second it formatted.
TEST_F(SinkFixture, HeaderTimeIsLocalTime) {
    for (const char* zone : {"KRV-5:30", "KRW+9"}) {
        SCOPED_TRACE(zone);
        TimeZone local(zone);
        std::time_t before = 0, after = 0;
        std::thread writer([&] {
            before = std::time(nullptr);
            sink.begin(0);
            sink << "now";
            sink.end(true);
            after = std::time(nullptr);
        });
        writer.join();
        // If setting the zone had no effect, local and UTC text would match and the check below
        // would prove nothing.
        ASSERT_NE(localTimeText(before), utcTimeText(before)) << "the zone is not in effect";
        const std::string msg = listener.messages().back();
        const std::set<std::string> expected = {"[0]" + localTimeText(before) + " now\n",
                                                "[0]" + localTimeText(after) + " now\n"};
        EXPECT_TRUE(expected.count(msg)) << msg;
    }
}

// A message begun at level 0 produces no onLevel events, unlike level 1 in the header test.
TEST_F(SinkFixture, LevelZeroMessageReportsNoLevelChange) {
    sink.begin(0);
    sink << std::string("plain");
    sink.end(true);
    EXPECT_THAT(listener.events(), ::testing::ElementsAre("msg"));
}

TEST_F(SinkFixture, LevelMarks) {
    // Levels 0 to 3 map to their own digit; 4, 7 and -1 all become 'X'.
    const std::pair<int, char> cases[] = {{0, '0'}, {1, '1'},  {2, '2'}, {3, '3'},
                                          {7, 'X'}, {-1, 'X'}, {4, 'X'}};
    for (auto [level, mark] : cases) {
        sink.begin(level);
        EXPECT_EQ(sink.levelMark, mark) << level;
        sink.end(true);
        const std::string msg = listener.messages().back();
        EXPECT_EQ(msg.substr(0, 3), std::string("[") + mark + "]") << level;
    }
}

TEST_F(SinkFixture, HeaderSwitchesAndCounter) {
    // With the counter on, the header is level, time, then the number of messages sent so far (0,
    // then 1), followed by prefix, text, suffix and the line feed.
    sink.showCounter = true;
    sink.prefix = "P:";
    sink.suffix = "<";
    for (int i = 0; i < 2; ++i) {
        sink.begin(1);
        sink << "x";
        sink.end(true);
    }
    const auto msgs = listener.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_TRUE(std::regex_match(msgs[0], std::regex(R"(\[1\]\[\d\d:\d\d:\d\d\] 0 P:x<\n)")))
        << msgs[0];
    EXPECT_TRUE(std::regex_match(msgs[1], std::regex(R"(\[1\]\[\d\d:\d\d:\d\d\] 1 P:x<\n)")))
        << msgs[1];

    // With all three header parts off, only prefix, text, suffix and line feed remain.
    sink.showLevel = false;
    sink.showTime = false;
    sink.showCounter = false;
    sink.begin(1);
    sink << "bare";
    sink.end(true);
    EXPECT_EQ(listener.messages().back(), "P:bare<\n");
}

TEST_F(SinkFixture, ContinuationAfterEndWithoutNewlineHasNoHeader) {
    sink.begin(2);
    sink << "first";
    // end(false) sends "first" without a line feed and leaves the sink mid-line, so the next begin
    // adds no header and its level 1 never shows.
    sink.end(false);
    sink.begin(1);
    sink << "second";
    sink.end(true);
    const auto msgs = listener.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_TRUE(std::regex_match(msgs[0], std::regex(R"(\[2\]\[\d\d:\d\d:\d\d\] first)")))
        << msgs[0];
    EXPECT_EQ(msgs[1], "second\n");
}

TEST_F(SinkFixture, ClosedGateDropsEveryAppendButTheLineFeed) {
    // A gate of 2 above a limit of 1 closes the gate. The text is dropped, but the line feed from
    // end(true) still goes out as a message of its own.
    sink.gate = 2;
    sink.gateLimit = 1;
    sink.begin(1);
    sink << "hidden";
    sink.end(true);
    EXPECT_THAT(listener.messages(), ::testing::ElementsAre("\n"));
}

TEST_F(SinkFixture, SuppressedMessageIsDroppedButLevelStillResets) {
    sink.begin(3);
    sink << "gone";
    // Set after the text is written but before end, so the whole message is discarded when it
    // would be sent. The count stays 0, while listeners still see level 3 and then the reset to 0.
    sink.suppressed = true;
    sink.end(true);
    EXPECT_TRUE(listener.messages().empty());
    EXPECT_EQ(sink.messageCount, 0u);
    EXPECT_THAT(listener.levels(), ::testing::ElementsAre(3, 0));
}

// The buffer grows whenever the room left is not strictly larger than the append, and each step
// doubles it and adds one until the append fits.
TEST_F(SinkFixture, AppendOfExactlyTheRemainingRoomGrowsFirst) {
    sink.showLevel = false;
    sink.showTime = false;
    // The header is off, so the written bytes are the only content and the room equals the buffer
    // size.
    sink.message.assign(16, '\0');

    sink.begin(0);
    sink.write("0123456789abcde", 15);  // room 16 > 15: no growth
    EXPECT_EQ(sink.message.size(), 16u);
    sink.end(false);

    sink.begin(0);
    sink.write("0123456789abcdef", 16);  // room 16 == 16: grows to 2 * 16 + 1
    EXPECT_EQ(sink.message.size(), 33u);
    EXPECT_EQ(sink.messageLength, 16u);
    sink.end(true);
    EXPECT_EQ(listener.messages().back(), "0123456789abcdef\n");

    sink.begin(0);
    const std::string big(100, 'z');  // several doublings at once: 33 -> 67 -> 135
    sink << big;
    EXPECT_EQ(sink.message.size(), 135u);
    sink.end(true);
    EXPECT_EQ(listener.messages().back(), big + "\n");
}

TEST_F(SinkFixture, AppendThatCannotBeStoredIsDroppedAndTheSinkStaysUsable) {
    sink.begin(1);
    sink << "kept";
    // A length near the size_t maximum cannot be stored. The append is dropped without harming the
    // text written before or after it.
    sink.write("x", std::numeric_limits<std::size_t>::max() - 8);
    sink << "+more";
    sink.end(true);
    ASSERT_EQ(listener.messages().size(), 1u);
    EXPECT_THAT(listener.messages()[0], ::testing::EndsWith(" kept+more\n"));

    // The lock was released: another thread gets through begin/end.
    auto other = std::async(std::launch::async, [&] {
        sink.begin(0);
        sink << "other";
        sink.end(true);
    });
    // A timeout here would mean the failed append left the sink's lock held.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(SinkFixture, WideText) {
    sink.showLevel = false;
    sink.showTime = false;
    // A lone surrogate is replaced by U+FFFD; the text around it stays.
    const wchar_t invalid[] = {L' ', L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    sink.begin(0);
    // Each piece becomes UTF-8: ü and ß take two bytes each, € three, and the emoji four. The
    // empty string and the null pointer add nothing.
    sink << L"Gr\u00fc\u00dfe \u20ac \U0001F600" << L"" << invalid
         << static_cast<const wchar_t*>(nullptr);
    sink.end(true);
    EXPECT_EQ(listener.messages().back(),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE2\x82\xAC \xF0\x9F\x98\x80 a\xEF\xBF\xBD"
              "b\n");
}

// With no listeners, end still counts the message and resets length, line state and level without
// reallocating the buffer. No file is opened, and the time text buffer keeps its 256 bytes.
TEST(LogSinkDefaults, MessageWithoutListenerOnlyCountsAndLeavesTheSinkReady) {
    LogSink sink;
    const auto size = sink.message.size();
    sink.begin(1);
    sink << "nowhere";
    sink.end(true);
    EXPECT_EQ(sink.messageCount, 1u);
    EXPECT_EQ(sink.messageLength, 0u);
    EXPECT_TRUE(sink.atLineStart);
    EXPECT_EQ(sink.level, 0);
    EXPECT_EQ(sink.message.size(), size);
    EXPECT_FALSE(sink.file.is_open());
    EXPECT_EQ(sink.timeText.size(), 256u);
}

class ThrowingListener : public CaptureListener {
  public:
    // Both callbacks throw, so end has to contain each failure, reach the next listener and still
    // release its lock.
    void onMessage(const char*) override { throw std::runtime_error("listener failed"); }
    void onLevel(int) override { throw std::runtime_error("listener failed"); }
};

TEST(LogSinkListeners, FailingListenerDoesNotStopOthersNorKeepTheLock) {
    ThrowingListener bad;
    CaptureListener good;
    LogSink sink;
    sink.listeners = {&bad, &good};
    sink.begin(1);
    sink << "m";
    sink.end(true);
    EXPECT_EQ(good.messages().size(), 1u);
    // good still sees level 1 and the reset to 0, even though bad threw first each time.
    EXPECT_THAT(good.levels(), ::testing::ElementsAre(1, 0));
    auto other = std::async(std::launch::async, [&] {
        sink.begin(0);
        sink.end(true);
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(good.messages().size(), 2u);
}

class DyingListener : public CaptureListener {
  public:
    explicit DyingListener(bool* died) : died_(died) {}
    // Sets the flag so the test can see that the sink deleted this listener.
    ~DyingListener() override { *died_ = true; }

  private:
    bool* died_;
};

TEST(LogSinkListeners, RemoveListenerTakesFirstOccurrenceAndItsMapEntry) {
    CaptureListener a, b;
    LogSink sink;
    sink.listeners = {&a, &b, &a};
    sink.listenerMap = {{&a, 1}, {&b, 2}};
    // Only the first &a leaves the list, but its map entry is removed completely.
    sink.removeListener(&a);
    EXPECT_THAT(sink.listeners, ::testing::ElementsAre(&b, &a));
    EXPECT_EQ(sink.listenerMap.count(&a), 0u);
    EXPECT_EQ(sink.listenerMap.count(&b), 1u);

    CaptureListener absent;
    // Removing a listener that was never added changes neither the list nor the map.
    sink.removeListener(&absent);
    EXPECT_EQ(sink.listeners.size(), 2u);
    EXPECT_EQ(sink.listenerMap.size(), 1u);
}

TEST(LogSinkListeners, DestructorDeletesTheOwnedListener) {
    bool died = false;
    CaptureListener other;
    {
        LogSink sink;
        auto* owned = new DyingListener(&died);
        // The sink deletes ownedListener when it is destroyed; other is not owned and stays alive.
        sink.ownedListener = owned;
        sink.listeners = {owned, &other};
        sink.listenerMap = {{owned, 7}};
    }
    EXPECT_TRUE(died);
}

TEST(LogInstance, SetLogInstanceRoutesMessagesAndAlwaysReturnsTheDefault) {
    LogSink* const defaultSink = &tessyl::defaultLogSink();
    CaptureListener onDefault;
    defaultSink->listeners.push_back(&onDefault);

    {
        CapturedLog host;  // installs its own sink
        EXPECT_EQ(tessyl::activeLogSink(), &host.sink);
        // setLogInstance returns the default sink, not the previous instance, even though host was
        // active here.
        EXPECT_EQ(tessyl::setLogInstance(&host.sink), defaultSink);
        tessyl::logLine("to host");
        EXPECT_EQ(host.messages().size(), 1u);
        EXPECT_TRUE(std::regex_match(host.messages()[0],
                                     std::regex(R"(\[0\]\[\d\d:\d\d:\d\d\] to host\n)")));
        // Null selects the default sink again, so the next line reaches onDefault and not host.
        EXPECT_EQ(tessyl::setLogInstance(nullptr), defaultSink);
        tessyl::logLine("to default");
        EXPECT_EQ(host.messages().size(), 1u);
    }
    // Detached before onDefault leaves scope, because the default sink outlives this test.
    defaultSink->removeListener(&onDefault);
    ASSERT_EQ(onDefault.messages().size(), 1u);
    EXPECT_THAT(onDefault.messages()[0], ::testing::EndsWith("] to default\n"));
    EXPECT_EQ(tessyl::activeLogSink(), defaultSink);
}

TEST(LogInstance, ConcurrentLinesArriveWholeAndNeverInterleaved) {
    CapturedLog log;
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                if (i % 2 == 0) {
                    tessyl::logLine("t" + std::to_string(t) + " line " + std::to_string(i));
                } else {
                    // A message built from several appends is just as indivisible.
                    LogSink* s = tessyl::activeLogSink();
                    s->begin(1);
                    *s << "t" << std::to_string(t) << " line " << std::to_string(i);
                    s->end(true);
                }
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();

    const auto msgs = log.messages();
    // Every line must arrive and match the whole pattern, so a message mixing two threads' text
    // fails. Each thread's line numbers must also arrive in rising order 0, 1, 2 and so on.
    ASSERT_EQ(msgs.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex whole(R"(\[[01]\]\[\d\d:\d\d:\d\d\] t(\d) line (\d+)\n)");
    std::vector<int> next(kThreads, 0);
    for (const auto& m : msgs) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(m, match, whole)) << m;
        const int t = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), next[t]++) << "lines of one thread keep their order";
    }
}

}  // namespace
