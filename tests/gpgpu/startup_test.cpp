// The device registry's start-up must run while a program loads, even in a program that never
// calls into the device layer: this test program does not. Its own static initialisation, which
// runs before the library's, raises the loading thread's CPU verbosity and installs a capturing
// sink, so the start-up line lands here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Threads/ThreadSettings.h"
#include "core/log/LogSink.h"
#include "support/capture_listener.h"

namespace {

testing_support::CaptureListener g_listener;
tessyl::LogSink g_sink;

[[maybe_unused]] const bool g_hooked = [] {
    tessyl::thread_settings().cpu.verbosity = 2;
    g_sink.listeners.push_back(&g_listener);
    tessyl::setLogInstance(&g_sink);
    return true;
}();

TEST(StartUp, TheCpuRegistryAnnouncedItselfWhileLoading) {
    tessyl::setLogInstance(nullptr);
    tessyl::thread_settings().cpu.verbosity = 1;
    const std::vector<std::string> messages = g_listener.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].substr(0, 4), "[0][");
    EXPECT_EQ(testing_support::strip_header(messages[0]), "[CPU 0] Initialized 1 device(s).\n");
}

}  // namespace
