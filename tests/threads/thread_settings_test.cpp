/*
 * Tests of per-thread settings. A new thread starts from fixed initial values, and its launcher
 * clocks are stamped during its first thread_settings() call. backend_settings maps CPU, CUDA and
 * OpenCL to their groups and throws for any other type. LauncherState::reset clears the block and
 * extent but leaves the phase clock.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/Threads/ThreadSettings.h"

using tessyl::BackendSettings;
using tessyl::DeviceType;
using tessyl::ThreadSettings;

namespace {

// These are a new thread's starting values; only device_id differs, being 0 for CPU and -1 for
// CUDA and OpenCL.
void expectInitial(const BackendSettings& b, int deviceId) {
    EXPECT_EQ(b.device_id, deviceId);
    EXPECT_EQ(b.last_error, 0);
    EXPECT_EQ(b.verbosity, 1);
    EXPECT_FALSE(b.launcher.explicitBlock);
    EXPECT_EQ(b.launcher.blockX, 0);
    EXPECT_EQ(b.launcher.blockY, 0);
    EXPECT_EQ(b.launcher.extentX, 0);
    EXPECT_EQ(b.launcher.extentY, 0);
}

TEST(ThreadSettings, NewThreadStartsFromTheInitialValuesWithItsClockSet) {
    // Dirty this thread's settings first: the new thread must not see any of it.
    tessyl::thread_settings().cuda.device_id = 3;
    tessyl::thread_settings().cpu.last_error = 9;

    ThreadSettings seen{};
    std::int64_t before = 0, after = 0;
    std::thread([&] {
        // before and after bracket the thread's first access, so each phaseStart must fall between
        // them.
        before = tessyl::steady_now_ns();
        seen = tessyl::thread_settings();
        after = tessyl::steady_now_ns();
    }).join();

    expectInitial(seen.cpu, 0);
    expectInitial(seen.cuda, -1);
    expectInitial(seen.opencl, -1);
    for (const BackendSettings* b : {&seen.cpu, &seen.cuda, &seen.opencl}) {
        EXPECT_GE(b->launcher.phaseStart, before);
        EXPECT_LE(b->launcher.phaseStart, after);
    }
    // These restore this thread's initial values for the tests that run after it on the same
    // thread.
    tessyl::thread_settings().cuda.device_id = -1;
    tessyl::thread_settings().cpu.last_error = 0;
}

TEST(ThreadSettings, BackendAccessorSelectsTheGroupAndRejectsOtherTypes) {
    ThreadSettings& s = tessyl::thread_settings();
    EXPECT_EQ(&tessyl::backend_settings(DeviceType::CPU), &s.cpu);
    EXPECT_EQ(&tessyl::backend_settings(DeviceType::CUDA), &s.cuda);
    EXPECT_EQ(&tessyl::backend_settings(DeviceType::OpenCL), &s.opencl);
    // These cover a named non-backend type and two values outside the enum; each must throw a
    // runtime_error with exactly this text.
    for (auto bad : {DeviceType::None, static_cast<DeviceType>(4), static_cast<DeviceType>(-1)}) {
        try {
            tessyl::backend_settings(bad);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "GPGPU - Invalid select");
        }
    }
}

TEST(ThreadSettings, LauncherResetKeepsThePhaseClock) {
    tessyl::LauncherState l{true, 8, 32, 100, 200, 12345};
    l.reset();
    EXPECT_FALSE(l.explicitBlock);
    EXPECT_EQ(l.blockX + l.blockY + l.extentX + l.extentY, 0);
    // phaseStart keeps 12345 across the reset.
    EXPECT_EQ(l.phaseStart, 12345);
}

}  // namespace
