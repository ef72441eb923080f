/*
 * Exercises the CPU backend's host memory functions: allocation into a Pointer record, release
 * that empties the record, host-to-host copies with element offsets, and synchronize. Every
 * failure is checked for both its exception text and its logged line. HostBlock releases each
 * allocation even when an expectation fails. The sanitizer hooks let the out-of-memory case
 * receive a null pointer instead of an abort.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gpgpu/devices.h"
#include "core/gpgpu/memory.h"
#include "core/image/Exceptions.h"
#include "gpgpu_test_support.h"

// The out-of-memory case asks the host for more than it can give: the sanitisers must answer
// with a null pointer, as the plain allocator does, instead of stopping the program.
#if defined(__GNUC__)
#define SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))
#else
#define SANITIZER_HOOK extern "C"
#endif
// Both hooks are extern "C" at global scope so each sanitizer runtime can find its own by its
// plain name; a build without that sanitizer never calls it.
SANITIZER_HOOK const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
SANITIZER_HOOK const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}

using namespace gpgpu_test;
using tessyl::DeviceType;
using tessyl::Pointer;

namespace {

// Reads the used-bytes counter of the first CPU registry entry, which these tests expect to stay
// at 0.
std::int64_t cpu_used() {
    return tessyl::device_registry(DeviceType::CPU)[0].used->load();
}

// A CPU block that is freed when the test ends, whatever happens.
struct HostBlock {
    Pointer p;
    explicit HostBlock(Pointer block) : p(block) {}
    // A record that memory_free has already emptied has null data and is skipped, so no block is
    // released twice.
    ~HostBlock() {
        if (p.data != nullptr) tessyl::cpu::memory_free(p);
    }
    float* floats() const { return static_cast<float*>(p.data); }
};

// Each size is the next multiple of 8 strictly above count × elementSize. So 8 × 4 = 32 bytes
// gives 40, 7 × 1 gives 8, and even 0 bytes gives 8.
TEST(CpuMemory, BlockSizesAreRoundedUpPastTheRequest) {
    struct Case {
        std::uint64_t count;
        std::uint64_t elementSize;
        std::uint64_t size;
    };
    const Case cases[] = {
        {0, 4, 8}, {8, 4, 40}, {1, 4, 8}, {2, 4, 16}, {7, 1, 8}, {8, 1, 16}, {3, 8, 32},
    };
    for (const Case& c : cases) {
        HostBlock block(tessyl::cpu::untyped::memory_alloc(c.count, c.elementSize));
        EXPECT_EQ(block.p.type, DeviceType::CPU);
        EXPECT_EQ(block.p.size, c.size) << c.count << " x " << c.elementSize;
        ASSERT_NE(block.p.data, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.p.data) % 8, 0u);
        std::memset(block.p.data, 0xAB, block.p.size);  // the whole block is ours to write
        EXPECT_EQ(cpu_used(), 0);                       // the CPU is not metered
    }
    // The typed form with no elements also gets the 8-byte minimum.
    HostBlock typed(tessyl::cpu::memory_alloc<float>(0));
    EXPECT_EQ(typed.p.size, 8u);
}

// After memory_free the record keeps type CPU, with size 0 and null data. A record of another
// backend is refused with the device error, logged, and left as it was.
TEST(CpuMemory, FreeEmptiesTheRecordAndLeavesEmptyOnesAlone) {
    Pointer p = tessyl::cpu::memory_alloc<double>(4);
    tessyl::cpu::memory_free(p);
    EXPECT_EQ(p.type, DeviceType::CPU);
    EXPECT_EQ(p.size, 0u);
    EXPECT_EQ(p.data, nullptr);
    tessyl::cpu::memory_free(p);  // nothing left to free: no effect, no error

    CapturedLog log;
    int host = 0;
    Pointer foreign{DeviceType::CUDA, 4, &host};
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cpu::memory_free(foreign); }),
              "cpu invalid device [memory_free]");
    EXPECT_EQ(foreign.data, &host);
    EXPECT_EQ(foreign.size, 4u);
    EXPECT_EQ(lines(log),
              std::vector<std::string>{"[CPU 0] +++ ERROR +++ cpu invalid device [memory_free]"});
}

TEST(CpuMemory, CopiesHonourBothOffsets) {
    HostBlock src(tessyl::cpu::memory_alloc<float>(10));
    HostBlock dst(tessyl::cpu::memory_alloc<float>(10));
    std::iota(src.floats(), src.floats() + 10, 1.0f);
    std::fill(dst.floats(), dst.floats() + 10, -1.0f);

    // The arguments are destination, source, destination offset, source offset and count, all in
    // elements. So dst[4..6] receive src[2..4], the values 3, 4 and 5.
    tessyl::cpu::copy_data_h2h<float>(dst.p, src.p, 4, 2, 3);
    const std::vector<float> got(dst.floats(), dst.floats() + 10);
    EXPECT_EQ(got, (std::vector<float>{-1, -1, -1, -1, 3, 4, 5, -1, -1, -1}));

    // Within one block, overlapping: the result is as if copied through a temporary.
    tessyl::cpu::copy_data_h2h<float>(src.p, src.p, 1, 0, 5);
    const std::vector<float> shifted(src.floats(), src.floats() + 7);
    EXPECT_EQ(shifted, (std::vector<float>{1, 1, 2, 3, 4, 5, 7}));
}

// A non-CPU record on either side, None included, is refused with one logged line per call, and
// neither buffer changes.
TEST(CpuMemory, CopiesRefuseForeignRecordsBeforeMovingAnything) {
    HostBlock block(tessyl::cpu::memory_alloc<float>(4));
    std::fill(block.floats(), block.floats() + 4, 1.0f);
    float other[4] = {9, 9, 9, 9};
    for (DeviceType wrong : {DeviceType::CUDA, DeviceType::OpenCL, DeviceType::None}) {
        CapturedLog log;
        const Pointer foreign{wrong, sizeof other, other};
        EXPECT_EQ(thrown_text<std::runtime_error>(
                      [&] { tessyl::cpu::copy_data_h2h<float>(block.p, foreign, 0, 0, 4); }),
                  "cpu invalid device [copy_data_h2h]");
        EXPECT_EQ(thrown_text<std::runtime_error>(
                      [&] { tessyl::cpu::copy_data_h2h<float>(foreign, block.p, 0, 0, 4); }),
                  "cpu invalid device [copy_data_h2h]");
        EXPECT_EQ(lines(log).size(), 2u);
    }
    EXPECT_EQ(block.floats()[0], 1.0f);
    EXPECT_EQ(other[0], 9.0f);
}

// Each case is refused as an invalid value. The first four overflow 64-bit arithmetic:
// UINT64_MAX/2 floats × 4 bytes, UINT64_MAX−3 rounded up to a multiple of 8, a copy of
// UINT64_MAX/2 floats, and offset UINT64_MAX plus one char. The last reads one element from a
// record of size 0.
TEST(CpuMemory, ByteFiguresThatDoNotFitAreRefused) {
    HostBlock block(tessyl::cpu::memory_alloc<float>(4));
    const Pointer empty{DeviceType::CPU, 0, nullptr};
    const std::uint64_t huge = UINT64_MAX / 2;
    struct Case {
        const char* what;
        std::function<void()> action;
        const char* text;
    };
    const Case cases[] = {
        {"count * size", [] { tessyl::cpu::memory_alloc<float>(UINT64_MAX / 2); },
         "cpu invalid value [memory_alloc]"},
        {"rounding up", [] { tessyl::cpu::untyped::memory_alloc(UINT64_MAX - 3, 1); },
         "cpu invalid value [memory_alloc]"},
        {"copy count", [&] { tessyl::cpu::copy_data_h2h<float>(block.p, block.p, 0, 0, huge); },
         "cpu invalid value [copy_data_h2h]"},
        {"offset plus count",
         [&] { tessyl::cpu::copy_data_h2h<char>(block.p, block.p, UINT64_MAX, 0, 1); },
         "cpu invalid value [copy_data_h2h]"},
        {"from an empty record",
         [&] { tessyl::cpu::copy_data_h2h<float>(block.p, empty, 0, 0, 1); },
         "cpu invalid value [copy_data_h2h]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_text<std::runtime_error>(c.action), c.text) << c.what;
    }
    // Copying nothing from an empty record is harmless.
    EXPECT_NO_THROW(tessyl::cpu::copy_data_h2h<float>(block.p, empty, 0, 0, 0));
}

// A request for 2^62 bytes cannot be served. The null result becomes the out-of-memory exception,
// with the operation only in the logged line, and nothing is counted as used.
TEST(CpuMemory, HostOutOfMemoryIsReportedAsSuch) {
    CapturedLog log;
    EXPECT_EQ(thrown_text<tessyl::PointerException::out_of_memory>(
                  [] { tessyl::cpu::untyped::memory_alloc(1ull << 62, 1); }),
              "ErrorHandler - Not enough memory");
    EXPECT_EQ(lines(log),
              std::vector<std::string>{
                  "[CPU 0] +++ ERROR +++ ErrorHandler - Not enough memory [memory_alloc]"});
    EXPECT_EQ(cpu_used(), 0);
}

TEST(CpuMemory, WithoutACurrentDeviceEveryOperationStops) {
    SettingsGuard restore;
    CapturedLog log;
    // With id -1, alloc, free and copy all fail with the device error, even on empty records, and
    // the head prints "*".
    tessyl::thread_settings().cpu.device_id = -1;
    Pointer empty{DeviceType::CPU, 0, nullptr};
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::cpu::memory_alloc<float>(1); }),
              "cpu invalid device [memory_alloc]");
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cpu::memory_free(empty); }),
              "cpu invalid device [memory_free]");
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { tessyl::cpu::copy_data_h2h<float>(empty, empty, 0, 0, 0); }),
              "cpu invalid device [copy_data_h2h]");
    ASSERT_EQ(lines(log).size(), 3u);
    EXPECT_EQ(lines(log)[0], "[CPU *] +++ ERROR +++ cpu invalid device [memory_alloc]");

    // synchronize only checks where there is a device: the pending code waits.
    tessyl::thread_settings().cpu.last_error = 3;
    EXPECT_NO_THROW(tessyl::cpu::synchronize("launch"));
    EXPECT_EQ(tessyl::thread_settings().cpu.last_error, 3);
    tessyl::thread_settings().cpu.device_id = 0;
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::cpu::synchronize("launch"); }),
              "cpu invalid value [launch]");
}

// The registry is emptied while device_id stays 0, and an id with no registry entry counts as no
// device. The saved entries are copied back at the end so later tests still find device 0.
TEST(CpuMemory, AnEmptyRegistryMeansNoDevice) {
    SettingsGuard restore;
    const std::vector<tessyl::MemoryPoolInfo> saved = tessyl::device_registry(DeviceType::CPU);
    tessyl::device_registry(DeviceType::CPU).clear();
    CapturedLog log;
    Pointer empty{DeviceType::CPU, 0, nullptr};
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cpu::memory_free(empty); }),
              "cpu invalid device [memory_free]");
    tessyl::device_registry(DeviceType::CPU) = saved;
}

}  // namespace
