// The compute library's image: width x height x slices x interleaved channels of T, on one
// device type, addressed through a row pitch and a start offset, with storage shared between
// copies through a reference count held in `countCell`.
//
// This is the container's layout and its empty state. Allocation, sharing and release come with
// the memory operations behind them; until then an image cannot be given storage, so it is not
// copyable either, and destroying one has nothing to free.
#pragma once

#include <cstdint>

#include "core/gpgpu/DeviceType.h"
#include "core/image/Pointer.h"

namespace tessyl {

template <typename T>
class ZadImageEx {
  public:
    struct Device {
        std::int32_t type;
        std::int64_t id;
    };

    // An empty image of `type`.
    explicit ZadImageEx(DeviceType type) noexcept
        : deviceType(static_cast<std::int32_t>(type)),
          device{static_cast<std::int32_t>(type), -1},
          storage{type, 0, nullptr},
          countCell{DeviceType::CPU, 0, nullptr} {}
    virtual ~ZadImageEx() = default;

    ZadImageEx(const ZadImageEx&) = delete;
    ZadImageEx& operator=(const ZadImageEx&) = delete;

    std::int32_t getWidth() const noexcept { return width; }
    std::int32_t getHeight() const noexcept { return height; }
    std::int32_t getNumSlices() const noexcept { return slices; }

    std::int32_t deviceType;
    Device device;
    Pointer storage;
    T nodata = static_cast<T>(-1);
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t slices = 0;
    std::int32_t channels = 0;
    std::int32_t pitch = 0;
    std::int64_t offset = 0;
    bool pitched = false;
    Pointer countCell;
};

// The type callers declare; it adds nothing to ZadImageEx.
template <typename T>
class ZadImage : public ZadImageEx<T> {
  public:
    using ZadImageEx<T>::ZadImageEx;
    ~ZadImage() override = default;
};

}  // namespace tessyl
