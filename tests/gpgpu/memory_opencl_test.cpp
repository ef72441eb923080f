// The OpenCL backend against the machine's real OpenCL platform (PoCL in CI).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices.h"
#include "core/gpgpu/memory.h"
#include "core/image/Exceptions.h"
#include "gpgpu_test_support.h"

using namespace gpgpu_test;
using tessyl::DeviceType;
using tessyl::Pointer;

namespace {

constexpr std::int64_t kMiB = 1048576;

// An OpenCL block that is freed when the test ends, whatever happens.
struct DeviceBlock {
    // The destructor frees only when data is non-null. A test that already freed the block through
    // this member leaves nothing to release, because a free clears data, and so does a block that
    // never got a buffer.
    Pointer p;
    explicit DeviceBlock(Pointer block) : p(block) {}
    ~DeviceBlock() {
        if (p.data != nullptr) tessyl::opencl::memory_free(p);
    }
};

// Asks the runtime for the size of the buffer object itself, independent of the record's own size
// field. The status is ignored, and size starts at 0, so a query that writes nothing yields 0 and
// fails any comparison with a real size.
std::uint64_t buffer_size(const Pointer& p) {
    size_t size = 0;
    clGetMemObjectInfo(static_cast<cl_mem>(p.data), CL_MEM_SIZE, sizeof size, &size, nullptr);
    return size;
}

// Returns the context that owns the buffer. The tests use it to prove which device's context an
// allocation landed in.
cl_context buffer_context(const Pointer& p) {
    cl_context context = nullptr;
    clGetMemObjectInfo(static_cast<cl_mem>(p.data), CL_MEM_CONTEXT, sizeof context, &context,
                       nullptr);
    return context;
}

// Copies count floats from element 0 of a device buffer into a fresh vector. The -99 fill makes
// any element the copy failed to write stand out in a comparison.
std::vector<float> read_back(const Pointer& p, std::size_t count) {
    std::vector<float> out(count, -99.0f);
    Pointer host{DeviceType::CPU, count * sizeof(float), out.data()};
    tessyl::opencl::copy_data_d2h<float>(host, p, 0, 0, count);
    return out;
}

// Every test here needs at least one OpenCL device and runs with device 0 selected. usedBefore
// records device 0's metered bytes, so allocations can be checked as exact increments and
// decrements.
class OpenCLMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        // initialize_device returns the number of devices found. The initialization test shows a
        // repeated call returns the same count and keeps the existing context, so calling it once
        // per test does not rebuild anything.
        ASSERT_GE(tessyl::opencl::initialize_device(), 1) << "no OpenCL device on this machine";
        tessyl::opencl::set_current_device_id(0);
        usedBefore = used(0);
    }

    // Reads the atomic count of bytes the registry meters as in use on the given OpenCL device.
    static std::int64_t used(int device) {
        return tessyl::registry_entry(DeviceType::OpenCL, device).used->load();
    }
    // Total bytes of the device, which the initialization test shows equal
    // CL_DEVICE_GLOBAL_MEM_SIZE.
    static std::int64_t total(int device) {
        return tessyl::registry_entry(DeviceType::OpenCL, device).total->load();
    }

    SettingsGuard restore;
    // The tests compare against this baseline rather than zero, because earlier tests or the
    // platform may leave bytes metered.
    std::int64_t usedBefore = 0;
};

// The device list and the registry are filled together, one entry per device. Each total is the
// device's global memory and each fraction is 0.95. A second initialization must return the same
// count and keep the first context, not create a new one.
TEST_F(OpenCLMemory, InitializationFillsBothListsInStepOnce) {
    const auto& devices = tessyl::opencl_devices();
    const auto& registry = tessyl::device_registry(DeviceType::OpenCL);
    ASSERT_EQ(devices.size(), registry.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_NE(devices[i].device, nullptr);
        EXPECT_NE(devices[i].context, nullptr);
        EXPECT_NE(devices[i].queue, nullptr);
        cl_ulong global = 0;
        clGetDeviceInfo(devices[i].device, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof global, &global,
                        nullptr);
        EXPECT_EQ(registry[i].total->load(), static_cast<std::int64_t>(global));
        EXPECT_DOUBLE_EQ(registry[i].fraction->load(), 0.95);
    }
    const cl_context first = devices[0].context;
    EXPECT_EQ(tessyl::opencl::initialize_device(), static_cast<std::int32_t>(devices.size()));
    EXPECT_EQ(tessyl::opencl_devices()[0].context, first);
}

