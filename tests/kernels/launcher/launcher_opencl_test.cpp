// The OpenCL launcher on the machine's real platform (PoCL in CI): the arguments a kernel
// receives, the range it runs over, its errors and state, and its timing lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/gpgpu/devices.h"
#include "core/kernels/launcher_opencl.h"
#include "core/kernels/program_cache.h"
#include "gpgpu/gpgpu_test_support.h"
#include "launcher_test_support.h"
#include "support/test_images.h"

using namespace gpgpu_test;
using tessyl::DeviceType;

namespace {

// Writes `value` into every channel of its pixel, addressed through every argument the
// launcher passes, and the number of channels into the trailing element of the row when asked
// (a kernel that drops or misorders an argument writes elsewhere). `probe` kernel: reports the
// range it ran over instead.
const std::string kSource = R"CL(
__kernel void _opencltest_kernelr32(__global float* data, float nodata, int width, int height,
                                    int slices, int channels, int pitch, long offset,
                                    float value, int unused) {
    const int x = get_global_id(0), y = get_global_id(1);
    if (x >= width || y >= height || channels < 1) return;
    for (int k = 0; k < channels; ++k)
        data[offset + (long)pitch * y + (long)channels * x + k] = value + nodata * slices + unused;
}
__kernel void _openclprobe_kernelr32(__global float* data, float nodata, int width, int height,
                                     int slices, int channels, int pitch, long offset,
                                     float value, int unused) {
    if (get_global_id(0) != 0 || get_global_id(1) != 0) return;
    data[0] = get_global_size(0);
    data[1] = get_global_size(1);
    data[2] = get_local_size(0);
    data[3] = get_local_size(1);
}
)CL";

// Names of the two kernels in kSource. launch_kernel is given a name and the source, and reports a
// name missing from the built program as an error.
constexpr const char* kTest = "_opencltest_kernelr32";
constexpr const char* kProbe = "_openclprobe_kernelr32";

class OpenCLLauncher : public ::testing::Test {
  protected:
    // Needs at least one real OpenCL device, and selects device 0, which the timing lines show as
    // OpenCL 0.
    void SetUp() override {
        ASSERT_GE(tessyl::opencl::initialize_device(), 1) << "no OpenCL device on this machine";
        tessyl::opencl::set_current_device_id(0);
    }
    static void expect_idle() {
        launcher_test::expect_idle(tessyl::thread_settings().opencl.launcher);
    }

    SettingsGuard restore;
    CapturedLog log;
};

TEST_F(OpenCLLauncher, ArgumentsReachTheKernelInOrder) {
    // 3 x 2 pixels of 3 channels, rows 12 apart, the first element 5 into the buffer; nodata
    // 0.25 and one slice make the kernel write value + 0.25.
    auto image = test_images::make_image<float>(DeviceType::OpenCL, 3, 2, 1, 3, 12, 5);
    image.nodata = 0.25f;
    // -7 marks every element the kernel must not touch: the 5 before the image and the padding
    // past 3 pixels × 3 channels in each row.
    const std::vector<float> before(test_images::storage_elements(image), -7.0f);
    test_images::write_storage(image, before);
    tessyl::opencl::init_launcher_2d(3, 2);
    // Only the image and one float are passed, but the kernel takes ten parameters. 2.25 = 2 +
    // 0.25 × 1 + unused holds only if every image field arrives in order and unused is 0.
    tessyl::opencl::launch_kernel(kTest, kSource, image, 2.0f);
    const std::vector<float> after = test_images::read_storage(image);
    for (std::size_t i = 0; i < after.size(); ++i) {
        // A pixel element lies at or after offset 5 and within the first 9 of its 12-element row.
        // So 5..13 become 2.25, 14..16 are padding that stays -7, and row 1 starts at 17.
        const bool pixel = i >= 5 && (i - 5) % 12 < 9;
        EXPECT_EQ(after[i], pixel ? 2.25f : -7.0f) << "element " << i;
    }
    expect_idle();
}

// Extents and block shape to set, with the global and local sizes the probe must report. A local
// of 0 means the local size is not checked.
struct RangeCase {
    const char* name;
    std::int32_t ex, ey, bx, by;
    float global0, global1, local0, local1;
};

