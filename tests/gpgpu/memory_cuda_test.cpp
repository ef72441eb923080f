// The CUDA backend's host side, on the runtime double (tests/cuda_double): what the library
// asks of the runtime, and what it makes of the answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gpgpu/devices.h"
#include "core/gpgpu/memory.h"
#include "core/image/Exceptions.h"
#include "cuda_double/cuda_double.h"
#include "gpgpu_test_support.h"

using namespace gpgpu_test;
using cuda_double::Call;
using tessyl::DeviceType;
using tessyl::Pointer;

namespace {

// 2^20 bytes; device sizes and budget figures below are built from it.
constexpr std::int64_t kMiB = 1048576;

// Both the registry entries and the ordinal list are cleared, because initialize_device skips
// enumeration when devices are already known.
void forget_cuda_devices() {
    tessyl::device_registry(DeviceType::CUDA).clear();
    tessyl::cuda_devices().clear();
}

// Each test starts with a double holding two devices of 100 and 200 MiB, both enumerated, and
// device 0 selected. The call log is cleared last so a test sees only the runtime calls it makes
// itself.
class CudaMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        cuda_double::reset();
        forget_cuda_devices();
        cuda_double::set_devices({{"first", 100 * kMiB, 1, 0}, {"second", 200 * kMiB, 2, 0}});
        ASSERT_EQ(tessyl::cuda::initialize_device(), 2);
        tessyl::cuda::set_current_device_id(0);
        cuda_double::clear_calls();
    }
    // Devices are forgotten before the leak check and the double is reset after it, so the
    // live-block count still reflects this test's blocks.
    void TearDown() override {
        forget_cuda_devices();
        EXPECT_EQ(cuda_double::live_blocks(), 0u) << "a test leaked device blocks";
        cuda_double::reset();
    }

    static tessyl::MemoryPoolInfo& entry(int device) {
        return tessyl::registry_entry(DeviceType::CUDA, device);
    }
    // Bytes currently charged to a device, read from its registry entry.
    static std::int64_t used(int device) { return entry(device).used->load(); }

    // As a member it is built with the fixture, before SetUp selects a device, and destroyed after
    // TearDown. So every setting changed by SetUp or by the test is rolled back.
    SettingsGuard restore;
};

// Runs `copy`, which must make exactly one runtime call of kind `transfer` followed by a
// device-wide synchronisation; returns the transfer as recorded.
cuda_double::Record only_transfer(const std::function<void()>& copy, Call transfer) {
    // Clearing first keeps earlier calls out of the count.
    cuda_double::clear_calls();
    copy();
    const auto seen = cuda_double::calls();
    EXPECT_EQ(seen.size(), 2u);
    // A wrong count returns an empty record, so the caller's field checks fail instead of indexing
    // past the end.
    if (seen.size() != 2) return {};
    EXPECT_EQ(seen[0].call, transfer);
    EXPECT_EQ(seen[1].call, Call::DeviceSynchronize);
    return seen[0];
}

// A CUDA block freed at the end of the test, whatever happens.
struct DeviceBlock {
    Pointer p;
    explicit DeviceBlock(Pointer block) : p(block) {}
    ~DeviceBlock() {
        // Released only while data is non-null, so a record already emptied by memory_free is
        // skipped.
        if (p.data != nullptr) tessyl::cuda::memory_free(p);
    }
};

