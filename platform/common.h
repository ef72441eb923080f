// Shared between the POSIX and Windows sides; not part of the platform interface.
#pragma once

#include "platform/platform.h"

namespace platform {
// True (and counts down) while a test asked lock creations to fail.
bool consume_injected_lock_failure() noexcept;
}  // namespace platform