TEST_F(OpenCLLauncher, TheRangeIsTheExtentsOrWholeBlocksOfTheShapeSet) {
    // With both block sides set, the global range rounds each extent up to whole blocks: 5 over 2
    // gives 6 and 3 over 2 gives 4. With either side 0, the range is the extents themselves.
    const RangeCase cases[] = {
        {"no block shape", 5, 3, 0, 0, 5, 3, 0, 0},
        {"blocks 2 x 2", 5, 3, 2, 2, 6, 4, 2, 2},
        {"one dimension only", 5, 3, 2, 0, 5, 3, 0, 0},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Four single-channel pixels give exactly the four elements the probe writes its sizes
        // into.
        auto image = test_images::make_image<float>(DeviceType::OpenCL, 4, 1, 1, 1);
        test_images::write_storage(image, std::vector<float>(4, 0.0f));
        tessyl::opencl::init_launcher_2d(c.ex, c.ey);
        // Set after arming and before the launch, which uses the shape and leaves the launcher
        // idle again.
        tessyl::LauncherState& s = tessyl::thread_settings().opencl.launcher;
        s.blockX = c.bx;
        s.blockY = c.by;
        tessyl::opencl::launch_kernel(kProbe, kSource, image, 0.0f);
        const std::vector<float> seen = test_images::read_storage(image);
        EXPECT_EQ(seen[0], c.global0);
        EXPECT_EQ(seen[1], c.global1);
        if (c.local0 > 0) {
            EXPECT_EQ(seen[2], c.local0);
            EXPECT_EQ(seen[3], c.local1);
        }
        expect_idle();
    }
}

struct FailureCase {
    const char* name;
    void (*arrange)();
    // These two fields let a case name a kernel missing from the program, or give source that does
    // not compile.
    const char* kernel;
    const char* source;
    std::string message;
};

TEST_F(OpenCLLauncher, FailuresAreRaisedWithTheLaunchContextAndLeaveTheLauncherIdle) {
    // Each fault is reported as the OpenCL error text plus a context naming the requested kernel.
    // The broken source surfaces as a build failure at launch.
    const FailureCase cases[] = {
        {"never armed", [] {}, kTest, kSource.c_str(),
         "cl invalid value [launch_kernel '_opencltest_kernelr32']"},
        {"zero height", [] { tessyl::opencl::init_launcher_2d(3, 0); }, kTest, kSource.c_str(),
         "cl invalid value [launch_kernel '_opencltest_kernelr32']"},
        {"device deselected after arming",
         [] {
             tessyl::opencl::init_launcher_2d(3, 2);
             tessyl::opencl::set_current_device_id(-1);
         },
         kTest, kSource.c_str(), "cl invalid device [launch_kernel '_opencltest_kernelr32']"},
        {"kernel not in the program", [] { tessyl::opencl::init_launcher_2d(3, 2); },
         "_openclmissing_kernelr32", kSource.c_str(),
         "cl invalid kernel name [launch_kernel '_openclmissing_kernelr32']"},
        {"program that does not build", [] { tessyl::opencl::init_launcher_2d(3, 2); },
         "_openclbroken_kernelr32", "__kernel void _openclbroken_kernelr32( {",
         "cl build program failure [launch_kernel '_openclbroken_kernelr32']"},
    };
    auto image = test_images::make_image<float>(DeviceType::OpenCL, 3, 2, 1, 1);
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Own settings scope per case, so the deselected device does not reach later cases.
        SettingsGuard scope;
        c.arrange();
        EXPECT_EQ(thrown_text<std::runtime_error>(
                      [&] { tessyl::opencl::launch_kernel(c.kernel, c.source, image, 1.0f); }),
                  c.message);
        expect_idle();
        // The thread's last_error must be back at 0 after each failure.
        EXPECT_EQ(tessyl::thread_settings().opencl.last_error, 0);
    }
}

TEST_F(OpenCLLauncher, ExtentsServeOneLaunchOnly) {
    auto image = test_images::make_image<float>(DeviceType::OpenCL, 3, 2, 1, 1);
    tessyl::opencl::init_launcher_2d(3, 2);
    tessyl::opencl::launch_kernel(kTest, kSource, image, 1.0f);
    // The successful launch used up the extents, so launching again without re-arming fails like a
    // launcher that was never armed.
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { tessyl::opencl::launch_kernel(kTest, kSource, image, 1.0f); }),
              "cl invalid value [launch_kernel '_opencltest_kernelr32']");
}

TEST_F(OpenCLLauncher, ArmingNeedsASelectedDevice) {
    tessyl::opencl::set_current_device_id(-1);
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::opencl::init_launcher_2d(3, 2); }),
              "cl invalid device [init_launcher_2d]");
    // The refusal is logged exactly once.
    EXPECT_EQ(lines(log), (std::vector<std::string>{
                              "[OpenCL *] +++ ERROR +++ cl invalid device [init_launcher_2d]"}));
}

TEST_F(OpenCLLauncher, AtVerbosityFourEveryPhaseWritesOneLineInOrder) {
    auto image = test_images::make_image<float>(DeviceType::OpenCL, 3, 2, 1, 1);
    tessyl::thread_settings().opencl.verbosity = 4;
    tessyl::opencl::init_launcher_2d(3, 2);
    tessyl::opencl::launch_kernel(kTest, kSource, image, 1.0f);
    // Unlike the CUDA path, this one has a compile kernel phase and no transform tuple phase.
    launcher_test::expect_timing_lines(
        lines(log), "OpenCL 0", kTest,
        {"initialize kernel", "compile kernel", "prepare kernel", "launch kernel"});
}

}  // namespace