cl_uint context_references(cl_context c) {
    cl_uint n = 0;
    clGetContextInfo(c, CL_CONTEXT_REFERENCE_COUNT, sizeof n, &n, nullptr);
    return n;
}

cl_uint queue_references(cl_command_queue q) {
    cl_uint n = 0;
    clGetCommandQueueInfo(q, CL_QUEUE_REFERENCE_COUNT, sizeof n, &n, nullptr);
    return n;
}

TEST_F(OpenCLMemory, RecordsOwnTheirContextAndQueue) {
    const tessyl::OpenCLDevice& known = tessyl::opencl_device(0);
    cl_int status = CL_SUCCESS;
    // A private context and queue, so the reference counts watched below are not mixed with the
    // handles the registry holds.
    cl_context context = clCreateContext(nullptr, 1, &known.device, nullptr, nullptr, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    cl_command_queue queue = clCreateCommandQueue(context, known.device, 0, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    // One reference more of each, held by the test, to watch the record give back its own.
    clRetainContext(context);
    clRetainCommandQueue(queue);
    // This baseline includes the reference from creation, which the record will own, plus the
    // test's extra one.
    const cl_uint contextHeld = context_references(context);
    const cl_uint queueHeld = queue_references(queue);
    {
        // The record is handed the creation references as they are; it retains nothing more, as
        // the unchanged counts after the moves show.
        tessyl::OpenCLDevice first(known.platform, known.device, context, queue);
        tessyl::OpenCLDevice second(std::move(first));
        EXPECT_EQ(first.context, nullptr);
        EXPECT_EQ(first.queue, nullptr);
        EXPECT_EQ(second.context, context);
        tessyl::OpenCLDevice third;
        third = std::move(second);
        EXPECT_EQ(context_references(context), contextHeld);  // nothing released by moving
        EXPECT_EQ(queue_references(queue), queueHeld);
    }
    // After the scope ends, the three records together have released exactly one reference of
    // each: the emptied ones release nothing, and the last holder releases once.
    EXPECT_EQ(context_references(context), contextHeld - 1);
    EXPECT_EQ(queue_references(queue), queueHeld - 1);
    // These drop the test's own references. That brings both handles to zero, since the creation
    // references went to the record.
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
}

TEST_F(OpenCLMemory, AllocationAndReleaseMeterTheDevice) {
    // 1000 floats make 4000 bytes, and that figure must agree in the record, in the runtime's
    // buffer and in the meter.
    Pointer p = tessyl::opencl::memory_alloc<float>(1000);
    EXPECT_EQ(p.type, DeviceType::OpenCL);
    EXPECT_EQ(p.size, 4000u);
    ASSERT_NE(p.data, nullptr);
    EXPECT_EQ(buffer_size(p), 4000u);
    EXPECT_EQ(buffer_context(p), tessyl::opencl_devices()[0].context);
    EXPECT_EQ(used(0), usedBefore + 4000);

    // Freeing keeps the record's type but zeroes its size and data, and gives the 4000 bytes back
    // to device 0.
    tessyl::opencl::memory_free(p);
    EXPECT_EQ(p.type, DeviceType::OpenCL);
    EXPECT_EQ(p.size, 0u);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(used(0), usedBefore);
}

// Both refusals come from the metered budget and happen before any buffer is created, so the meter
// ends where it began.
TEST_F(OpenCLMemory, TheBudgetRefusesBeforeTheRuntimeIsAsked) {
    CapturedLog log;
    // The bytes on device 0 that the meter does not yet count as in use.
    const std::int64_t freeBytes = total(0) - usedBefore;
    // Leaves less than 5 % free: refused by the reserve.
    const std::uint64_t intoReserve = static_cast<std::uint64_t>(freeBytes) - total(0) / 50;
    // The text gives the request and the free space in whole MiB, rounded down by the integer
    // division. The reserve case appends the fraction, which tells the two refusals apart.
    const std::string reserveText = "MemoryPoolInfo Alloc - Not enough memory (" +
                                    std::to_string(intoReserve / kMiB) + ") (" +
                                    std::to_string(freeBytes / kMiB) + ") (0.95) [memory_alloc]";
    EXPECT_EQ(thrown_text<tessyl::MemoryPoolInfoException::out_of_memory>(
                  [&] { tessyl::opencl::untyped::memory_alloc(intoReserve, 1); }),
              reserveText);
    // More than is free at all.
    const std::uint64_t tooMuch = static_cast<std::uint64_t>(total(0)) + 1;
    // One byte more than the device's total exceeds the free space whatever is already used. This
    // message omits the fraction.
    const std::string freeText = "MemoryPoolInfo Alloc - Not enough memory (" +
                                 std::to_string(tooMuch / kMiB) + ") (" +
                                 std::to_string(freeBytes / kMiB) + ") [memory_alloc]";
    EXPECT_EQ(thrown_text<tessyl::MemoryPoolInfoException::out_of_memory>(
                  [&] { tessyl::opencl::untyped::memory_alloc(tooMuch, 1); }),
              freeText);
    // Each refusal is logged once, tagged with the device index, and the log line repeats the
    // exception's text.
    EXPECT_EQ(lines(log), (std::vector<std::string>{"[OpenCL 0] +++ ERROR +++ " + reserveText,
                                                    "[OpenCL 0] +++ ERROR +++ " + freeText}));
    EXPECT_EQ(used(0), usedBefore);
}

TEST_F(OpenCLMemory, RuntimeRefusalsAreItsOwnErrors) {
    // A zero-element request is reported with CL_INVALID_BUFFER_SIZE's text as a plain
    // runtime_error, not the budget's out_of_memory, and nothing is metered.
    CapturedLog log;
    // The API has no zero-sized buffers.
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::opencl::memory_alloc<float>(0); }),
              "cl invalid buffer size [memory_alloc]");
    EXPECT_EQ(lines(log), std::vector<std::string>{
                              "[OpenCL 0] +++ ERROR +++ cl invalid buffer size [memory_alloc]"});
    EXPECT_EQ(used(0), usedBefore);
}

