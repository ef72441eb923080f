#include "core/kernels/launcher_cuda.h"

#include "core/gpgpu/memory.h"
#include "core/gpgpu/memory_frame.h"
#include "core/gpgpu/runtime_cuda.h"

namespace tessyl::cuda {

namespace {

constexpr std::int32_t kWarp = 32;

// ceil(extent / block) as the runtime's unsigned 32-bit grid dimension.
std::uint32_t blocks_over(std::int32_t extent, std::int32_t block) {
    const auto e = static_cast<std::uint32_t>(extent);
    const auto b = static_cast<std::uint32_t>(block);
    return (e + b - 1) / b;
}

}  // namespace

BlockShape compute_threads_per_block(const void* stub) {
    constexpr std::string_view context = "compute_threads_per_block";
    const detail::Backend& b = detail::kCuda;
    BlockShape shape;
    detail::require_device(b, context);
    std::int32_t minGridSize = 0, blockSize = 0;
    detail::park(b, cuda_runtime::suggested_block_size(stub, minGridSize, blockSize));
    detail::check(b, context);
    shape.x = kWarp;
    // A suggestion below one warp would give blocks of no rows; one row is the least.
    shape.y = blockSize / kWarp > 0 ? blockSize / kWarp : 1;
    return shape;
}

namespace launch_detail {

void launch(std::string_view name, const StubCall& call) {
    detail::Launch launch(detail::kCuda, name);
    launch.start();
    const LauncherState& s = launch.state();
    BlockShape block;
    if (s.blockX > 0 && s.blockY > 0) {
        block.x = s.blockX;
        block.y = s.blockY;
    } else {
        block = compute_threads_per_block(call.stub);
    }
    launch.end("prepare kernel");
    launch.start();
    const cuda_runtime::Dim3 grid{blocks_over(s.extentX, block.x), blocks_over(s.extentY, block.y),
                                  1};
    const cuda_runtime::Dim3 threads{static_cast<std::uint32_t>(block.x),
                                     static_cast<std::uint32_t>(block.y), 1};
    // A configuration the runtime refuses is not launched; its status surfaces below.
    if (cuda_runtime::push_configuration(grid, threads) == 0) call.invoke(call.bound);
    detail::park(launch.backend(), cuda_runtime::last_error());
    synchronize(launch.context());
    launch.end("launch kernel");
}

}  // namespace launch_detail

}  // namespace tessyl::cuda
