// The CUDA launcher on the runtime double, which runs the launched kernel's body on the host:
// block shapes, grids, arguments and bound checks are proven by the image a launch writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/gpgpu/devices.h"
#include "core/kernels/launcher_cuda.h"
#include "cuda_double/cuda_double.h"
#include "gpgpu/gpgpu_test_support.h"
#include "launcher_test_support.h"
#include "support/cuda_double_devices.h"
#include "support/test_images.h"
#include "test_kernels.h"

using namespace gpgpu_test;
using cuda_double::Call;
using tessyl::DeviceType;
using tessyl::ZadImageInfoKernel;

namespace {

// The test kernel: adds its step to every channel of its pixel, and writes nothing outside the
// image, so storage around it shows any thread that wrote where it must not.
constexpr const char* kName = "_cudatest_kerneli32";
// Address the runtime double knows the test kernel by: set_function_attributes keys the thread
// limit on it, and compute_threads_per_block is asked with it.
const void* const kStub = cuda_double::stub_address(double_test_add_kernel);

class CudaLauncher : public ::testing::Test {
  protected:
    void SetUp() override {
        // Binds the stub to the int32 host body before each test, so a launch in this file changes
        // image storage that the tests then read back.
        cuda_double::bind_xy(double_test_add_kernel, double_test::add_step<std::int32_t>);
    }
    static void expect_idle() {
        // Tests call this after a launch, whether the launch worked or threw: the thread's CUDA
        // launcher must be left disarmed, with no extents or block shape for the next launch.
        launcher_test::expect_idle(tessyl::thread_settings().cuda.launcher);
    }
    // One launch of the test kernel over the whole of `image`, adding `step`.
    static void launch(const tessyl::ZadImageEx<std::int32_t>& image, std::int32_t step = 1) {
        // Arms the launcher with the image's extent in pixels, not elements, and the grid is
        // derived from it. So channels and pitch never widen the grid: 40 pixels of 2 channels
        // still need only 2 block columns of 32.
        tessyl::cuda::init_launcher_2d(image.width, image.height);
        // transform_tuple turns the image into its kernel descriptor followed by the scalars. The
        // stub then receives the descriptor, the step and a trailing 0.
        const auto args = tessyl::cuda::transform_tuple(kName, image, step);
        tessyl::cuda::launch_kernel(kName, double_test_add_kernel, args);
    }
    // Zeros, then the launch; every element of the image's pixels must end at 1, every other
    // element of its storage (row padding, the offset before it) at 0.
    static void expect_pixels_written_once(tessyl::ZadImage<std::int32_t>& image) {
        // A value-initialised vector of storage_elements length fills the whole storage with 0,
        // including the row padding and the elements before offset.
        test_images::write_storage(image,
                                   std::vector<std::int32_t>(test_images::storage_elements(image)));
        launch(image);
        const std::vector<std::int32_t> after = test_images::read_storage(image);
        for (std::size_t i = 0; i < after.size(); ++i) {
            // Position relative to the first pixel element. A negative value lies in the offset
            // before the image.
            const auto e = static_cast<std::int64_t>(i) - image.offset;
            // Pitch is in elements. In the padded case (40 pixels, 2 channels, pitch 96, offset
            // 3), elements 3..82 must become 1 and element 83 (e = 80) is the first padding
            // element and must stay 0. make_image turns a pitch of 0 into width × channels, as the
            // descriptor test's pitch 8 for 4 pixels of 2 channels shows.
            const bool pixel = e >= 0 && e % image.pitch < image.width * image.channels;
            ASSERT_EQ(after[i], pixel ? 1 : 0) << "element " << i;
        }
    }
    // Exactly one launch must have reached the double since its calls were last cleared. If none
    // did, the EXPECT records that, and an empty Launch is returned so later checks do not read
    // past the vector.
    static cuda_double::Launch only_launch() {
        const std::vector<cuda_double::Launch> seen = cuda_double::launches();
        EXPECT_EQ(seen.size(), 1u);
        return seen.empty() ? cuda_double::Launch{} : seen.front();
    }

