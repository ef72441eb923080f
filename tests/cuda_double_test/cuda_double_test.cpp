// The CUDA runtime double against nvcc's own output: the kernels of test_kernels.cu are registered
// when the program loads, launched through the kernel-launch syntax and through the library's
// configuration push, run on the host, and sized by the occupancy calculator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/gpgpu/runtime_cuda.h"
#include "cuda_double/cuda_double.h"
#include "test_kernels.h"

// The launch entry points of nvcc-generated stubs, called directly below.
extern "C" {
// Declared here so the tests can call the handle-based launch entry directly, passing a stub
// address cast to cudaKernel_t, without going through a kernel-launch expression.
cudaError_t CUDARTAPI __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim,
                                         void** args, size_t sharedMem, cudaStream_t stream);
// The per-thread-default-stream variant of the entry above; a launch through it is recorded as
// Call::LaunchKernelHandlePtsz rather than Call::LaunchKernelHandle.
cudaError_t CUDARTAPI __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim,
                                              void** args, size_t sharedMem, cudaStream_t stream);
}

namespace {

using cuda_double::Call;
using cuda_double::KernelThread;
using tessyl::ZadImageInfoKernel;
using ::testing::IsEmpty;
namespace rt = tessyl::cuda_runtime;

using Image = ZadImageInfoKernel<std::int32_t>;

// The address the runtime knows the add kernel by: registration records it as the function's stub,
// each launch records it as its function, and the attribute and occupancy calls below take it as
// their kernel.
const void* add_stub() {
    return cuda_double::stub_address(double_test_add_kernel);
}

// A host function: something the runtime does not know as a kernel.
void not_a_kernel() {}

// Turns a dim3 into a vector so that EXPECT_EQ can compare all three components in one check and
// print them on failure.
std::vector<unsigned> dims(dim3 d) {
    return {d.x, d.y, d.z};
}

// An int32 image with guard rows above and below it and padding at the end of each row, every
// element holding a sentinel: a thread that writes outside the image shows.
class Canvas {
  public:
    // Every element starts as this value; deviations() expects it plus the added amount inside the
    // image and unchanged everywhere else.
    static constexpr std::int32_t kSentinel = -7;
    // Rows of sentinels kept before and after the image, so a write just above or below it lands
    // in storage and is caught rather than running off the vector.
    static constexpr std::int32_t kGuardRows = 8;

    // Storage is pitch elements per row for the image rows plus both guard bands: a 4 x 4 image
    // with pitch 4 holds 4 * (4 + 16) = 80 elements.
    Canvas(std::int32_t width, std::int32_t height, std::int32_t channels, std::int32_t pitch)
        : width_(width),
          height_(height),
          channels_(channels),
          pitch_(pitch),
          storage_(static_cast<std::size_t>(pitch) * (height + 2 * kGuardRows), kSentinel) {}

    // Describes the whole storage as data and places the image's first row after the leading guard
    // band through offset, counted in elements: a pitch of 4 gives an offset of 32.
    Image info() {
        Image d{};
        d.data = storage_.data();
        d.width = width_;
        d.height = height_;
        d.slices = 1;
        d.channels = channels_;
        d.pitch = pitch_;
        d.offset = static_cast<std::int64_t>(pitch_) * kGuardRows;
        return d;
    }

    // Every element that differs from what `added` on each element of the image, and nothing
    // outside it, leaves (the first few, and how many).
    std::vector<std::string> deviations(std::int32_t added) const {
        std::vector<std::string> out;
        std::size_t count = 0;
        for (std::size_t i = 0; i < storage_.size(); ++i) {
            // Row relative to the image's first row: leading guard rows come out negative and
            // trailing ones at height or beyond. With pitch 24, element 200 is 200 / 24 = 8, so
            // row 0, and 200 % 24 = 8, so element 8.
            const std::int64_t row = static_cast<std::int64_t>(i / pitch_) - kGuardRows;
            const std::int64_t column = static_cast<std::int64_t>(i % pitch_);
            // Only the first width * channels elements of a row belong to the image; the rest up
            // to pitch is padding. With width 7, 3 channels and pitch 24, elements 21 to 23 must
            // keep the sentinel.
            const bool inside = row >= 0 && row < height_ && column < width_ * channels_;
            const std::int32_t expected = kSentinel + (inside ? added : 0);
            if (storage_[i] == expected) continue;
            // The count keeps going past twelve so the summary line can report the full total
            // while the message stays short.
            if (++count <= 12) {
                out.push_back("row " + std::to_string(row) + " element " + std::to_string(column) +
                              ": " + std::to_string(storage_[i]) + " instead of " +
                              std::to_string(expected));
            }
        }
        // The summary line is added only when some deviations were left out of the list.
        if (count > 12) out.push_back("... " + std::to_string(count) + " in all");
        return out;
    }

