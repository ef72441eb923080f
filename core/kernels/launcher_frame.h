// The steps every backend's kernel launch shares, written once: arming the launcher with the
// extents, the opening checks of a launch, the timed phases and their log lines, the reset of
// the launcher state on every exit, and turning a launch's arguments into a kernel's argument
// tuple. Each backend's launcher (launcher_cpu.h, launcher_cuda.h, launcher_opencl.h) adds only
// its own way of running the kernel.
//
// All of it lives in the calling thread's settings, one group per backend, so threads launch
// independently. Every failure is a status parked in the backend's `last_error` and raised by
// the backend's check under the context "launch_kernel '<name>'" (or "init_launcher_2d").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/gpgpu/backend.h"

namespace tessyl::detail {

// Stores the extents of the next launch on backend `b`, after checking that the backend has a
// device and the thread has selected one.
void init_launcher_2d(const Backend& b, std::int32_t extentX, std::int32_t extentY);

// The backend has devices and the thread has chosen one; otherwise the backend's invalid-device
// error is raised under `context`.
void require_device(const Backend& b, std::string_view context);

// `extent` rounded up to a multiple of `block` (both positive), in 64 bits: the rounding of an
// extent near the 32-bit limit must not wrap.
inline std::int64_t round_up(std::int64_t extent, std::int64_t block) {
    const std::int64_t padded = extent + block - 1;
    return padded - padded % block;
}

// A phase starts only where it will be reported: below verbosity 4 timing costs one comparison.
inline bool timing_on(const Backend& b) noexcept {
    return settings(b).verbosity >= 4;
}

inline void start_phase(const Backend& b) noexcept {
    if (timing_on(b)) settings(b).launcher.phaseStart = steady_now_ns();
}

// "     --> [0.000431] [CUDA 0] launch kernel (_cudavalue_setter_kernelr32)": the time since
// the phase started, the backend and the thread's device, the phase (or "done") and the kernel.
void write_phase_line(const Backend& b, std::string_view phase, std::string_view kernel);

inline void end_phase(const Backend& b, std::string_view phase, std::string_view kernel) {
    if (timing_on(b)) write_phase_line(b, phase, kernel);
}

// One launch of kernel `name` on backend `b`, from the opening checks to the reset of the
// launcher state, which the destructor does on every exit, normal or by exception.
class Launch {
  public:
    // The opening: positive extents, a positive explicit block shape if one is set, then the
    // timed "initialize kernel" phase checking the device.
    Launch(const Backend& b, std::string_view name);
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    const Backend& backend() const noexcept { return b_; }
    std::string_view name() const noexcept { return name_; }
    const LauncherState& state() const noexcept { return settings(b_).launcher; }

    // "launch_kernel '<name>'", built on first need (only failures and device steps need it).
    std::string_view context();
    // Raises a status pending on the backend, under the launch context.
    void check();
    // Parks `code` and raises it if it is a failure.
    void check(std::int32_t code);

    // A timed phase of this launch: its start, and its line when it ends.
    void start() const noexcept { start_phase(b_); }
    void end(std::string_view phase) const { end_phase(b_, phase, name_); }

  private:
    // Constructed first, so the state is reset even when the opening itself throws.
    struct Reset {
        const Backend& b;
        ~Reset() { settings(b).launcher.reset(); }
    };

    const Backend& b_;
    Reset reset_;
    std::string_view name_;
    std::string context_;
};

// The argument of a kernel call that stands for a launch argument: an image becomes its
// descriptor, anything else is passed on as it is.
template <class A>
decltype(auto) kernel_argument(const A& argument) {
    if constexpr (requires { argument.getKernelInfo(); }) {
        return argument.getKernelInfo();
    } else {
        return argument;
    }
}

// The kernel argument tuple: descriptors of the images, the scalars, and the trailing int32 0
// every kernel takes and none reads. Timed as the phase "transform tuple".
template <class... A>
auto transform_tuple(const Backend& b, std::string_view name, const A&... arguments) {
    start_phase(b);
    auto tuple = std::make_tuple(kernel_argument(arguments)..., std::int32_t{0});
    end_phase(b, "transform tuple", name);
    return tuple;
}

}  // namespace tessyl::detail
