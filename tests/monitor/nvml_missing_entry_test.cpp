// NVML that lacks one reading's entry point (here the fan speed): that reading fails, the
// others are unaffected.
#include <gtest/gtest.h>

#include "core/monitor/NVMLUtilsCore.h"
#include "cuda_double/cuda_double.h"
#include "support/capture_listener.h"

namespace {

using tessyl::NVMLUtilsCore;

TEST(NvmlMissingEntryPoint, FailsOnlyThatReadingAndLogsNothing) {
    cuda_double::reset();
    cuda_double::set_devices({{"GPU", 1ull << 30, 1, 0}});
    testing_support::CapturedLog log;
    NVMLUtilsCore::instance();
    float fan = -7.0f, temperature = -7.0f;
    EXPECT_FALSE(NVMLUtilsCore::getFanSpeed(0, &fan));
    EXPECT_EQ(fan, 0.0f);
    EXPECT_TRUE(NVMLUtilsCore::getTemperature(0, &temperature));
    EXPECT_EQ(temperature, 50.0f);  // the stand-in's default
    EXPECT_TRUE(log.messages().empty());
    cuda_double::reset();
}

}  // namespace
