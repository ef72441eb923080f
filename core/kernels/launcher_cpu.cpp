#include "core/kernels/launcher_cpu.h"

#include "core/gpgpu/memory_frame.h"

namespace tessyl::cpu::launch_detail {

namespace {

// `extent` rounded up to a multiple of `block` (both positive), in 64 bits: the rounding of an
// extent near the 32-bit limit must not wrap.
std::int64_t round_up(std::int64_t extent, std::int64_t block) {
    const std::int64_t padded = extent + block - 1;
    return padded - padded % block;
}

}  // namespace

Geometry prepare(detail::Launch& launch) {
    launch.start();
    const LauncherState& s = launch.state();
    Geometry g;
    g.extentX = s.extentX;
    g.extentY = s.extentY;
    g.blockX = s.blockX;
    g.blockY = s.blockY;
    if (g.blockX > 0 && g.blockY > 0) {
        g.xBound = round_up(g.extentX, g.blockX);
        g.yBound = round_up(g.extentY, g.blockY);
        g.mode = s.explicitBlock ? Mode::emulated : Mode::tiled;
    } else {
        g.xBound = g.extentX;
        g.yBound = g.extentY;
        g.mode = Mode::flat;
    }
    launch.end("prepare kernel");
    launch.start();
    return g;
}

void finish(detail::Launch& launch) {
    if (detail::has_current_device(launch.backend())) launch.check();
    launch.end("launch kernel");
}

}  // namespace tessyl::cpu::launch_detail
