// The program cache on the machine's real OpenCL platform (PoCL in CI), with its real compiler.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices.h"
#include "core/gpgpu/runtime_opencl.h"
#include "core/kernels/program_cache.h"
#include "core/kernels/program_source.h"
#include "gpgpu/gpgpu_test_support.h"
#include "stderr_capture.h"

namespace program_cache_test {
// Made by tessyl_scrambled_source from fill_kernel.cl (see CMakeLists.txt).
extern const tessyl::ScrambledSource kFillSource;
}  // namespace program_cache_test

namespace {

using gpgpu_test::CapturedLog;
using gpgpu_test::lines;
using gpgpu_test::SettingsGuard;
using gpgpu_test::thrown_text;
using program_cache_test::CapturedStandardError;
using tessyl::program_key;
using tessyl::ProgramCache;

constexpr const char* kFillKernel = "_opencltest_fill_kernelr32";
// Device 0, because SetUp below selects it.
constexpr const char* kErrorPrefix = "[OpenCL 0] +++ ERROR +++ ";

// Line 3 uses a name nobody declared.
constexpr const char* kBrokenSource =
    "__kernel void broken(__global float* out) {\n"
    "    out[0] = 1.0f;\n"
    "    out[1] = undeclared_value;\n"
    "}\n";
constexpr int kBrokenLine = 3;
// "    out[1] = " is 13 characters, so the name starts in column 14.
constexpr int kBrokenColumn = 14;  // where undeclared_value starts, counted from 1

// ":3:14:" is the line and column marker that the log lines are searched for.
std::string broken_marker() {
    return ":" + std::to_string(kBrokenLine) + ":" + std::to_string(kBrokenColumn) + ":";
}

const char* fill_source() {
    return tessyl::thread_source<program_cache_test::kFillSource>();
}

// The result of clGetProgramInfo is not checked; on failure the value-initialised Value is
// returned.
template <class Value>
Value program_info(cl_program program, cl_program_info what) {
    Value value{};
    clGetProgramInfo(program, what, sizeof value, &value, nullptr);
    return value;
}

class ProgramCacheOnDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(tessyl::opencl::initialize_device(), 1) << "no OpenCL device on this machine";
        tessyl::opencl::set_current_device_id(0);
    }

    static std::string build_failure(const std::string& name) {
        return "cl build program failure [launch_kernel '" + name + "']";
    }

    SettingsGuard restore;
    // The process-wide cache is shared by every test, so the tests compare sizes against the size
    // they saw at their start.
    ProgramCache& cache = ProgramCache::instance();
};

TEST_F(ProgramCacheOnDevices, BuildsOncePerDeviceAndKernelName) {
    const std::size_t before = cache.size();
    // Builds for device 0 under the key "IDX-0-" plus the kernel name.
    const cl_program built = cache.obtain(0, kFillKernel, fill_source());
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(cache.size(), before + 1);
    EXPECT_TRUE(cache.contains("IDX-0-_opencltest_fill_kernelr32"));
    EXPECT_EQ(program_info<cl_context>(built, CL_PROGRAM_CONTEXT),
              tessyl::opencl_device(0).context);
    cl_build_status status = CL_BUILD_NONE;
    clGetProgramBuildInfo(built, tessyl::opencl_device(0).device, CL_PROGRAM_BUILD_STATUS,
                          sizeof status, &status, nullptr);
    EXPECT_EQ(status, CL_BUILD_SUCCESS);
    // The stored text is the program: its kernel is there with the file's parameters.
    cl_kernel kernel = nullptr;
    // The kernel can be created under kFillKernel, so the built program contains a kernel of that
    // name.
    ASSERT_EQ(tessyl::opencl_runtime::create_kernel(built, kFillKernel, kernel), CL_SUCCESS);
    cl_uint arguments = 0;
    clGetKernelInfo(kernel, CL_KERNEL_NUM_ARGS, sizeof arguments, &arguments, nullptr);
    EXPECT_EQ(arguments, 5u);
    tessyl::opencl_runtime::release_kernel(kernel);

    // A second request with the same device and name returns the stored handle without building
    // again.
    EXPECT_EQ(cache.obtain(0, kFillKernel, fill_source()), built);
    EXPECT_EQ(cache.size(), before + 1);

    // Another kernel name is another program, even from the same text.
    const cl_program other = cache.obtain(0, "_opencltest_other_kernelr32", fill_source());
    EXPECT_NE(other, built);
    EXPECT_EQ(cache.size(), before + 2);
    EXPECT_TRUE(cache.contains(program_key(0, "_opencltest_other_kernelr32")));
}

