// The compute library's image: width x height x slices x interleaved channels of T, on one
// device type, addressed through a row pitch and a start offset, with storage shared between
// copies through a reference count held in `countCell`.
//
// Element (x, y, slice z, channel k) is storage element
//     offset + (z * height + y) * pitch + x * channels + k.
//
// Copies, assignments and slice views share the storage and the count cell; the last share to
// be released frees both. The count is changed atomically, so shares of one image may be made
// and dropped on different threads; one image object itself is still used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/gpgpu/DeviceType.h"
#include "core/image/Pointer.h"
#include "core/image/ZadImageInfoKernel.h"

namespace tessyl {

namespace detail {

// An image's geometry in the figures its size limits are stated in.
struct ImageExtent {
    std::uint64_t rowElements = 0;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
};

// `padded`: rows as a pitched allocation may pad them, to the next multiple of 128 elements.
ImageExtent image_extent(std::int32_t width, std::int32_t height, std::int32_t slices,
                         std::int32_t channels, bool padded, std::uint64_t elementSize) noexcept;
bool exceeds_size_limits(const ImageExtent& extent) noexcept;

// "[CPU] " for the CPU, "[CUDA 0] " / "[OpenCL 1] " for the calling thread's current device of
// a device backend: the prefix of every message about an image's device.
std::string image_device_tag(std::int32_t deviceType);

// ZadImageExException::size_error for `extent`, tagged with the device of `deviceType`.
[[noreturn]] void raise_size_error(std::int32_t deviceType, const ImageExtent& extent);

// The count cell: one int32 in CPU memory, changed only through these.
void add_share(const Pointer& countCell) noexcept;
// True when the share dropped was the last one.
bool drop_share(const Pointer& countCell) noexcept;

// Frees the storage through the memory_free of `deviceType`, then the count cell; a failure of
// either is dropped, and neither record names its block afterwards.
void free_image_blocks(std::int32_t deviceType, Pointer& storage, Pointer& countCell) noexcept;

}  // namespace detail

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

    // A share of `src`: nothing is copied on the device.
    ZadImageEx(const ZadImageEx& src) noexcept { share(src); }

    // Drops this image's share (freeing the storage if it was the last) and shares `other`.
    ZadImageEx& operator=(const ZadImageEx& other) noexcept {
        if (this == &other) return *this;
        if (countCell.data != nullptr) release();
        share(other);
        return *this;
    }

    virtual ~ZadImageEx() {
        if (countCell.data != nullptr) release();
    }

    // Drops this image's share; the last one frees the storage and the count cell and empties
    // the image. While other shares remain, the geometry and the storage record stay readable
    // here, but this image no longer holds a share: releasing it again does nothing.
    virtual void release() noexcept {
        if (countCell.data == nullptr) return;
        if (!detail::drop_share(countCell)) {
            countCell.size = 0;
            countCell.data = nullptr;
            return;
        }
        detail::free_image_blocks(deviceType, storage, countCell);
        reset();
    }

    // A share that shows slice `index` only.
    ZadImageEx getSlices(std::int32_t index) const {
        if (index < 0 || index >= slices) {
            throw std::runtime_error("ZadImageEx::getSlices - Invalid input");
        }
        ZadImageEx view(*this);
        view.slices = 1;
        view.offset += static_cast<std::int64_t>(pitch) * height * index;
        view.checkSize(view.pitched);
        return view;
    }

    std::int32_t getWidth() const noexcept { return width; }
    std::int32_t getHeight() const noexcept { return height; }
    std::int32_t getNumSlices() const noexcept { return slices; }

    ZadImageInfoKernel<T> getKernelInfo() const noexcept {
        return {.deviceId = device.id,
                .data = static_cast<T*>(storage.data),
                .nodata = nodata,
                .width = width,
                .height = height,
                .slices = slices,
                .channels = channels,
                .pitch = pitch,
                .offset = offset,
                .pitched = pitched};
    }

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

  protected:
    // Back to the empty state; the device type and the count cell are kept.
    void reset() noexcept {
        device.id = -1;
        storage.size = 0;
        storage.data = nullptr;
        nodata = static_cast<T>(-1);
        width = height = slices = channels = pitch = 0;
        offset = 0;
        pitched = false;
    }

    // Refuses a geometry over the size limits, with rows counted as a pitched allocation may
    // pad them when `padded`. A refused image is emptied first (its share, if any, is kept).
    void checkSize(bool padded) {
        const detail::ImageExtent extent =
            detail::image_extent(width, height, slices, channels, padded, sizeof(T));
        if (!detail::exceeds_size_limits(extent)) return;
        reset();
        detail::raise_size_error(deviceType, extent);
    }

  private:
    void share(const ZadImageEx& src) noexcept {
        deviceType = src.deviceType;
        device = src.device;
        storage = src.storage;
        nodata = src.nodata;
        width = src.width;
        height = src.height;
        slices = src.slices;
        channels = src.channels;
        pitch = src.pitch;
        offset = src.offset;
        pitched = src.pitched;
        countCell = src.countCell;
        if (countCell.data != nullptr) detail::add_share(countCell);
    }
};

// The type callers declare; it adds nothing to ZadImageEx.
template <typename T>
class ZadImage : public ZadImageEx<T> {
  public:
    using ZadImageEx<T>::ZadImageEx;
    ~ZadImage() override = default;
};

}  // namespace tessyl