// Ordinals and totals come from the runtime's device list, each entry's fraction is 0.95, and
// nothing is used yet. A second initialize_device returns the known count without any runtime
// call, as the empty log shows.
TEST_F(CudaMemory, InitializationTakesOrdinalsAndTotalsFromTheRuntime) {
    EXPECT_EQ(tessyl::cuda_devices(), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(entry(0).total->load(), 100 * kMiB);
    EXPECT_EQ(entry(1).total->load(), 200 * kMiB);
    EXPECT_DOUBLE_EQ(entry(1).fraction->load(), 0.95);
    EXPECT_EQ(used(0), 0);
    // Known devices are not enumerated again.
    EXPECT_EQ(tessyl::cuda::initialize_device(), 2);
    EXPECT_TRUE(cuda_double::calls().empty());
}

// Either failing step, the device count or a device's properties, is raised with the runtime's
// lower-cased text and the operation. The head has no index because the operation is
// initialize_device, and no device stays registered.
TEST_F(CudaMemory, InitializationFailuresLeaveNoDevices) {
    struct Case {
        Call failing;
        cudaError_t code;
        const char* text;
    };
    const Case cases[] = {
        {Call::GetDeviceCount, cudaErrorInsufficientDriver,
         "cuda driver version is insufficient for cuda runtime version [initialize_device]"},
        {Call::GetDeviceProperties, cudaErrorInvalidDevice,
         "invalid device ordinal [initialize_device]"},
    };
    for (const Case& c : cases) {
        // Forgetting first makes initialize_device enumerate again, so the failure planted by
        // fail_next is actually reached.
        forget_cuda_devices();
        cuda_double::fail_next(c.failing, c.code);
        CapturedLog log;
        EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::cuda::initialize_device(); }),
                  c.text);
        EXPECT_EQ(lines(log),
                  std::vector<std::string>{std::string("[CUDA] +++ ERROR +++ ") + c.text});
        EXPECT_EQ(tessyl::device_count(DeviceType::CUDA), 0u);
        EXPECT_TRUE(tessyl::cuda_devices().empty());
    }
}

// Selecting device 1 makes exactly one SetDevice call, with ordinal 1. Ordinal 2, beyond the two
// known devices, is refused and the selection stays at 1. The same holds when the runtime itself
// refuses a device.
TEST_F(CudaMemory, SelectionFollowsTheRuntimeAndRefusesUnknownDevices) {
    tessyl::cuda::set_current_device_id(1);
    EXPECT_EQ(tessyl::cuda::get_current_device_id(), 1);
    const auto set = cuda_double::calls(Call::SetDevice);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].ordinal, 1);

    CapturedLog log;
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::cuda::set_current_device_id(2); }),
              "invalid device ordinal [set_current_device_id]");
    EXPECT_EQ(lines(log),
              std::vector<std::string>{
                  "[CUDA] +++ ERROR +++ invalid device ordinal [set_current_device_id]"});
    EXPECT_EQ(tessyl::cuda::get_current_device_id(), 1);

    // A runtime that refuses the device leaves the selection as it was.
    cuda_double::fail_next(Call::SetDevice, cudaErrorInvalidDevice);
    EXPECT_THROW(tessyl::cuda::set_current_device_id(0), std::runtime_error);
    EXPECT_EQ(tessyl::cuda::get_current_device_id(), 1);
}

// CUDA sizes are exact: 1000 doubles are 8000 bytes, with none of the CPU's rounding. The address
// from Malloc becomes the record's data, and that same address is handed back to Free.
TEST_F(CudaMemory, AllocationAndReleaseMeterTheDevice) {
    Pointer p = tessyl::cuda::memory_alloc<double>(1000);
    EXPECT_EQ(p.type, DeviceType::CUDA);
    EXPECT_EQ(p.size, 8000u);
    const auto mallocs = cuda_double::calls(Call::Malloc);
    ASSERT_EQ(mallocs.size(), 1u);
    EXPECT_EQ(mallocs[0].bytes, 8000u);
    EXPECT_EQ(mallocs[0].dst, p.data);
    EXPECT_EQ(used(0), 8000);

    void* block = p.data;
    tessyl::cuda::memory_free(p);
    const auto frees = cuda_double::calls(Call::Free);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].dst, block);
    EXPECT_EQ(p.size, 0u);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(used(0), 0);
}

