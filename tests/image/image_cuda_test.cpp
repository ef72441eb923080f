// Sharing and release of CUDA images, on the runtime double (tests/cuda_double), which counts
// the device blocks still alive and records every free.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "core/gpgpu/devices.h"
#include "core/image/Exceptions.h"
#include "core/image/ZadImageEx.h"
#include "core/kernels/value_setter/value_setter_body.h"
#include "core/kernels/value_setter/value_setter_cuda.h"
#include "cuda_double/cuda_double.h"
#include "gpgpu/gpgpu_test_support.h"
#include "image_test_support.h"
#include "support/test_images.h"

using cuda_double::Call;
using gpgpu_test::SettingsGuard;
using gpgpu_test::thrown_text;
using tessyl::DeviceType;
using tessyl::ZadImage;
using tessyl::ZadImageEx;
using test_images::make_image;
using test_images::share_count;

namespace {

// Bytes in a mebibyte, 2^20; each double device below is given 100 of them.
constexpr std::int64_t kMiB = 1048576;

// Empties both the CUDA registry and the backend's device list, so the next initialize_device
// starts from nothing; SetUp and TearDown both call it.
void forget_cuda_devices() {
    tessyl::device_registry(DeviceType::CUDA).clear();
    tessyl::cuda_devices().clear();
}

// Bytes the registry counts as allocated on the given CUDA device, read from an atomic counter.
std::int64_t used(int device) {
    return tessyl::registry_entry(DeviceType::CUDA, device).used->load();
}

// The blocks the runtime was asked to free, in order.
std::vector<void*> freed() {
    std::vector<void*> out;
    for (const cuda_double::Record& r : cuda_double::calls(Call::Free)) out.push_back(r.dst);
    return out;
}

// Gives every test two double devices, with device 0 current and an empty call log, and checks on
// teardown that every device block was freed.
class CudaImage : public ::testing::Test {
  protected:
    void SetUp() override {
        cuda_double::reset();
        forget_cuda_devices();
        cuda_double::set_devices({{"first", 100 * kMiB, 1, 0}, {"second", 100 * kMiB, 2, 0}});
        // Both double devices must be found; the rest of the fixture depends on that.
        ASSERT_EQ(tessyl::cuda::initialize_device(), 2);
        tessyl::cuda::set_current_device_id(0);
        // Calls made during initialisation are cleared, so each test sees only its own calls.
        cuda_double::clear_calls();
    }
    void TearDown() override {
        // This is checked before the devices are forgotten, so a leak is reported in the test that
        // caused it.
        EXPECT_EQ(cuda_double::live_blocks(), 0u) << "device blocks outlived their images";
        forget_cuda_devices();
        cuda_double::reset();
    }

