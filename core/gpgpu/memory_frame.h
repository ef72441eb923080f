// The steps every backend's memory operations share, written once: the opening check, the
// direction and size checks of copies, admission through the device budget in a guarded step,
// and the metering of `used`. Each backend supplies a policy with its runtime steps:
//
//   static constexpr const Backend& backend;
//   static bool block_size(count, elementSize, bytes&)     false when it does not fit 64 bits
//   static auto target()                                   what allocation needs of the current
//                                                          device, looked up before admission
//   static std::int32_t allocate(target, bytes, data&)     the runtime's status
//   static std::int32_t owner(data)                        index of the device holding a block,
//                                                          or the current index when unknown
//   static std::int32_t release(data)                      the runtime's status
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>

#include "core/gpgpu/backend.h"
#include "core/gpgpu/devices.h"
#include "core/gpgpu/memory.h"
#include "core/image/Exceptions.h"
#include "core/image/Pointer.h"

namespace tessyl::detail {

inline constexpr std::uint64_t kMiB = 1048576;

// a * b, false when the product does not fit 64 bits.
inline bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
    if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return false;
    out = a * b;
    return true;
}

inline bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return false;
    out = a + b;
    return true;
}

inline bool has_current_device(const Backend& b) {
    return !device_registry(b.type).empty() && settings(b).device_id != -1;
}

// First in every operation: the backend has devices and the thread has selected one.
inline void opening_check(const Backend& b, std::string_view operation) {
    if (device_registry(b.type).empty()) park(b, b.invalid_device);
    check(b, operation);
    if (settings(b).device_id == -1) park(b, b.invalid_device);
    check(b, operation);
}

inline MemoryPoolInfo& current_entry(const Backend& b) {
    return registry_entry(b.type, settings(b).device_id);
}

// Only metered devices (a positive total) count their bytes.
inline void meter(const MemoryPoolInfo& entry, std::int64_t delta) {
    if (entry.total->load() > 0) entry.used->fetch_add(delta);
}

// Admission and allocation: whatever escapes `step` is logged and becomes the pool's
// out-of-memory error, tagged with the operation.
template <class Step>
void guarded_allocation(const Backend& b, std::string_view operation, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        log_error(b, e.what(), operation, 0);
        throw MemoryPoolInfoException::out_of_memory(
            compose_message(b, e.what(), operation, false));
    }
}

template <class Policy>
Pointer allocate_block(std::uint64_t count, std::uint64_t elementSize) {
    constexpr std::string_view operation = "memory_alloc";
    const Backend& b = Policy::backend;
    Pointer result{b.type, 0, nullptr};
    opening_check(b, operation);
    std::uint64_t bytes = 0;
    if (!Policy::block_size(count, elementSize, bytes)) park(b, b.invalid_value);
    check(b, operation);

    MemoryPoolInfo& entry = current_entry(b);
    const auto target = Policy::target();
    void* data = nullptr;
    guarded_allocation(b, operation, [&] {
        entry.Alloc(bytes, kMiB);
        park(b, Policy::allocate(target, bytes, data));
    });
    check(b, operation);

    result.size = bytes;
    result.data = data;
    meter(entry, static_cast<std::int64_t>(bytes));
    return result;
}

template <class Policy>
void release_block(Pointer& record) {
    constexpr std::string_view operation = "memory_free";
    const Backend& b = Policy::backend;
    opening_check(b, operation);
    if (record.data == nullptr) return;
    if (record.type != b.type) fail_invalid_device(b, operation);

    // The bytes go back to the device that holds the block, which need not be the current one.
    const std::int32_t owner = Policy::owner(record.data);
    park(b, Policy::release(record.data));
    const auto size = static_cast<std::int64_t>(record.size);
    // The block is gone (or unusable) once its release ran: the record never names it again.
    record.size = 0;
    record.data = nullptr;
    if (check_error(b, operation, false, false)) return;  // a failed release stays silent
    try {
        meter(registry_entry(b.type, owner), -size);
    } catch (const std::exception& e) {
        log_error(b, e.what(), operation, 0);
        throw MemoryPoolInfoException::generic_error(
            compose_message(b, e.what(), operation, false));
    }
}

