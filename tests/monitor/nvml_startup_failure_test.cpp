// NVML is found but does not start. Built once per way of failing: with FAKE_HAS_INIT the
// stand-in's nvmlInit answers 9, without it the stand-in has no nvmlInit at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/monitor/NVMLUtilsCore.h"
#include "support/capture_listener.h"

namespace {

using tessyl::NVMLUtilsCore;

#if FAKE_HAS_INIT
constexpr const char* kScript = "result.nvmlInit=9,announce=1";
constexpr const char* kExpectedLine = "NVML error - Init failed (NVML_ERROR_DRIVER_NOT_LOADED).";
#else
constexpr const char* kScript = "announce=1";
constexpr const char* kExpectedLine = "NVML error - Init failed.";
#endif

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> stripped(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const std::string& m : messages) out.push_back(testing_support::strip_header(m));
    return out;
}

struct FirstStart {
    std::vector<std::string> printed;
    std::vector<std::string> logged;
};

// The process's one start of NVML, shared by every test whichever runs first.
const FirstStart& firstStart() {
    static const FirstStart first = [] {
        FirstStart r;
        setenv("FAKE_NVML_SCRIPT", kScript, 1);
        testing_support::CapturedLog log;
        testing::internal::CaptureStdout();
        NVMLUtilsCore::instance();
        r.printed = lines(testing::internal::GetCapturedStdout());
        r.logged = stripped(log.messages());
        return r;
    }();
    return first;
}

TEST(NvmlStartupFailure, LogsOneLineAndUnloadsTheLibrary) {
    const FirstStart& first = firstStart();
    EXPECT_THAT(first.logged, testing::ElementsAre(std::string(kExpectedLine) + "\n"));
    // Found by the normal search, so no fallback path was printed; started (when it can be) and
    // then unloaded.
#if FAKE_HAS_INIT
    EXPECT_THAT(first.printed, testing::ElementsAre("fake-nvml: nvmlInit", "fake-nvml: unloaded"));
#else
    EXPECT_THAT(first.printed, testing::ElementsAre("fake-nvml: unloaded"));
#endif
}

TEST(NvmlStartupFailure, LaterCallsNeitherRetryNorLogAndEveryReadingFails) {
    (void)firstStart();
    testing_support::CapturedLog log;
    testing::internal::CaptureStdout();
    NVMLUtilsCore::instance();
    float fan = -1.0f, shutdown = -1.0f, slowdown = -1.0f;
    std::uint64_t free = 9;
    EXPECT_FALSE(NVMLUtilsCore::getFanSpeed(0, &fan));
    EXPECT_FALSE(NVMLUtilsCore::getFreeMemory(0, &free));
    EXPECT_FALSE(NVMLUtilsCore::getTemperatureThresholds(0, &shutdown, &slowdown));
    EXPECT_FALSE(NVMLUtilsCore::getTemperature(0, nullptr));
    EXPECT_FALSE(NVMLUtilsCore::getUtilization(0, nullptr));
    NVMLUtilsCore::instance();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(fan, 0.0f);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(shutdown, 0.0f);
    EXPECT_EQ(slowdown, 0.0f);
}

}  // namespace