    // As a member, it is destroyed with the fixture after TearDown.
    SettingsGuard restore;
};

TEST_F(CudaImage, CopiesShareAndTheLastReleaseFreesOnce) {
    auto image = make_image<float>(DeviceType::CUDA, 16, 8, 2, 3);
    void* block = image.storage.data;
    ASSERT_EQ(cuda_double::live_blocks(), 1u);
    // One block of 16 x 8 x 2 x 3 = 768 floats is charged to device 0: 768 * 4 = 3072 bytes.
    EXPECT_EQ(used(0), 16 * 8 * 2 * 3 * 4);
    cuda_double::clear_calls();

    ZadImage<float> copy(image);
    EXPECT_TRUE(cuda_double::calls().empty()) << "a share copies nothing on the device";
    EXPECT_EQ(share_count(image), 2);
    EXPECT_EQ(copy.storage.data, block);
    EXPECT_EQ(copy.countCell.data, image.countCell.data);
    EXPECT_EQ(copy.deviceType, static_cast<std::int32_t>(DeviceType::CUDA));

    // Dropping one of two shares only lowers the count; the block stays live and nothing is freed.
    copy.release();
    EXPECT_EQ(cuda_double::live_blocks(), 1u);
    EXPECT_TRUE(freed().empty());
    EXPECT_EQ(share_count(image), 1);

    // The last release frees the block once, returns its bytes to device 0, and leaves a null
    // count cell of CPU type.
    image.release();
    EXPECT_EQ(cuda_double::live_blocks(), 0u);
    EXPECT_EQ(freed(), std::vector<void*>{block});
    EXPECT_EQ(used(0), 0);
    image_test::expect_empty(image, DeviceType::CUDA);
    EXPECT_EQ(image.countCell.data, nullptr);
    EXPECT_EQ(image.countCell.type, DeviceType::CPU);

    // The released share, destroyed at the end of the test, frees nothing more.
    copy.release();
    EXPECT_EQ(freed().size(), 1u);
}

TEST_F(CudaImage, DestructionOfTheLastShareFreesTheStorage) {
    void* block = nullptr;
    {
        auto image = make_image<std::uint16_t>(DeviceType::CUDA, 5, 5, 1, 1);
        block = image.storage.data;
        {
            // getSlices(0) and the copy each take a share, so there are three holders; leaving
            // this scope drops two of them without freeing anything.
            const ZadImageEx<std::uint16_t> slice = image.getSlices(0);
            const ZadImage<std::uint16_t> copy(image);
            EXPECT_EQ(share_count(image), 3);
        }
        EXPECT_TRUE(freed().empty());
        EXPECT_EQ(share_count(image), 1);
    }
    // The block is freed only when the last holder, image, goes out of scope.
    EXPECT_EQ(freed(), std::vector<void*>{block});
}

TEST_F(CudaImage, SelfAssignmentChangesNothing) {
    auto image = make_image<float>(DeviceType::CUDA, 4, 4, 1, 1);
    void* block = image.storage.data;
    cuda_double::clear_calls();
    const ZadImage<float>& same = image;  // not `image = image`, which compilers flag
    // Assigning an image to itself makes no runtime call and keeps the single share, the block and
    // the geometry.
    image = same;
    EXPECT_TRUE(cuda_double::calls().empty());
    EXPECT_EQ(share_count(image), 1);
    EXPECT_EQ(image.storage.data, block);
    EXPECT_EQ(image.width, 4);
}

TEST_F(CudaImage, AssignmentOverTheLastShareFreesThatStorageFirst) {
    auto target = make_image<float>(DeviceType::CUDA, 4, 4, 1, 1);
    auto source = make_image<float>(DeviceType::CUDA, 6, 2, 1, 1);
    void* old = target.storage.data;
    cuda_double::clear_calls();

    // target held the only share of its 4 x 4 block, so the assignment frees that block and then
    // shares source's block, leaving one live block and a count of 2 on source.
    target = source;
    EXPECT_EQ(freed(), std::vector<void*>{old});
    EXPECT_EQ(cuda_double::live_blocks(), 1u);
    EXPECT_EQ(target.storage.data, source.storage.data);
    EXPECT_EQ(target.width, 6);
    EXPECT_EQ(share_count(source), 2);
}

TEST_F(CudaImage, AssignmentOverASharedStorageKeepsItAlive) {
    auto first = make_image<float>(DeviceType::CUDA, 4, 4, 1, 1);
    auto second = make_image<float>(DeviceType::CUDA, 2, 2, 1, 1);
    // target starts as a second share of first, so moving it elsewhere must not free first's
    // block.
    ZadImage<float> target(first);
    cuda_double::clear_calls();

    target = second;  // first still holds its storage
    EXPECT_EQ(share_count(first), 1);
    EXPECT_EQ(share_count(second), 2);
    target = first;  // back again, from a share of the same storage as before
    EXPECT_EQ(share_count(first), 2);
    EXPECT_EQ(share_count(second), 1);
    ZadImage<float> other(first);
    target = other;  // both already share it
    EXPECT_EQ(share_count(first), 3);
    // Across the three assignments the shares move from holder to holder, and no block ever
    // reaches zero shares.
    EXPECT_TRUE(freed().empty());
}

// The count cell is changed from several threads at once: the storage must be freed exactly
// once, whichever thread holds the last share, and never while a share is left.
TEST_F(CudaImage, SharesDroppedOnManyThreadsFreeTheStorageOnce) {
    // With dropOwn false, this thread keeps its share through the churn and releases it
    // afterwards; with true, the last share ends on a worker, as the trace says.
    for (bool dropOwn : {false, true}) {
        SCOPED_TRACE(dropOwn ? "last share on a worker" : "last share here");
        auto image = make_image<std::int32_t>(DeviceType::CUDA, 8, 8, 4, 1);
        void* block = image.storage.data;
        cuda_double::clear_calls();
        // The callback makes device 0 current, the same device SetUp chose for this thread.
        image_test::churn_shares(image, 4, 20000, dropOwn,
                                 [] { tessyl::cuda::set_current_device_id(0); });
        if (!dropOwn) {
            EXPECT_EQ(share_count(image), 1);
            EXPECT_TRUE(freed().empty());
            image.release();
        }
        // In both modes the block is freed exactly once, and device 0's count is back to 0.
        EXPECT_EQ(freed(), std::vector<void*>{block});
        EXPECT_EQ(cuda_double::live_blocks(), 0u);
        EXPECT_EQ(used(0), 0);
    }
}

// A release never fails its caller: a runtime that refuses the free is ignored, and the image
// is emptied all the same.
TEST_F(CudaImage, AFailedFreeIsDiscarded) {
    auto image = make_image<float>(DeviceType::CUDA, 4, 4, 1, 1);
    void* block = image.storage.data;
    // Only the next Free call fails, so the release's own free reports an error, which the image
    // swallows.
    cuda_double::fail_next(Call::Free, cudaErrorInvalidValue);
    image.release();
    image_test::expect_empty(image, DeviceType::CUDA);
    EXPECT_EQ(image.countCell.data, nullptr);
    // The double kept the block the runtime "failed" to free; give it back.
    tessyl::Pointer leftover{DeviceType::CUDA, 64, block};
    // The 64 bytes are the 4 x 4 floats the image held; this second free succeeds, so TearDown
    // finds no live block.
    tessyl::cuda::memory_free(leftover);
}

TEST_F(CudaImage, SizeErrorsNameTheThreadsCurrentDevice) {
    constexpr std::uint64_t kRows = ((std::uint64_t{1} << 20) + 1) << 10;  // over 2^30
    for (std::int32_t device : {0, 1}) {
        // Only the current device changes between rounds, and the prefix of the message must
        // follow it.
        tessyl::cuda::set_current_device_id(device);
        image_test::CheckedImage<float> image(DeviceType::CUDA);
        // The expected message counts 2 elements per row and (2^20 + 1) * 2^10 = 2^30 + 1024 rows,
        // with 2 * 4 bytes per row.
        image.setGeometry(1, (1 << 20) + 1, 1 << 10, 2);
        EXPECT_EQ(
            thrown_text<tessyl::ZadImageExException::size_error>([&] { image.checkSize(false); }),
            image_test::size_error_text("[CUDA " + std::to_string(device) + "] ", 2, kRows,
                                        kRows * 2 * 4));
        image_test::expect_empty(image, DeviceType::CUDA);
    }
}

// ---- Allocation, fill and copy-in on the device ---------------------------------------------

// The value setter's device kernel, run by the double through its host body.
void bind_value_setter() {
    // The lambda ignores its last argument and passes the pixel coordinates to the host body, so
    // launches in the double write real values.
    cuda_double::bind_xy(
        tessyl::_cudavalue_setter_kernelr32,
        [](std::int32_t x, std::int32_t y, tessyl::ZadImageInfoKernel<float> image, float value,
           std::int32_t) { tessyl::value_setter(image, value, x, y); });
}

// Consecutive floats from 1, so that every source element can be told apart.
std::vector<float> iota(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 1.0f);
    return v;
}