    SettingsGuard restore;
    // One simulated device for the runtime double, so device 0 is valid until a test selects id -1
    // or calls forget().
    testing_support::CudaDoubleDevices devices{{{"device", std::size_t{1} << 30, 1, 0}}};
    // Collects the lines that lines(log) returns for the error and timing checks.
    CapturedLog log;
};

// One row of the geometry table: the kernel's thread limit, the image's shape (pitch 0 meaning
// packed), and the block and grid the launch must use.
struct GeometryCase {
    const char* name;
    int suggestion;  // the kernel's thread limit, which the occupancy calculator suggests
    std::int32_t width, height, channels, pitch;
    dim3 block, grid;
};

TEST_F(CudaLauncher, BlocksAreOneWarpWideAndTheGridCoversTheRange) {
    // In every case blocks are 32 wide and suggestion / 32 rows tall, rounded down: 256 gives 32 x
    // 8, 1024 gives 32 x 32, 48 gives 32 x 1. The grid rounds each pixel extent up to whole
    // blocks: 100 rows over 8 need 13, and 33 columns over 32 need 2.
    const GeometryCase cases[] = {
        {"one column, 256 threads", 256, 1, 100, 1, 0, dim3(32, 8, 1), dim3(1, 13, 1)},
        {"default suggestion", 1024, 5, 3, 3, 0, dim3(32, 32, 1), dim3(1, 1, 1)},
        {"padded rows over two block columns", 256, 40, 9, 2, 96, dim3(32, 8, 1), dim3(2, 2, 1)},
        {"suggestion not a multiple of the warp", 48, 33, 2, 1, 0, dim3(32, 1, 1), dim3(2, 2, 1)},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the recorded calls so only_launch sees this case's launch alone.
        cuda_double::clear_calls();
        cuda_double::set_function_attributes(kStub, {c.suggestion});
        // Offset 3 in every case, so a write before the image shows up as a 1 in those elements.
        auto image = test_images::make_image<std::int32_t>(DeviceType::CUDA, c.width, c.height, 1,
                                                           c.channels, c.pitch, 3);
        expect_pixels_written_once(image);
        const cuda_double::Launch l = only_launch();
        EXPECT_EQ(l.block.x, c.block.x);
        EXPECT_EQ(l.block.y, c.block.y);
        EXPECT_EQ(l.block.z, 1u);
        EXPECT_EQ(l.grid.x, c.grid.x);
        EXPECT_EQ(l.grid.y, c.grid.y);
        EXPECT_EQ(l.grid.z, 1u);
        // No dynamic shared memory, and the default stream.
        EXPECT_EQ(l.sharedMem, 0u);
        EXPECT_EQ(l.stream, nullptr);
        // ran means the double executed the bound host body, not only recorded the configuration.
        EXPECT_TRUE(l.ran);
        expect_idle();
    }
}

TEST_F(CudaLauncher, ASuggestionBelowOneWarpGivesOneRowNotNone) {
    // A kernel that takes at most 16 threads: the calculator suggests 16. Blocks of no rows
    // would make the grid a division by zero; one row makes a block the runtime refuses for
    // this kernel, which is reported like any launch failure.
    cuda_double::set_function_attributes(kStub, {16});
    // Asked directly, the shape is 32 x 1 even though 32 threads exceed the limit of 16. The
    // launch below goes ahead with that shape.
    const tessyl::cuda::BlockShape shape = tessyl::cuda::compute_threads_per_block(kStub);
    EXPECT_EQ(shape.x, 32);
    EXPECT_EQ(shape.y, 1);
    EXPECT_EQ(shape.z, 1);
    auto image = test_images::make_image<std::int32_t>(DeviceType::CUDA, 5, 3, 1, 1);
    // The refusal arrives as a runtime_error carrying the runtime's own text plus the launch
    // context.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { launch(image); }),
              std::string(cudaGetErrorString(cudaErrorLaunchOutOfResources)) +
                  " [launch_kernel '_cudatest_kerneli32']");
    // The launch was still recorded: with one row per block, the 3 image rows need 3 grid rows.
    const cuda_double::Launch l = only_launch();
    EXPECT_EQ(l.block.y, 1u);
    EXPECT_EQ(l.grid.y, 3u);
    expect_idle();
}