TEST_F(ProgramCacheOnDevices, ABrokenSourceReportsItsFirstLogLineAndIsNotKept) {
    const std::string name = "_opencltest_broken_kernelr32";
    const std::size_t before = cache.size();
    // Twice: a failed build is not kept, so the second launch builds and reports again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        CapturedLog log;
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { cache.obtain(0, name, kBrokenSource); }),
                  build_failure(name));
        const std::vector<std::string> written = lines(log);
        // At default verbosity, only the log's first line and the failure message are written.
        ASSERT_EQ(written.size(), 2u);
        // rfind at position 0 is a starts-with test.
        EXPECT_EQ(written[0].rfind(kErrorPrefix, 0), 0u);
        EXPECT_NE(written[0].find(broken_marker()), std::string::npos) << written[0];
        EXPECT_EQ(written[1], kErrorPrefix + build_failure(name));
        // A failed build leaves no entry, which is why the second attempt builds and reports
        // again.
        EXPECT_FALSE(cache.contains(program_key(0, name)));
        EXPECT_EQ(cache.size(), before);
        EXPECT_EQ(tessyl::thread_settings().opencl.last_error, 0);
    }
}

TEST_F(ProgramCacheOnDevices, AtVerbosity4TheCompilersMarkersPointIntoTheSource) {
    const std::string name = "_opencltest_located_kernelr32";
    // At this verbosity the whole log is written, followed by a located excerpt for each marker
    // found in it.
    tessyl::thread_settings().opencl.verbosity = 4;
    CapturedLog log;
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { cache.obtain(0, name, kBrokenSource); }),
              build_failure(name));
    std::vector<std::string> texts;
    for (const std::string& line : lines(log)) {
        ASSERT_EQ(line.rfind(kErrorPrefix, 0), 0u) << line;
        texts.push_back(line.substr(std::string(kErrorPrefix).size()));
    }
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), build_failure(name));

    const std::string located =
        "error at line " + std::to_string(kBrokenLine) + " col " + std::to_string(kBrokenColumn);
    std::size_t at = 0;
    while (at < texts.size() && texts[at] != located) ++at;
    // The located line must be followed by its excerpt and its caret line.
    ASSERT_LT(at + 2, texts.size()) << "no located error for the compiler's marker";
    // The compiler's whole log comes first, the line with the marker among it.
    ASSERT_GE(at, 2u);
    bool markerLogged = false;
    for (std::size_t i = 0; i < at; ++i) {
        markerLogged = markerLogged || texts[i].find(broken_marker()) != std::string::npos;
    }
    EXPECT_TRUE(markerLogged);

    const std::string& excerpt = texts[at + 1];
    const std::string& caret = texts[at + 2];
    EXPECT_EQ(excerpt.substr(0, 3), "...");
    const std::size_t spot = excerpt.find("undeclared_value;");
    ASSERT_NE(spot, std::string::npos) << excerpt;
    // The caret must sit under the first character of undeclared_value within the excerpt.
    EXPECT_EQ(caret, std::string(spot, ' ') + "^");
}

TEST_F(ProgramCacheOnDevices, RefusedSourcesFailAtOnceAndLeaveNothingBehind) {
    const std::string name = "_opencltest_refused_kernelr32";
    const std::size_t before = cache.size();
    CapturedLog log;
    // A null source is refused with an invalid-value error, and the error is also written to the
    // log once.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { cache.obtain(0, name, nullptr); }),
              "cl invalid value [launch_kernel '" + name + "']");
    EXPECT_EQ(lines(log), std::vector<std::string>{kErrorPrefix +
                                                   std::string("cl invalid value "
                                                               "[launch_kernel '") +
                                                   name + "']"});
    EXPECT_EQ(cache.size(), before);
    // The lock was given back and the stream restored: the same thread builds again at once.
    CapturedStandardError capture;
    ASSERT_TRUE(capture.active());
    // Would block if the refusal had kept the cache's lock; a success shows the lock was released.
    EXPECT_NE(cache.obtain(0, name, fill_source()), nullptr);
    std::fputs("visible\n", stderr);
    // Only the test's own text reaches the capture, so standard error points where it did before.
    EXPECT_EQ(capture.finish(), "visible\n");
}

