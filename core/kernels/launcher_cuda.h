// The CUDA kernel launcher: what the kernel-launch syntax does, spelled out so that it can be
// checked, timed and reported like every other backend's launch.
//
// Per slice a wrapper calls, on one thread:
//   cuda::init_launcher_2d(width, height);
//   auto args = cuda::transform_tuple(name, view, value);        // (descriptor, value, 0)
//   cuda::launch_kernel(name, _cudavalue_setter_kernelr32, args);
// where the second argument is the kernel's host launch stub (the host function nvcc makes of
// a __global__ kernel). Blocks are 32 threads wide and as high as the occupancy calculator
// suggests; the grid covers the armed range, and the kernel skips positions beyond it.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/kernels/launcher_frame.h"

namespace tessyl::cuda {

inline void init_launcher_2d(std::int32_t extentX, std::int32_t extentY) {
    detail::init_launcher_2d(detail::kCuda, extentX, extentY);
}

template <class... A>
auto transform_tuple(std::string_view name, const A&... arguments) {
    return detail::transform_tuple(detail::kCuda, name, arguments...);
}

struct BlockShape {
    std::int32_t x = 1;
    std::int32_t y = 1;
    std::int32_t z = 1;
};

// The block shape for a kernel, from its host launch stub: 32 threads across and the
// occupancy calculator's suggested block size divided by 32 down, at least 1.
BlockShape compute_threads_per_block(const void* stub);

namespace launch_detail {

// The host launch stub, for the occupancy calculator, and how to call it with the launch's
// arguments once the configuration is pushed.
struct StubCall {
    const void* stub;
    void (*invoke)(const void* bound);
    const void* bound;
};

void launch(std::string_view name, const StubCall& call);

template <class... P>
const void* stub_address(void (*stub)(P...)) {
    return reinterpret_cast<const void*>(stub);
}

}  // namespace launch_detail

// Runs the kernel of host launch stub `stub` over the armed range and resets the launcher, also
// when it throws. Fails with the CUDA invalid-value error for extents not armed or not
// positive, invalid-device without a CUDA device, and with whatever the runtime reports for the
// launch or while synchronising.
template <class... P, class... A>
void launch_kernel(std::string_view name, void (*stub)(P...), const std::tuple<A...>& args) {
    static_assert(sizeof...(P) == sizeof...(A), "one argument per kernel parameter");
    struct Bound {
        void (*stub)(P...);
        const std::tuple<A...>* args;
    };
    const Bound bound{stub, &args};
    const launch_detail::StubCall call{launch_detail::stub_address(stub),
                                       [](const void* b) {
                                           const Bound& c = *static_cast<const Bound*>(b);
                                           std::apply(c.stub, *c.args);
                                       },
                                       &bound};
    launch_detail::launch(name, call);
}

}  // namespace tessyl::cuda
