#include <cstdint>
#include <cstring>

#include "core/gpgpu/memory_frame.h"
#include "platform/memory.h"

namespace tessyl::cpu {

namespace {

struct Host {
    static constexpr const detail::Backend& backend = detail::kCpu;
    static constexpr std::uint64_t kAlignment = 8;

    // (count * s / 8 + 1) * 8: a multiple of 8 always larger than asked, so even 0 elements
    // get a block of their own.
    static bool block_size(std::uint64_t count, std::uint64_t elementSize, std::uint64_t& bytes) {
        std::uint64_t asked = 0;
        return detail::multiply(count, elementSize, asked) &&
               detail::multiply(asked / kAlignment + 1, kAlignment, bytes);
    }
    static int target() { return 0; }
    static std::int32_t allocate(int, std::uint64_t bytes, void*& data) {
        data = bytes > SIZE_MAX ? nullptr : platform::aligned_alloc(bytes, kAlignment);
        return data == nullptr ? backend.out_of_memory : 0;
    }
    static std::int32_t owner(void*) { return get_current_device_id(); }
    static std::int32_t release(void* data) {
        platform::aligned_free(data);
        return 0;
    }
};

}  // namespace

namespace untyped {

Pointer memory_alloc(std::uint64_t count, std::uint64_t elementSize) {
    return detail::allocate_block<Host>(count, elementSize);
}

void copy_data_h2h(const Pointer& dst, const Pointer& src, std::uint64_t dstOffset,
                   std::uint64_t srcOffset, std::uint64_t count, std::uint64_t elementSize) {
    constexpr std::string_view operation = "copy_data_h2h";
    const detail::ByteRange r = detail::scale_range(dstOffset, srcOffset, count, elementSize);
    detail::check_copy(Host::backend, operation, DeviceType::CPU, DeviceType::CPU, dst, src, r.fits,
                       r.bytes > 0);
    // memmove: a copy within one block may overlap itself.
    if (r.bytes > 0) {
        std::memmove(detail::at(dst.data, r.dstOffset), detail::at(src.data, r.srcOffset), r.bytes);
    }
    synchronize(operation);
}

}  // namespace untyped

void memory_free(Pointer& record) {
    detail::release_block<Host>(record);
}

void synchronize(std::string_view operation) {
    if (detail::has_current_device(Host::backend)) detail::check(Host::backend, operation);
}

}  // namespace tessyl::cpu
