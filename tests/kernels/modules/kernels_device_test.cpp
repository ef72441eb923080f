// The kernel modules on every backend at once: the CUDA kernels registered when the program
// loads, and a grid of geometries on which the CPU form, the CUDA kernel (run by the runtime
// double on the very body nvcc compiled for the device) and, for the value setter, the OpenCL
// kernel on the machine's platform give identical images, element for element.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/gpgpu/devices.h"
#include "core/kernels/adder/adder_cpu.h"
#include "core/kernels/adder/adder_cuda.h"
#include "core/kernels/kernel_wrapper.h"
#include "core/kernels/launcher_cuda.h"
#include "core/kernels/multiplier/multiplier_cpu.h"
#include "core/kernels/multiplier/multiplier_cuda.h"
#include "core/kernels/transposer/transposer_cpu.h"
#include "core/kernels/transposer/transposer_cuda.h"
#include "core/kernels/value_setter/value_setter.h"
#include "core/kernels/value_setter/value_setter_body.h"
#include "core/kernels/value_setter/value_setter_cuda.h"
#include "cuda_double/cuda_double.h"
#include "gpgpu/gpgpu_test_support.h"
#include "kernel_test_support.h"
#include "support/cuda_double_devices.h"

using namespace gpgpu_test;
using kernel_test::Geometry;
using tessyl::DeviceType;
using tessyl::ZadImageEx;
using tessyl::ZadImageInfoKernel;

namespace {

// ---- The CUDA kernels of each element type, bound on the double to their host bodies -------

template <typename T>
struct Stubs;

#define KERNEL_TEST_STUBS(type, suffix)                                                \
    template <>                                                                        \
    struct Stubs<type> {                                                               \
        static constexpr auto value_setter = tessyl::_cudavalue_setter_kernel##suffix; \
        static constexpr auto adder = tessyl::_cudaadder_kernel##suffix;               \
        static constexpr auto multiplier = tessyl::_cudamultiplier_kernel##suffix;     \
        static constexpr auto transposer = tessyl::_cudatransposer_kernel##suffix;     \
    };
// Expands the macro once per (type, suffix) pair that the list supplies; Stubs itself is only
// declared, so a type outside that list cannot be used with the typed tests below.
TESSYL_FOR_EACH_ELEMENT_TYPE(KERNEL_TEST_STUBS)
#undef KERNEL_TEST_STUBS

template <typename T>
void bind_bodies() {
    using D = ZadImageInfoKernel<T>;
    // Each binding runs the shared per-pixel body at the launch coordinates x and y, followed by
    // the stub's own arguments in order; every lambda accepts the trailing int32 argument and
    // ignores it.
    cuda_double::bind_xy(Stubs<T>::value_setter,
                         [](std::int32_t x, std::int32_t y, D image, T value, std::int32_t) {
                             tessyl::value_setter(image, value, x, y);
                         });
    cuda_double::bind_xy(Stubs<T>::adder, [](std::int32_t x, std::int32_t y, D a, D b, char op,
                                             std::int32_t) { tessyl::adder(a, b, op, x, y); });
    cuda_double::bind_xy(Stubs<T>::multiplier,
                         [](std::int32_t x, std::int32_t y, D a, D b, char op, std::int32_t) {
                             tessyl::multiplier(a, b, op, x, y);
                         });
    cuda_double::bind_xy(Stubs<T>::transposer,
                         [](std::int32_t x, std::int32_t y, D src, D dst, std::int32_t) {
                             tessyl::transposer(src, dst, x, y);
                         });
}

// What a CUDA host wrapper of a two-image kernel would do: one launch per pair of slices, over
// the extents of the image whose geometry bounds the kernel.
template <typename T, class Stub, class... S>
void cuda_pairwise(const char* operation, Stub stub, const ZadImageEx<T>& first,
                   const ZadImageEx<T>& second, const ZadImageEx<T>& bounds, S... scalars) {
    // The same name goes both to launch_kernel and to transform_tuple, which converts the slices
    // and scalars into the kernel's arguments.
    const std::string name = tessyl::detail::kernel_name<T>(operation);
    // Each call of the lambda gets one slice of first and the matching slice of second, so a
    // three-slice pair makes three launches.
    tessyl::detail::for_each_slice_pair(
        first, second, [&](const ZadImageEx<T>& a, const ZadImageEx<T>& b) {
            // Set again before every launch, always from bounds (b for the adder and multiplier,
            // dst for the transposer), so every launch covers that image's width and height
            // whichever slice pair it runs on.
            tessyl::cuda::init_launcher_2d(bounds.width, bounds.height);
            // The bound body receives a, b, then the scalars in the order given here, matching the
            // lambdas in bind_bodies.
            tessyl::cuda::launch_kernel(name, stub,
                                        tessyl::cuda::transform_tuple(name, a, b, scalars...));
        });
}

// The geometries every kernel runs on: channels 1 to 4, packed and padded rows, images that
// start inside their block, several slices, and widths and heights that leave blocks partly
// outside the image.
const Geometry kGrid[] = {
    {1, 1, 1, 1, 0, 0},   {5, 3, 2, 3, 20, 7},  {33, 9, 3, 2, 0, 0},
    {7, 40, 1, 4, 31, 2}, {64, 2, 4, 1, 70, 5}, {3, 33, 1, 2, 6, 1},
};

// Typed over the ten element types: each test runs with the double's kernels bound to their host
// bodies and against one CUDA double device.
template <typename T>
class KernelsOnEveryBackend : public ::testing::Test {
  protected:
    // Rebinds before every test, so a test that replaces a binding (as the failed-launch test
    // below does) does not pass that binding on to the next test of this fixture.
    void SetUp() override { bind_bodies<T>(); }

