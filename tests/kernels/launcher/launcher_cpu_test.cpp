// The CPU launcher: which positions a launch visits in each of its modes, what each call
// receives, its errors and state, and its timing lines.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/gpgpu/devices.h"
#include "core/image/ZadImageInfoKernel.h"
#include "core/kernels/launcher_cpu.h"
#include "gpgpu/gpgpu_test_support.h"
#include "launcher_test_support.h"

using namespace gpgpu_test;
using tessyl::ZadImageInfoKernel;

namespace {

// Kernel name passed to every launch. It appears in the error context and in the timing lines
// checked below.
constexpr const char* kName = "_cpumark_kernel";

// A grid of visit counters, wide and high enough for every position a launch may pass.
struct Visits {
    // Counters start at zero, one per position of a columns x rows grid.
    Visits(std::int32_t columns, std::int32_t rows)
        : width(columns), height(rows), counts(static_cast<std::size_t>(columns) * rows, 0) {}

    // Row-major int32 descriptor: device id -1, nodata -1, one slice, one channel, pitch equal to
    // width, offset 0, not pitched. Element (x, y) therefore sits at y x width + x, as at() reads
    // it.
    ZadImageInfoKernel<std::int32_t> descriptor() {
        return {-1, counts.data(), -1, width, height, 1, 1, width, 0, false};
    }
    std::int32_t at(std::int32_t x, std::int32_t y) const {
        return counts[static_cast<std::size_t>(y) * width + x];
    }

    std::int32_t width;
    std::int32_t height;
    std::vector<std::int32_t> counts;
};

// What calls saw besides their position; any call outside the counter grid is counted apart.
std::atomic<int> g_outside{0};
std::atomic<std::int64_t> g_bounds{-1};  // xBound * 2^32 + yBound of the last call
std::atomic<int> g_nonzeroTrailing{0};

// The test kernel: counts each call at its position. It deliberately has no image bounds:
// positions beyond the extents (block padding) must arrive and are counted too.
void mark(ZadImageInfoKernel<std::int32_t> grid, std::int32_t step, std::int32_t x, std::int32_t y,
          std::int32_t xBound, std::int32_t yBound, std::int32_t trailing) {
    // yBound is cast to uint32 first so that a negative value cannot sign-extend into the xBound
    // half. Only the last call's pair is kept, and every call of one launch is expected to pass
    // the same pair.
    g_bounds = (static_cast<std::int64_t>(xBound) << 32) | static_cast<std::uint32_t>(yBound);
    // The launcher appends a trailing int32 that must arrive as 0 on every call.
    if (trailing != 0) ++g_nonzeroTrailing;
    // Positions off the counter grid are counted apart and never written, so an oversized launch
    // cannot write outside the vector.
    if (x < 0 || y < 0 || x >= grid.width || y >= grid.height) {
        ++g_outside;
        return;
    }
    // Atomic because OpenMP threads share the grid. A position visited twice then reads 2 instead
    // of losing an update.
    std::atomic_ref<std::int32_t>(grid.data[tessyl::element_index(grid, x, y, 0)]) += step;
}

// Records the order of calls, for a launch on one thread.
std::vector<std::pair<std::int32_t, std::int32_t>> g_order;
void record(ZadImageInfoKernel<std::int32_t>, std::int32_t, std::int32_t x, std::int32_t y,
            std::int32_t, std::int32_t, std::int32_t) {
    // push_back is unsynchronised, so only a single-threaded launch may use record.
    g_order.emplace_back(x, y);
}

class CpuLauncher : public ::testing::Test {
  protected:
    // The globals outlive each launch. Resetting them here, and by hand between cases, keeps one
    // launch's counts out of the next.
    void SetUp() override {
        g_outside = 0;
        g_bounds = -1;
        g_nonzeroTrailing = 0;
        g_order.clear();
    }
    static void expect_idle() {
        launcher_test::expect_idle(tessyl::thread_settings().cpu.launcher);
    }
    // Writes the block shape straight into the calling thread's launcher state. launch calls it
    // after arming.
    static void set_block(std::int32_t bx, std::int32_t by, bool explicitBlock) {
        tessyl::LauncherState& s = tessyl::thread_settings().cpu.launcher;
        s.blockX = bx;
        s.blockY = by;
        s.explicitBlock = explicitBlock;
    }
    // Launches `mark` over (ex, ey) with the given block shape into `visits`.
    static void launch(Visits& visits, std::int32_t ex, std::int32_t ey, std::int32_t bx = 0,
                       std::int32_t by = 0, bool explicitBlock = false) {
        tessyl::cpu::init_launcher_2d(ex, ey);
        set_block(bx, by, explicitBlock);
        // Step 1 adds one per visit, and the 0 fills the trailing argument.
        tessyl::cpu::launch_kernel<mark>(kName, std::make_tuple(visits.descriptor(), 1, 0));
    }