// cudaErrorMemoryAllocation becomes PointerException::out_of_memory, whose text lacks the
// operation that the logged line has. Any other code becomes std::runtime_error, with the
// operation in both texts. Neither case leaves bytes charged.
TEST_F(CudaMemory, OutOfMemoryAndOtherRuntimeCodesAreTold) {
    struct Case {
        cudaError_t code;
        bool outOfMemory;
        std::string text;
    };
    const Case cases[] = {
        {cudaErrorMemoryAllocation, true, "ErrorHandler - Not enough memory"},
        {cudaErrorInvalidValue, false, "invalid argument [memory_alloc]"},
    };
    for (const Case& c : cases) {
        cuda_double::fail_next(Call::Malloc, c.code);
        CapturedLog log;
        const auto alloc = [] { tessyl::cuda::memory_alloc<float>(10); };
        const std::string text = c.outOfMemory
                                     ? thrown_text<tessyl::PointerException::out_of_memory>(alloc)
                                     : thrown_text<std::runtime_error>(alloc);
        EXPECT_EQ(text, c.text);
        const std::string logged =
            c.outOfMemory ? "ErrorHandler - Not enough memory [memory_alloc]" : c.text;
        EXPECT_EQ(lines(log), std::vector<std::string>{"[CUDA 0] +++ ERROR +++ " + logged});
        EXPECT_EQ(used(0), 0);
    }
}

// The budget is asked for height × (width rounded up to a multiple of 128 elements) × 4 bytes, but
// the charge afterwards is height × the real pitch. Width 129 is estimated as 10 × 256 × 4 = 10240
// bytes. The double returns 516 row bytes rounded to a 1024 pitch, charging 10240.
TEST_F(CudaMemory, PitchedAllocationAsksTheBudgetForWholeGroupsOf128Elements) {
    struct Case {
        std::uint64_t width;
        std::uint64_t height;
        std::uint64_t estimate;  // bytes the budget is asked for
        std::uint64_t pitch;     // what the double returns: row bytes rounded up to 512
    };
    const Case cases[] = {
        {100, 10, 10 * 128 * 4, 512},
        {128, 10, 10 * 128 * 4, 512},
        {129, 10, 10 * 256 * 4, 1024},
        {1, 3, 3 * 128 * 4, 512},
    };
    tessyl::MemoryPoolInfo& pool = entry(0);
    const std::int64_t total = pool.total->load();
    // The test takes the reserve to be 5% of the total, truncated: 5242880 bytes for 100 MiB.
    const auto reserve = static_cast<std::int64_t>(0.05 * static_cast<double>(total));
    for (const Case& c : cases) {
        // Exactly the estimate is left above the reserve: admitted...
        pool.used->store(total - reserve - static_cast<std::int64_t>(c.estimate));
        const std::int64_t before = pool.used->load();
        // 99 is a marker: success must overwrite it with the real pitch, and a refusal must
        // overwrite it with 0.
        std::uint64_t pitch = 99;
        Pointer p = tessyl::cuda::memory_alloc_pitch<float>(c.width, c.height, pitch);
        EXPECT_EQ(pitch, c.pitch) << c.width;
        EXPECT_EQ(p.size, c.height * c.pitch) << c.width;
        EXPECT_EQ(pool.used->load(), before + static_cast<std::int64_t>(c.height * c.pitch));
        const auto asked = cuda_double::calls(Call::MallocPitch);
        ASSERT_FALSE(asked.empty());
        // The runtime receives the real row width in bytes, width × 4, not the rounded estimate.
        EXPECT_EQ(asked.back().width, c.width * 4);
        EXPECT_EQ(asked.back().height, c.height);
        tessyl::cuda::memory_free(p);
        EXPECT_EQ(pool.used->load(), before);

        // ...one byte less is not, and the runtime is not asked.
        pool.used->store(before + 1);
        cuda_double::clear_calls();
        pitch = 99;
        EXPECT_THROW(tessyl::cuda::memory_alloc_pitch<float>(c.width, c.height, pitch),
                     tessyl::MemoryPoolInfoException::out_of_memory);
        EXPECT_EQ(pitch, 0u);
        EXPECT_TRUE(cuda_double::calls(Call::MallocPitch).empty());
    }
    pool.used->store(0);
}