inline std::string_view copy_data_name(CopyDirection direction) {
    constexpr std::string_view names[] = {"copy_data_h2d", "copy_data_d2h", "copy_data_d2d"};
    return names[static_cast<int>(direction)];
}

inline std::string_view copy_matrix_name(CopyDirection direction) {
    constexpr std::string_view names[] = {"copy_matrix_h2d", "copy_matrix_d2h", "copy_matrix_d2d"};
    return names[static_cast<int>(direction)];
}

// synchronize of a device backend: nothing without a current device; otherwise a pending
// failure is raised first, then each runtime step runs and its status is checked in turn.
template <class... Steps>
void synchronize_device(const Backend& b, std::string_view operation, Steps&&... steps) {
    if (!has_current_device(b)) return;
    check(b, operation);
    ((park(b, steps()), check(b, operation)), ...);
}

// True when `record` is a record of the backend's own device type that holds no block and the
// backend names that itself (Backend::empty_device_record).
inline bool names_no_device_block(const Backend& b, DeviceType type, const Pointer& record) {
    return b.empty_device_record != 0 && type == b.type && record.data == nullptr;
}

// The checks before a transfer: devices, the record types the direction requires, a device
// record without a block where the backend has a status of its own for it, then the byte
// figures. `sizesFit` is false when a byte figure overflowed; `moves` when any byte is to be
// copied, which needs two non-empty records.
inline void check_copy(const Backend& b, std::string_view operation, DeviceType dstType,
                       DeviceType srcType, const Pointer& dst, const Pointer& src, bool sizesFit,
                       bool moves) {
    opening_check(b, operation);
    if (dst.type != dstType || src.type != srcType) fail_invalid_device(b, operation);
    if (names_no_device_block(b, dstType, dst) || names_no_device_block(b, srcType, src)) {
        park(b, b.empty_device_record);
    } else if (!sizesFit || (moves && (dst.data == nullptr || src.data == nullptr))) {
        park(b, b.invalid_value);
    }
    check(b, operation);
}

// The record types a device transfer requires: host = CPU, device = the backend's own.
inline void check_transfer(const Backend& b, std::string_view operation, CopyDirection direction,
                           const Pointer& dst, const Pointer& src, bool sizesFit, bool moves) {
    const DeviceType srcType = direction == CopyDirection::h2d ? DeviceType::CPU : b.type;
    const DeviceType dstType = direction == CopyDirection::d2h ? DeviceType::CPU : b.type;
    check_copy(b, operation, dstType, srcType, dst, src, sizesFit, moves);
}

// A copy_data request in bytes.
struct ByteRange {
    std::uint64_t dstOffset = 0;
    std::uint64_t srcOffset = 0;
    std::uint64_t bytes = 0;
    bool fits = false;
};

inline ByteRange scale_range(std::uint64_t dstOffset, std::uint64_t srcOffset, std::uint64_t count,
                             std::uint64_t elementSize) {
    ByteRange r;
    std::uint64_t dstEnd = 0, srcEnd = 0;
    r.fits = multiply(dstOffset, elementSize, r.dstOffset) &&
             multiply(srcOffset, elementSize, r.srcOffset) &&
             multiply(count, elementSize, r.bytes) && add(r.dstOffset, r.bytes, dstEnd) &&
             add(r.srcOffset, r.bytes, srcEnd);
    return r;
}

// A device backend's copy_data after its checks: the operation's name and the byte figures.
struct CopyRequest {
    std::string_view operation;
    ByteRange range;
};

inline CopyRequest check_copy_data(const Backend& b, CopyDirection direction, const Pointer& dst,
                                   const Pointer& src, std::uint64_t dstOffset,
                                   std::uint64_t srcOffset, std::uint64_t count,
                                   std::uint64_t elementSize) {
    const CopyRequest q{copy_data_name(direction),
                        scale_range(dstOffset, srcOffset, count, elementSize)};
    check_transfer(b, q.operation, direction, dst, src, q.range.fits, q.range.bytes > 0);
    return q;
}

// Pointer arithmetic on a host or device address, in bytes; an empty record stays null.
inline void* at(void* base, std::uint64_t offset) {
    return base == nullptr ? nullptr : static_cast<char*>(base) + offset;
}

}  // namespace tessyl::detail