    // The same contents on the CPU and on the CUDA device.
    struct Twin {
        // The reference image, written by the CPU form of each kernel.
        tessyl::ZadImage<T> cpu;
        // Same geometry on the CUDA double device, written by the CUDA kernel.
        tessyl::ZadImage<T> cuda;
    };
    // Both images get the same pattern over their whole storage, offset and row padding included,
    // so a kernel that writes outside the pixels shows up as a difference in expect_identical.
    static Twin twin(const Geometry& g, std::uint64_t seed, T nodata) {
        Twin t{kernel_test::make<T>(DeviceType::CPU, g), kernel_test::make<T>(DeviceType::CUDA, g)};
        // storage_elements counts every element of the storage, not just the pixels, and the count
        // from the CPU image is used for both.
        const std::vector<T> values =
            kernel_test::pattern<T>(test_images::storage_elements(t.cpu), seed);
        // Set before any kernel runs, so both backends see the same no-data value while computing.
        t.cpu.nodata = t.cuda.nodata = nodata;
        test_images::write_storage(t.cpu, values);
        test_images::write_storage(t.cuda, values);
        return t;
    }
    // Compares the whole storage, so differences in the offset region or in padding count as much
    // as differences in pixels.
    static void expect_identical(const Twin& t) {
        const std::vector<T> cpu = test_images::read_storage(t.cpu);
        const std::vector<T> cuda = test_images::read_storage(t.cuda);
        // Stops before indexing if the storages differ in length.
        ASSERT_EQ(cpu.size(), cuda.size());
        for (std::size_t i = 0; i < cpu.size(); ++i) {
            // Bitwise: NaN results must agree too.
            ASSERT_EQ(std::memcmp(&cpu[i], &cuda[i], sizeof(T)), 0) << "element " << i;
        }
    }