// The pixels of an image, row by row, without the padding of its rows.
std::vector<float> pixels_of(const ZadImageEx<float>& image) {
    const std::vector<float> stored = test_images::read_storage(image);
    std::vector<float> out;
    // The rows of all slices follow one another, each one pitch apart from the image's offset;
    // only channels times width elements of each row are kept, so with pitch 21 and offset 0, row
    // 1 starts at element 21.
    for (std::int64_t row = 0; row < std::int64_t{image.slices} * image.height; ++row) {
        const auto first = stored.begin() + image.offset + row * image.pitch;
        out.insert(out.end(), first, first + std::int64_t{image.channels} * image.width);
    }
    return out;
}

TEST_F(CudaImage, InitProbesTheFirstAndTheLastElementThroughFillAndThroughACopy) {
    bind_value_setter();
    ZadImage<float> image(DeviceType::CUDA);
    // 2 x 3 x 3 packed floats make 18 elements, so the probes are element 0 and element 17.
    image.init(DeviceType::CUDA, 2, 3, 1, 3, -1.0f, false);
    EXPECT_EQ(image.pitch, 6);
    EXPECT_FALSE(image.pitched);
    EXPECT_EQ(share_count(image), 1);
    auto* const base = static_cast<char*>(image.storage.data);

    // Two one-element launches of the value setter, then two one-element uploads.
    std::vector<cuda_double::Launch> launches = cuda_double::launches();
    ASSERT_EQ(launches.size(), 2u);
    // Each probe launches the value setter kernel on one element, and the double actually runs it.
    for (const cuda_double::Launch& launch : launches) {
        EXPECT_EQ(launch.function, cuda_double::stub_address(tessyl::_cudavalue_setter_kernelr32));
        EXPECT_TRUE(launch.ran);
    }
    std::vector<void*> targets;
    for (const cuda_double::Record& r : cuda_double::calls(Call::Memcpy)) {
        // Copies in other directions are skipped; the probes are the host-to-device uploads.
        if (r.kind != cudaMemcpyHostToDevice) continue;
        EXPECT_EQ(r.bytes, sizeof(float));
        targets.push_back(r.dst);
    }
    // The uploads target byte 0 and byte 17 * 4 = 68 of the block, the first and last of the 18
    // floats.
    EXPECT_EQ(targets, (std::vector<void*>{base, base + 17 * sizeof(float)}));
    const std::vector<float> stored = test_images::read_storage(image);
    EXPECT_EQ(stored[0], 0.0f);
    EXPECT_EQ(stored[17], 0.0f);
}

