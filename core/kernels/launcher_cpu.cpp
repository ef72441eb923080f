/*
 * Derives one CPU launch's loop geometry from the thread's launcher state and closes the launch
 * afterwards; launch_kernel calls prepare, then the mode's loop, then finish.
 */
#include "core/kernels/launcher_cpu.h"

#include "core/gpgpu/memory_frame.h"

namespace tessyl::cpu::launch_detail {

Geometry prepare(detail::Launch& launch) {
    launch.start();
    const LauncherState& s = launch.state();
    Geometry g;
    g.extentX = s.extentX;
    g.extentY = s.extentY;
    g.blockX = s.blockX;
    g.blockY = s.blockY;
    if (g.blockX > 0 && g.blockY > 0) {
        // Bounds padded to whole blocks: extent 100 with block 32 gives 128.
        g.xBound = detail::round_up(g.extentX, g.blockX);
        g.yBound = detail::round_up(g.extentY, g.blockY);
        g.mode = s.explicitBlock ? Mode::emulated : Mode::tiled;
    } else {
        g.xBound = g.extentX;
        g.yBound = g.extentY;
        g.mode = Mode::flat;
    }
    launch.end("prepare kernel");
    // Opens the "launch kernel" phase that finish ends.
    launch.start();
    return g;
}

void finish(detail::Launch& launch) {
    if (detail::has_current_device(launch.backend())) launch.check();
    launch.end("launch kernel");
}

}  // namespace tessyl::cpu::launch_detail
