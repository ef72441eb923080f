/*
 * Implements the shared launch frame: arming the extents, the device check, the phase log line,
 * and the opening checks and status raising of Launch. A Launch is built after init_launcher_2d
 * has stored extents; its constructor checks extents and block shape, and every status is raised
 * through Launch::check under a context string built only on demand.
 */
#include "core/kernels/launcher_frame.h"

#include <charconv>

#include "core/gpgpu/devices.h"
#include "core/log/LogSink.h"

namespace tessyl::detail {

void require_device(const Backend& b, std::string_view context) {
    if (device_registry(b.type).empty()) fail_invalid_device(b, context);
    // A registered device is not enough: device_id -1 means the thread has chosen none.
    if (settings(b).device_id == -1) fail_invalid_device(b, context);
}

void init_launcher_2d(const Backend& b, std::int32_t extentX, std::int32_t extentY) {
    require_device(b, "init_launcher_2d");
    LauncherState& state = settings(b).launcher;
    state.extentX = extentX;
    state.extentY = extentY;
}

void write_phase_line(const Backend& b, std::string_view phase, std::string_view kernel) {
    const BackendSettings& s = settings(b);
    // Nanoseconds to seconds: 431000 ns gives 0.000431.
    const double seconds =
        static_cast<double>(steady_now_ns() - s.launcher.phaseStart) / 1000000.0 / 1000.0;
    std::string line = "     --> ";
    // Times under ten microseconds print as a fixed marker rather than digits.
    if (seconds < 0.00001) {
        line += "[<0.00001]";
    } else {
        // to_chars: a decimal point whatever locale the host has set.
        char digits[64];
        const auto written =
            std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 6);
        line += '[';
        line.append(digits, written.ptr);
        line += ']';
    }
    line += " [";
    line += display_name(b.type);
    line += ' ';
    line += std::to_string(s.device_id);
    line += "] ";
    line += phase.empty() ? std::string_view("done") : phase;
    line += " (";
    line += kernel;
    line += ')';
    logLine(line);
}

Launch::Launch(const Backend& b, std::string_view name) : b_(b), reset_{b}, name_(name) {
    const LauncherState& s = state();
    // Checked before the device, so non-positive extents report invalid value even without a
    // device.
    if (s.extentX <= 0 || s.extentY <= 0) check(b_.invalid_value);
    if (s.explicitBlock && (s.blockX <= 0 || s.blockY <= 0)) check(b_.invalid_value);
    start();
    // The context is built only when it is reported.
    if (device_registry(b_.type).empty() || settings(b_).device_id == -1) {
        require_device(b_, context());
    }
    end("initialize kernel");
}

std::string_view Launch::context() {
    if (context_.empty()) {
        context_.reserve(name_.size() + 16);
        context_ = "launch_kernel '";
        context_ += name_;
        context_ += '\'';
    }
    return context_;
}

void Launch::check() {
    // Only a nonzero pending status is raised, so on success the context string is never built.
    if (settings(b_).last_error != 0) detail::check(b_, context());
}

void Launch::check(std::int32_t code) {
    park(b_, code);
    check();
}

}  // namespace tessyl::detail