  private:
    // Kept so that deviations() can tell image elements from guard rows and row padding.
    std::int32_t width_, height_, channels_, pitch_;
    // Row-major, pitch elements per row, and never resized after construction, so the pointer
    // info() hands out stays valid for the Canvas's lifetime.
    std::vector<std::int32_t> storage_;
};

// The two routes launch_add() takes to the same kernel; each launch test runs both.
enum class Path { LaunchSyntax, PushAndStub };

// Used only to label SCOPED_TRACE output.
const char* path_name(Path path) {
    return path == Path::LaunchSyntax ? "<<<grid, block>>>" : "push_configuration + stub";
}

// Launches the add kernel the way the code under test would: the kernel-launch syntax compiled by
// nvcc, or the library's configuration push followed by a call of the host stub.
void launch_add(Path path, dim3 grid, dim3 block, Image image, std::int32_t step) {
    // The launch-syntax route goes through the helper compiled with the kernels, so the push, the
    // pop and the launch all come from nvcc's own code.
    if (path == Path::LaunchSyntax) {
        double_test::launch_add(grid, block, image, step);
    } else if (rt::push_configuration({grid.x, grid.y, grid.z}, {block.x, block.y, block.z}) == 0) {
        // Reached only when the push returned 0; a failed push therefore launches nothing, and the
        // scripted-failure test relies on the canvas staying untouched.
        double_test_add_kernel(image, step, 0);
    }
}

// Each test starts with one device and the add kernel bound to its per-element body, so a plain
// launch changes the canvas.
class CudaDouble : public ::testing::Test {
  protected:
    // reset() comes first so that bindings, scripted failures and recorded calls from an earlier
    // test cannot leak into this one.
    void SetUp() override {
        cuda_double::reset();
        cuda_double::set_devices({{"double", std::size_t{1} << 30, 1, 0}});
        // Binds a body that is called with each thread's x and y followed by the kernel's three
        // arguments, as the throwing body further down shows.
        cuda_double::bind_xy(double_test_add_kernel, double_test::add_step);
    }
    // Resetting again keeps this fixture's binding and devices from reaching tests that do not use
    // the fixture.
    void TearDown() override { cuda_double::reset(); }
};

// ---- Registration ----

const cuda_double::Function* function_named(const std::vector<cuda_double::Function>& all,
                                            const std::string& name) {
    // Linear search that returns the first function with that name, or nullptr; the pointer refers
    // into the caller's vector, which must outlive it.
    for (const auto& f : all) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// Same search over variables, with the same lifetime rule for the returned pointer.
const cuda_double::Variable* variable_named(const std::vector<cuda_double::Variable>& all,
                                            const std::string& name) {
    for (const auto& v : all) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

// Registration happens when the program loads, before any test runs, so this test only inspects
// what the runtime recorded then.
TEST_F(CudaDouble, TheModuleRegisteredItsKernelsAndVariablesAtLoad) {
    // Kept in a local so the pointers returned by function_named stay valid for the rest of the
    // test.
    const auto functions = cuda_double::registered_functions();
    const auto* add = function_named(functions, "double_test_add_kernel");
    const auto* mixed = function_named(functions, "double_test_mixed_kernel");
    ASSERT_NE(add, nullptr);
    ASSERT_NE(mixed, nullptr);
    EXPECT_EQ(add->stub, add_stub());
    EXPECT_EQ(mixed->stub, cuda_double::stub_address(double_test_mixed_kernel));
    EXPECT_EQ(add->module, mixed->module) << "one translation unit, one fat binary";
    EXPECT_EQ(add->threadLimit, -1);

    const auto binaries = cuda_double::registered_fat_binaries();
    const cuda_double::FatBinary* module = nullptr;
    // Matches the fat binary by the module handle the add kernel was registered under; if several
    // matched, the last would win.
    for (const auto& b : binaries) {
        if (b.handle == add->module) module = &b;
    }
    ASSERT_NE(module, nullptr);
    EXPECT_NE(module->wrapper, nullptr);
    // While the program runs, the module's registration has ended and it has not yet been
    // unregistered.
    EXPECT_TRUE(module->ended);
    EXPECT_FALSE(module->unregistered);

    struct Expected {
        const char* name;
        std::size_t size;
        bool constant;
        bool managed;
    };
    const auto variables = cuda_double::registered_variables();
    // One plain device variable, one constant and one managed, each checked for size in bytes and
    // kind, and each belonging to the same module as the kernels.
    for (const Expected& e : {Expected{"double_test_device_counter", 4, false, false},
                              Expected{"double_test_table", 16, true, false},
                              Expected{"double_test_managed_counter", 4, false, true}}) {
        SCOPED_TRACE(e.name);
        const auto* v = variable_named(variables, e.name);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->module, add->module);
        EXPECT_EQ(v->size, e.size);
        EXPECT_EQ(v->constant, e.constant);
        EXPECT_EQ(v->managed, e.managed);
    }
}

TEST_F(CudaDouble, AManagedVariableGetsHostStorageWhenTheModuleInitialises) {
    // The reference is taken first, so its address can be compared with the host pointer the
    // runtime filled in at registration.
    int& counter = double_test::managed_counter();
    const auto variables = cuda_double::registered_variables();
    const auto* v = variable_named(variables, "double_test_managed_counter");
    ASSERT_NE(v, nullptr);
    // The runtime fills in the host pointer it was given at registration.
    EXPECT_EQ(*static_cast<int* const*>(v->hostVariable), &counter);
    // The write through the first reference and the increment through a second call land on the
    // same storage, which is what makes the result 42.
    counter = 41;
    ++double_test::managed_counter();
    EXPECT_EQ(double_test::managed_counter(), 42);
}

TEST_F(CudaDouble, ResetKeepsRegistrationsAndAnUnboundKernelIsStillLaunched) {
    // A second reset inside the test, this time after SetUp's binding, to show that registrations
    // survive it and only the binding goes.
    cuda_double::reset();
    cuda_double::set_devices({{"double", std::size_t{1} << 30, 1, 0}});
    ASSERT_NE(function_named(cuda_double::registered_functions(), "double_test_add_kernel"),
              nullptr);

    // reset() forgot the binding: the launch is accepted and recorded, but has nothing to run.
    Canvas canvas(4, 4, 1, 4);
    // Launched with no body bound to the kernel.
    double_test::launch_add({1, 1, 1}, {4, 4, 1}, canvas.info(), 5);
    EXPECT_EQ(rt::last_error(), cudaSuccess);
    EXPECT_THAT(canvas.deviations(0), IsEmpty());
    const auto launches = cuda_double::launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].function, add_stub());
    EXPECT_EQ(launches[0].result, cudaSuccess);
    EXPECT_EQ(dims(launches[0].block), (std::vector<unsigned>{4, 4, 1}));
    // Without a binding, no arguments are captured and the launch is marked as not run, although
    // the launch itself succeeded.
    EXPECT_FALSE(launches[0].bound);
    EXPECT_THAT(launches[0].arguments, IsEmpty());
    EXPECT_FALSE(launches[0].ran);
}