// A runtime out-of-memory answer from MallocPitch also zeroes the pitch, charges nothing, and
// names memory_alloc_pitch in the log.
TEST_F(CudaMemory, PitchedAllocationFailureLeavesNoPitch) {
    CapturedLog log;
    cuda_double::fail_next(Call::MallocPitch, cudaErrorMemoryAllocation);
    std::uint64_t pitch = 99;
    EXPECT_EQ(thrown_text<tessyl::PointerException::out_of_memory>(
                  [&] { tessyl::cuda::memory_alloc_pitch<float>(100, 10, pitch); }),
              "ErrorHandler - Not enough memory");
    EXPECT_EQ(pitch, 0u);
    EXPECT_EQ(used(0), 0);
    EXPECT_EQ(lines(log),
              std::vector<std::string>{
                  "[CUDA 0] +++ ERROR +++ ErrorHandler - Not enough memory [memory_alloc_pitch]"});
}

// 96 MiB is over 0.95 of a 100 MiB device, so the budget refuses it. Its text shows the request
// and total in MiB and the fraction. The operation is appended to both the thrown and the logged
// text, and Malloc is never called.
TEST_F(CudaMemory, BudgetRefusalIsLoggedAndTaggedWithTheOperation) {
    CapturedLog log;
    const std::string pool = "MemoryPoolInfo Alloc - Not enough memory (96) (100) (0.95)";
    EXPECT_EQ(thrown_text<tessyl::MemoryPoolInfoException::out_of_memory>(
                  [] { tessyl::cuda::untyped::memory_alloc(96 * kMiB, 1); }),
              pool + " [memory_alloc]");
    EXPECT_EQ(lines(log),
              std::vector<std::string>{"[CUDA 0] +++ ERROR +++ " + pool + " [memory_alloc]"});
    EXPECT_TRUE(cuda_double::calls(Call::Malloc).empty());
    EXPECT_EQ(used(0), 0);
}