// Offsets and counts are in elements. The first offset applies to the destination and the second
// to the source, as the traced results show.
TEST_F(OpenCLMemory, CopiesInEveryDirectionHonourTheirOffsets) {
    DeviceBlock a(tessyl::opencl::memory_alloc<float>(16));
    DeviceBlock b(tessyl::opencl::memory_alloc<float>(16));
    std::vector<float> zeros(16, 0.0f), source(16);
    std::iota(source.begin(), source.end(), 100.0f);
    const Pointer zeroHost{DeviceType::CPU, 64, zeros.data()};
    const Pointer sourceHost{DeviceType::CPU, 64, source.data()};
    // Both buffers are zeroed first, since a new OpenCL buffer's contents are undefined and the
    // expected vectors name every element.
    tessyl::opencl::copy_data_h2d<float>(a.p, zeroHost, 0, 0, 16);
    tessyl::opencl::copy_data_h2d<float>(b.p, zeroHost, 0, 0, 16);

    tessyl::opencl::copy_data_h2d<float>(a.p, sourceHost, 4, 2, 5);  // a[4..8] = 102..106
    tessyl::opencl::copy_data_d2d<float>(b.p, a.p, 1, 5, 3);         // b[1..3] = 103..105
    std::vector<float> out(8, -1.0f);
    const Pointer outHost{DeviceType::CPU, 32, out.data()};
    tessyl::opencl::copy_data_d2h<float>(outHost, b.p, 3, 1, 4);  // out[3..6] = b[1..4]

    EXPECT_EQ(read_back(a.p, 16),
              (std::vector<float>{0, 0, 0, 0, 102, 103, 104, 105, 106, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(read_back(b.p, 16),
              (std::vector<float>{0, 103, 104, 105, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // out[0..2] and out[7] keep −1, so the copy wrote exactly its four elements. out[6] holds
    // b[4], which is still 0.
    EXPECT_EQ(out, (std::vector<float>{-1, -1, -1, 103, 104, 105, 0, -1}));
}

// Each case gives a record whose type does not fit its role: the host side must be CPU and the
// device side OpenCL. All are refused with CL_INVALID_DEVICE's text naming the operation, and none
// writes to host memory.
TEST_F(OpenCLMemory, CopiesRefuseRecordsOfTheWrongTypeBeforeMovingAnything) {
    DeviceBlock buffer(tessyl::opencl::memory_alloc<float>(4));
    std::vector<float> host(4, 7.0f);
    const Pointer cpu{DeviceType::CPU, 16, host.data()};
    const Pointer cuda{DeviceType::CUDA, 16, host.data()};
    const Pointer& dev = buffer.p;
    struct Case {
        const char* operation;
        std::function<void()> copy;
    };
    const Case cases[] = {
        {"copy_data_h2d", [&] { tessyl::opencl::copy_data_h2d<float>(cpu, cpu, 0, 0, 4); }},
        {"copy_data_h2d", [&] { tessyl::opencl::copy_data_h2d<float>(dev, dev, 0, 0, 4); }},
        {"copy_data_d2h", [&] { tessyl::opencl::copy_data_d2h<float>(dev, dev, 0, 0, 4); }},
        {"copy_data_d2h", [&] { tessyl::opencl::copy_data_d2h<float>(cpu, cuda, 0, 0, 4); }},
        {"copy_data_d2d", [&] { tessyl::opencl::copy_data_d2d<float>(cpu, dev, 0, 0, 4); }},
        {"copy_data_d2d", [&] { tessyl::opencl::copy_data_d2d<float>(dev, cuda, 0, 0, 4); }},
    };
    for (const Case& c : cases) {
        // A fresh log per case lets each case's single line be checked on its own.
        CapturedLog log;
        EXPECT_EQ(thrown_text<std::runtime_error>(c.copy),
                  std::string("cl invalid device [") + c.operation + "]");
        EXPECT_EQ(lines(log), std::vector<std::string>{std::string("[OpenCL 0] +++ ERROR +++ "
                                                                   "cl invalid device [") +
                                                       c.operation + "]"});
    }
    EXPECT_EQ(host, std::vector<float>(4, 7.0f));
}

// An OpenCL record without a buffer names no memory object, whatever the count: the runtime's
// own CL_INVALID_MEM_OBJECT, before anything is touched. Checked ahead of the byte figures and
// of the host side, as the runtime checks its buffer arguments first.
TEST_F(OpenCLMemory, CopiesNamingAnEmptyOpenCLRecordAreAnInvalidMemObject) {
    DeviceBlock buffer(tessyl::opencl::memory_alloc<float>(4));
    std::vector<float> seven(4, 7.0f);
    const Pointer sevens{DeviceType::CPU, 16, seven.data()};
    // Sevens in the buffer let the final read-back prove no case wrote to it.
    tessyl::opencl::copy_data_h2d<float>(buffer.p, sevens, 0, 0, 4);
    std::vector<float> host(4, 3.0f);
    const Pointer cpu{DeviceType::CPU, 16, host.data()};
    const Pointer noHost{DeviceType::CPU, 0, nullptr};
    const Pointer empty{DeviceType::OpenCL, 0, nullptr};
    const Pointer sized{DeviceType::OpenCL, 16, nullptr};  // a size does not make it a buffer
    const Pointer& dev = buffer.p;
    // This count of floats gives a byte figure past 2^64. It is still reported as an invalid
    // memory object, because the empty record is checked first.
    const std::uint64_t huge = UINT64_MAX / 2;
    struct Case {
        const char* what;
        const char* operation;
        std::function<void()> copy;
    };
    const Case cases[] = {
        {"to an empty record", "copy_data_h2d",
         [&] { tessyl::opencl::copy_data_h2d<float>(empty, cpu, 0, 0, 4); }},
        {"nothing to an empty record", "copy_data_h2d",
         [&] { tessyl::opencl::copy_data_h2d<float>(empty, cpu, 0, 0, 0); }},
        {"to a sized record without buffer", "copy_data_h2d",
         [&] { tessyl::opencl::copy_data_h2d<float>(sized, cpu, 0, 0, 4); }},
        {"to an empty record from no host memory", "copy_data_h2d",
         [&] { tessyl::opencl::copy_data_h2d<float>(empty, noHost, 0, 0, 4); }},
        {"to an empty record, count too large", "copy_data_h2d",
         [&] { tessyl::opencl::copy_data_h2d<float>(empty, cpu, 0, 0, huge); }},
        {"from an empty record", "copy_data_d2h",
         [&] { tessyl::opencl::copy_data_d2h<float>(cpu, empty, 0, 0, 4); }},
        {"nothing from an empty record", "copy_data_d2h",
         [&] { tessyl::opencl::copy_data_d2h<float>(cpu, empty, 0, 0, 0); }},
        {"from an empty record to no host memory", "copy_data_d2h",
         [&] { tessyl::opencl::copy_data_d2h<float>(noHost, empty, 0, 0, 4); }},
        {"device to an empty record", "copy_data_d2d",
         [&] { tessyl::opencl::copy_data_d2d<float>(empty, dev, 0, 0, 4); }},
        {"empty record to a device", "copy_data_d2d",
         [&] { tessyl::opencl::copy_data_d2d<float>(dev, empty, 0, 0, 4); }},
        {"nothing from an empty record to a device", "copy_data_d2d",
         [&] { tessyl::opencl::copy_data_d2d<float>(dev, empty, 0, 0, 0); }},
        {"empty to empty", "copy_data_d2d",
         [&] { tessyl::opencl::copy_data_d2d<float>(empty, empty, 0, 0, 4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        EXPECT_EQ(thrown_text<std::runtime_error>(c.copy),
                  std::string("cl invalid mem object [") + c.operation + "]");
        EXPECT_EQ(lines(log), std::vector<std::string>{std::string("[OpenCL 0] +++ ERROR +++ "
                                                                   "cl invalid mem object [") +
                                                       c.operation + "]"});
        // The refusal is thrown at once rather than left as a pending error for synchronize.
        EXPECT_EQ(tessyl::thread_settings().opencl.last_error, 0);
    }
    EXPECT_EQ(host, std::vector<float>(4, 3.0f));
    EXPECT_EQ(read_back(dev, 4), std::vector<float>(4, 7.0f));
    // The 16 bytes of the four-float buffer are still metered; the DeviceBlock gives them back
    // when the test ends.
    EXPECT_EQ(used(0), usedBefore + 16);
}

// The host side of a transfer keeps the invalid value of every backend when bytes are to move
// through a null address; so does a byte figure that does not fit.
TEST_F(OpenCLMemory, CopiesThroughNoHostMemoryOrOfTooManyBytesAreAnInvalidValue) {
    DeviceBlock buffer(tessyl::opencl::memory_alloc<float>(4));
    const Pointer noHost{DeviceType::CPU, 0, nullptr};
    const Pointer& dev = buffer.p;
    struct Case {
        const char* what;
        const char* operation;
        std::function<void()> copy;
    };
    const Case cases[] = {
        {"from no host memory", "copy_data_h2d",
         [&] { tessyl::opencl::copy_data_h2d<float>(dev, noHost, 0, 0, 4); }},
        {"to no host memory", "copy_data_d2h",
         [&] { tessyl::opencl::copy_data_d2h<float>(noHost, dev, 0, 0, 4); }},
        {"count too large", "copy_data_d2d",
         [&] { tessyl::opencl::copy_data_d2d<float>(dev, dev, 0, 0, UINT64_MAX / 2); }},
        {"offset plus count too large", "copy_data_d2d",
         [&] { tessyl::opencl::copy_data_d2d<char>(dev, dev, UINT64_MAX, 0, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        EXPECT_EQ(thrown_text<std::runtime_error>(c.copy),
                  std::string("cl invalid value [") + c.operation + "]");
        // Only the number of log lines is checked here: one line per refusal.
        EXPECT_EQ(lines(log).size(), 1u);
    }
}

TEST_F(OpenCLMemory, FreeingEmptyOrForeignRecords) {
    // Freeing an empty OpenCL record is a no-op that changes no meter and throws nothing.
    Pointer empty{DeviceType::OpenCL, 0, nullptr};
    tessyl::opencl::memory_free(empty);
    EXPECT_EQ(used(0), usedBefore);

    CapturedLog log;
    int host = 0;
    Pointer cuda{DeviceType::CUDA, 4, &host};
    // A CUDA record is refused and left exactly as it was, unlike a real free, which clears size
    // and data.
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::opencl::memory_free(cuda); }),
              "cl invalid device [memory_free]");
    EXPECT_EQ(cuda.type, DeviceType::CUDA);
    EXPECT_EQ(cuda.size, 4u);
    EXPECT_EQ(cuda.data, &host);
}

TEST_F(OpenCLMemory, SynchronizeRaisesPendingFailuresOnlyWithADevice) {
    // With last_error at 0, nothing is pending and synchronize returns quietly.
    EXPECT_NO_THROW(tessyl::opencl::synchronize("launch_kernel"));
    tessyl::thread_settings().opencl.last_error = -5;
    // A pending −5 is raised with CL_OUT_OF_RESOURCES's text, tagged with the caller's operation.
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::opencl::synchronize("launch_kernel"); }),
              "cl out of resources [launch_kernel]");

    tessyl::thread_settings().opencl.device_id = -1;
    tessyl::thread_settings().opencl.last_error = -5;
    // With no device current (id −1), synchronize neither throws nor clears the pending code.
    EXPECT_NO_THROW(tessyl::opencl::synchronize("launch_kernel"));
    EXPECT_EQ(tessyl::thread_settings().opencl.last_error, -5);
}

// Four threads allocate, round-trip and free on the same device 25 times each. If the shared
// counter dropped no update, used returns exactly to the baseline.
TEST_F(OpenCLMemory, ThreadsShareTheDeviceAndItsCount) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed, and the join happens before
    // the vector is read.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            try {
                // Each thread selects device 0 itself rather than relying on the selection made in
                // SetUp.
                tessyl::opencl::set_current_device_id(0);
                // Sizes of 64 + t elements give the threads different byte counts: 256, 260, 264
                // and 268.
                std::vector<float> in(64 + t), out(64 + t);
                std::iota(in.begin(), in.end(), static_cast<float>(t));
                const Pointer inHost{DeviceType::CPU, in.size() * 4, in.data()};
                const Pointer outHost{DeviceType::CPU, out.size() * 4, out.data()};
                for (int r = 0; r < kRounds; ++r) {
                    Pointer p = tessyl::opencl::memory_alloc<float>(in.size());
                    tessyl::opencl::copy_data_h2d<float>(p, inHost, 0, 0, in.size());
                    tessyl::opencl::copy_data_d2h<float>(outHost, p, 0, 0, in.size());
                    tessyl::opencl::memory_free(p);
                    if (out != in) ++failures[t];
                }
            } catch (const std::exception&) {
                // Catching here counts an exception as a failure; one escaping a std::thread would
                // call std::terminate.
                ++failures[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_EQ(used(0), usedBefore);
}

// Registered a second time with two devices (see CMakeLists.txt); skipped with one.
TEST_F(OpenCLMemory, TwoDevicesBytesGoBackToTheDeviceThatHoldsThem) {
    if (tessyl::device_count(DeviceType::OpenCL) < 2) GTEST_SKIP() << "one OpenCL device";
    // Device 1's own baseline, since the fixture records only device 0's.
    const std::int64_t usedOnOne = used(1);
    Pointer p = tessyl::opencl::memory_alloc<float>(256);
    EXPECT_EQ(buffer_context(p), tessyl::opencl_devices()[0].context);
    EXPECT_EQ(used(0), usedBefore + 1024);

    tessyl::opencl::set_current_device_id(1);
    Pointer q = tessyl::opencl::memory_alloc<float>(128);
    EXPECT_EQ(buffer_context(q), tessyl::opencl_devices()[1].context);
    EXPECT_EQ(used(1), usedOnOne + 512);

    // The bytes go back to device 0, whose context holds the buffer, even though device 1 is
    // current.
    tessyl::opencl::memory_free(p);  // held by device 0, freed while device 1 is current
    EXPECT_EQ(used(0), usedBefore);
    EXPECT_EQ(used(1), usedOnOne + 512);
    tessyl::opencl::memory_free(q);
    EXPECT_EQ(used(1), usedOnOne);
}

}  // namespace