// A plain TEST, not the fixture, because the check happens in a child process that EXPECT_EXIT
// forks and that exits normally.
TEST(CudaDoubleDeathTest, TheModuleIsUnregisteredWhenTheProgramEnds) {
    EXPECT_EXIT(
        {
            cuda_double::on_unregister([](const cuda_double::FatBinary& module) {
                // The callback can see a module that is not yet marked unregistered; only a module
                // marked unregistered is reported.
                if (!module.unregistered) return;
                // A std::set sorts the names, so the expected line does not depend on the order in
                // which the kernels were registered.
                std::set<std::string> names;
                for (const auto& f : cuda_double::registered_functions()) {
                    if (f.module == module.handle) names.insert(f.name);
                }
                std::string line = "unregistered:";
                for (const std::string& n : names) line += " " + n;
                std::fprintf(stderr, "%s\n", line.c_str());
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "unregistered: double_test_add_kernel double_test_mixed_kernel\n");
}

// ---- Launches ----

struct Geometry {
    // Image shape in elements and the launch shape that covers it.
    const char* name;
    std::int32_t width, height, channels, pitch;
    dim3 grid, block;
};

TEST_F(CudaDouble, ALaunchRunsTheBodyOnceForEveryThreadOfItsGrid) {
    // Shapes chosen so the grid overshoots the image: 13 * 8 = 104 rows of threads for 100 rows,
    // and 2 * 4 = 8 by 3 * 2 = 6 threads for a 7 x 5 image. Threads outside the image must write
    // nothing.
    const Geometry geometries[] = {
        {"1 x 100, block (32, 8, 1), grid (1, 13, 1)", 1, 100, 1, 40, {1, 13, 1}, {32, 8, 1}},
        {"partial blocks on both axes", 7, 5, 3, 24, {2, 3, 1}, {4, 2, 1}},
        {"blocks that fit exactly", 64, 3, 1, 64, {2, 3, 1}, {32, 1, 1}},
        // z threads and blocks share x and y: each position is visited grid.z * block.z times.
        {"depth", 8, 6, 2, 16, {4, 3, 2}, {2, 2, 2}},
    };
    // Each visit adds kStep, so an element's final value shows how many threads touched it.
    constexpr std::int32_t kStep = 3;
    for (const Geometry& g : geometries) {
        for (Path path : {Path::LaunchSyntax, Path::PushAndStub}) {
            SCOPED_TRACE(std::string(g.name) + " through " + path_name(path));
            // Clears the recorded calls so that launches() holds only this iteration's launch.
            cuda_double::clear_calls();
            Canvas canvas(g.width, g.height, g.channels, g.pitch);
            const Image image = canvas.info();

            launch_add(path, g.grid, g.block, image, kStep);

            EXPECT_EQ(rt::last_error(), cudaSuccess);
            // Expected increase is kStep times the number of z positions per x, y: 3 for the flat
            // shapes, and 3 * (2 * 2) = 12 for depth.
            EXPECT_THAT(canvas.deviations(kStep * static_cast<std::int32_t>(g.grid.z * g.block.z)),
                        IsEmpty());
            const auto launches = cuda_double::launches();
            ASSERT_EQ(launches.size(), 1u);
            const cuda_double::Launch& l = launches[0];
            // Both routes reach the runtime through the same handle-based entry.
            EXPECT_EQ(l.entry, Call::LaunchKernelHandle);
            EXPECT_EQ(l.function, add_stub());
            EXPECT_EQ(dims(l.grid), dims(g.grid));
            EXPECT_EQ(dims(l.block), dims(g.block));
            EXPECT_EQ(l.sharedMem, 0u);
            EXPECT_EQ(l.stream, nullptr);
            EXPECT_EQ(l.result, cudaSuccess);
            EXPECT_TRUE(l.ran);
            ASSERT_TRUE(l.bound);
            // Three captured arguments: the image descriptor, the step and the trailing int, which
            // is 0 on both routes.
            ASSERT_EQ(l.arguments.size(), 3u);
            const Image seen = l.argument<Image>(0);
            EXPECT_EQ(seen.data, image.data);
            EXPECT_EQ(seen.width, g.width);
            EXPECT_EQ(seen.height, g.height);
            EXPECT_EQ(seen.pitch, g.pitch);
            EXPECT_EQ(seen.offset, image.offset);
            EXPECT_EQ(l.argument<std::int32_t>(1), kStep);
            EXPECT_EQ(l.argument<std::int32_t>(2), 0);
        }
    }
}

TEST_F(CudaDouble, ThreadsRunInOrderAndSeeTheArgumentsAsPassed) {
    struct Seen {
        KernelThread thread;
        char op;
        double scale;
        std::int16_t* out;
        std::int16_t count;
        std::int64_t offset;
    };
    std::vector<Seen> seen;
    // The body records each thread's indices and arguments, so the order and values seen on the
    // host can be checked afterwards.
    cuda_double::bind(double_test_mixed_kernel,
                      [&](const KernelThread& t, char op, double scale, std::int16_t* out,
                          std::int16_t count, std::int64_t offset) {
                          seen.push_back({t, op, scale, out, count, offset});
                      });
    std::int16_t buffer[4] = {};
    // Minus 2 to the 40th does not fit in 32 bits, so any narrowing on the way to the body would
    // change it.
    constexpr std::int64_t kOffset = -(std::int64_t{1} << 40);

    // A 2 x 2 x 2 grid of 2 x 2 x 2 blocks gives 64 calls of the body.
    ASSERT_EQ(rt::push_configuration({2, 2, 2}, {2, 2, 2}), 0);
    double_test_mixed_kernel('x', 2.5, buffer, 4, kOffset);

    // Blocks x fastest, then y, then z; inside each block the threads in the same order.
    std::vector<std::vector<unsigned>> expected;
    // Expected order: each block runs all eight of its threads before the next block starts, with
    // x fastest both among blocks and among threads.
    for (unsigned bz = 0; bz < 2; ++bz)
        for (unsigned by = 0; by < 2; ++by)
            for (unsigned bx = 0; bx < 2; ++bx)
                for (unsigned tz = 0; tz < 2; ++tz)
                    for (unsigned ty = 0; ty < 2; ++ty)
                        for (unsigned tx = 0; tx < 2; ++tx) {
                            expected.push_back({bx, by, bz, tx, ty, tz});
                        }
    std::vector<std::vector<unsigned>> order;
    for (const Seen& s : seen) {
        order.push_back({s.thread.blockIdx.x, s.thread.blockIdx.y, s.thread.blockIdx.z,
                         s.thread.threadIdx.x, s.thread.threadIdx.y, s.thread.threadIdx.z});
        EXPECT_EQ(dims(s.thread.gridDim), (std::vector<unsigned>{2, 2, 2}));
        EXPECT_EQ(dims(s.thread.blockDim), (std::vector<unsigned>{2, 2, 2}));
        EXPECT_EQ(s.op, 'x');
        EXPECT_EQ(s.scale, 2.5);
        EXPECT_EQ(s.out, buffer);
        EXPECT_EQ(s.count, 4);
        EXPECT_EQ(s.offset, kOffset);
    }
    EXPECT_EQ(order, expected);

    const auto launches = cuda_double::launches();
    ASSERT_EQ(launches.size(), 1u);
    const cuda_double::Launch& l = launches[0];
    ASSERT_EQ(l.arguments.size(), 5u);
    EXPECT_EQ(l.argument<char>(0), 'x');
    EXPECT_EQ(l.argument<double>(1), 2.5);
    EXPECT_EQ(l.argument<std::int16_t*>(2), buffer);
    EXPECT_EQ(l.argument<std::int16_t>(3), 4);
    EXPECT_EQ(l.argument<std::int64_t>(4), kOffset);
    // Argument 0 was captured as a char, so reading it as int32 is refused as a type mismatch.
    EXPECT_THROW(l.argument<std::int32_t>(0), std::invalid_argument);
    // Only indices 0 to 4 exist.
    EXPECT_THROW(l.argument<char>(5), std::out_of_range);
}

// Without a pushed configuration, the stub reports the missing configuration, records no launch
// and runs nothing.
TEST_F(CudaDouble, AStubCalledWithoutAPushedConfigurationLaunchesNothing) {
    Canvas canvas(4, 4, 1, 4);
    double_test_add_kernel(canvas.info(), 1, 0);
    EXPECT_EQ(rt::last_error(), cudaErrorMissingConfiguration);
    EXPECT_THAT(canvas.deviations(0), IsEmpty());
    EXPECT_THAT(cuda_double::launches(), IsEmpty());
}

TEST_F(CudaDouble, PushedConfigurationsBelongToTheirThread) {
    Canvas canvas(4, 4, 1, 4);
    // The push is made on this thread and left pending while another thread calls the stub.
    ASSERT_EQ(rt::push_configuration({1, 1, 1}, {4, 4, 1}), 0);
    std::thread other([&] { double_test_add_kernel(canvas.info(), 1, 0); });
    other.join();
    EXPECT_THAT(canvas.deviations(0), IsEmpty()) << "another thread used this thread's push";
    EXPECT_EQ(rt::last_error(), cudaErrorMissingConfiguration);

    // This thread's push is still pending, so this call consumes it and adds 1 once.
    double_test_add_kernel(canvas.info(), 1, 0);
    EXPECT_THAT(canvas.deviations(1), IsEmpty());
}

TEST_F(CudaDouble, ThreadsLaunchConcurrentlyEachWithItsOwnConfigurations) {
    constexpr int kLaunches = 200;
    struct Worker {
        Canvas canvas;
        dim3 block;
    };
    // Each thread's configuration covers its own image only: a launch that took the other
    // thread's configuration would leave part of the image short, or write outside it.
    Worker workers[] = {{Canvas(8, 8, 1, 8), {8, 8, 1}}, {Canvas(2, 2, 1, 2), {2, 2, 1}}};
    std::vector<std::thread> threads;
    for (Worker& w : workers) {
        threads.emplace_back([&w] {
            for (int i = 0; i < kLaunches; ++i)
                launch_add(Path::PushAndStub, {1, 1, 1}, w.block, w.canvas.info(), 1);
        });
    }
    for (std::thread& t : threads) t.join();
    // Each element of each image must have been incremented once per launch, 200 in all.
    for (const Worker& w : workers) EXPECT_THAT(w.canvas.deviations(kLaunches), IsEmpty());
    // Every launch from both threads is recorded: 2 * 200 = 400.
    EXPECT_EQ(cuda_double::launches().size(), 2u * kLaunches);
    EXPECT_EQ(rt::last_error(), cudaSuccess);
}

// kernelLimit is applied as the kernel's attribute, and devices false empties the device list for
// that case.
struct BadLaunch {
    const char* name;
    dim3 grid, block;
    int kernelLimit;
    bool devices;
    cudaError_t expected;
};

TEST_F(CudaDouble, AnInvalidLaunchFailsAndRunsNothing) {
    // 32 * 33 = 1056 threads exceeds 1024 and is an invalid configuration, whereas 32 * 16 = 512
    // is within the device limit but over the kernel's 256 and runs out of resources instead.
    const BadLaunch cases[] = {
        {"zero grid width", {0, 1, 1}, {4, 4, 1}, 1024, true, cudaErrorInvalidConfiguration},
        {"zero grid depth", {1, 1, 0}, {4, 4, 1}, 1024, true, cudaErrorInvalidConfiguration},
        {"zero block height", {1, 1, 1}, {4, 0, 1}, 1024, true, cudaErrorInvalidConfiguration},
        {"block of 1056 threads",
         {1, 1, 1},
         {32, 33, 1},
         1024,
         true,
         cudaErrorInvalidConfiguration},
        {"block deeper than 64", {1, 1, 1}, {1, 1, 65}, 1024, true, cudaErrorInvalidConfiguration},
        {"grid taller than 65535",
         {1, 65536, 1},
         {4, 4, 1},
         1024,
         true,
         cudaErrorInvalidConfiguration},
        {"block over the kernel's limit",
         {1, 1, 1},
         {32, 16, 1},
         256,
         true,
         cudaErrorLaunchOutOfResources},
        {"no device", {1, 1, 1}, {4, 4, 1}, 1024, false, cudaErrorNoDevice},
    };
    for (const BadLaunch& c : cases) {
        SCOPED_TRACE(c.name);
        cuda_double::clear_calls();
        // Set on every iteration, so a case with a lower limit cannot carry over into the next
        // one.
        cuda_double::set_function_attributes(add_stub(), {c.kernelLimit});
        if (!c.devices) cuda_double::set_devices({});
        Canvas canvas(4, 4, 1, 4);

        double_test::launch_add(c.grid, c.block, canvas.info(), 1);

        EXPECT_EQ(rt::last_error(), c.expected);
        // Reading the last error clears it, so a second read returns success.
        EXPECT_EQ(rt::last_error(), cudaSuccess) << "the error is reported once";
        EXPECT_THAT(canvas.deviations(0), IsEmpty());
        const auto launches = cuda_double::launches();
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].result, c.expected);
        EXPECT_FALSE(launches[0].ran);
        EXPECT_EQ(dims(launches[0].grid), dims(c.grid));
        EXPECT_EQ(dims(launches[0].block), dims(c.block));
        // Restores the single device after the no-device case so that later cases have one to
        // launch on.
        cuda_double::set_devices({{"double", std::size_t{1} << 30, 1, 0}});
    }
}

// The three ways a stub hands a launch to the runtime, and what each refuses.
TEST_F(CudaDouble, EveryLaunchEntryPointRunsTheBoundKernel) {
    using Entry = std::function<cudaError_t(const void* function, void** args)>;
    // The stub address is passed as the kernel handle; the const_cast is needed because
    // cudaKernel_t is a non-const pointer.
    const auto handle = [](const void* f) {
        return reinterpret_cast<cudaKernel_t>(const_cast<void*>(f));
    };
    const Entry byHandle = [&](const void* f, void** args) {
        return __cudaLaunchKernel(handle(f), {1, 1, 1}, {4, 4, 1}, args, 0, nullptr);
    };
    const Entry byHandlePtsz = [&](const void* f, void** args) {
        return __cudaLaunchKernel_ptsz(handle(f), {1, 1, 1}, {4, 4, 1}, args, 0, nullptr);
    };
    const Entry legacy = [](const void* f, void** args) {
        return cudaLaunchKernel(f, {1, 1, 1}, {4, 4, 1}, args, 0, nullptr);
    };
    // entry is held by reference; the Entry objects above outlive the cases array that refers to
    // them.
    struct Case {
        const char* name;
        Call call;
        const Entry& entry;
        const void* function;
        cudaError_t expected;
    };
    // A real host address that was never registered, used to check that a launch of something
    // unknown is refused.
    const void* stranger = reinterpret_cast<const void*>(&not_a_kernel);
    const Case cases[] = {
        {"__cudaLaunchKernel", Call::LaunchKernelHandle, byHandle, add_stub(), cudaSuccess},
        {"__cudaLaunchKernel_ptsz", Call::LaunchKernelHandlePtsz, byHandlePtsz, add_stub(),
         cudaSuccess},
        {"cudaLaunchKernel", Call::LaunchKernel, legacy, add_stub(), cudaSuccess},
        {"a null handle", Call::LaunchKernelHandle, byHandle, nullptr,
         cudaErrorInvalidResourceHandle},
        {"a host function by handle", Call::LaunchKernelHandle, byHandle, stranger,
         cudaErrorInvalidDeviceFunction},
        {"a host function", Call::LaunchKernel, legacy, stranger, cudaErrorInvalidDeviceFunction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cuda_double::clear_calls();
        Canvas canvas(4, 4, 1, 4);
        Image image = canvas.info();
        std::int32_t step = 2;
        std::int32_t unused = 0;
        // Each slot points at one argument in kernel parameter order, and the runtime reads the
        // values through these pointers.
        void* args[] = {&image, &step, &unused};

        EXPECT_EQ(c.entry(c.function, args), c.expected);

        // A successful launch's single 4 x 4 block covers the 4 x 4 image, adding 2 once; a
        // refused launch leaves the canvas unchanged.
        EXPECT_THAT(canvas.deviations(c.expected == cudaSuccess ? 2 : 0), IsEmpty());
        const auto launches = cuda_double::launches();
        // Refused launches are recorded too, each once, with the entry it came through and its
        // error.
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].entry, c.call);
        EXPECT_EQ(launches[0].result, c.expected);
    }
}

