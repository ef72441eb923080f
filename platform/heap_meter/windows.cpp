// The C runtime on Windows offers no supported way to replace malloc; the meter reports that.
#include "platform/heap_meter.h"

namespace platform::heap_meter {
bool supported() noexcept {
    return false;
}
std::size_t live_bytes() noexcept {
    return 0;
}
std::size_t peak_bytes() noexcept {
    return 0;
}
void reset_peak() noexcept {}
}  // namespace platform::heap_meter