TEST_F(CudaMemory, EveryCopyNamesItsKindBytesAndAddressesThenSynchronizes) {
    DeviceBlock a(tessyl::cuda::memory_alloc<float>(16));
    DeviceBlock b(tessyl::cuda::memory_alloc<float>(16));
    std::vector<float> source(16), out(16, -1.0f);
    std::iota(source.begin(), source.end(), 1.0f);
    const Pointer in{DeviceType::CPU, 64, source.data()};
    const Pointer outHost{DeviceType::CPU, 64, out.data()};
    char* aBase = static_cast<char*>(a.p.data);
    char* bBase = static_cast<char*>(b.p.data);

    // Kinds follow cudaMemcpyKind: 1 is host to device, 2 device to host, 3 device to device.
    struct Case {
        std::function<void()> copy;
        int kind;
        void* dst;
        const void* src;
        std::size_t bytes;
    };
    // Offsets and counts are in floats. So d2d with destination offset 3, source offset 5 and
    // count 4 moves 16 bytes from aBase+20 to bBase+12.
    const Case cases[] = {
        {[&] { tessyl::cuda::copy_data_h2d<float>(a.p, in, 0, 0, 16); }, 1, aBase, source.data(),
         64},
        {[&] { tessyl::cuda::copy_data_d2d<float>(b.p, a.p, 3, 5, 4); }, 3, bBase + 12, aBase + 20,
         16},
        {[&] { tessyl::cuda::copy_data_d2h<float>(outHost, b.p, 1, 3, 4); }, 2, out.data() + 1,
         bBase + 12, 16},
    };
    for (const Case& c : cases) {
        const cuda_double::Record r = only_transfer(c.copy, Call::Memcpy);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.dst, c.dst);
        EXPECT_EQ(r.src, c.src);
        EXPECT_EQ(r.bytes, c.bytes);
    }
    // The double moves real bytes: a holds 1..16, b[3..6] received a[5..8] = 6..9, and those
    // landed in out[1..4].
    EXPECT_EQ(out,
              (std::vector<float>{-1, 6, 7, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
}

// int16 elements are 2 bytes. So 7 of them are 14 bytes, destination offset 2 starts 4 bytes in,
// and source offset 1 is one element past the host base.
TEST_F(CudaMemory, CopyFiguresScaleWithTheElementSize) {
    DeviceBlock a(tessyl::cuda::memory_alloc<std::int16_t>(10));
    std::vector<std::int16_t> host(10, 3);
    const Pointer in{DeviceType::CPU, 20, host.data()};
    const cuda_double::Record r = only_transfer(
        [&] { tessyl::cuda::copy_data_h2d<std::int16_t>(a.p, in, 2, 1, 7); }, Call::Memcpy);
    EXPECT_EQ(r.bytes, 14u);
    EXPECT_EQ(r.dst, static_cast<char*>(a.p.data) + 4);
    EXPECT_EQ(r.src, host.data() + 1);
}

// After the records come destination offset, source offset, destination pitch, source pitch and
// width, all in elements, then height in rows. Element figures are scaled by 4 bytes, so pitch 128
// becomes 512 and source offset 130 is byte 520, which is row 1, column 2 of the pitched block.
TEST_F(CudaMemory, MatrixCopiesPassPitchesAndRowsInBytes) {
    std::uint64_t pitch = 0;
    // A width of 10 floats is 40 bytes, which the double rounds up to a 512-byte pitch.
    DeviceBlock a(tessyl::cuda::memory_alloc_pitch<float>(10, 4, pitch));  // pitch 512 bytes
    DeviceBlock b(tessyl::cuda::memory_alloc<float>(64));
    ASSERT_EQ(pitch, 512u);
    std::vector<float> host(48);
    std::iota(host.begin(), host.end(), 0.0f);
    std::vector<float> back(48, -1.0f);
    const Pointer in{DeviceType::CPU, host.size() * 4, host.data()};
    const Pointer out{DeviceType::CPU, back.size() * 4, back.data()};
    char* aBase = static_cast<char*>(a.p.data);
    char* bBase = static_cast<char*>(b.p.data);

    struct Case {
        std::function<void()> copy;
        int kind;
        void* dst;
        const void* src;
        std::size_t dpitch, spitch, width, height;
    };
    const Case cases[] = {
        // 4 rows of 10 from host rows 12 apart, starting at element 1, into the pitched block.
        {[&] { tessyl::cuda::copy_matrix_h2d<float>(a.p, in, 0, 1, 128, 12, 10, 4); }, 1, aBase,
         host.data() + 1, 512, 48, 40, 4},
        // Rows 1 and 2, 5 elements from column 2, into a packed block at element 3.
        {[&] { tessyl::cuda::copy_matrix_d2d<float>(b.p, a.p, 3, 130, 5, 128, 5, 2); }, 3,
         bBase + 12, aBase + 520, 20, 512, 20, 2},
        {[&] { tessyl::cuda::copy_matrix_d2h<float>(out, b.p, 0, 3, 6, 5, 5, 2); }, 2, back.data(),
         bBase + 12, 24, 20, 20, 2},
    };
    for (const Case& c : cases) {
        const cuda_double::Record r = only_transfer(c.copy, Call::Memcpy2D);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.dst, c.dst);
        EXPECT_EQ(r.src, c.src);
        EXPECT_EQ(r.dpitch, c.dpitch);
        EXPECT_EQ(r.spitch, c.spitch);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
    }
    // Host row 1 (elements 13..22) went to pitched row 1; its columns 2..6 came back packed,
    // and so did row 2's.
    EXPECT_EQ(std::vector<float>(back.begin(), back.begin() + 11),
              (std::vector<float>{15, 16, 17, 18, 19, -1, 27, 28, 29, 30, 31}));
}

// Each call puts a record of the wrong backend on one side; the host side must be CPU and the
// device side CUDA. Every refusal reads "invalid device ordinal" with the operation, is logged
// with device 0, and makes no runtime call.
TEST_F(CudaMemory, CopiesRefuseRecordsOfTheWrongTypeWithoutCallingTheRuntime) {
    DeviceBlock dev(tessyl::cuda::memory_alloc<float>(4));
    float host[4] = {};
    const Pointer cpu{DeviceType::CPU, 16, host};
    const Pointer opencl{DeviceType::OpenCL, 16, host};
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"copy_data_h2d", [&] { tessyl::cuda::copy_data_h2d<float>(cpu, cpu, 0, 0, 4); }},
        {"copy_data_d2h", [&] { tessyl::cuda::copy_data_d2h<float>(cpu, opencl, 0, 0, 4); }},
        {"copy_data_d2d", [&] { tessyl::cuda::copy_data_d2d<float>(cpu, dev.p, 0, 0, 4); }},
        {"copy_matrix_h2d",
         [&] { tessyl::cuda::copy_matrix_h2d<float>(dev.p, dev.p, 0, 0, 4, 4, 4, 1); }},
        {"copy_matrix_d2h",
         [&] { tessyl::cuda::copy_matrix_d2h<float>(dev.p, dev.p, 0, 0, 4, 4, 4, 1); }},
        {"copy_matrix_d2d",
         [&] { tessyl::cuda::copy_matrix_d2d<float>(dev.p, cpu, 0, 0, 4, 4, 4, 1); }},
    };
    for (const auto& [operation, copy] : cases) {
        cuda_double::clear_calls();
        CapturedLog log;
        EXPECT_EQ(thrown_text<std::runtime_error>(copy),
                  "invalid device ordinal [" + operation + "]");
        EXPECT_EQ(lines(log),
                  std::vector<std::string>{"[CUDA 0] +++ ERROR +++ invalid device ordinal [" +
                                           operation + "]"});
        EXPECT_TRUE(cuda_double::calls().empty()) << operation;
    }
}

