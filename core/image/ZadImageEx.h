// The compute library's image: width x height x slices x interleaved channels of T, on one
// device type, addressed through a row pitch and a start offset, with storage shared between
// copies through a reference count held in `countCell`.
//
// Element (x, y, slice z, channel k) is storage element
//     offset + (z * height + y) * pitch + x * channels + k.
//
// `init` gives an empty image storage of its own; `fill` sets every element; `copyFrom` copies
// a block of elements in; the converting constructor shares an image or copies it to another
// device type. Copies, assignments and slice views share the storage and the count cell; the
// last share to be released frees both. The count is changed atomically, so shares of one image may
// be made and dropped on different threads; one image object itself is still used by one thread at
// a time.
#pragma once

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/gpgpu/DeviceType.h"
#include "core/image/Pointer.h"
#include "core/image/ZadImageInfoKernel.h"

namespace tessyl {

template <typename T>
class ZadImageEx;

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

// "Unknown", "CPU", "CUDA", "OpenCL"; "GPGPU - Invalid select" for any other type.
std::string device_type_name(std::int32_t deviceType);

// Refuses a conversion between two device backends (neither side the CPU); the source's
// storage type decides, its device type names it.
void require_convertible(std::int32_t srcStorageType, std::int32_t srcDeviceType,
                         std::int32_t dstType);

// Refuses negative dimensions before anything is computed from them.
void require_dimensions(std::int32_t deviceType, std::int32_t width, std::int32_t height,
                        std::int32_t slices, std::int32_t channels);

// The storage of a fresh image: `rows` rows of `rowElements` elements, on `deviceType`.
struct ImageBlock {
    Pointer storage;
    std::uint64_t pitchBytes = 0;
};
ImageBlock allocate_image_storage(std::int32_t deviceType, std::uint64_t rowElements,
                                  std::uint64_t rows, bool pitched, std::uint64_t elementSize);
void free_storage_discarding_errors(std::int32_t deviceType, Pointer& storage) noexcept;
Pointer allocate_count_cell();

// The value setter of the image's backend; float is the one element type it exists for.
void fill_image(const ZadImageEx<float>& image, float value);

// Where a block copied into an image goes.
struct CopyTarget {
    std::int32_t deviceType;
    const Pointer& storage;
    std::int64_t offset;
    std::int32_t pitch;
    std::int64_t packedPitch;  // channels x width of the image
    std::uint64_t extent;      // elements from `offset` through the end of the last row
};
// What is copied: w x h x s x c elements of `src`, rows `srcPitch` apart (0: packed), from
// element `srcOffset` on.
struct CopySource {
    const Pointer& src;
    std::int32_t width, height, slices, channels;
    std::int32_t srcPitch;
    std::int64_t srcOffset;
};
void copy_into(const CopyTarget& target, const CopySource& source, std::uint64_t elementSize);

[[noreturn]] void raise_image_out_of_memory(std::int32_t deviceType);
[[noreturn]] void raise_invalid_pitch();
[[noreturn]] void raise_invalid_view();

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

    // `src` on `type`: a share when `src` already is of that type, otherwise a copy in storage
    // of its own, which needs the CPU on one side ("ZadImageEx::constructor - Incompatible
    // device types [...]" between two device backends). When the copy's storage cannot be had,
    // this image is left 1 x 1 x 1 x 1 and ZadImageExException::out_of_memory is raised.
    ZadImageEx(DeviceType type, const ZadImageEx& src) : ZadImageEx(type) {
        const auto target = static_cast<std::int32_t>(type);
        detail::require_convertible(static_cast<std::int32_t>(src.storage.type), src.deviceType,
                                    target);
        if (src.deviceType == target) {
            share(src);
            return;
        }
        // Delegated construction is complete here, so a throw below still runs the destructor
        // and frees whatever was allocated.
        initOrShrink(type, src.width, src.height, src.slices, src.channels, src.nodata,
                     src.pitched);
        copyFrom(src.storage, src.width, src.height, src.slices, src.channels, src.pitch,
                 src.offset);
    }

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

    // Fresh storage for width x height x slices x channels elements on `type`, which must be
    // the image's own type; whatever the image held before is released first. A zero
    // dimension gives no storage (the geometry stays zero) but a count cell all the same.
    // Pitched rows are padded only where the backend pads them (CUDA). The first and the last
    // element are written once through `fill` and once through `copyFrom` before the image is
    // handed out, so a block the device cannot use fails here. On any failure the image is
    // left empty and nothing stays allocated.
    void init(DeviceType type, std::int32_t w, std::int32_t h, std::int32_t s, std::int32_t c,
              T nodataValue, bool pitchedRows) {
        if (countCell.data != nullptr) release();
        reset();
        if (static_cast<std::int32_t>(type) != deviceType) {
            throw std::runtime_error("ZadImageEx::init - Invalid device type");
        }
        detail::require_dimensions(deviceType, w, h, s, c);
        nodata = nodataValue;
        if (w != 0 && h != 0 && s != 0 && c != 0) allocate(w, h, s, c, pitchedRows);
        try {
            countCell = detail::allocate_count_cell();
        } catch (...) {
            detail::free_storage_discarding_errors(deviceType, storage);
            reset();
            throw;
        }
        *static_cast<std::int32_t*>(countCell.data) = 1;
    }

