// The three compute backends and how a device is named.
#pragma once

#include <cstdint>

namespace tessyl {

// A device is a type plus an index into that backend's registry; -1 means "no device".
enum class DeviceType : std::int32_t { None = 0, CPU = 1, CUDA = 2, OpenCL = 3 };

// "CPU", "CUDA", "OpenCL"; empty for None and for values outside the enumeration.
const char* display_name(DeviceType type) noexcept;

}  // namespace tessyl
