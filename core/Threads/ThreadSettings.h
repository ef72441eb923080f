// Everything the compute library keeps per thread: for each backend the current device, the
// pending error code, the message threshold and the kernel launcher's state.
#pragma once

#include <cstdint>

#include "core/gpgpu/DeviceType.h"

namespace tessyl {

// Launch geometry of the next kernel launch on one backend, and the clock of its timed phase.
struct LauncherState {
    bool explicitBlock = false;
    std::int32_t blockY = 0;
    std::int32_t blockX = 0;
    std::int32_t extentY = 0;
    std::int32_t extentX = 0;
    std::int64_t phaseStart = 0;  // steady clock, nanoseconds

    // Back to idle after a launch; the phase clock is kept.
    void reset() noexcept {
        explicitBlock = false;
        blockY = blockX = extentY = extentX = 0;
    }
};

struct BackendSettings {
    std::int32_t device_id;       // current device index, -1 for none
    std::int32_t last_error = 0;  // pending status code, 0 for none
    std::int32_t verbosity = 1;   // a message of level L is written when L < verbosity
    LauncherState launcher{};
};

struct ThreadSettings {
    BackendSettings cpu{0};
    BackendSettings cuda{-1};
    BackendSettings opencl{-1};
};

// The calling thread's settings. The first call on a thread starts each backend's phase clock.
ThreadSettings& thread_settings() noexcept;

// One backend's group of the calling thread; throws std::runtime_error "GPGPU - Invalid select"
// for a type that is not CPU, CUDA or OpenCL.
BackendSettings& backend_settings(DeviceType type);

// Steady clock in nanoseconds, the time base of LauncherState::phaseStart.
std::int64_t steady_now_ns() noexcept;

}  // namespace tessyl
