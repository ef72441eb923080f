/*
 * Keeps one ThreadSettings per thread and hands out either the whole set or one backend's group;
 * the first access on a thread stamps the launcher phase clocks.
 */
#include "core/Threads/ThreadSettings.h"

#include <chrono>
#include <stdexcept>
#include <type_traits>

namespace tessyl {

namespace {

// Constant-initialised, so every thread starts from the same static image at no cost.
static_assert(std::is_trivially_destructible_v<ThreadSettings>);
constinit thread_local ThreadSettings t_settings{};
constinit thread_local bool t_clockStarted = false;

}  // namespace

std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ThreadSettings& thread_settings() noexcept {
    // The flag is per thread, so each thread stamps its three phase clocks once, with the same
    // reading, on its first call.
    if (!t_clockStarted) [[unlikely]] {
        t_clockStarted = true;
        const std::int64_t now = steady_now_ns();
        t_settings.cpu.launcher.phaseStart = now;
        t_settings.cuda.launcher.phaseStart = now;
        t_settings.opencl.launcher.phaseStart = now;
    }
    return t_settings;
}

BackendSettings& backend_settings(DeviceType type) {
    ThreadSettings& s = thread_settings();
    switch (type) {
        case DeviceType::CPU:
            return s.cpu;
        case DeviceType::CUDA:
            return s.cuda;
        case DeviceType::OpenCL:
            return s.opencl;
        default:
            break;
    }
    // None and any value outside the enumeration fall through the switch to this throw.
    throw std::runtime_error("GPGPU - Invalid select");
}

}  // namespace tessyl
