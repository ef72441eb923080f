// Eigen's run-time size and index checks, kept in every build of the module and turned into
// exceptions: a wrong size in the host's containers must reach the host as an error it can
// handle, never as an abort of its process, and a release build must not silently write out
// of bounds. Included ahead of every source of the module by the build (before any Eigen
// header), so that all of the module's Eigen code is compiled with the same check.
#pragma once

namespace korvel {

// Raises korvel::EigenCheckFailed (a std::logic_error) naming the failed condition.
[[noreturn]] void eigenCheckFailed(const char* condition, const char* file, int line);

}  // namespace korvel

#ifdef eigen_assert
#error "eigen_assert is already defined: this header must come before every Eigen header"
#endif
#define eigen_assert(condition)                                         \
    do {                                                                \
        if (!static_cast<bool>(condition))                              \
            ::korvel::eigenCheckFailed(#condition, __FILE__, __LINE__); \
    } while (false)
