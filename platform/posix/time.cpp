/*
 * localtime_r writes into the caller's tm, not a shared static buffer.
 */
#include <time.h>

#include "platform/common.h"

namespace platform {

bool local_time(std::time_t t, std::tm& out) noexcept {
    return localtime_r(&t, &out) != nullptr;
}

}  // namespace platform