    SettingsGuard restore;
    // Collects the log lines the launcher writes, which lines(log) reads back.
    CapturedLog log;
};

struct ModeCase {
    const char* name;
    std::int32_t ex, ey, bx, by;
    bool explicitBlock;
    std::int32_t xBound, yBound;  // every position below these is visited once
};

// With no block, or with only one block dimension, the launch is flat and covers exactly the
// extents, for example 7 x 2 with bx 4 and by 0. Tiled and emulated launches round each extent up
// to a multiple of the block: 5 x 3 in 4 x 2 blocks covers 8 x 4, and 1 x 100 in 32 x 8 blocks
// covers 32 x 104. The kernel receives these rounded bounds.
TEST_F(CpuLauncher, EveryModeVisitsEachPositionUpToTheBoundsOnce) {
    const ModeCase cases[] = {
        {"flat", 5, 3, 0, 0, false, 5, 3},
        {"flat, one position", 1, 1, 0, 0, false, 1, 1},
        {"flat, one block dimension only", 7, 2, 4, 0, false, 7, 2},
        {"tiled", 5, 3, 4, 2, false, 8, 4},
        {"tiled, exact fit", 8, 4, 4, 2, false, 8, 4},
        {"emulated", 5, 3, 4, 2, true, 8, 4},
        {"emulated, one column", 1, 100, 32, 8, true, 32, 104},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's SetUp ran once for the whole test, so each case resets the globals itself.
        SetUp();
        // 40 x 110 counters cover the largest bounds, 32 x 104, with margin left to catch
        // overruns.
        Visits visits(40, 110);
        launch(visits, c.ex, c.ey, c.bx, c.by, c.explicitBlock);
        for (std::int32_t y = 0; y < visits.height; ++y) {
            for (std::int32_t x = 0; x < visits.width; ++x) {
                const int expected = x < c.xBound && y < c.yBound ? 1 : 0;
                ASSERT_EQ(visits.at(x, y), expected) << "x " << x << " y " << y;
            }
        }
        EXPECT_EQ(g_outside, 0);
        EXPECT_EQ(g_bounds, (static_cast<std::int64_t>(c.xBound) << 32) | c.yBound);
        EXPECT_EQ(g_nonzeroTrailing, 0);
        expect_idle();
    }
}

TEST_F(CpuLauncher, FlatModeWalksTheRangeInRowOrder) {
    const int saved = omp_get_max_threads();
    // One OpenMP thread makes the order of calls deterministic.
    omp_set_num_threads(1);
    tessyl::cpu::init_launcher_2d(5, 3);
    Visits unused(1, 1);
    tessyl::cpu::launch_kernel<record>(kName, std::make_tuple(unused.descriptor(), 0, 0));
    // Restored before the assertions, which may return early.
    omp_set_num_threads(saved);
    ASSERT_EQ(g_order.size(), 15u);
    // Row order puts call i at (i % 5, i / 5), so call 7 is at (2, 1).
    EXPECT_EQ(g_order[7], std::make_pair(2, 1));
    for (std::size_t i = 0; i < g_order.size(); ++i) {
        EXPECT_EQ(g_order[i], std::make_pair(static_cast<std::int32_t>(i % 5),
                                             static_cast<std::int32_t>(i / 5)));
    }
}

TEST_F(CpuLauncher, FlatModeSplitsTheRangeOverThreadsWithoutGapsOrOverlap) {
    // Shares that do not divide the range evenly, over more threads than this machine has.
    const int saved = omp_get_max_threads();
    // 13 x 11 = 143 positions, which none of 2, 3 and 7 divides evenly.
    for (int threads : {2, 3, 7}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        Visits visits(13, 11);
        launch(visits, 13, 11);
        for (std::int32_t v : visits.counts) ASSERT_EQ(v, 1);
    }
    omp_set_num_threads(saved);
}

TEST_F(CpuLauncher, EmulatedBlocksAreWholeWhenTheRuntimeGrantsFewerThreads) {
    // Inside an active parallel region a nested one gets a single thread: the 64 positions of
    // each block must still be computed.
    const int savedLevels = omp_get_max_active_levels();
    // With one active level, the launch's parallel region nested inside this one gets a single
    // thread.
    omp_set_max_active_levels(1);
    Visits visits(16, 8);
    bool ran = false;
#pragma omp parallel num_threads(2)
    {
#pragma omp master
        {
            SettingsGuard inner;
            // 10 x 5 in 8 x 8 blocks rounds up to 16 x 8: two blocks that fill the 16 x 8 grid
            // exactly, so every counter must read 1.
            launch(visits, 10, 5, 8, 8, true);
            ran = true;
        }
    }
    omp_set_max_active_levels(savedLevels);
    ASSERT_TRUE(ran);
    for (std::int32_t v : visits.counts) ASSERT_EQ(v, 1);
}

struct FailureCase {
    const char* name;
    void (*arrange)();
    std::string message;
};

// Arming with zero or negative extents does not throw by itself; the failure surfaces at the
// launch. A pending last_error is reported as invalid value and then cleared. Every case must
// leave the launcher idle.
TEST_F(CpuLauncher, FailuresAreRaisedWithTheLaunchContextAndLeaveTheLauncherIdle) {
    const std::string context = " [launch_kernel '_cpumark_kernel']";
    const FailureCase cases[] = {
        {"never armed", [] {}, "cpu invalid value" + context},
        {"zero width", [] { tessyl::cpu::init_launcher_2d(0, 3); }, "cpu invalid value" + context},
        {"zero height", [] { tessyl::cpu::init_launcher_2d(3, 0); }, "cpu invalid value" + context},
        {"negative width", [] { tessyl::cpu::init_launcher_2d(-4, 3); },
         "cpu invalid value" + context},
        {"explicit block without width",
         [] {
             tessyl::cpu::init_launcher_2d(3, 3);
             set_block(0, 4, true);
         },
         "cpu invalid value" + context},
        {"device deselected after arming",
         [] {
             tessyl::cpu::init_launcher_2d(3, 3);
             tessyl::cpu::set_current_device_id(-1);
         },
         "cpu invalid device" + context},
        {"failure pending from before",
         [] {
             tessyl::cpu::init_launcher_2d(3, 3);
             tessyl::thread_settings().cpu.last_error = 3;
         },
         "cpu invalid value" + context},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsGuard scope;
        Visits visits(4, 4);
        c.arrange();
        EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                      tessyl::cpu::launch_kernel<mark>(kName,
                                                       std::make_tuple(visits.descriptor(), 1, 0));
                  }),
                  c.message);
        expect_idle();
        EXPECT_EQ(tessyl::thread_settings().cpu.last_error, 0);
    }
}

