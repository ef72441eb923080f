// Device memory operations: allocation, release and copies of element storage on the calling
// thread's current device of each backend, metered against that device's budget.
//
// Offsets, counts, widths and pitches are counted in elements of T; byte figures handed to a
// runtime are those counts times sizeof(T). Every operation has finished its device work when
// it returns. Failures are logged and thrown through the backend's error handling
// (core/gpgpu/errors.h) under the operation's name; a request whose byte figures do not fit
// 64 bits, or a copy of a non-empty range from or to an empty record, fails with the
// backend's invalid-value code before anything is touched. On OpenCL a copy naming an OpenCL
// record without a buffer fails, whatever its count and before the other figures are looked
// at, with the runtime's own CL_INVALID_MEM_OBJECT (-38), also before anything is touched.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/image/Pointer.h"

namespace tessyl {

// Transfers of a device backend: h = host memory (a CPU record), d = memory of the
// operation's own backend.
enum class CopyDirection { h2d, d2h, d2d };

// copy_data_h2d, copy_data_d2h and copy_data_d2d of a device backend: `count` elements from
// element `srcOffset` of `src` to element `dstOffset` of `dst`, over the backend's
// untyped::copy_data.
#define TESSYL_DEVICE_COPY_DATA(direction)                                                      \
    template <class T>                                                                          \
    void copy_data_##direction(const Pointer& dst, const Pointer& src, std::uint64_t dstOffset, \
                               std::uint64_t srcOffset, std::uint64_t count) {                  \
        untyped::copy_data(CopyDirection::direction, dst, src, dstOffset, srcOffset, count,     \
                           sizeof(T));                                                          \
    }

// copy_matrix_h2d, copy_matrix_d2h and copy_matrix_d2d (CUDA): `height` rows of `width`
// elements; row r starts at offset + r * pitch on each side (pitches in elements).
#define TESSYL_DEVICE_COPY_MATRIX(direction)                                                      \
    template <class T>                                                                            \
    void copy_matrix_##direction(const Pointer& dst, const Pointer& src, std::uint64_t dstOffset, \
                                 std::uint64_t srcOffset, std::uint64_t dstPitch,                 \
                                 std::uint64_t srcPitch, std::uint64_t width,                     \
                                 std::uint64_t height) {                                          \
        untyped::copy_matrix(CopyDirection::direction, dst, src, dstOffset, srcOffset, dstPitch,  \
                             srcPitch, width, height, sizeof(T));                                 \
    }

namespace cpu {
namespace untyped {
Pointer memory_alloc(std::uint64_t count, std::uint64_t elementSize);
void copy_data_h2h(const Pointer& dst, const Pointer& src, std::uint64_t dstOffset,
                   std::uint64_t srcOffset, std::uint64_t count, std::uint64_t elementSize);
}  // namespace untyped

// An 8-byte aligned block of (count * sizeof(T) / 8 + 1) * 8 bytes: always larger than asked.
template <class T>
Pointer memory_alloc(std::uint64_t count) {
    return untyped::memory_alloc(count, sizeof(T));
}
// Releases the block of a CPU record and empties it; an empty record is left alone.
void memory_free(Pointer& record);
// Overlapping ranges (within one block) are copied as if through a temporary.
template <class T>
void copy_data_h2h(const Pointer& dst, const Pointer& src, std::uint64_t dstOffset,
                   std::uint64_t srcOffset, std::uint64_t count) {
    untyped::copy_data_h2h(dst, src, dstOffset, srcOffset, count, sizeof(T));
}
// Raises a failure still pending on the current CPU device.
void synchronize(std::string_view operation);
}  // namespace cpu

namespace cuda {
namespace untyped {
Pointer memory_alloc(std::uint64_t count, std::uint64_t elementSize);
Pointer memory_alloc_pitch(std::uint64_t width, std::uint64_t height, std::uint64_t& pitch,
                           std::uint64_t elementSize);
void copy_data(CopyDirection direction, const Pointer& dst, const Pointer& src,
               std::uint64_t dstOffset, std::uint64_t srcOffset, std::uint64_t count,
               std::uint64_t elementSize);
void copy_matrix(CopyDirection direction, const Pointer& dst, const Pointer& src,
                 std::uint64_t dstOffset, std::uint64_t srcOffset, std::uint64_t dstPitch,
                 std::uint64_t srcPitch, std::uint64_t width, std::uint64_t height,
                 std::uint64_t elementSize);
}  // namespace untyped

template <class T>
Pointer memory_alloc(std::uint64_t count) {
    return untyped::memory_alloc(count, sizeof(T));
}
// `height` rows of `width` elements, padded by the runtime; `pitch` receives the row pitch in
// bytes (0 on failure) and the record's size is height * pitch.
template <class T>
Pointer memory_alloc_pitch(std::uint64_t width, std::uint64_t height, std::uint64_t& pitch) {
    return untyped::memory_alloc_pitch(width, height, pitch, sizeof(T));
}
void memory_free(Pointer& record);
TESSYL_DEVICE_COPY_DATA(h2d)
TESSYL_DEVICE_COPY_DATA(d2h)
TESSYL_DEVICE_COPY_DATA(d2d)
TESSYL_DEVICE_COPY_MATRIX(h2d)
TESSYL_DEVICE_COPY_MATRIX(d2h)
TESSYL_DEVICE_COPY_MATRIX(d2d)
// Waits for all work on the current CUDA device; does nothing without one.
void synchronize(std::string_view operation);
}  // namespace cuda

namespace opencl {
namespace untyped {
Pointer memory_alloc(std::uint64_t count, std::uint64_t elementSize);
void copy_data(CopyDirection direction, const Pointer& dst, const Pointer& src,
               std::uint64_t dstOffset, std::uint64_t srcOffset, std::uint64_t count,
               std::uint64_t elementSize);
}  // namespace untyped

template <class T>
Pointer memory_alloc(std::uint64_t count) {
    return untyped::memory_alloc(count, sizeof(T));
}
void memory_free(Pointer& record);
TESSYL_DEVICE_COPY_DATA(h2d)
TESSYL_DEVICE_COPY_DATA(d2h)
TESSYL_DEVICE_COPY_DATA(d2d)
// Flushes and finishes the current OpenCL device's queue; does nothing without a device.
void synchronize(std::string_view operation);
}  // namespace opencl

}  // namespace tessyl

#undef TESSYL_DEVICE_COPY_DATA
#undef TESSYL_DEVICE_COPY_MATRIX