TEST_F(CudaImage, PitchedRowsTakeThePitchTheRuntimeGives) {
    ZadImage<float> image(DeviceType::CUDA);
    // Pitched CUDA rows come from one pitched allocation of 100 x 3 = 300 floats in width and 4 x
    // 2 = 8 rows in height.
    image.init(DeviceType::CUDA, 100, 4, 2, 3, 0.0f, true);
    const std::vector<cuda_double::Record> allocations = cuda_double::calls(Call::MallocPitch);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].width, 300 * sizeof(float));
    EXPECT_EQ(allocations[0].height, 8u);
    // The double pads the rows, so the image's pitch in elements is the runtime's byte pitch
    // divided by 4, which is above 300.
    EXPECT_GT(allocations[0].dpitch, 300 * sizeof(float));
    EXPECT_EQ(static_cast<std::size_t>(image.pitch), allocations[0].dpitch / sizeof(float));
    EXPECT_TRUE(image.pitched);
}

TEST_F(CudaImage, FillSetsEveryPixelAndLeavesThePaddingAlone) {
    bind_value_setter();
    ZadImage<float> image(DeviceType::CUDA);
    image.init(DeviceType::CUDA, 5, 3, 2, 3, -1.0f, true);
    // The rows must be wider than 5 x 3 = 15 floats for any padding to exist.
    ASSERT_GT(image.pitch, 15);
    test_images::write_storage(image,
                               std::vector<float>(test_images::storage_elements(image), -7.0f));
    image.fill(127.5f);
    EXPECT_EQ(pixels_of(image), std::vector<float>(5 * 3 * 2 * 3, 127.5f));
    const std::vector<float> stored = test_images::read_storage(image);
    EXPECT_EQ(stored[15], -7.0f) << "the first padding element of the first row";
}