TEST_F(CpuLauncher, FailuresBeforeTheRunComputeNothingAndAreLogged) {
    Visits visits(4, 4);
    tessyl::cpu::init_launcher_2d(0, 4);
    EXPECT_THROW(
        tessyl::cpu::launch_kernel<mark>(kName, std::make_tuple(visits.descriptor(), 1, 0)),
        std::runtime_error);
    // The launch fails before any call, so no counter moves.
    for (std::int32_t v : visits.counts) EXPECT_EQ(v, 0);
    // The error is logged once, with the device tag and the +++ ERROR +++ marker before the thrown
    // text.
    EXPECT_EQ(lines(log),
              (std::vector<std::string>{"[CPU 0] +++ ERROR +++ cpu invalid value [launch_kernel "
                                        "'_cpumark_kernel']"}));
}

// Arming covers one launch. A second launch without init_launcher_2d fails, and the counters still
// show only the first launch's single visit.
TEST_F(CpuLauncher, ExtentsServeOneLaunchOnly) {
    Visits visits(4, 4);
    launch(visits, 4, 4);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                  tessyl::cpu::launch_kernel<mark>(kName,
                                                   std::make_tuple(visits.descriptor(), 1, 0));
              }),
              "cpu invalid value [launch_kernel '_cpumark_kernel']");
    for (std::int32_t v : visits.counts) EXPECT_EQ(v, 1);
}

TEST_F(CpuLauncher, ArmingNeedsASelectedDevice) {
    // With no device selected, arming itself throws, with init_launcher_2d as the context.
    tessyl::cpu::set_current_device_id(-1);
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::cpu::init_launcher_2d(4, 4); }),
              "cpu invalid device [init_launcher_2d]");
    expect_idle();
}

// Launcher state is per thread. A fresh thread finds its own launcher unarmed, and its failure
// leaves this thread's arming (extentX 4) in place.
TEST_F(CpuLauncher, EachThreadArmsItsOwnLauncher) {
    tessyl::cpu::init_launcher_2d(4, 4);
    std::string other;
    std::thread([&] {
        Visits visits(4, 4);
        try {
            tessyl::cpu::launch_kernel<mark>(kName, std::make_tuple(visits.descriptor(), 1, 0));
        } catch (const std::runtime_error& e) {
            other = e.what();
        }
    }).join();
    EXPECT_EQ(other, "cpu invalid value [launch_kernel '_cpumark_kernel']");
    EXPECT_EQ(tessyl::thread_settings().cpu.launcher.extentX, 4);
}

