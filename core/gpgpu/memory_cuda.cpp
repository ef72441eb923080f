#include "core/gpgpu/memory_frame.h"
#include "core/gpgpu/runtime_cuda.h"

namespace tessyl::cuda {

namespace {

// Pitched rows are estimated at this many elements' granularity when asking the budget.
constexpr std::uint64_t kPitchEstimateElements = 128;

struct Device {
    static constexpr const detail::Backend& backend = detail::kCuda;

    static bool block_size(std::uint64_t count, std::uint64_t elementSize, std::uint64_t& bytes) {
        return detail::multiply(count, elementSize, bytes);
    }
    static int target() { return 0; }  // the runtime allocates on its current device
    static std::int32_t allocate(int, std::uint64_t bytes, void*& data) {
        return cuda_runtime::allocate(data, bytes);
    }
    static std::int32_t owner(void* data) {
        std::int32_t ordinal = -1;
        if (cuda_runtime::owner_ordinal(data, ordinal) == 0) {
            const std::vector<std::int32_t>& ordinals = cuda_devices();
            for (std::size_t i = 0; i < ordinals.size(); ++i) {
                if (ordinals[i] == ordinal) return static_cast<std::int32_t>(i);
            }
        }
        return get_current_device_id();
    }
    static std::int32_t release(void* data) { return cuda_runtime::release(data); }
};

cuda_runtime::CopyKind kind_of(CopyDirection direction) {
    switch (direction) {
        case CopyDirection::h2d:
            return cuda_runtime::CopyKind::HostToDevice;
        case CopyDirection::d2h:
            return cuda_runtime::CopyKind::DeviceToHost;
        case CopyDirection::d2d:
            break;
    }
    return cuda_runtime::CopyKind::DeviceToDevice;
}

}  // namespace

namespace untyped {

Pointer memory_alloc(std::uint64_t count, std::uint64_t elementSize) {
    return detail::allocate_block<Device>(count, elementSize);
}

Pointer memory_alloc_pitch(std::uint64_t width, std::uint64_t height, std::uint64_t& pitch,
                           std::uint64_t elementSize) {
    constexpr std::string_view operation = "memory_alloc_pitch";
    const detail::Backend& b = Device::backend;
    pitch = 0;
    Pointer result{b.type, 0, nullptr};
    detail::opening_check(b, operation);

    // The budget is asked for rows rounded up to whole groups of 128 elements; the runtime's
    // real pitch is known only after the allocation.
    const std::uint64_t groups =
        width / kPitchEstimateElements + (width % kPitchEstimateElements != 0 ? 1 : 0);
    std::uint64_t rowBytes = 0, rounded = 0, estimate = 0;
    const bool fits = detail::multiply(width, elementSize, rowBytes) &&
                      detail::multiply(groups, kPitchEstimateElements, rounded) &&
                      detail::multiply(rounded, elementSize, estimate) &&
                      detail::multiply(estimate, height, estimate);
    if (!fits) detail::park(b, b.invalid_value);
    detail::check(b, operation);

    MemoryPoolInfo& entry = detail::current_entry(b);
    void* data = nullptr;
    std::uint64_t rowPitch = 0;
    detail::guarded_allocation(b, operation, [&] {
        entry.Alloc(estimate, detail::kMiB);
        detail::park(b, cuda_runtime::allocate_pitch(data, rowPitch, rowBytes, height));
    });
    if (detail::settings(b).last_error == 0) pitch = rowPitch;
    detail::check(b, operation);

    result.size = height * pitch;
    result.data = data;
    detail::meter(entry, static_cast<std::int64_t>(result.size));
    return result;
}

void copy_data(CopyDirection direction, const Pointer& dst, const Pointer& src,
               std::uint64_t dstOffset, std::uint64_t srcOffset, std::uint64_t count,
               std::uint64_t elementSize) {
    const auto [operation, r] = detail::check_copy_data(Device::backend, direction, dst, src,
                                                        dstOffset, srcOffset, count, elementSize);
    detail::park(Device::backend, cuda_runtime::copy(detail::at(dst.data, r.dstOffset),
                                                     detail::at(src.data, r.srcOffset), r.bytes,
                                                     kind_of(direction)));
    synchronize(operation);
}

void copy_matrix(CopyDirection direction, const Pointer& dst, const Pointer& src,
                 std::uint64_t dstOffset, std::uint64_t srcOffset, std::uint64_t dstPitch,
                 std::uint64_t srcPitch, std::uint64_t width, std::uint64_t height,
                 std::uint64_t elementSize) {
    const std::string_view operation = detail::copy_matrix_name(direction);
    std::uint64_t dstStart = 0, srcStart = 0, dstRow = 0, srcRow = 0, rowBytes = 0;
    const bool fits = detail::multiply(dstOffset, elementSize, dstStart) &&
                      detail::multiply(srcOffset, elementSize, srcStart) &&
                      detail::multiply(dstPitch, elementSize, dstRow) &&
                      detail::multiply(srcPitch, elementSize, srcRow) &&
                      detail::multiply(width, elementSize, rowBytes);
    detail::check_transfer(Device::backend, operation, direction, dst, src, fits,
                           rowBytes > 0 && height > 0);
    detail::park(Device::backend, cuda_runtime::copy_2d(detail::at(dst.data, dstStart), dstRow,
                                                        detail::at(src.data, srcStart), srcRow,
                                                        rowBytes, height, kind_of(direction)));
    synchronize(operation);
}

}  // namespace untyped

void memory_free(Pointer& record) {
    detail::release_block<Device>(record);
}

void synchronize(std::string_view operation) {
    detail::synchronize_device(Device::backend, operation,
                               [] { return cuda_runtime::synchronize(); });
}

}  // namespace tessyl::cuda
