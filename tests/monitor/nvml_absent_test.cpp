// NVML readings on a machine without NVML: this program's library search finds none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/monitor/NVMLUtilsCore.h"
#include "platform/dynlib.h"
#include "platform/folders.h"
#include "support/capture_listener.h"

namespace {

using tessyl::NVMLUtilsCore;

#if defined(_WIN32)
// A bare name, so this probe goes through the same ordinary library search that the NVML code
// relies on.
constexpr const char* kNvml = "nvml.dll";
#else
constexpr const char* kNvml = "libnvidia-ml.so.1";
#endif

// Splits captured output into lines; getline drops each newline, and text that ends in a newline
// gives no trailing empty entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The first reading of the process, as the device description makes it: instance(), then the
// reading. Every test starts from here, whichever of them runs first.
struct FirstReading {
    // Preset to true and -5, so the test can tell that the reading both failed and overwrote its
    // output with zero.
    bool result = true;
    float value = -5.0f;
    std::vector<std::string> printed;
    std::vector<std::string> logged;
};

const FirstReading& firstReading() {
    // A function-local static runs the lambda once per process, so the search and its printed
    // fallback paths are captured by whichever test calls first; every later call returns the
    // stored result.
    static const FirstReading first = [] {
        FirstReading r;
        testing_support::CapturedLog log;
        testing::internal::CaptureStdout();
        NVMLUtilsCore::instance();
        r.result = NVMLUtilsCore::getTemperature(0, &r.value);
        r.printed = lines(testing::internal::GetCapturedStdout());
        r.logged = log.messages();
        return r;
    }();
    return first;
}

class NvmlAbsent : public testing::Test {
  protected:
    void SetUp() override {
        platform::DynamicLibrary probe;
        // Taking the first reading here, before any test body captures output, lets the
        // later-readings test expect an empty stdout even when it runs first.
        if (probe.load(kNvml)) GTEST_SKIP() << "this machine has NVML installed";
        (void)firstReading();
    }
};

TEST_F(NvmlAbsent, FirstReadingPrintsBothFallbackPathsAndFails) {
    const FirstReading& first = firstReading();
    EXPECT_FALSE(first.result);
    EXPECT_EQ(first.value, 0.0f);
#if defined(_WIN32)
    // The shell's folders, whatever drive and case the system gives them (tests/windows checks
    // the folders themselves).
    EXPECT_THAT(first.printed, testing::ElementsAre(platform::system_folder() + "/nvml.dll",
                                                    platform::programs_folder() +
                                                        "/NVIDIA Corporation/NVSMI/nvml.dll"));
#elif defined(__x86_64__)
    // On x86-64 outside Windows, the first fallback is a fixed multiarch path rather than the
    // system folder.
    EXPECT_THAT(first.printed,
                testing::ElementsAre("/usr/lib/x86_64-linux-gnu/libnvidia-ml.so.1",
                                     "/opt/NVIDIA Corporation/NVSMI/libnvidia-ml.so.1"));
#else
    EXPECT_THAT(first.printed,
                testing::ElementsAre(platform::system_folder() + "/libnvidia-ml.so.1",
                                     "/opt/NVIDIA Corporation/NVSMI/libnvidia-ml.so.1"));
#endif
    // The failed search shows up only on stdout; nothing goes to the log.
    EXPECT_TRUE(first.logged.empty());
}

TEST_F(NvmlAbsent, LaterReadingsPrintNothingLogNothingAndFailWithZeroedOutputs) {
    testing_support::CapturedLog log;
    testing::internal::CaptureStdout();
    NVMLUtilsCore::instance();
    // Every output starts non-zero (free at 123), so zeroing by each failed reading is visible.
    float fan = -1.0f, temperature = -1.0f, shutdown = -1.0f, slowdown = -1.0f, gpu = -1.0f;
    std::uint64_t free = 123;
    EXPECT_FALSE(NVMLUtilsCore::getFanSpeed(0, &fan));
    EXPECT_FALSE(NVMLUtilsCore::getFreeMemory(0, &free));
    EXPECT_FALSE(NVMLUtilsCore::getTemperature(0, &temperature));
    EXPECT_FALSE(NVMLUtilsCore::getTemperatureThresholds(0, &shutdown, &slowdown));
    EXPECT_FALSE(NVMLUtilsCore::getUtilization(0, &gpu));
    EXPECT_FALSE(NVMLUtilsCore::getFanSpeed(0, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(fan, 0.0f);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(temperature, 0.0f);
    EXPECT_EQ(shutdown, 0.0f);
    EXPECT_EQ(slowdown, 0.0f);
    EXPECT_EQ(gpu, 0.0f);
}

}  // namespace