TEST_F(CudaDouble, ABodyThatThrowsIsADeviceFaultReportedAtSynchronisation) {
    cuda_double::bind_xy(double_test_add_kernel,
                         [](std::int32_t x, std::int32_t y, Image, std::int32_t, std::int32_t) {
                             // Only one thread, at x 2 and y 1, throws.
                             if (x == 2 && y == 1) throw std::runtime_error("bad access");
                         });
    Canvas canvas(4, 4, 1, 4);
    double_test::launch_add({1, 1, 1}, {4, 4, 1}, canvas.info(), 1);

    EXPECT_EQ(rt::last_error(), cudaSuccess) << "the launch itself was accepted";
    const auto launches = cuda_double::launches();
    ASSERT_EQ(launches.size(), 1u);
    // The fault is recorded against the launch rather than returned by it, and the launch counts
    // as not run.
    EXPECT_FALSE(launches[0].ran);
    EXPECT_EQ(launches[0].fault, "bad access");
    // The fault is reported once, at the first synchronisation; the next one succeeds.
    EXPECT_EQ(rt::synchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(rt::synchronize(), cudaSuccess);
}

struct ScriptedLaunch {
    const char* name;
    Call call;
    Path path;
};

TEST_F(CudaDouble, ScriptedLaunchFailuresSurfaceThroughTheLastError) {
    const ScriptedLaunch cases[] = {
        {"configuration push", Call::PushCallConfiguration, Path::PushAndStub},
        {"configuration pop", Call::PopCallConfiguration, Path::LaunchSyntax},
        {"launch", Call::LaunchKernelHandle, Path::LaunchSyntax},
    };
    for (const ScriptedLaunch& c : cases) {
        SCOPED_TRACE(c.name);
        // A full reset before every case clears the previous case's scripted failure and recorded
        // calls, after which the fixture's device and binding are restored.
        cuda_double::reset();
        cuda_double::set_devices({{"double", std::size_t{1} << 30, 1, 0}});
        cuda_double::bind_xy(double_test_add_kernel, double_test::add_step);
        // Arms a failure for the next call of that kind only.
        cuda_double::fail_next(c.call, cudaErrorNotReady);
        Canvas canvas(4, 4, 1, 4);

        launch_add(c.path, {1, 1, 1}, {4, 4, 1}, canvas.info(), 1);

        // A failure in the push, the pop or the launch all show up through the last error, and in
        // every case nothing runs.
        EXPECT_EQ(rt::last_error(), cudaErrorNotReady);
        EXPECT_THAT(canvas.deviations(0), IsEmpty());
        const auto scripted = cuda_double::calls(c.call);
        ASSERT_EQ(scripted.size(), 1u);
        EXPECT_EQ(scripted[0].result, cudaErrorNotReady);
    }
}

// The push returns the scripted code itself; the second push succeeds, so the failure is used up
// once.
TEST_F(CudaDouble, AScriptedPushIsTheStatusPushConfigurationReturns) {
    cuda_double::fail_next(Call::PushCallConfiguration, cudaErrorInitializationError);
    EXPECT_EQ(rt::push_configuration({1, 1, 1}, {4, 4, 1}), cudaErrorInitializationError);
    EXPECT_EQ(rt::push_configuration({1, 1, 1}, {4, 4, 1}), 0) << "only the next push fails";
}

// ---- Occupancy ----

struct Occupancy {
    const char* name;
    cuda_double::DeviceAttributes device;
    cuda_double::FunctionAttributes kernel;
    std::int32_t blockSize;
    std::int32_t minGridSize;
};

// minGridSize is resident blocks per multiprocessor times the multiprocessor count: 2 * 80 by
// default, and 2 * 40 with 40 multiprocessors. With 1536 threads per multiprocessor, 768 * 2 fills
// it, whereas a single 1024-thread block leaves 512 threads idle.
TEST_F(CudaDouble, TheOccupancyCalculatorSuggestsTheLargestBlockOfBestOccupancy) {
    const Occupancy cases[] = {
        {"defaults", {}, {}, 1024, 2 * 80},
        {"a kernel limited to 256 threads", {}, {256}, 256, 8 * 80},
        {"a device limited to 256 threads per block", {.maxThreadsPerBlock = 256}, {}, 256, 8 * 80},
        // 16 threads take a whole warp each: 64 blocks would fit, 32 are allowed.
        {"a kernel limited to 16 threads", {}, {16}, 16, 32 * 80},
        // 1024 leaves a third of the multiprocessor idle; 768 fills it twice over.
        {"1536 threads per multiprocessor", {.maxThreadsPerMultiProcessor = 1536}, {}, 768, 2 * 80},
        {"40 multiprocessors", {.multiProcessorCount = 40}, {}, 1024, 2 * 40},
    };
    for (const Occupancy& c : cases) {
        SCOPED_TRACE(c.name);
        cuda_double::set_device_attributes(0, c.device);
        cuda_double::set_function_attributes(add_stub(), c.kernel);
        // Started at -1 so that an output left unwritten shows up in the checks.
        std::int32_t minGridSize = -1;
        std::int32_t blockSize = -1;
        ASSERT_EQ(rt::suggested_block_size(add_stub(), minGridSize, blockSize), 0);
        EXPECT_EQ(blockSize, c.blockSize);
        EXPECT_EQ(minGridSize, c.minGridSize);
    }
}

struct Residency {
    const char* name;
    int blockSize;
    int kernelLimit;
    int blocks;
};

// The model the calculator above runs on, at the points where it bends.
TEST_F(CudaDouble, ResidentBlocksFollowTheDocumentedModel) {
    // 100 threads round up to 4 warps of 32 = 128, so 2048 / 128 = 16 blocks fit. 32 threads would
    // allow 64 blocks but are capped at 32. Blocks over the device's or the kernel's limit fit 0
    // times, which is still reported as success.
    const Residency cases[] = {
        {"100 threads occupy 128", 100, 1024, 16},
        {"32 threads: 64 would fit, 32 may", 32, 1024, 32},
        {"the device's largest block", 1024, 1024, 2},
        {"over the device's largest block", 1025, 1024, 0},
        {"over the kernel's largest block", 512, 256, 0},
    };
    for (const Residency& c : cases) {
        SCOPED_TRACE(c.name);
        cuda_double::set_function_attributes(add_stub(), {c.kernelLimit});
        int blocks = -1;
        ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, add_stub(),
                                                                         c.blockSize, 0, 0),
                  cudaSuccess);
        EXPECT_EQ(blocks, c.blocks);
    }
}