TEST_F(CudaImage, ConversionsCopyBetweenTheCpuAndTheDeviceAndShareOnTheDevice) {
    // Even a pitched CPU image has packed rows of 7 x 3 = 21 floats.
    auto cpu = make_image<float>(DeviceType::CPU, 7, 3, 2, 3, 0, 0, true);
    const std::vector<float> values = iota(7 * 3 * 2 * 3);
    test_images::write_storage(cpu, values);

    // Padded rows on the device, so both transfers are strided.
    const ZadImage<float> device(DeviceType::CUDA, cpu);
    EXPECT_GT(device.pitch, 21);
    // Padded device rows against packed host rows take a single 2D copy.
    EXPECT_EQ(cuda_double::calls(Call::Memcpy2D).size(), 1u);
    EXPECT_EQ(pixels_of(device), values);
    EXPECT_EQ(share_count(cpu), 1);
    EXPECT_EQ(share_count(device), 1);

    const ZadImage<float> back(DeviceType::CPU, device);
    // Back on the CPU the rows are packed again, at 21 elements.
    EXPECT_EQ(back.pitch, 21);
    EXPECT_EQ(cuda_double::calls(Call::Memcpy2D).size(), 2u);
    EXPECT_EQ(pixels_of(back), values);

    cuda_double::clear_calls();
    const ZadImage<float> shared(DeviceType::CUDA, device);
    EXPECT_TRUE(cuda_double::calls().empty()) << "a share copies nothing";
    EXPECT_EQ(shared.storage.data, device.storage.data);
    EXPECT_EQ(share_count(device), 2);
}

TEST_F(CudaImage, BlocksWithWiderRowsAreCopiedStrided) {
    auto image = make_image<float>(DeviceType::CUDA, 2, 2, 1, 1);
    std::vector<float> source = iota(8);  // two rows of 4, of which the first 2 are the block
    // Source pitch 4 against the image's packed pitch 2 is copied in one 2D call, with a source
    // row of 4 * 4 bytes and a destination row of 2 * 4 bytes.
    image.copyFrom({DeviceType::CPU, source.size() * sizeof(float), source.data()}, 2, 2, 1, 1, 4,
                   0);
    const std::vector<cuda_double::Record> copies = cuda_double::calls(Call::Memcpy2D);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].spitch, 4 * sizeof(float));
    EXPECT_EQ(copies[0].dpitch, 2 * sizeof(float));
    EXPECT_EQ(copies[0].kind, cudaMemcpyHostToDevice);
    // The source rows are 1 2 3 4 and 5 6 7 8; only the left halves are copied.
    EXPECT_EQ(test_images::read_storage(image), (std::vector<float>{1, 2, 5, 6}));

    // From a device block with wider rows into the CPU: strided as well.
    auto wide = make_image<float>(DeviceType::CUDA, 4, 2, 1, 1);
    test_images::write_storage(wide, source);
    auto cpu = make_image<float>(DeviceType::CPU, 2, 2, 1, 1);
    // Source pitch 4 with offset 1 takes the elements at 1 and 2 of each row, giving 2 3 and 6 7.
    cpu.copyFrom(wide.storage, 2, 2, 1, 1, 4, 1);
    EXPECT_EQ(test_images::read_storage(cpu), (std::vector<float>{2, 3, 6, 7}));
    EXPECT_EQ(cuda_double::calls(Call::Memcpy2D).back().kind, cudaMemcpyDeviceToHost);
}

TEST_F(CudaImage, ACopyWhoseStorageCannotBeHadLeavesAOnePixelImage) {
    auto cpu = make_image<float>(DeviceType::CPU, 64, 64, 1, 3);
    // Only the first allocation fails; device 1 is made current, so the message must name it.
    cuda_double::fail_next(Call::Malloc, cudaErrorMemoryAllocation);
    tessyl::cuda::set_current_device_id(1);
    std::string text;
    try {
        const ZadImage<float> device(DeviceType::CUDA, cpu);
        ADD_FAILURE() << "no exception";
    } catch (const tessyl::ZadImageExException::out_of_memory& e) {
        text = e.what();
    }
    EXPECT_EQ(text, "[CUDA 1] ZadImageEx - Not enough memory");

    // The second try, one pixel, got its block; the half-built image gave it back on the way
    // out.
    const std::vector<cuda_double::Record> allocations = cuda_double::calls(Call::Malloc);
    ASSERT_EQ(allocations.size(), 2u);
    EXPECT_NE(allocations[0].result, cudaSuccess);
    EXPECT_EQ(allocations[1].result, cudaSuccess);
    // The retry asked for a single float, 4 bytes, and that block is the one that was freed.
    EXPECT_EQ(allocations[1].bytes, sizeof(float));
    EXPECT_EQ(freed(), std::vector<void*>{allocations[1].dst});
    // The failed conversion left no lasting share on the source.
    EXPECT_EQ(share_count(cpu), 1);
}

}  // namespace
