/*
 * Non-template support for ZadImageEx images: it checks dimensions and device compatibility, sizes
 * images against fixed limits, and allocates, fills, copies and frees their storage by device
 * type. Device types 1, 2 and 3 dispatch to the cpu, cuda and opencl backends; a type outside
 * these in a dispatching switch throws "GPGPU - Invalid select", or "GPGPU - Invalid call" in
 * fill_image. Images that share storage also share a host-side int32 count cell: add_share raises
 * it, drop_share tells the caller when the last share is gone, and free_image_blocks then releases
 * the storage and the cell together. Errors leave as the exception types of Exceptions.h or as
 * std::runtime_error.
 */
#include "core/image/ZadImageEx.h"

#include <atomic>
#include <stdexcept>

#include "core/Threads/ThreadSettings.h"
#include "core/gpgpu/DeviceInfo.h"
#include "core/gpgpu/memory.h"
#include "core/image/Exceptions.h"
#include "core/kernels/value_setter/value_setter.h"

namespace tessyl::detail {

namespace {

// Limits per image are 2^30 elements per row, 2^30 rows and 2^36 bytes in all; exceeds_size_limits
// tests each one.
constexpr std::uint64_t kMaxRowElements = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxRows = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 36;
// Padded widths are rounded up to a multiple of this many elements.
constexpr std::uint64_t kPitchQuantum = 128;

// Dimensions enter the limits as unsigned 64-bit figures (a negative one as its two's
// complement), so no product can overflow a signed type on the way.
std::uint64_t figure(std::int32_t value) noexcept {
    // Example: -1 becomes 2^64 - 1.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

std::atomic_ref<std::int32_t> count(const Pointer& countCell) noexcept {
    // The cell's data is the single int32 from allocate_count_cell; atomic_ref works on it in
    // place, so every copy of the Pointer counts the same integer.
    return std::atomic_ref<std::int32_t>(*static_cast<std::int32_t*>(countCell.data));
}

DeviceInfo describe(DeviceType type, std::int32_t index) {
    switch (type) {
        case DeviceType::CPU:
            // The mask asks only for the type name, which is the figure the device tag needs.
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

[[noreturn]] void raise_invalid_copy() {
    throw std::runtime_error("ZadImageEx::copyFrom - Invalid size");
}

[[noreturn]] void invalid_select() {
    throw std::runtime_error("GPGPU - Invalid select");
}

bool known(std::int32_t deviceType) noexcept {
    // 1 to 3 are CPU, CUDA and OpenCL, as device_type_name names them.
    return deviceType >= 1 && deviceType <= 3;
}

// A packed copy of `count` elements by the direction the two device types give.
void copy_packed(DeviceType dstType, const Pointer& dst, DeviceType srcType, const Pointer& src,
                 std::uint64_t dstOffset, std::uint64_t srcOffset, std::uint64_t count,
                 std::uint64_t elementSize) {
    using D = CopyDirection;
    // The source side picks the backend. From the host, the target's backend does an h2d copy, or
    // a host copy for a CPU target. From a device, the source's own backend copies: d2h to a CPU
    // target and d2d otherwise.
    switch (srcType) {
        case DeviceType::CPU:
            switch (dstType) {
                case DeviceType::CPU:
                    return cpu::untyped::copy_data_h2h(dst, src, dstOffset, srcOffset, count,
                                                       elementSize);
                case DeviceType::CUDA:
                    return cuda::untyped::copy_data(D::h2d, dst, src, dstOffset, srcOffset, count,
                                                    elementSize);
                case DeviceType::OpenCL:
                    return opencl::untyped::copy_data(D::h2d, dst, src, dstOffset, srcOffset, count,
                                                      elementSize);
                default:
                    break;
            }
            // A host source with an unknown target type ends in invalid_select.
            break;
        case DeviceType::CUDA:
            return cuda::untyped::copy_data(dstType == DeviceType::CPU ? D::d2h : D::d2d, dst, src,
                                            dstOffset, srcOffset, count, elementSize);
        case DeviceType::OpenCL:
            return opencl::untyped::copy_data(dstType == DeviceType::CPU ? D::d2h : D::d2d, dst,
                                              src, dstOffset, srcOffset, count, elementSize);
        default:
            break;
    }
    invalid_select();
}

std::uint64_t unsigned_figure(std::int64_t value) noexcept {
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string device_type_name(std::int32_t deviceType) {
    switch (deviceType) {
        case 0:
            return "Unknown";
        case 1:
            return "CPU";
        case 2:
            return "CUDA";
        case 3:
            return "OpenCL";
        default:
            break;
    }
    invalid_select();
}

void require_convertible(std::int32_t srcStorageType, std::int32_t srcDeviceType,
                         std::int32_t dstType) {
    constexpr std::int32_t kCpu = static_cast<std::int32_t>(DeviceType::CPU);
    // A conversion is allowed for the same storage type or with the host on either side; CUDA and
    // OpenCL storage do not convert into each other.
    if (srcStorageType == dstType || srcStorageType == kCpu || dstType == kCpu) return;
    throw std::runtime_error("ZadImageEx::constructor - Incompatible device types [" +
                             device_type_name(srcDeviceType) + " vs " + device_type_name(dstType) +
                             "]");
}

void require_dimensions(std::int32_t deviceType, std::int32_t width, std::int32_t height,
                        std::int32_t slices, std::int32_t channels) {
    // Zero is allowed in every dimension; only a negative one is refused.
    if (width >= 0 && height >= 0 && slices >= 0 && channels >= 0) return;
    throw ZadImageExException::size_error(
        image_device_tag(deviceType) + "ZadImageEx::init - Negative dimensions - " +
        std::to_string(width) + " x " + std::to_string(height) + " x " + std::to_string(slices) +
        " x " + std::to_string(channels));
}

ImageBlock allocate_image_storage(std::int32_t deviceType, std::uint64_t rowElements,
                                  std::uint64_t rows, bool pitched, std::uint64_t elementSize) {
    const auto type = static_cast<DeviceType>(deviceType);
    // rowElements and rows are within the size limits here, so their product cannot wrap.
    const std::uint64_t count = rowElements * rows;
    ImageBlock block;
    switch (type) {
        case DeviceType::CPU:
            block.storage = cpu::untyped::memory_alloc(count, elementSize);
            break;
        case DeviceType::CUDA:
            if (pitched) {
                // Pitched CUDA storage returns here with the backend's pitch in pitchBytes and
                // skips the figure below.
                block.storage = cuda::untyped::memory_alloc_pitch(rowElements, rows,
                                                                  block.pitchBytes, elementSize);
                return block;
            }
            block.storage = cuda::untyped::memory_alloc(count, elementSize);
            break;
        case DeviceType::OpenCL:
            block.storage = opencl::untyped::memory_alloc(count, elementSize);
            break;
        default:
            invalid_select();
    }
    // Unpadded rows: what the backend reports as its pitch when the allocation went through.
    block.pitchBytes =
        !pitched || backend_settings(type).last_error == 0 ? rowElements * elementSize : 0;
    // Example: 1920 float elements give a pitchBytes of 7680. A pitched request on CPU or OpenCL
    // keeps that figure only while the backend's last_error is 0, and otherwise gets 0.
    return block;
}

void free_storage_discarding_errors(std::int32_t deviceType, Pointer& storage) noexcept {
    discarding_errors([&] { free_storage(static_cast<DeviceType>(deviceType), storage); });
}

Pointer allocate_count_cell() {
    // A one-element host int32 array that holds the share count of the image's storage.
    return cpu::memory_alloc<std::int32_t>(1);
}

void fill_image(const ZadImageEx<float>& image, float value) {
    switch (static_cast<DeviceType>(image.deviceType)) {
        case DeviceType::CPU:
            return cpu_value_setter(image, value, 0);
        case DeviceType::CUDA:
            return cuda_value_setter(image, value, 0);
        case DeviceType::OpenCL:
            return opencl_value_setter(image, value, 0);
        default:
            break;
    }
    throw std::runtime_error("GPGPU - Invalid call");
}

void copy_into(const CopyTarget& target, const CopySource& source, std::uint64_t elementSize) {
    const auto w = unsigned_figure(source.width);
    const auto h = unsigned_figure(source.height);
    const auto s = unsigned_figure(source.slices);
    const auto c = unsigned_figure(source.channels);
    // An empty source, or one without data, copies nothing and raises nothing.
    if (source.width <= 0 || source.height <= 0 || source.slices <= 0 || source.channels <= 0 ||
        source.src.data == nullptr) {
        return;
    }
    // Both types must be 1 to 3 before any cast to DeviceType is used.
    if (!known(target.deviceType) || !known(static_cast<std::int32_t>(source.src.type))) {
        invalid_select();
    }
    const auto dstType = static_cast<DeviceType>(target.deviceType);
    const DeviceType srcType = source.src.type;
    // Example: 640 x 480 with 3 channels and 1 slice gives rows of 1920 elements and 480 rows.
    const std::uint64_t rowElements = c * w;
    const std::uint64_t rows = s * h;
    const auto dstOffset = unsigned_figure(target.offset);
    const auto srcOffset = unsigned_figure(source.srcOffset);
    const std::uint64_t dstPitch = unsigned_figure(target.pitch);
    // A source pitch of 0 means packed rows.
    const std::uint64_t srcPitch =
        source.srcPitch == 0 ? rowElements : unsigned_figure(source.srcPitch);

    // The copy is packed only when the target's pitch is its packed pitch and the source rows are
    // contiguous; then the block is one run of rowElements * rows.
    const bool packed =
        target.pitch == target.packedPitch && (source.srcPitch == 0 || srcPitch == rowElements);
    // The block must end inside the image: a copy past its last row would write over memory
    // that is not the image's. (rows and rowElements come from int32 figures: no wrap.)
    const std::uint64_t reach = packed ? rowElements * rows : (rows - 1) * dstPitch + rowElements;
    // Example: 480 rows of 1920 elements at a target pitch of 2048 reach 479 * 2048 + 1920 =
    // 982912 elements, which must not exceed target.extent.
    if (reach > target.extent) raise_invalid_copy();
    if (!packed) {
        // Strided copies go through CUDA's 2-D copy whenever CUDA is the source, or the host is
        // the source and CUDA the target; the direction follows from the two types.
        if (srcType == DeviceType::CUDA ||
            (srcType == DeviceType::CPU && dstType == DeviceType::CUDA)) {
            const CopyDirection direction = srcType == DeviceType::CPU   ? CopyDirection::h2d
                                            : dstType == DeviceType::CPU ? CopyDirection::d2h
                                                                         : CopyDirection::d2d;
            return cuda::untyped::copy_matrix(direction, target.storage, source.src, dstOffset,
                                              srcOffset, dstPitch, srcPitch, rowElements, rows,
                                              elementSize);
        }
        // Other backends copy only contiguous runs, so a strided layout on either side throws
        // invalid_pitch; equal pitches fall through to the packed copy.
        if (dstPitch != rowElements || srcPitch != rowElements) raise_invalid_pitch();
    }
    // One contiguous run of rowElements * rows elements from the given offsets.
    copy_packed(dstType, target.storage, srcType, source.src, dstOffset, srcOffset,
                rowElements * rows, elementSize);
}

void raise_image_out_of_memory(std::int32_t deviceType) {
    throw ZadImageExException::out_of_memory(image_device_tag(deviceType),
                                             "ZadImageEx - Not enough memory");
}

void raise_invalid_pitch() {
    throw PointerException::invalid_pitch();
}

void raise_invalid_view() {
    throw std::runtime_error("ZadImageEx::view - Invalid size");
}

ImageExtent image_extent(std::int32_t width, std::int32_t height, std::int32_t slices,
                         std::int32_t channels, bool padded, std::uint64_t elementSize) noexcept {
    std::uint64_t wp = figure(width);
    // Example: width 100 pads to 128, 129 pads to 256, and 128 stays 128.
    if (padded && wp % kPitchQuantum != 0) wp = (wp / kPitchQuantum + 1) * kPitchQuantum;
    ImageExtent e;
    e.rowElements = wp * figure(channels);
    e.rows = figure(height) * figure(slices);
    // Example: width 100 padded, 3 channels, height 10, 1 slice and 4-byte elements give
    // rowElements 384, rows 10 and bytes 15360.
    e.bytes = e.rows * figure(channels) * wp * elementSize;
    return e;
}

bool exceeds_size_limits(const ImageExtent& e) noexcept {
    return e.rowElements > kMaxRowElements || e.rows > kMaxRows || e.bytes > kMaxBytes;
}

std::string image_device_tag(std::int32_t deviceType) {
    const auto type = static_cast<DeviceType>(deviceType);
    // The tag names the backend's currently set device_id.
    const DeviceInfo info = describe(type, backend_settings(type).device_id);
    // The host tag carries only the type name; device tags add the index after a space before the
    // closing bracket.
    if (type == DeviceType::CPU) return "[" + info.type_name + "] ";
    return "[" + info.type_name + " " + std::to_string(info.index) + "] ";
}

void raise_size_error(std::int32_t deviceType, const ImageExtent& e) {
    throw ZadImageExException::size_error(e.rowElements, e.rows, e.bytes,
                                          image_device_tag(deviceType),
                                          "ZadImageEx - Size exceeds the allowable limit - ");
}

void add_share(const Pointer& countCell) noexcept {
    // Adds one share in place; this increment places no order on other memory accesses.
    count(countCell).fetch_add(1, std::memory_order_relaxed);
}

// Returns true exactly for the call that takes the count from 1 to 0.
bool drop_share(const Pointer& countCell) noexcept {
    // The last share's release must see every write the other shares made before dropping.
    return count(countCell).fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void free_image_blocks(std::int32_t deviceType, Pointer& storage, Pointer& countCell) noexcept {
    discarding_errors([&] { free_storage(static_cast<DeviceType>(deviceType), storage); });
    // The count cell is host memory whatever the image's type, so it goes back through the cpu
    // backend.
    discarding_errors([&] { cpu::memory_free(countCell); });
    // A block whose release failed is lost either way; the image must not name it again.
    storage.size = 0;
    storage.data = nullptr;
    countCell.size = 0;
    countCell.data = nullptr;
}

}  // namespace tessyl::detail