TEST_F(ProgramCacheOnDevices, TheCompilersStandardErrorChatterIsSilenced) {
    const tessyl::OpenCLDevice& device = tessyl::opencl_device(0);
    {
        // The premise: a failing build writes to standard error when nobody silences it.
        CapturedStandardError capture;
        ASSERT_TRUE(capture.active());
        cl_program program = nullptr;
        // Builds directly through the runtime, outside the cache, to show what the compiler writes
        // when nobody silences it.
        ASSERT_EQ(tessyl::opencl_runtime::create_program(device.context, kBrokenSource, program),
                  CL_SUCCESS);
        EXPECT_NE(tessyl::opencl_runtime::build_program(program, device.device), CL_SUCCESS);
        tessyl::opencl_runtime::release_program(program);
        EXPECT_NE(capture.finish(), "") << "the compiler wrote nothing: nothing to silence";
    }
    CapturedStandardError capture;
    ASSERT_TRUE(capture.active());
    CapturedLog log;
    EXPECT_THROW(cache.obtain(0, "_opencltest_chatty_kernelr32", kBrokenSource),
                 std::runtime_error);
    std::fputs("after the build\n", stderr);
    // Nothing the compiler wrote during the cached build reaches the capture, and standard error
    // works again afterwards.
    EXPECT_EQ(capture.finish(), "after the build\n");
}

TEST_F(ProgramCacheOnDevices, ThreadsAskingAtOnceShareOneBuild) {
    constexpr int kThreads = 4;
    const std::string name = "_opencltest_shared_kernelr32";
    const std::size_t before = cache.size();
    // Holds every thread until all four have arrived, so their requests overlap.
    std::latch start(kThreads);
    std::vector<cl_program> obtained(kThreads, nullptr);
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                start.arrive_and_wait();
                obtained[t] = cache.obtain(0, name, fill_source());
            } catch (const std::exception& e) {
                // The failure is recorded as text, so the main thread can report it after the
                // join.
                failures[t] = e.what();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<std::string>(kThreads));
    ASSERT_NE(obtained[0], nullptr);
    // Every thread gets the same handle, and the cache holds one entry for the name.
    EXPECT_EQ(obtained, std::vector<cl_program>(kThreads, obtained[0]));
    EXPECT_EQ(cache.size(), before + 1);
}

TEST_F(ProgramCacheOnDevices, DestroyingACacheReleasesItsPrograms) {
    cl_program kept = nullptr;
    cl_uint held = 0;
    {
        // A separate cache object, whose programs are its own and not those of
        // ProgramCache::instance().
        ProgramCache own;
        kept = own.obtain(0, kFillKernel, fill_source());
        ASSERT_NE(kept, nullptr);
        ASSERT_NE(kept, cache.obtain(0, kFillKernel, fill_source()));  // not the process's
        clRetainProgram(kept);  // the test's own reference, to watch the cache give back its one
        // The count includes the test's own reference taken just above.
        held = program_info<cl_uint>(kept, CL_PROGRAM_REFERENCE_COUNT);
    }
    // Destroying the cache gave back exactly one reference; the test then releases its own.
    EXPECT_EQ(program_info<cl_uint>(kept, CL_PROGRAM_REFERENCE_COUNT), held - 1);
    clReleaseProgram(kept);
}

// Registered a second time with two devices (see CMakeLists.txt); skipped with one.
TEST_F(ProgramCacheOnDevices, TwoDevicesBuildOnceEach) {
    // With fewer than two OpenCL devices, device 1 cannot be asked for.
    if (tessyl::device_count(tessyl::DeviceType::OpenCL) < 2) GTEST_SKIP() << "one OpenCL device";
    const std::size_t before = cache.size();
    const cl_program first = cache.obtain(0, kFillKernel, fill_source());
    const cl_program second = cache.obtain(1, kFillKernel, fill_source());
    EXPECT_NE(first, second);
    EXPECT_EQ(cache.size(), before + 2);
    EXPECT_TRUE(cache.contains("IDX-0-_opencltest_fill_kernelr32"));
    EXPECT_TRUE(cache.contains("IDX-1-_opencltest_fill_kernelr32"));
    EXPECT_EQ(program_info<cl_context>(first, CL_PROGRAM_CONTEXT),
              tessyl::opencl_device(0).context);
    EXPECT_EQ(program_info<cl_context>(second, CL_PROGRAM_CONTEXT),
              tessyl::opencl_device(1).context);
    // Each device keeps its own entry, and repeated requests return the stored handles.
    EXPECT_EQ(cache.obtain(1, kFillKernel, fill_source()), second);
    EXPECT_EQ(cache.obtain(0, kFillKernel, fill_source()), first);
    EXPECT_EQ(cache.size(), before + 2);
}

}  // namespace
