// What the three backends have in common, described once: each backend is a record of its
// codes, its per-thread settings group and its runtime hooks, and the shared steps (error
// reporting, the opening check, admission and metering) take that record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Threads/ThreadSettings.h"
#include "core/gpgpu/DeviceType.h"

namespace tessyl::detail {

struct Backend {
    DeviceType type;
    std::int32_t invalid_device;
    std::int32_t out_of_memory;
    std::int32_t invalid_value;
    // The status of a copy naming a record of the backend's own device type that holds no
    // block, whatever its count: the runtime's own answer to a null memory object. 0 where such
    // a record is refused only when bytes are to move, with invalid_value, like a host record.
    std::int32_t empty_device_record;
    BackendSettings ThreadSettings::*group;
    // The backend's own name of a status code, before it is made readable.
    const char* (*raw_error_name)(std::int32_t code);
    // Makes the runtime follow a newly selected device (index already validated, not -1);
    // returns the runtime's status. Null where the runtime keeps no current device.
    std::int32_t (*select_device)(std::int32_t index);
};

// Constant-initialised, so usable from the start-up code.
extern const Backend kCpu;
extern const Backend kCuda;
extern const Backend kOpenCL;

inline BackendSettings& settings(const Backend& b) noexcept {
    return thread_settings().*b.group;
}

// Parks a status code for the next check of this backend on this thread.
inline void park(const Backend& b, std::int32_t code) noexcept {
    settings(b).last_error = code;
}

std::string error_name(const Backend& b, std::int32_t code);
std::string compose_message(const Backend& b, std::string_view message, std::string_view operation,
                            bool prefix);
void log_error(const Backend& b, std::string_view message, std::string_view operation, int level);
bool handle_error(const Backend& b, std::int32_t code, std::string_view operation, bool throwError,
                  bool logError);

// Takes the pending code (leaving none) and handles it; the common case, nothing pending, stays
// inline.
inline bool check_error(const Backend& b, std::string_view operation, bool throwError,
                        bool logError) {
    BackendSettings& s = settings(b);
    const std::int32_t code = s.last_error;
    if (code == 0) return false;
    s.last_error = 0;
    return handle_error(b, code, operation, throwError, logError);
}

// The check every backend step runs: a pending failure is logged and thrown.
inline void check(const Backend& b, std::string_view operation) {
    check_error(b, operation, true, true);
}

// Selects device `index` (-1: none) of the backend for the calling thread.
void set_current_device_id(const Backend& b, std::int32_t index);

// Parks the invalid-device code and checks it: the failure is logged and thrown.
inline void fail_invalid_device(const Backend& b, std::string_view operation) {
    park(b, b.invalid_device);
    check(b, operation);
}

}  // namespace tessyl::detail