TEST_F(CudaDouble, TheOccupancyCalculatorQueriesTheCurrentDeviceAndTheKernel) {
    // Two devices, with the second made current, so that any query of device 0 would be caught.
    cuda_double::set_devices({{"first", 1, 1, 0}, {"second", 1, 2, 0}});
    ASSERT_EQ(rt::set_device(1), 0);
    cuda_double::set_device_attributes(1, {.maxThreadsPerBlock = 512});
    cuda_double::clear_calls();
    std::int32_t minGridSize = 0;
    std::int32_t blockSize = 0;
    ASSERT_EQ(rt::suggested_block_size(add_stub(), minGridSize, blockSize), 0);
    EXPECT_EQ(blockSize, 512);
    // Every attribute query must name the current device, ordinal 1.
    for (const auto& r : cuda_double::calls(Call::DeviceGetAttribute)) EXPECT_EQ(r.ordinal, 1);
    const auto functions = cuda_double::calls(Call::FuncGetAttributes);
    ASSERT_EQ(functions.size(), 1u);
    EXPECT_EQ(functions[0].function, add_stub());
    const auto queries = cuda_double::calls(Call::OccupancyMaxActiveBlocksPerMultiprocessor);
    ASSERT_FALSE(queries.empty());
    // The first occupancy query already tries the device's 512-thread cap as the block size.
    EXPECT_EQ(queries[0].blockSize, 512);
}