TEST_F(CpuLauncher, AtVerbosityFourEveryPhaseWritesOneLineInOrder) {
    tessyl::thread_settings().cpu.verbosity = 4;
    Visits visits(4, 4);
    const ZadImageInfoKernel<std::int32_t> d = visits.descriptor();
    // A local type with getKernelInfo is enough for transform_tuple to turn it into a descriptor.
    struct Image {
        ZadImageInfoKernel<std::int32_t> d;
        ZadImageInfoKernel<std::int32_t> getKernelInfo() const { return d; }
    } image{d};
    tessyl::cpu::init_launcher_2d(4, 4);
    // Timing starts with the tuple transform, so the four phases log in the order expected below.
    const auto args = tessyl::cpu::transform_tuple(kName, image, 1);
    tessyl::cpu::launch_kernel<mark>(kName, args);
    launcher_test::expect_timing_lines(
        lines(log), "CPU 0", kName,
        {"transform tuple", "initialize kernel", "prepare kernel", "launch kernel"});
    for (std::int32_t v : visits.counts) EXPECT_EQ(v, 1);
}

TEST_F(CpuLauncher, BelowVerbosityFourNothingIsTimed) {
    tessyl::thread_settings().cpu.verbosity = 3;
    // A sentinel start time. Left unchanged, it shows that no phase was timed.
    tessyl::thread_settings().cpu.launcher.phaseStart = 12345;
    Visits visits(4, 4);
    launch(visits, 4, 4);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(tessyl::thread_settings().cpu.launcher.phaseStart, 12345);
}

TEST_F(CpuLauncher, TimingLinesPrintSecondsToSixDecimalsOrAFloor) {
    const tessyl::detail::Backend& cpu = tessyl::detail::kCpu;
    tessyl::LauncherState& s = tessyl::thread_settings().cpu.launcher;
    tessyl::thread_settings().cpu.verbosity = 4;
    // A phase that started 1.5 s ago, one that has not taken 10 us (its start lies ahead),
    // and a phase without a label.
    s.phaseStart = tessyl::steady_now_ns() - 1500000000;
    tessyl::detail::write_phase_line(cpu, "launch kernel", "_k");
    // A start one second ahead makes the elapsed time negative, which prints as the <0.00001
    // floor.
    s.phaseStart = tessyl::steady_now_ns() + 1000000000;
    tessyl::detail::write_phase_line(cpu, "prepare kernel", "_k");
    // After deselecting, the tag shows CPU -1, and an empty label prints as done.
    tessyl::cpu::set_current_device_id(-1);
    tessyl::detail::write_phase_line(cpu, "", "_k");
    const std::vector<std::string> written = lines(log);
    ASSERT_EQ(written.size(), 3u);
    // 1.5 s ago prints as 1.5 followed by five more digits, six decimals in all.
    EXPECT_TRUE(std::regex_match(
        written[0], std::regex(R"(     --> \[1\.5[0-9]{5}\] \[CPU 0\] launch kernel \(_k\))")))
        << written[0];
    EXPECT_EQ(written[1], "     --> [<0.00001] [CPU 0] prepare kernel (_k)");
    EXPECT_EQ(written[2], "     --> [<0.00001] [CPU -1] done (_k)");
}

TEST_F(CpuLauncher, TheTupleCarriesDescriptorsScalarsAndATrailingZero) {
    Visits visits(2, 2);
    struct Image {
        ZadImageInfoKernel<std::int32_t> d;
        ZadImageInfoKernel<std::int32_t> getKernelInfo() const { return d; }
    } image{visits.descriptor()};
    // transform_tuple swaps the image for its descriptor, passes the scalars through with their
    // types, and appends an int32 0 last.
    const auto args = tessyl::cpu::transform_tuple(kName, image, 2.5f, 'x');
    static_assert(
        std::is_same_v<std::remove_const_t<decltype(args)>,
                       std::tuple<ZadImageInfoKernel<std::int32_t>, float, char, std::int32_t>>);
    EXPECT_EQ(std::get<0>(args).data, visits.counts.data());
    EXPECT_EQ(std::get<1>(args), 2.5f);
    EXPECT_EQ(std::get<2>(args), 'x');
    EXPECT_EQ(std::get<3>(args), 0);
}

}  // namespace
