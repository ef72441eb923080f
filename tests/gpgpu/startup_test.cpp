// The device registry's start-up must run while a program loads, even in a program that never
// calls into the device layer: this test program does not. Its own static initialisation, which
// runs before the library's, raises the loading thread's CPU verbosity and installs a capturing
// sink, so the start-up line lands here. The priority puts it first whatever order the toolchain
// runs the files' initialisers in (mingw-w64 runs the last-linked first).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Threads/ThreadSettings.h"
#include "core/log/LogSink.h"
#include "support/capture_listener.h"

namespace {

[[gnu::init_priority(101)]] testing_support::CaptureListener g_listener;
[[gnu::init_priority(101)]] tessyl::LogSink g_sink;

struct Hook {
    Hook() {
        tessyl::thread_settings().cpu.verbosity = 2;
        g_sink.listeners.push_back(&g_listener);
        tessyl::setLogInstance(&g_sink);
    }
};
[[gnu::init_priority(101)]] const Hook g_hook;

TEST(StartUp, TheCpuRegistryAnnouncedItselfWhileLoading) {
    tessyl::setLogInstance(nullptr);
    tessyl::thread_settings().cpu.verbosity = 1;
    const std::vector<std::string> messages = g_listener.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].substr(0, 4), "[0][");
    EXPECT_EQ(testing_support::strip_header(messages[0]), "[CPU 0] Initialized 1 device(s).\n");
}

}  // namespace