// Each figure overflows 64 bits once scaled: UINT64_MAX/4 doubles, a row of UINT64_MAX−1 floats,
// 1024 floats × UINT64_MAX/1024 rows, and an offset or pitch of UINT64_MAX/2 floats. All are
// refused as invalid arguments with no runtime call, and only dev's 16 bytes stay charged.
TEST_F(CudaMemory, ByteFiguresThatDoNotFitAreRefused) {
    DeviceBlock dev(tessyl::cuda::memory_alloc<float>(4));
    std::uint64_t pitch = 0;
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"invalid argument [memory_alloc]",
         [] { tessyl::cuda::memory_alloc<double>(UINT64_MAX / 4); }},
        {"invalid argument [memory_alloc_pitch]",
         [&] { tessyl::cuda::memory_alloc_pitch<float>(UINT64_MAX - 1, 1, pitch); }},
        {"invalid argument [memory_alloc_pitch]",
         [&] { tessyl::cuda::memory_alloc_pitch<float>(1024, UINT64_MAX / 1024, pitch); }},
        {"invalid argument [copy_data_d2d]",
         [&] { tessyl::cuda::copy_data_d2d<float>(dev.p, dev.p, UINT64_MAX / 2, 0, 1); }},
        {"invalid argument [copy_matrix_d2d]",
         [&] {
             tessyl::cuda::copy_matrix_d2d<float>(dev.p, dev.p, 0, 0, UINT64_MAX / 2, 4, 1, 1);
         }},
    };
    cuda_double::clear_calls();
    for (const auto& [text, action] : cases) {
        EXPECT_EQ(thrown_text<std::runtime_error>(action), text);
    }
    EXPECT_TRUE(cuda_double::calls().empty());
    EXPECT_EQ(used(0), 16);
}

