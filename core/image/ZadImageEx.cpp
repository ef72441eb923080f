#include "core/image/ZadImageEx.h"

#include <atomic>
#include <stdexcept>

#include "core/Threads/ThreadSettings.h"
#include "core/gpgpu/DeviceInfo.h"
#include "core/gpgpu/memory.h"
#include "core/image/Exceptions.h"

namespace tessyl::detail {

namespace {

constexpr std::uint64_t kMaxRowElements = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxRows = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 36;
constexpr std::uint64_t kPitchQuantum = 128;

// Dimensions enter the limits as unsigned 64-bit figures (a negative one as its two's
// complement), so no product can overflow a signed type on the way.
std::uint64_t figure(std::int32_t value) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

std::atomic_ref<std::int32_t> count(const Pointer& countCell) noexcept {
    return std::atomic_ref<std::int32_t>(*static_cast<std::int32_t*>(countCell.data));
}

DeviceInfo describe(DeviceType type, std::int32_t index) {
    switch (type) {
        case DeviceType::CPU:
            return cpu::get_device_info(index, DeviceInfoMask::type_name);
        case DeviceType::CUDA:
            return cuda::get_device_info(index, DeviceInfoMask::type_name);
        case DeviceType::OpenCL:
            return opencl::get_device_info(index, DeviceInfoMask::type_name);
        default:
            break;
    }
    throw std::runtime_error("GPGPU - Invalid select");
}

void free_storage(DeviceType type, Pointer& storage) {
    switch (type) {
        case DeviceType::CPU:
            return cpu::memory_free(storage);
        case DeviceType::CUDA:
            return cuda::memory_free(storage);
        case DeviceType::OpenCL:
            return opencl::memory_free(storage);
        default:
            break;
    }
    throw std::runtime_error("GPGPU - Invalid select");
}

// Runs `step`, dropping whatever it throws: a release must not fail its caller.
template <class Step>
void discarding_errors(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

}  // namespace

ImageExtent image_extent(std::int32_t width, std::int32_t height, std::int32_t slices,
                         std::int32_t channels, bool padded, std::uint64_t elementSize) noexcept {
    std::uint64_t wp = figure(width);
    if (padded && wp % kPitchQuantum != 0) wp = (wp / kPitchQuantum + 1) * kPitchQuantum;
    ImageExtent e;
    e.rowElements = wp * figure(channels);
    e.rows = figure(height) * figure(slices);
    e.bytes = e.rows * figure(channels) * wp * elementSize;
    return e;
}

bool exceeds_size_limits(const ImageExtent& e) noexcept {
    return e.rowElements > kMaxRowElements || e.rows > kMaxRows || e.bytes > kMaxBytes;
}

std::string image_device_tag(std::int32_t deviceType) {
    const auto type = static_cast<DeviceType>(deviceType);
    const DeviceInfo info = describe(type, backend_settings(type).device_id);
    if (type == DeviceType::CPU) return "[" + info.type_name + "] ";
    return "[" + info.type_name + " " + std::to_string(info.index) + "] ";
}

void raise_size_error(std::int32_t deviceType, const ImageExtent& e) {
    throw ZadImageExException::size_error(e.rowElements, e.rows, e.bytes,
                                          image_device_tag(deviceType),
                                          "ZadImageEx - Size exceeds the allowable limit - ");
}

void add_share(const Pointer& countCell) noexcept {
    count(countCell).fetch_add(1, std::memory_order_relaxed);
}

bool drop_share(const Pointer& countCell) noexcept {
    // The last share's release must see every write the other shares made before dropping.
    return count(countCell).fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void free_image_blocks(std::int32_t deviceType, Pointer& storage, Pointer& countCell) noexcept {
    discarding_errors([&] { free_storage(static_cast<DeviceType>(deviceType), storage); });
    discarding_errors([&] { cpu::memory_free(countCell); });
    // A block whose release failed is lost either way; the image must not name it again.
    storage.size = 0;
    storage.data = nullptr;
    countCell.size = 0;
    countCell.data = nullptr;
}

}  // namespace tessyl::detail