struct OccupancyFailure {
    const char* name;
    Call call;
    cudaError_t code;
};

TEST_F(CudaDouble, EveryStepOfTheOccupancyCalculatorCanBeMadeToFail) {
    const OccupancyFailure cases[] = {
        {"current device", Call::GetDevice, cudaErrorInvalidDevice},
        {"device attribute", Call::DeviceGetAttribute, cudaErrorInvalidValue},
        {"kernel attributes", Call::FuncGetAttributes, cudaErrorInvalidDeviceFunction},
        {"occupancy", Call::OccupancyMaxActiveBlocksPerMultiprocessor, cudaErrorNotReady},
    };
    for (const OccupancyFailure& c : cases) {
        SCOPED_TRACE(c.name);
        cuda_double::fail_next(c.call, c.code);
        std::int32_t minGridSize = -1;
        std::int32_t blockSize = -1;
        // Each failing step's code becomes the calculator's result, and both outputs are reset
        // from -1 to 0.
        EXPECT_EQ(rt::suggested_block_size(add_stub(), minGridSize, blockSize), c.code);
        EXPECT_EQ(blockSize, 0);
        EXPECT_EQ(minGridSize, 0);
        // The code came back as the result; the copy the runtime kept as its last error is
        // taken back, so that no later launch is blamed for it.
        EXPECT_EQ(rt::last_error(), cudaSuccess);
        // The scripted failure was used up, so the same call now succeeds with the default 1024.
        EXPECT_EQ(rt::suggested_block_size(add_stub(), minGridSize, blockSize), 0);
        EXPECT_EQ(blockSize, 1024);
    }
}

TEST_F(CudaDouble, TheOccupancyCalculatorRefusesWhatTheRuntimeDoesNotKnow) {
    std::int32_t minGridSize = -1;
    std::int32_t blockSize = -1;
    // An unregistered host function, no devices at all, an ordinal past the only device, and an
    // attribute the double does not model are each refused with their own code.
    EXPECT_EQ(rt::suggested_block_size(reinterpret_cast<const void*>(&not_a_kernel), minGridSize,
                                       blockSize),
              cudaErrorInvalidDeviceFunction);
    cuda_double::set_devices({});
    EXPECT_EQ(rt::suggested_block_size(add_stub(), minGridSize, blockSize), cudaErrorNoDevice);
    int value = 0;
    cuda_double::set_devices({{"only", 1, 1, 0}});
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrClockRate, 0), cudaErrorInvalidValue)
        << "an attribute the double does not model is refused, not made up";
}

}  // namespace