    SettingsGuard restore;
    // One double device, which the CUDA launches of every test in this fixture use.
    testing_support::CudaDoubleDevices devices{{{"device", std::size_t{1} << 30, 1, 0}}};
};

TYPED_TEST_SUITE(KernelsOnEveryBackend, kernel_test::ElementTypes);

TYPED_TEST(KernelsOnEveryBackend, AdderAndMultiplierAgreeWithTheCpuForm) {
    using T = TypeParam;
    using S = Stubs<T>;
    for (const Geometry& g : kGrid) {
        // Only op values 0 and 1 are tried, for each geometry of the grid.
        for (char op : {char{0}, char{1}}) {
            SCOPED_TRACE(testing::Message() << g.width << " x " << g.height << " x " << g.slices
                                            << " of " << g.channels << ", op " << int{op});
            // No-data values that the pattern hits now and then, on either side.
            auto a = this->twin(g, 1, T(7));
            // Seeds 1 and 2 give a and b different contents, and 3 and 7 are both in the pattern's
            // range of 0 to 99.
            auto b = this->twin(g, 2, T(3));
            // The result lands in a, and a is what gets compared.
            tessyl::cpu_adder<T>(a.cpu, b.cpu, op);
            cuda_pairwise<T>("cudaadder", S::adder, a.cuda, b.cuda, b.cuda, op);
            this->expect_identical(a);
            // The multiplier's input is each side's own adder result, so this check relies on the
            // adder comparison just made.
            tessyl::cpu_multiplier<T>(a.cpu, b.cpu, op);
            cuda_pairwise<T>("cudamultiplier", S::multiplier, a.cuda, b.cuda, b.cuda, op);
            this->expect_identical(a);
        }
    }
}

TYPED_TEST(KernelsOnEveryBackend, TransposerAgreesWithTheCpuForm) {
    using T = TypeParam;
    for (const Geometry& g : kGrid) {
        SCOPED_TRACE(testing::Message()
                     << g.width << " x " << g.height << " x " << g.slices << " of " << g.channels);
        // Width and height swap, a packed source gives a packed destination, and a padded one gets
        // three spare elements per row; for {5, 3, 2, 3, 20, 7} that is {3, 5, 2, 3, 12, 8}, rows
        // of 9 elements in a pitch of 12.
        const Geometry flipped{g.height,
                               g.width,
                               g.slices,
                               g.channels,
                               g.pitch == 0 ? 0 : g.height * g.channels + 3,
                               g.offset + 1};
        auto src = this->twin(g, 3, T(-1));
        // The destination is pre-filled with its own pattern, so its padding and offset hold
        // values the kernel must leave as they are.
        auto dst = this->twin(flipped, 4, T(-1));
        tessyl::cpu_transposer<T>(src.cpu, dst.cpu);
        // Bounded by dst, so each launch covers the transposed extents.
        cuda_pairwise<T>("cudatransposer", Stubs<T>::transposer, src.cuda, dst.cuda, dst.cuda);
        this->expect_identical(dst);
        // The source is compared too: neither backend may write into it.
        this->expect_identical(src);
    }
}

// ---- The value setter: CPU, CUDA and OpenCL ------------------------------------------------

class ValueSetterOnEveryBackend : public KernelsOnEveryBackend<float> {
  protected:
    void SetUp() override {
        // Binds the CUDA bodies first; a failed assertion here skips the test body.
        KernelsOnEveryBackend<float>::SetUp();
        ASSERT_GE(tessyl::opencl::initialize_device(), 1) << "no OpenCL device on this machine";
        // opencl_value_setter below runs on device 0.
        tessyl::opencl::set_current_device_id(0);
    }
};

TEST_F(ValueSetterOnEveryBackend, GivesIdenticalImages) {
    for (const Geometry& g : kGrid) {
        SCOPED_TRACE(testing::Message()
                     << g.width << " x " << g.height << " x " << g.slices << " of " << g.channels);
        auto t = twin(g, 5, -1.0f);
        auto opencl = kernel_test::make<float>(DeviceType::OpenCL, g);
        // All three images start from the same storage, so any difference after the calls comes
        // from the kernels.
        test_images::write_storage(opencl, test_images::read_storage(t.cpu));
        // From here on, launches() lists only the launches made by the CUDA wrapper below.
        cuda_double::clear_calls();
        tessyl::cpu_value_setter(t.cpu, 127.5f, 0);
        tessyl::cuda_value_setter(t.cuda, 127.5f, 0);
        tessyl::opencl_value_setter(opencl, 127.5f, 0);
        expect_identical(t);
        EXPECT_EQ(test_images::read_storage(opencl), test_images::read_storage(t.cpu));
        // One launch per slice, each over the whole slice.
        const std::vector<cuda_double::Launch> launches = cuda_double::launches();
        ASSERT_EQ(launches.size(), static_cast<std::size_t>(g.slices));
        for (std::size_t i = 0; i < launches.size(); ++i) {
            // Argument 0 is the slice's image description and argument 1 the value.
            const auto d = launches[i].argument<ZadImageInfoKernel<float>>(0);
            EXPECT_EQ(d.slices, 1);
            EXPECT_EQ(d.width, g.width);
            EXPECT_EQ(d.height, g.height);
            // Slice i starts i whole slices after the image's offset, with the pitch taken from
            // the image rather than from g (where 0 means packed); for {5, 3, 2, 3, 20, 7}, slice
            // 1 starts at 7 + 20 * 3 = 67.
            EXPECT_EQ(d.offset, g.offset + static_cast<std::int64_t>(i) * t.cuda.pitch * g.height);
            EXPECT_EQ(launches[i].argument<float>(1), 127.5f);
        }
    }
}

TEST_F(ValueSetterOnEveryBackend, EachWrapperRefusesImagesOfAnotherBackend) {
    // An image that has nothing but its device type is refused with the same message by both
    // wrappers.
    tessyl::ZadImage<float> cpu(DeviceType::CPU);
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::cuda_value_setter(cpu, 1.0f); }),
              "GPGPU - Invalid call");
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { tessyl::opencl_value_setter(cpu, 1.0f); }),
              "GPGPU - Invalid call");
}