// A synchronisation that fails after a successful transfer is reported under the copy's own
// operation name.
TEST_F(CudaMemory, SynchronizationFailuresAreRaisedUnderTheCopysName) {
    DeviceBlock dev(tessyl::cuda::memory_alloc<float>(4));
    float host[4] = {};
    const Pointer cpu{DeviceType::CPU, 16, host};
    cuda_double::fail_next(Call::DeviceSynchronize, cudaErrorLaunchFailure);
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { tessyl::cuda::copy_data_h2d<float>(dev.p, cpu, 0, 0, 4); }),
              "unspecified launch failure [copy_data_h2d]");

    // A failing copy is raised before the device is waited for.
    cuda_double::clear_calls();
    cuda_double::fail_next(Call::Memcpy, cudaErrorInvalidValue);
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { tessyl::cuda::copy_data_d2h<float>(cpu, dev.p, 0, 0, 4); }),
              "invalid argument [copy_data_d2h]");
    EXPECT_TRUE(cuda_double::calls(Call::DeviceSynchronize).empty());

    // Without a current device synchronize does not touch the runtime.
    tessyl::thread_settings().cuda.device_id = -1;
    cuda_double::clear_calls();
    tessyl::cuda::synchronize("launch_kernel");
    EXPECT_TRUE(cuda_double::calls().empty());
    tessyl::thread_settings().cuda.device_id = 0;  // so that the block can be freed
}

// A failing Free is not thrown, logged or left pending. The record is still emptied, but its 400
// bytes (100 floats) stay charged to device 0.
TEST_F(CudaMemory, AFailedReleaseIsSilentAndKeepsTheBytesCounted) {
    Pointer p = tessyl::cuda::memory_alloc<float>(100);
    void* block = p.data;
    CapturedLog log;
    cuda_double::fail_next(Call::Free, cudaErrorInvalidValue);
    EXPECT_NO_THROW(tessyl::cuda::memory_free(p));
    EXPECT_EQ(p.size, 0u);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(used(0), 400);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(tessyl::thread_settings().cuda.last_error, 0);

    Pointer again{DeviceType::CUDA, 400, block};  // the block is still there: free it for real
    tessyl::cuda::memory_free(again);
    entry(0).used->store(0);
}

// A release credits the device that holds the block, not the current one. Freeing p while device 1
// is selected drops device 0 from 1024 to 0 and leaves device 1 at 256.
TEST_F(CudaMemory, BytesGoBackToTheDeviceThatHoldsThem) {
    Pointer p = tessyl::cuda::memory_alloc<float>(256);  // on device 0
    tessyl::cuda::set_current_device_id(1);
    Pointer q = tessyl::cuda::memory_alloc<float>(64);  // on device 1
    EXPECT_EQ(used(0), 1024);
    EXPECT_EQ(used(1), 256);

    tessyl::cuda::memory_free(p);
    EXPECT_EQ(used(0), 0);
    EXPECT_EQ(used(1), 256);
    tessyl::cuda::memory_free(q);
    EXPECT_EQ(used(1), 0);
}

// An empty CUDA record is released without any runtime call. A record of another backend is
// refused, left untouched, and the runtime is not called.
TEST_F(CudaMemory, FreeingEmptyOrForeignRecords) {
    Pointer empty{DeviceType::CUDA, 0, nullptr};
    tessyl::cuda::memory_free(empty);
    EXPECT_TRUE(cuda_double::calls().empty());

    int host = 0;
    Pointer opencl{DeviceType::OpenCL, 4, &host};
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cuda::memory_free(opencl); }),
              "invalid device ordinal [memory_free]");
    EXPECT_EQ(opencl.data, &host);
    EXPECT_TRUE(cuda_double::calls().empty());
}

}  // namespace
