// A stand-in for the CUDA runtime, for tests: the runtime calls the library and nvcc-compiled
// code make, implemented on the host. "Device" blocks are host blocks the double keeps track of,
// so copies really move data and a copy outside a live block is refused. Every call is recorded
// with its arguments, and any call can be scripted to fail.
//
// Kernels. nvcc turns `k<<<grid, block>>>(args...)` into a configuration push followed by a call
// of k's host launch stub, which pops the configuration and hands the runtime an array of
// pointers to its arguments. The double cannot know the arguments' types from that array, so a
// test describes a kernel with bind() (or bind_xy()): from then on every launch of the stub
// keeps a copy of each argument, and, when a host body is given, runs that body for every thread
// of the launch, serially, in a fixed order. A test compiles its kernels with nvcc around a
// __host__ __device__ body and binds the stub to the same body compiled for the host, so what a
// launch writes shows its geometry, its arguments and the kernel's bound checks.
//
// Registration. nvcc-compiled translation units register their fat binaries, kernels and device
// variables before main and unregister them from atexit handlers. The double keeps all of it for
// the whole process: reset() does not forget it, since it cannot be done again.
//
// Linking. A test program links this library in place of the real runtime: korvel_use_cuda_double
// sets TESSYL_OWN_CUDA_RUNTIME (so the library does not bring the real runtime) and, for targets
// with CUDA sources, CUDA_RUNTIME_LIBRARY None (so CMake does not either).
//
// Departures from the real runtime, all deliberate: one "last error" for the whole process rather
// than one per thread; launches are synchronous and run on the calling thread; a body that throws
// is a device fault, reported by the next cudaDeviceSynchronize as cudaErrorLaunchFailure.
#pragma once

#include <cuda_runtime_api.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace cuda_double {

enum class Call {
    Malloc,
    MallocPitch,
    Free,
    Memcpy,
    Memcpy2D,
    DeviceSynchronize,
    GetLastError,
    GetDeviceCount,
    GetDeviceProperties,
    SetDevice,
    GetDevice,
    PointerGetAttributes,
    // Launches
    PushCallConfiguration,   // __cudaPushCallConfiguration
    PopCallConfiguration,    // __cudaPopCallConfiguration
    GetKernel,               // __cudaGetKernel
    LaunchKernel,            // cudaLaunchKernel (stubs built with __NV_LEGACY_LAUNCH)
    LaunchKernelHandle,      // __cudaLaunchKernel (stubs built by default)
    LaunchKernelHandlePtsz,  // __cudaLaunchKernel_ptsz (per-thread default stream)
    // Occupancy
    DeviceGetAttribute,
    FuncGetAttributes,
    OccupancyMaxActiveBlocksPerMultiprocessor,  // ...WithFlags
    // Registration
    RegisterFatBinary,
    RegisterFatBinaryEnd,
    RegisterFunction,
    RegisterVar,
    RegisterManagedVar,
    UnregisterFatBinary,
    InitModule,
};

// What cudaGetDeviceProperties reports for one ordinal.
struct Device {
    std::string name;
    std::size_t totalGlobalMem = 0;
    int pciBusID = 0;
    int pciDeviceID = 0;
};

// What cudaDeviceGetAttribute reports for one ordinal, and the limits a launch is held to.
struct DeviceAttributes {
    int maxThreadsPerMultiProcessor = 2048;
    int warpSize = 32;
    int maxThreadsPerBlock = 1024;
    int multiProcessorCount = 80;
    int maxBlocksPerMultiprocessor = 32;
    int maxBlockDimX = 1024;
    int maxBlockDimY = 1024;
    int maxBlockDimZ = 64;
    int maxGridDimX = 2147483647;
    int maxGridDimY = 65535;
    int maxGridDimZ = 65535;
};

// What cudaFuncGetAttributes reports for one kernel (other fields read 0).
struct FunctionAttributes {
    int maxThreadsPerBlock = 1024;
};