TEST_F(CudaLauncher, TheStubGetsTheDescriptorTheScalarsAndATrailingZero) {
    auto image = test_images::make_image<std::int32_t>(DeviceType::CUDA, 4, 2, 1, 2, 0, 6);
    // getSlices(0) gives a view of slice 0. Its descriptor must reach the stub unchanged,
    // including the data pointer and offset 6.
    const tessyl::ZadImageEx<std::int32_t> view = image.getSlices(0);
    launch(view, 25);
    const cuda_double::Launch l = only_launch();
    ASSERT_EQ(l.arguments.size(), 3u);
    const auto d = l.argument<ZadImageInfoKernel<std::int32_t>>(0);
    const ZadImageInfoKernel<std::int32_t> expected = view.getKernelInfo();
    EXPECT_EQ(d.data, expected.data);
    EXPECT_EQ(d.width, 4);
    EXPECT_EQ(d.height, 2);
    EXPECT_EQ(d.slices, 1);
    EXPECT_EQ(d.channels, 2);
    // 8 because make_image was given pitch 0: rows are packed as 4 pixels × 2 channels.
    EXPECT_EQ(d.pitch, 8);
    EXPECT_EQ(d.offset, 6);
    EXPECT_EQ(l.argument<std::int32_t>(1), 25);
    // The trailing int32 after the scalars is 0.
    EXPECT_EQ(l.argument<std::int32_t>(2), 0);
}

TEST_F(CudaLauncher, AShapeSetOnTheLauncherIsUsedWithoutAskingTheCalculator) {
    auto image = test_images::make_image<std::int32_t>(DeviceType::CUDA, 5, 3, 1, 1);
    tessyl::cuda::init_launcher_2d(5, 3);
    tessyl::LauncherState& s = tessyl::thread_settings().cuda.launcher;
    s.blockX = 4;
    s.blockY = 2;  // explicitBlock stays false: the CUDA launch does not consult it
    tessyl::cuda::launch_kernel(kName, double_test_add_kernel,
                                tessyl::cuda::transform_tuple(kName, image, std::int32_t{1}));
    const cuda_double::Launch l = only_launch();
    EXPECT_EQ(l.block.x, 4u);
    EXPECT_EQ(l.block.y, 2u);
    // Grid from the set shape: ceil(5 / 4) = 2 columns and ceil(3 / 2) = 2 rows.
    EXPECT_EQ(l.grid.x, 2u);
    EXPECT_EQ(l.grid.y, 2u);
    // With a shape already set, the kernel's attributes are never queried.
    EXPECT_TRUE(cuda_double::calls(Call::FuncGetAttributes).empty());
    // No element is 0 afterwards, so the 4 x 2 blocks still reached all 15 pixels.
    for (std::int32_t v : test_images::read_storage(image)) EXPECT_NE(v, 0);
    expect_idle();
}

TEST_F(CudaLauncher, ComputeThreadsPerBlockNeedsADeviceAndAWorkingCalculator) {
    EXPECT_EQ(thrown_text<std::runtime_error>([] {
                  // The attribute query fails with this error, and its text comes back with the
                  // calculator's context.
                  cuda_double::fail_next(Call::FuncGetAttributes, cudaErrorInvalidDeviceFunction);
                  tessyl::cuda::compute_threads_per_block(kStub);
              }),
              std::string(cudaGetErrorString(cudaErrorInvalidDeviceFunction)) +
                  " [compute_threads_per_block]");
    // Device id -1, meaning none selected, gives invalid device ordinal.
    tessyl::cuda::set_current_device_id(-1);
    EXPECT_EQ(
        thrown_text<std::runtime_error>([] { tessyl::cuda::compute_threads_per_block(kStub); }),
        "invalid device ordinal [compute_threads_per_block]");
    // Dropping the double's device list as well still gives the same error.
    testing_support::CudaDoubleDevices::forget();
    EXPECT_EQ(
        thrown_text<std::runtime_error>([] { tessyl::cuda::compute_threads_per_block(kStub); }),
        "invalid device ordinal [compute_threads_per_block]");
}

struct FailureCase {
    const char* name;
    // Sets up this case's fault before the launch. It runs inside the case's own SettingsGuard
    // scope.
    void (*arrange)();
    std::string message;
    bool launched;  // the stub reached the runtime
};

