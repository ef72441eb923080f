/*
 * Fixed POSIX folders, chosen at compile time by the target architecture; nothing is queried at
 * run time.
 */
#include "platform/folders.h"

namespace platform {

std::string system_folder() {
#if defined(__x86_64__)
    return "/usr/lib/x86_64-linux-gnu";
#elif defined(__aarch64__)
    return "/usr/lib/aarch64-linux-gnu";
#else
    return "/usr/lib";
#endif
}

std::string programs_folder() {
    return "/opt";
}

}  // namespace platform