// One call as the double saw it. Fields a call does not have stay at their defaults.
struct Record {
    Call call{};
    int currentDevice = 0;  // the runtime's current device when the call was made
    cudaError_t result = cudaSuccess;
    void* dst = nullptr;        // cudaMemcpy*, cudaFree (the block), cudaMalloc* (the new block)
    const void* src = nullptr;  // cudaMemcpy*, cudaPointerGetAttributes
    std::size_t bytes = 0;      // cudaMalloc and cudaMemcpy sizes; a launch's dynamic shared
                                // memory; a registered variable's size
    std::size_t dpitch = 0;     // cudaMemcpy2D; the pitch cudaMallocPitch returned
    std::size_t spitch = 0;
    std::size_t width = 0;  // cudaMemcpy2D, cudaMallocPitch (bytes)
    std::size_t height = 0;
    int kind = -1;     // cudaMemcpyKind
    int ordinal = -1;  // cudaSetDevice, cudaGetDeviceProperties, cudaDeviceGetAttribute
    // Launches and occupancy: the kernel's host stub. Registration: the host stub or the host
    // side of the variable; the fat binary wrapper for __cudaRegisterFatBinary.
    const void* function = nullptr;
    void** module = nullptr;  // registration calls: the fat binary handle
    dim3 grid{0, 0, 0};       // configuration pushes and pops, launches
    dim3 block{0, 0, 0};
    cudaStream_t stream = nullptr;
    int attribute = -1;  // cudaDeviceGetAttribute (a cudaDeviceAttr)
    int blockSize = 0;   // the occupancy query
};

// The indices and sizes one thread of a launch sees.
struct KernelThread {
    uint3 blockIdx{0, 0, 0};
    uint3 threadIdx{0, 0, 0};
    dim3 blockDim;
    dim3 gridDim;
    // The global position along x and y, computed as a device computes it and read as int32.
    std::int32_t x() const {
        return static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    }
    std::int32_t y() const {
        return static_cast<std::int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
    }
};

// One kernel launch, through whichever entry point, including those scripted to fail.
struct Launch {
    Call entry{};                    // which of the three launch calls
    const void* function = nullptr;  // the host stub
    dim3 grid{0, 0, 0};
    dim3 block{0, 0, 0};
    std::size_t sharedMem = 0;
    cudaStream_t stream = nullptr;
    cudaError_t result = cudaSuccess;  // what the launch call returned
    bool bound = false;                // the stub was bound: `arguments` holds its arguments
    std::vector<std::vector<std::byte>> arguments;  // a copy of each argument's bytes
    bool ran = false;                               // a body ran for every thread of the launch
    std::string fault;                              // what the body threw, which stopped it

    // Argument i read back as T; throws std::out_of_range / std::invalid_argument when there
    // is no such argument or it is not the size of a T.
    template <class T>
    T argument(std::size_t i) const;
};

// Back to the start: no devices, current device 0, pitch alignment 512, default device and
// function attributes, nothing scripted, bound, pushed or recorded; blocks still live are freed.
// Registrations stay (see registered_*()).
void reset();

void set_devices(std::vector<Device> devices);

// Row pitches of cudaMallocPitch are the row width rounded up to this many bytes.
void set_pitch_alignment(std::size_t bytes);

// The next `times` calls of `call` return `code` and do nothing else (a scripted
// __cudaPushCallConfiguration returns `code` as its unsigned result; a scripted registration
// call does not keep what it registers; a scripted __cudaInitModule returns 0).
//
// Note: every launch stub asks for its kernel handle once per process, on its first launch, and
// keeps what it got. A scripted __cudaGetKernel failure therefore leaves that stub without a
// handle (its launches fail with cudaErrorInvalidResourceHandle) until the process ends.
void fail_next(Call call, cudaError_t code, int times = 1);

std::vector<Record> calls();
std::vector<Record> calls(Call which);
// Forgets the recorded calls and launches.
void clear_calls();

// Blocks allocated and not yet freed.
std::size_t live_blocks();

// ---- Kernels ----

// The address the runtime knows a kernel by: its host stub.
template <class... Args>
const void* stub_address(void (*stub)(Args...)) {
    return reinterpret_cast<const void*>(stub);
}

// The attributes of the devices and kernels occupancy queries and launches see. A device without
// attributes of its own has DeviceAttributes{}, a kernel FunctionAttributes{}.
void set_device_attributes(int ordinal, const DeviceAttributes& attributes);
void set_function_attributes(const void* stub, const FunctionAttributes& attributes);

// Occupancy model of cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags, on the current
// device: 0 blocks when blockSize exceeds the device's or the kernel's maxThreadsPerBlock;
// otherwise floor(maxThreadsPerMultiProcessor / (blockSize rounded up to warpSize)), at most
// maxBlocksPerMultiprocessor. Dynamic shared memory does not count.
//
// A launch fails, and runs nothing, with
// - cudaErrorInvalidResourceHandle for a null kernel handle;
// - cudaErrorNoDevice without devices, cudaErrorInvalidDevice for a current device beyond them;
// - cudaErrorInvalidDeviceFunction for a stub the runtime does not know: one neither registered
//   by a fat binary still loaded, nor bound, nor given attributes;
// - cudaErrorInvalidConfiguration for a zero grid or block dimension, a dimension over the
//   device's maximum, or a block of more threads than the device's maxThreadsPerBlock;
// - cudaErrorLaunchOutOfResources for a block of more threads than the kernel's
//   maxThreadsPerBlock;
// - cudaErrorInvalidValue for a bound kernel with parameters launched without an argument array.