TEST_F(CudaLauncher, FailuresAreRaisedWithTheLaunchContextAndLeaveTheLauncherIdle) {
    const std::string context = " [launch_kernel '_cudatest_kerneli32']";
    const auto text = [](cudaError_t e) { return std::string(cudaGetErrorString(e)); };
    // Every message carries the launch context except the calculator failure, which keeps the
    // compute_threads_per_block context. launched is true only when the fault comes at or after
    // the launch call itself: a refused launch, or a failure while synchronising.
    const FailureCase cases[] = {
        {"never armed", [] {}, "invalid argument" + context, false},
        {"zero width", [] { tessyl::cuda::init_launcher_2d(0, 3); }, "invalid argument" + context,
         false},
        {"device deselected after arming",
         [] {
             tessyl::cuda::init_launcher_2d(3, 3);
             tessyl::cuda::set_current_device_id(-1);
         },
         "invalid device ordinal" + context, false},
        {"configuration refused",
         [] {
             tessyl::cuda::init_launcher_2d(3, 3);
             // The configuration push fails before the launch call, so launches() stays empty.
             cuda_double::fail_next(Call::PushCallConfiguration, cudaErrorInvalidConfiguration);
         },
         text(cudaErrorInvalidConfiguration) + context, false},
        {"launch refused",
         [] {
             tessyl::cuda::init_launcher_2d(3, 3);
             cuda_double::fail_next(Call::LaunchKernelHandle, cudaErrorLaunchOutOfResources);
         },
         text(cudaErrorLaunchOutOfResources) + context, true},
        {"failure while synchronising",
         [] {
             tessyl::cuda::init_launcher_2d(3, 3);
             cuda_double::fail_next(Call::DeviceSynchronize, cudaErrorLaunchFailure);
         },
         text(cudaErrorLaunchFailure) + context, true},
        {"calculator fails",
         [] {
             tessyl::cuda::init_launcher_2d(3, 3);
             // A failing device attribute query makes the calculator throw with its own context,
             // and no launch happens.
             cuda_double::fail_next(Call::DeviceGetAttribute, cudaErrorInvalidValue);
         },
         "invalid argument [compute_threads_per_block]", false},
    };
    // One 3 x 3 single-channel image shared by the cases, matching the 3 x 3 extents they arm.
    auto image = test_images::make_image<std::int32_t>(DeviceType::CUDA, 3, 3, 1, 1);
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own settings scope, so a deselected device or an armed launcher from
        // one case does not reach the next.
        SettingsGuard scope;
        cuda_double::clear_calls();
        c.arrange();
        EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                      // Built with make_tuple rather than transform_tuple, so every failure comes
                      // from launch_kernel alone.
                      tessyl::cuda::launch_kernel(
                          kName, double_test_add_kernel,
                          std::make_tuple(image.getKernelInfo(), std::int32_t{1}, std::int32_t{0}));
                  }),
                  c.message);
        EXPECT_EQ(cuda_double::launches().size(), c.launched ? 1u : 0u);
        expect_idle();
        // The thread's last_error must be back at 0 after each failure.
        EXPECT_EQ(tessyl::thread_settings().cuda.last_error, 0);
    }
}

TEST_F(CudaLauncher, ExtentsServeOneLaunchOnly) {
    auto image = test_images::make_image<std::int32_t>(DeviceType::CUDA, 3, 3, 1, 1);
    launch(image);
    // The first launch used up the extents, so launching again without init_launcher_2d is refused
    // as if the launcher was never armed.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                  tessyl::cuda::launch_kernel(
                      kName, double_test_add_kernel,
                      tessyl::cuda::transform_tuple(kName, image, std::int32_t{1}));
              }),
              "invalid argument [launch_kernel '_cudatest_kerneli32']");
    // The double records no second launch.
    EXPECT_EQ(cuda_double::launches().size(), 1u);
}

TEST_F(CudaLauncher, ArmingNeedsADevice) {
    tessyl::cuda::set_current_device_id(-1);
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::cuda::init_launcher_2d(3, 3); }),
              "invalid device ordinal [init_launcher_2d]");
    testing_support::CudaDoubleDevices::forget();
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::cuda::init_launcher_2d(3, 3); }),
              "invalid device ordinal [init_launcher_2d]");
    // Each of the two refused armings logs exactly one ERROR line.
    EXPECT_EQ(lines(log), (std::vector<std::string>{
                              "[CUDA *] +++ ERROR +++ invalid device ordinal [init_launcher_2d]",
                              "[CUDA *] +++ ERROR +++ invalid device ordinal [init_launcher_2d]"}));
}

TEST_F(CudaLauncher, AtVerbosityFourEveryPhaseWritesOneLineInOrder) {
    auto image = test_images::make_image<std::int32_t>(DeviceType::CUDA, 3, 3, 1, 1);
    // Verbosity 4 writes one timing line per phase.
    tessyl::thread_settings().cuda.verbosity = 4;
    launch(image);
    // This path includes a transform tuple phase, because launch() calls transform_tuple, and it
    // has no compile phase.
    launcher_test::expect_timing_lines(
        lines(log), "CUDA 0", kName,
        {"transform tuple", "initialize kernel", "prepare kernel", "launch kernel"});
}

}  // namespace