    // Every element of the image set to `value` by its backend's value setter.
    void fill(T value) const { detail::fill_image(*this, value); }

    // w x h x s x c elements of `src` (rows `srcPitch` elements apart, 0 meaning packed, from
    // element `srcOffset` on) copied into this image from its `offset` on. Only CUDA copies
    // strided blocks; elsewhere a block whose rows are not packed on both sides raises
    // PointerException::invalid_pitch. Nothing is copied for an empty block or a null source;
    // a block that would reach past the image's last row raises "ZadImageEx::copyFrom -
    // Invalid size" before anything is copied.
    void copyFrom(const Pointer& src, std::int32_t w, std::int32_t h, std::int32_t s,
                  std::int32_t c, std::int32_t srcPitch, std::int64_t srcOffset) const {
        const auto rows = static_cast<std::uint64_t>(slices) * static_cast<std::uint64_t>(height);
        detail::copy_into(
            {deviceType, storage, offset, pitch, static_cast<std::int64_t>(channels) * width,
             rows * static_cast<std::uint64_t>(pitch)},
            {src, w, h, s, c, srcPitch, srcOffset}, sizeof(T));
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

    // A one-element share at `position` elements past this image's first element.
    ZadImageEx view(std::int64_t position) const {
        ZadImageEx one(*this);
        one.width = one.height = one.slices = one.channels = one.pitch = 1;
        one.offset = offset + position;
        one.pitched = pitched && pitch == 0 && position == 0;
        one.checkSize(one.pitched);
        const auto span = static_cast<std::uint64_t>(pitch) * static_cast<std::uint64_t>(slices) *
                          static_cast<std::uint64_t>(height);
        if (position < 0 || static_cast<std::uint64_t>(position) + 1 > span) {
            detail::raise_invalid_view();
        }
        return one;
    }

  private:
    // init, and when that fails, a 1 x 1 x 1 x 1 image in its place and the failure reported
    // as the device being out of memory.
    void initOrShrink(DeviceType type, std::int32_t w, std::int32_t h, std::int32_t s,
                      std::int32_t c, T nodataValue, bool pitchedRows) {
        try {
            init(type, w, h, s, c, nodataValue, pitchedRows);
            return;
        } catch (...) {
        }
        try {
            init(type, 1, 1, 1, 1, nodataValue, pitchedRows);
        } catch (...) {
            reset();
            throw;
        }
        detail::raise_image_out_of_memory(deviceType);
    }

    // Steps of init once the geometry is known to be non-empty.
    void allocate(std::int32_t w, std::int32_t h, std::int32_t s, std::int32_t c,
                  bool pitchedRows) {
        width = w;
        height = h;
        slices = s;
        channels = c;
        checkSize(pitchedRows);
        const auto rowElements = static_cast<std::uint64_t>(c) * static_cast<std::uint64_t>(w);
        const auto rows = static_cast<std::uint64_t>(s) * static_cast<std::uint64_t>(h);
        detail::ImageBlock block;
        try {
            block = detail::allocate_image_storage(deviceType, rowElements, rows, pitchedRows,
                                                   sizeof(T));
        } catch (...) {
            reset();
            throw;
        }
        storage = block.storage;
        try {
            if (block.pitchBytes % sizeof(T) != 0 ||
                block.pitchBytes / sizeof(T) > static_cast<std::uint64_t>(INT32_MAX)) {
                detail::raise_invalid_pitch();
            }
            pitch = static_cast<std::int32_t>(block.pitchBytes / sizeof(T));
            pitched = pitchedRows;
            probe();
        } catch (...) {
            detail::free_storage_discarding_errors(deviceType, storage);
            reset();
            throw;
        }
    }

    // Writes a 0 into the first and the last element, through fill and then through copyFrom.
    void probe() const {
        const std::int64_t last =
            ((static_cast<std::int64_t>(slices) - 1) * height + (height - 1)) * pitch +
            static_cast<std::int64_t>(channels) * (width - 1) + (channels - 1);
        for (const std::int64_t position : {std::int64_t{0}, last}) {
            view(position).fill(T{0});
        }
        T zero{0};
        const Pointer source{DeviceType::CPU, sizeof(T), &zero};
        for (const std::int64_t position : {std::int64_t{0}, last}) {
            view(position).copyFrom(source, 1, 1, 1, 1, 0, 0);
        }
    }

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
