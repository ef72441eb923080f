// The CPU kernel launcher: one kernel call per position of a two-dimensional range, spread
// over the host's cores with OpenMP.
//
// Per slice a wrapper calls, on one thread:
//   cpu::init_launcher_2d(width, height);
//   auto args = cpu::transform_tuple(name, view, value);         // (descriptor, value, 0)
//   cpu::launch_kernel<kernel>(name, args);
// where `kernel` is a function taking (descriptor, scalars..., x, y, xBound, yBound, 0). It is
// a template argument, so the compiler inlines the per-pixel body into the loops. Calls of one
// launch run concurrently, each on its own copy of the arguments, and must write only the
// elements of their own pixel; positions beyond the image reach the kernel, which skips them.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/kernels/launcher_frame.h"

// The per-position call must melt into the loop around it: a call per pixel costs more than
// most kernels' work.
#if defined(_MSC_VER)
#define TESSYL_INLINE_CALL __forceinline
#else
#define TESSYL_INLINE_CALL inline __attribute__((always_inline))
#endif

namespace tessyl::cpu {

// Arms the calling thread's CPU launcher with the extents of the next launch. Fails with the
// CPU invalid-device error when the CPU has no device or the thread has none selected.
inline void init_launcher_2d(std::int32_t extentX, std::int32_t extentY) {
    detail::init_launcher_2d(detail::kCpu, extentX, extentY);
}

// The kernel argument tuple of one slice view: images become descriptors, scalars stay, and
// the trailing int32 0 is appended.
template <class... A>
auto transform_tuple(std::string_view name, const A&... arguments) {
    return detail::transform_tuple(detail::kCpu, name, arguments...);
}

namespace launch_detail {

// How the positions are visited: one loop over the whole range unless a block shape is set.
enum class Mode { flat, tiled, emulated };

struct Geometry {
    Mode mode = Mode::flat;
    std::int32_t extentX = 0;
    std::int32_t extentY = 0;
    std::int64_t blockX = 0;
    std::int64_t blockY = 0;
    std::int64_t xBound = 0;  // the extents rounded up to whole blocks
    std::int64_t yBound = 0;
};

// The timed "prepare kernel" phase: the loop bounds and the mode. Starts "launch kernel".
Geometry prepare(detail::Launch& launch);
// After the run: a failure already pending on the CPU, then the "launch kernel" line.
void finish(detail::Launch& launch);

// Upper bound on the threads one emulated block asks for: every position is computed whatever
// the number granted, so asking for more only costs thread creation.
inline constexpr std::int64_t kMaxEmulatedThreads = 1024;

inline std::int32_t bound32(std::int64_t v) {
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// One kernel call: the tuple's leading arguments, the position, the bounds, the trailing 0.
template <auto Kernel, class Tuple, std::size_t... I>
TESSYL_INLINE_CALL void call(const Tuple& args, std::int32_t x, std::int32_t y, std::int32_t xBound,
                             std::int32_t yBound, std::index_sequence<I...>) {
    Kernel(std::get<I>(args)..., x, y, xBound, yBound, std::get<sizeof...(I)>(args));
}

// A position of a block, skipped when it lies beyond what a 32-bit position can name (it is
// beyond the image then).
template <auto Kernel, class Tuple, class Leading>
TESSYL_INLINE_CALL void call_at(const Tuple& args, std::int64_t x, std::int64_t y,
                                const Geometry& g) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (x > kMax || y > kMax) return;
    call<Kernel>(args, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                 bound32(g.xBound), bound32(g.yBound), Leading{});
}

// Every position of the range in row order, each OpenMP thread taking one contiguous run of
// the linear index as a static schedule would; a run is walked row piece by row piece, so the
// position needs one division per row rather than per pixel.
template <auto Kernel, class Tuple, class Leading>
void run_flat(const Tuple& args, const Geometry& g) {
    const std::int64_t ex = g.extentX;
    const std::int64_t total = ex * g.extentY;
    if (total < 1) return;
    const std::int32_t xBound = bound32(g.xBound);
    const std::int32_t yBound = bound32(g.yBound);
#pragma omp parallel
    {
        // Each thread calls from its own copy of the arguments: a copy whose address no kernel
        // can see lets the compiler keep the descriptors' fields in registers across the
        // kernel's stores.
        const Tuple local = args;
        const std::int64_t threads = omp_get_num_threads();
        const std::int64_t t = omp_get_thread_num();
        const std::int64_t share = total / threads;
        const std::int64_t extra = total % threads;
        std::int64_t i = t * share + std::min(t, extra);
        const std::int64_t end = i + share + (t < extra ? 1 : 0);
        while (i < end) {
            const auto y = static_cast<std::int32_t>(i / ex);
            const std::int64_t x0 = i % ex;
            const std::int64_t x1 = std::min(ex, x0 + (end - i));
            for (std::int64_t x = x0; x < x1; ++x) {
                call<Kernel>(local, static_cast<std::int32_t>(x), y, xBound, yBound, Leading{});
            }
            i += x1 - x0;
        }
    }
}

// Tile by tile in row order; inside each tile one static-schedule loop over its positions.
template <auto Kernel, class Tuple, class Leading>
void run_tiled(const Tuple& args, const Geometry& g) {
    const std::int64_t bx = g.blockX;
    const std::int64_t positions = bx * g.blockY;
#pragma omp parallel
    for (std::int64_t y0 = 0; y0 < g.yBound; y0 += g.blockY) {
        for (std::int64_t x0 = 0; x0 < g.xBound; x0 += bx) {
#pragma omp for schedule(static)
            for (std::int64_t i = 0; i < positions; ++i) {
                call_at<Kernel, Tuple, Leading>(args, x0 + i % bx, y0 + i / bx, g);
            }
        }
    }
}

// As a device would run blocks: one parallel region per tile with as many threads as the
// block has positions. A runtime may grant fewer threads; each granted thread then strides
// over the tile, so no position is left out.
template <auto Kernel, class Tuple, class Leading>
void run_emulated(const Tuple& args, const Geometry& g) {
    const std::int64_t bx = g.blockX;
    const std::int64_t positions = bx * g.blockY;
    const auto asked = static_cast<int>(std::min(positions, kMaxEmulatedThreads));
    for (std::int64_t y0 = 0; y0 < g.yBound; y0 += g.blockY) {
        for (std::int64_t x0 = 0; x0 < g.xBound; x0 += bx) {
#pragma omp parallel num_threads(asked)
            {
                const std::int64_t granted = omp_get_num_threads();
                for (std::int64_t t = omp_get_thread_num(); t < positions; t += granted) {
                    call_at<Kernel, Tuple, Leading>(args, x0 + t % bx, y0 + t / bx, g);
                }
            }
        }
    }
}

}  // namespace launch_detail

// Runs `Kernel` once for every position of the armed range (see the top of this file) and
// resets the launcher, also when it throws. Fails with the CPU invalid-value error for
// extents not armed or not positive, with the invalid-device error without a CPU device.
template <auto Kernel, class... A>
void launch_kernel(std::string_view name, const std::tuple<A...>& args) {
    static_assert(sizeof...(A) >= 1, "the argument tuple ends with the trailing int32");
    using Tuple = std::tuple<A...>;
    using Leading = std::make_index_sequence<sizeof...(A) - 1>;
    detail::Launch launch(detail::kCpu, name);
    const launch_detail::Geometry g = launch_detail::prepare(launch);
    switch (g.mode) {
        case launch_detail::Mode::emulated:
            launch_detail::run_emulated<Kernel, Tuple, Leading>(args, g);
            break;
        case launch_detail::Mode::tiled:
            launch_detail::run_tiled<Kernel, Tuple, Leading>(args, g);
            break;
        case launch_detail::Mode::flat:
            launch_detail::run_flat<Kernel, Tuple, Leading>(args, g);
            break;
    }
    launch_detail::finish(launch);
}

}  // namespace tessyl::cpu

#undef TESSYL_INLINE_CALL