TEST_F(ValueSetterOnEveryBackend, AFailedLaunchLeavesTheSlicesBeforeItSet) {
    // The second slice's launch fails: the first slice is set, the second and third are not.
    auto image = kernel_test::make<float>(DeviceType::CUDA, {2, 2, 3, 1, 0, 0});
    // A 2 x 2 image of one channel and three slices is four elements per slice, twelve in all,
    // each starting at 0.
    test_images::write_storage(image, std::vector<float>(12, 0.0f));
    cuda_double::set_function_attributes(
        cuda_double::stub_address(tessyl::_cudavalue_setter_kernelr32), {1024});
    int launches = 0;
    // Replaces the body that SetUp bound, for this test only.
    cuda_double::bind_xy(
        tessyl::_cudavalue_setter_kernelr32,
        [&](std::int32_t x, std::int32_t y, ZadImageInfoKernel<float> d, float v, std::int32_t) {
            // (0, 0) is visited once per launch, so the counter gives the number of the current
            // launch.
            if (x == 0 && y == 0) ++launches;
            // Throws at the first pixel of the second launch, before anything of slice 2 is
            // written.
            if (launches == 2) throw std::runtime_error("device fault");
            tessyl::value_setter(d, v, x, y);
        });
    CapturedLog log;
    EXPECT_THROW(tessyl::cuda_value_setter(image, 5.0f), std::runtime_error);
    const std::vector<float> after = test_images::read_storage(image);
    // Elements 0 to 3 are slice 1, set by the one launch that succeeded.
    EXPECT_EQ(std::vector<float>(after.begin(), after.begin() + 4), std::vector<float>(4, 5.0f));
    // Slices 2 and 3 keep their zeros: the wrapper makes no further launch after the failure.
    EXPECT_EQ(std::vector<float>(after.begin() + 4, after.end()), std::vector<float>(8, 0.0f));
}

// ---- Registration --------------------------------------------------------------------------

std::map<std::string, int> registered_kernel_names() {
    std::map<std::string, int> names;
    // Counts every registration of each name, so a kernel registered twice shows a count of 2.
    for (const cuda_double::Function& f : cuda_double::registered_functions()) ++names[f.name];
    return names;
}

// Four modules times ten element suffixes give the forty names.
TEST(KernelModules, AllFortyKernelsRegisterWhenTheProgramLoads) {
    const std::map<std::string, int> names = registered_kernel_names();
    const char* modules[] = {"value_setter", "adder", "multiplier", "transposer"};
    const char* suffixes[] = {"i8", "u8", "i16", "u16", "i32", "u32", "i64", "u64", "r32", "r64"};
    std::set<void**> handles;
    for (const char* m : modules) {
        for (const char* s : suffixes) {
            // For example "_cudaadder_kernelr32".
            const std::string name = std::string("_cuda") + m + "_kernel" + s;
            const auto it = names.find(name);
            EXPECT_TRUE(it != names.end() && it->second == 1) << name;
        }
    }
    for (const cuda_double::Function& f : cuda_double::registered_functions()) {
        // rfind at position 0 tests for the "_cuda" prefix; the module handles of every such
        // function are gathered.
        if (f.name.rfind("_cuda", 0) == 0) handles.insert(f.module);
    }
    EXPECT_EQ(handles.size(), 4u) << "one fat binary per module";
    for (const cuda_double::FatBinary& b : cuda_double::registered_fat_binaries()) {
        // Only the fat binaries that own those kernels have to be marked ended.
        if (handles.count(b.handle) != 0) {
            EXPECT_TRUE(b.ended);
        }
    }
}

TEST(KernelModulesDeathTest, TheModulesAreUnregisteredWhenTheProgramEnds) {
    // Runs in a child process, where the callback sees each fat binary as it is unregistered
    // during std::exit.
    EXPECT_EXIT(
        {
            cuda_double::on_unregister([](const cuda_double::FatBinary& module) {
                for (const cuda_double::Function& f : cuda_double::registered_functions()) {
                    // Only the r32 kernel of each module is printed, so each module unregistered
                    // yields exactly one line.
                    if (f.module == module.handle &&
                        f.name.find("_kernelr32") != std::string::npos) {
                        std::fprintf(stderr, "unregistered %s\n", f.name.c_str());
                    }
                }
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "unregistered _cuda(value_setter|adder|multiplier|transposer)_kernelr32\n"
        "unregistered _cuda(value_setter|adder|multiplier|transposer)_kernelr32\n"
        "unregistered _cuda(value_setter|adder|multiplier|transposer)_kernelr32\n"
        "unregistered _cuda(value_setter|adder|multiplier|transposer)_kernelr32\n");
}

}  // namespace