namespace detail {
using Arguments = std::vector<std::vector<std::byte>>;
using Body = std::function<void(const KernelThread&, const Arguments&)>;
void bind(const void* stub, std::vector<std::size_t> sizes, Body body);

template <class T>
T load(const std::vector<std::byte>& bytes) {
    std::array<std::byte, sizeof(T)> raw{};
    std::memcpy(raw.data(), bytes.data(), sizeof(T));
    return std::bit_cast<T>(raw);
}

// Calls body(thread, args...) with fresh copies of the recorded arguments, as every device thread
// gets its own.
template <class... Args, class F, std::size_t... I>
void call(F& body, const KernelThread& thread, const Arguments& args, std::index_sequence<I...>) {
    body(thread, load<Args>(args[I])...);
}
}  // namespace detail

// Describes kernel `stub` to the double by its parameter types: launches keep a copy of each
// argument. With a body, callable as body(const KernelThread&, Args...), every valid launch runs
// it once per thread: blocks in order x fastest, then y, then z, and inside each block the threads
// in the same order. Binding again replaces the description.
template <class... Args>
void bind(void (*stub)(Args...)) {
    static_assert((std::is_trivially_copyable_v<Args> && ...), "kernel arguments are bytes");
    detail::bind(stub_address(stub), {sizeof(Args)...}, nullptr);
}

template <class... Args, class Body>
void bind(void (*stub)(Args...), Body body) {
    static_assert((std::is_trivially_copyable_v<Args> && ...), "kernel arguments are bytes");
    static_assert(std::is_invocable_v<Body&, const KernelThread&, Args...>,
                  "the body takes the thread and the kernel's arguments");
    detail::bind(stub_address(stub), {sizeof(Args)...},
                 [body](const KernelThread& thread, const detail::Arguments& args) mutable {
                     detail::call<Args...>(body, thread, args, std::index_sequence_for<Args...>{});
                 });
}

// For kernels whose device code is `body(x, y, args...)` with x and y the thread's global
// position (int32): binds the stub to that body on the host. The body may be a function template
// named as is (bind_xy(stub, value_body)), or any callable.
template <class... Args>
void bind_xy(void (*stub)(Args...), void (*body)(std::int32_t, std::int32_t, Args...)) {
    bind(stub, [body](const KernelThread& t, Args... args) { body(t.x(), t.y(), args...); });
}

template <class... Args, class Body>
void bind_xy(void (*stub)(Args...), Body body) {
    bind(stub,
         [body](const KernelThread& t, Args... args) mutable { body(t.x(), t.y(), args...); });
}

void unbind(const void* stub);

// Every launch since the last reset() or clear_calls(), in order.
std::vector<Launch> launches();

// ---- Registration ----

struct FatBinary {
    void** handle = nullptr;        // what __cudaRegisterFatBinary returned
    const void* wrapper = nullptr;  // what it was given
    bool ended = false;             // __cudaRegisterFatBinaryEnd seen
    bool unregistered = false;      // __cudaUnregisterFatBinary seen
};

struct Function {
    void** module = nullptr;
    const void* stub = nullptr;
    const void* deviceFunction = nullptr;
    std::string name;
    int threadLimit = 0;
};

struct Variable {
    void** module = nullptr;
    const void* hostVariable = nullptr;  // for managed variables, the host pointer's address
    const void* deviceAddress = nullptr;
    std::string name;
    std::size_t size = 0;
    bool constant = false;
    bool global = false;
    bool managed = false;
};

// Everything registered since the process started, in order, unregistered fat binaries included.
std::vector<FatBinary> registered_fat_binaries();
std::vector<Function> registered_functions();
std::vector<Variable> registered_variables();

// Called, outside the double's lock, after each fat binary is unregistered; reset() removes it.
// Unregistration happens at exit, so this is what shows it happening.
void on_unregister(std::function<void(const FatBinary&)> observer);

template <class T>
T Launch::argument(std::size_t i) const {
    if (i >= arguments.size()) throw std::out_of_range("cuda_double: no such kernel argument");
    if (arguments[i].size() != sizeof(T)) {
        throw std::invalid_argument("cuda_double: kernel argument of another size");
    }
    return detail::load<T>(arguments[i]);
}

}  // namespace cuda_double
