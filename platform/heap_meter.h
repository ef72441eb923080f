// Heap accounting for benchmarks: bytes currently allocated through malloc and friends, and the
// peak since the last reset. Only programs that link the korvel_heap_meter object library get
// it (it replaces the C allocator's entry points); elsewhere supported() is false.
#pragma once

#include <cstddef>

namespace platform::heap_meter {

bool supported() noexcept;
std::size_t live_bytes() noexcept;
std::size_t peak_bytes() noexcept;
// Starts a new peak at the bytes live now.
void reset_peak() noexcept;

}  // namespace platform::heap_meter
