// Backend error handling: status codes are parked in the thread's settings, then a check names
// them, writes one error line when the thread's verbosity allows, and throws.
//
// Every backend offers the same five operations, in namespaces tessyl::cpu, tessyl::cuda and
// tessyl::opencl:
//   error_name(code)           the readable name: the raw name in lower case, '_' as ' '
//   compose_message(message, operation, prefix)
//                              "[CUDA 0] +++ ERROR +++ " (with prefix) + message + " [operation]"
//   log_error(message, operation, level)
//                              writes the prefixed message when level < the thread's verbosity
//   handle_error(code, operation, throwError, logError)
//                              false for 0; otherwise logs and/or throws, and returns true
//   check_error(operation, throwError, logError)
//                              takes the thread's pending code (leaving 0) and handles it
// Out-of-memory codes throw PointerException::out_of_memory("ErrorHandler - Not enough memory"),
// every other code std::runtime_error("<name> [operation]").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/gpgpu/backend.h"

#define TESSYL_BACKEND_ERROR_API(backend)                                                      \
    inline std::string error_name(std::int32_t code) {                                         \
        return ::tessyl::detail::error_name(backend, code);                                    \
    }                                                                                          \
    inline std::string compose_message(std::string_view message, std::string_view operation,   \
                                       bool prefix) {                                          \
        return ::tessyl::detail::compose_message(backend, message, operation, prefix);         \
    }                                                                                          \
    inline void log_error(std::string_view message, std::string_view operation, int level) {   \
        ::tessyl::detail::log_error(backend, message, operation, level);                       \
    }                                                                                          \
    inline bool handle_error(std::int32_t code, std::string_view operation, bool throwError,   \
                             bool logError) {                                                  \
        return ::tessyl::detail::handle_error(backend, code, operation, throwError, logError); \
    }                                                                                          \
    inline bool check_error(std::string_view operation, bool throwError, bool logError) {      \
        return ::tessyl::detail::check_error(backend, operation, throwError, logError);        \
    }

namespace tessyl {
namespace cpu {
TESSYL_BACKEND_ERROR_API(::tessyl::detail::kCpu)
}
namespace cuda {
TESSYL_BACKEND_ERROR_API(::tessyl::detail::kCuda)
}
namespace opencl {
TESSYL_BACKEND_ERROR_API(::tessyl::detail::kOpenCL)
}
}  // namespace tessyl

#undef TESSYL_BACKEND_ERROR_API
