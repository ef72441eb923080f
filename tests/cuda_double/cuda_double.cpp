/*
 * Stands in for the CUDA runtime in tests by defining the runtime's C entry points, and the ones
 * nvcc-generated code calls, over one process-wide State guarded by a mutex. Nearly every entry
 * point goes through run, which takes the lock, lets a failure queued with fail_next pre-empt the
 * real work, records the call and keeps the sticky last error. Device memory is host memory from
 * malloc, tracked by start address. A launch checks its configuration against device and function
 * attributes and logs a Launch; when a body is bound to the stub, it runs once per grid thread
 * after the lock is released. What fat binaries register is kept apart from the state that reset
 * clears.
 */
#include "cuda_double/cuda_double.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

// The entry points of nvcc-generated code (launch stubs, the kernel-launch syntax, module
// registration); the runtime's headers declare them only for nvcc's own translation units.
extern "C" {
unsigned CUDARTAPI __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem,
                                               struct CUstream_st* stream);
cudaError_t CUDARTAPI __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem,
                                                 void* stream);
cudaError_t CUDARTAPI __cudaGetKernel(cudaKernel_t* kernel, const void* function);
cudaError_t CUDARTAPI __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim,
                                         void** args, size_t sharedMem, cudaStream_t stream);
cudaError_t CUDARTAPI __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim,
                                              void** args, size_t sharedMem, cudaStream_t stream);
void** CUDARTAPI __cudaRegisterFatBinary(void* fatCubin);
void CUDARTAPI __cudaRegisterFatBinaryEnd(void** fatCubinHandle);
void CUDARTAPI __cudaUnregisterFatBinary(void** fatCubinHandle);
void CUDARTAPI __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* deviceFun,
                                      const char* deviceName, int threadLimit, uint3* tid,
                                      uint3* bid, dim3* bDim, dim3* gDim, int* wSize);
void CUDARTAPI __cudaRegisterVar(void** fatCubinHandle, char* hostVar, char* deviceAddress,
                                 const char* deviceName, int ext, size_t size, int constant,
                                 int global);
void CUDARTAPI __cudaRegisterManagedVar(void** fatCubinHandle, void** hostVarPtrAddress,
                                        char* deviceAddress, const char* deviceName, int ext,
                                        size_t size, int constant, int global);
char CUDARTAPI __cudaInitModule(void** fatCubinHandle);
}

namespace cuda_double {

namespace {

// A live allocation: its length, and the device that was current when it was made, which
// cudaPointerGetAttributes reports back.
struct Block {
    std::size_t bytes;
    int device;
};

// One pushed launch configuration.
struct Configuration {
    dim3 grid;
    dim3 block;
    std::size_t sharedMem = 0;
    cudaStream_t stream = nullptr;
};

// What a test bound to a kernel stub: the byte size of each parameter, in order, which launch uses
// to copy argument values out of the args array.
struct Binding {
    std::vector<std::size_t> sizes;
    detail::Body body;  // empty: arguments are recorded, nothing runs
};

// A managed variable's host pointer, which the runtime points at its storage when the module is
// initialised.
struct ManagedPointer {
    // The module whose __cudaInitModule hands this pointer its storage.
    void** module;
    void** hostPointer;
    std::size_t size;
    // Set once storage has been handed out, so a second __cudaInitModule of the same module leaves
    // the pointer as it is.
    bool given = false;
};

// What nvcc-compiled code registered. Lives as long as the process: registration runs once, before
// main, and cannot be repeated after a reset.
struct Registrations {
    std::deque<void*> handles;  // the handles given out; a deque keeps their addresses stable
    std::vector<FatBinary> fatBinaries;
    std::vector<Function> functions;
    std::vector<Variable> variables;
    std::vector<ManagedPointer> managed;
    // Storage handed to managed variables, owned here so those pointers stay valid for the rest of
    // the process.
    std::vector<std::unique_ptr<std::byte[]>> managedStorage;
};

struct State {
    std::mutex mutex;
    std::vector<Device> devices;
    // Ordinal chosen with cudaSetDevice; 0 after reset even with no devices set, in which case
    // device_status reports the missing device.
    int current = 0;
    // Row alignment that cudaMallocPitch rounds widths up to; never 0, since set_pitch_alignment
    // maps 0 to 1.
    std::size_t pitchAlignment = 512;
    // Sticky error that cudaGetLastError returns and clears.
    cudaError_t lastError = cudaSuccess;
    cudaError_t pendingFault = cudaSuccess;  // a body threw; the next synchronisation reports it
    std::map<const char*, Block> blocks;     // by start address
    // Per call, the codes queued by fail_next, consumed front first, one per call.
    std::map<Call, std::vector<cudaError_t>> scripted;
    std::vector<Record> records;
    std::vector<Launch> launches;
    std::uint64_t generation = 0;  // bumped whenever `launches` is cleared
    std::map<std::thread::id, std::vector<Configuration>> pushed;  // per thread, a stack
    // Bodies and argument sizes bound per stub; any stub present here counts as a known kernel.
    std::map<const void*, Binding> bindings;
    std::map<int, DeviceAttributes> deviceAttributes;
    std::map<const void*, FunctionAttributes> functionAttributes;
    // Called with the fat binary that __cudaUnregisterFatBinary marked, after that call has
    // released the lock.
    std::function<void(const FatBinary&)> unregisterObserver;
    // Left untouched by reset, because registration cannot run again.
    Registrations registered;
};

// A function-local static, so that registration from other translation units' start-up finds it
// constructed, and so that it outlives their unregistration at exit (their atexit handlers are
// installed after their first call here has constructed it).
State& state() {
    static State s;
    return s;
}

// Default epilogue of run: ignores the outcome.
void no_epilogue(State&, cudaError_t, bool) {}

// One runtime call under the double's lock: a scripted failure pre-empts `body`; `epilogue` then
// sees the outcome (and whether it was scripted) in any case; the outcome is recorded and
// remembered for cudaGetLastError.
template <class Body, class Epilogue = decltype(&no_epilogue)>
cudaError_t run(Call call, Record record, Body&& body, Epilogue&& epilogue = &no_epilogue) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    record.call = call;
    // Captured before the body runs, so a cudaSetDevice record shows the device that was current
    // before the switch.
    record.currentDevice = s.current;
    cudaError_t result = cudaSuccess;
    bool scripted = false;
    // A scripted code replaces the body entirely: output parameters stay untouched and nothing is
    // allocated, copied or launched.
    auto it = s.scripted.find(call);
    if (it != s.scripted.end() && !it->second.empty()) {
        result = it->second.front();
        it->second.erase(it->second.begin());
        scripted = true;
    } else {
        result = body(s, record);
    }
    // The epilogue also runs for scripted outcomes, which is how launch logs every attempt, failed
    // ones included.
    epilogue(s, result, scripted);
    record.result = result;
    s.records.push_back(record);
    // cudaGetLastError's own result is excluded; otherwise returning the stored error would store
    // it again.
    if (result != cudaSuccess && call != Call::GetLastError) s.lastError = result;
    return result;
}

// Whether [p, p + bytes) lies inside one live block.
bool inside_block(const State& s, const void* p, std::size_t bytes) {
    const char* at = static_cast<const char*>(p);
    // upper_bound finds the first block starting after p; the block before it is the only one that
    // can contain p.
    auto it = s.blocks.upper_bound(at);
    if (it == s.blocks.begin()) return false;
    --it;
    const std::size_t offset = static_cast<std::size_t>(at - it->first);
    // Compares without forming offset + bytes. Example: for a 100-byte block with p 40 bytes in,
    // 60 bytes fit and 61 do not; a zero-byte span exactly at the block's end is accepted.
    return offset <= it->second.bytes && bytes <= it->second.bytes - offset;
}

// The device-side ranges a copy of `kind` touches must be live blocks; host sides are the
// caller's business, as with the real runtime.
bool ranges_valid(const State& s, cudaMemcpyKind kind, void* dst, std::size_t dstSpan,
                  const void* src, std::size_t srcSpan) {
    const bool deviceDst = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool deviceSrc = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    // Any other kind, cudaMemcpyDefault included, is refused, and the caller then reports
    // cudaErrorInvalidValue.
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToHost &&
        kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyHostToHost) {
        return false;
    }
    if (deviceDst && !inside_block(s, dst, dstSpan)) return false;
    if (deviceSrc && !inside_block(s, src, srcSpan)) return false;
    return true;
}

void* new_block(State& s, std::size_t bytes) {
    // Device memory is plain host memory, so tests can read it directly; the block is keyed by its
    // start address and tagged with the current device. A failed malloc registers nothing.
    void* p = std::malloc(bytes);
    if (p != nullptr) s.blocks[static_cast<const char*>(p)] = Block{bytes, s.current};
    return p;
}

// ---- Devices and kernels ----

cudaError_t device_status(const State& s, int ordinal) {
    // Having no device at all wins over a bad ordinal: with an empty list, every ordinal gives
    // cudaErrorNoDevice.
    if (s.devices.empty()) return cudaErrorNoDevice;
    if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= s.devices.size()) {
        return cudaErrorInvalidDevice;
    }
    return cudaSuccess;
}

const DeviceAttributes& device_attributes(const State& s, int ordinal) {
    // A device without attributes from set_device_attributes gets a default-constructed set.
    static const DeviceAttributes defaults;
    auto it = s.deviceAttributes.find(ordinal);
    return it == s.deviceAttributes.end() ? defaults : it->second;
}

const FunctionAttributes& function_attributes(const State& s, const void* function) {
    static const FunctionAttributes defaults;
    auto it = s.functionAttributes.find(function);
    return it == s.functionAttributes.end() ? defaults : it->second;
}

// Linear search that compares handles by identity; each handle is the address of a deque element.
const FatBinary* fat_binary(const State& s, void** handle) {
    if (handle == nullptr) return nullptr;
    for (const FatBinary& f : s.registered.fatBinaries) {
        if (f.handle == handle) return &f;
    }
    return nullptr;
}

bool loaded(const State& s, void** handle) {
    const FatBinary* f = fat_binary(s, handle);
    // False both for a handle never registered and for one already unregistered.
    return f != nullptr && !f->unregistered;
}

// Whether the runtime knows `function` as a kernel: registered by a fat binary still loaded, or
// described by the test.
bool known(const State& s, const void* function) {
    if (function == nullptr) return false;
    // Binding a body or setting attributes makes a stub a kernel without any registration; a
    // registered function counts only while its module is loaded.
    if (s.bindings.count(function) != 0 || s.functionAttributes.count(function) != 0) return true;
    return std::any_of(
        s.registered.functions.begin(), s.registered.functions.end(),
        [&](const Function& f) { return f.stub == function && loaded(s, f.module); });
}

bool dimension_fits(unsigned value, int maximum) {
    // Zero is never a valid dimension. Widening both sides to long long keeps the int limit from
    // being converted to unsigned, so a negative maximum rejects every value.
    return value >= 1 && static_cast<long long>(value) <= maximum;
}

cudaError_t check_launch(const State& s, const void* function, dim3 grid, dim3 block, void** args) {
    // The order decides which code a launch gets: device, known kernel, each dimension against the
    // device's limits, threads per block against the device (invalid configuration) and then
    // against the function (out of resources), and last, missing arguments for a bound stub.
    if (const cudaError_t d = device_status(s, s.current); d != cudaSuccess) return d;
    if (!known(s, function)) return cudaErrorInvalidDeviceFunction;
    const DeviceAttributes& a = device_attributes(s, s.current);
    if (!dimension_fits(grid.x, a.maxGridDimX) || !dimension_fits(grid.y, a.maxGridDimY) ||
        !dimension_fits(grid.z, a.maxGridDimZ) || !dimension_fits(block.x, a.maxBlockDimX) ||
        !dimension_fits(block.y, a.maxBlockDimY) || !dimension_fits(block.z, a.maxBlockDimZ)) {
        return cudaErrorInvalidConfiguration;
    }
    // Each dimension can pass its own limit while the product does not: block 32 x 8 x 4 is 1024
    // threads, which is then compared with maxThreadsPerBlock.
    const long long threads = static_cast<long long>(block.x) * block.y * block.z;
    if (threads > a.maxThreadsPerBlock) return cudaErrorInvalidConfiguration;
    if (threads > function_attributes(s, function).maxThreadsPerBlock) {
        return cudaErrorLaunchOutOfResources;
    }
    auto b = s.bindings.find(function);
    // A binding with no parameter sizes accepts a null args array.
    if (b != s.bindings.end() && !b->second.sizes.empty() && args == nullptr) {
        return cudaErrorInvalidValue;
    }
    return cudaSuccess;
}

// Runs `body` for every thread of the grid, outside the lock (a body may well ask the double
// something), then notes the outcome on the launch record if it is still there.
void execute(const detail::Body& body, const detail::Arguments& arguments, dim3 grid, dim3 block,
             std::size_t index, std::uint64_t generation) {
    bool faulted = false;
    std::string fault;
    // The first exception ends the walk, so the remaining threads of the grid do not run.
    try {
        KernelThread t;
        t.gridDim = grid;
        t.blockDim = block;
        // Threads run one after another on the calling host thread: x varies fastest within a
        // block, and blocks run in x, then y, then z order.
        for (unsigned bz = 0; bz < grid.z; ++bz)
            for (unsigned by = 0; by < grid.y; ++by)
                for (unsigned bx = 0; bx < grid.x; ++bx)
                    for (unsigned tz = 0; tz < block.z; ++tz)
                        for (unsigned ty = 0; ty < block.y; ++ty)
                            for (unsigned tx = 0; tx < block.x; ++tx) {
                                t.blockIdx = uint3{bx, by, bz};
                                t.threadIdx = uint3{tx, ty, tz};
                                body(t, arguments);
                            }
    } catch (const std::exception& e) {
        faulted = true;
        fault = e.what();
    } catch (...) {
        faulted = true;
        fault = "an exception of unknown type";
    }
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // The launch has already returned its status, so this failure surfaces only at the next
    // cudaDeviceSynchronize.
    if (faulted) s.pendingFault = cudaErrorLaunchFailure;
    // If a reset or clear_calls bumped the generation since the launch, the index may point into a
    // new list, and the outcome is dropped.
    if (generation == s.generation && index < s.launches.size()) {
        s.launches[index].ran = !faulted;
        s.launches[index].fault = fault;
    }
}

// The three launch entry points. `function` is the host stub; `byHandle` says it came as a kernel
// handle from __cudaGetKernel, where null means the stub never obtained one.
cudaError_t launch(Call entry, const void* function, bool byHandle, dim3 grid, dim3 block,
                   void** args, std::size_t sharedMem, cudaStream_t stream) {
    // The record carries the launch's configuration; the launch itself goes through run like any
    // other call.
    Record r;
    r.function = function;
    r.grid = grid;
    r.block = block;
    r.bytes = sharedMem;
    r.stream = stream;
    detail::Body body;
    detail::Arguments arguments;
    std::size_t index = 0;
    std::uint64_t generation = 0;
    const cudaError_t result = run(
        entry, r,
        [&](State& s, Record&) {
            // A null handle, as left when __cudaGetKernel failed, is reported as a bad resource
            // handle rather than as an unknown function.
            if (byHandle && function == nullptr) return cudaErrorInvalidResourceHandle;
            return check_launch(s, function, grid, block, args);
        },
        [&](State& s, cudaError_t status, bool scripted) {
            // Every attempt is logged in launches with its status, whether that status came from
            // the checks or from a script.
            Launch l;
            l.entry = entry;
            l.function = function;
            l.grid = grid;
            l.block = block;
            l.sharedMem = sharedMem;
            l.stream = stream;
            l.result = status;
            auto b = function == nullptr ? s.bindings.end() : s.bindings.find(function);
            if (b != s.bindings.end()) {
                l.bound = true;
                // Each argument's bytes are copied from args[i] at the bound size, so the log
                // keeps the values even after the caller's variables change; args is read for as
                // many entries as there are sizes.
                if (args != nullptr) {
                    for (std::size_t i = 0; i < b->second.sizes.size(); ++i) {
                        const auto* from = static_cast<const std::byte*>(args[i]);
                        l.arguments.emplace_back(from, from + b->second.sizes[i]);
                    }
                }
                // The body is taken only for a launch that passed its checks; a scripted status
                // never runs it.
                if (status == cudaSuccess && !scripted && b->second.body) {
                    body = b->second.body;
                    arguments = l.arguments;
                }
            }
            // The index and generation let execute find this log entry again once the lock is
            // released.
            index = s.launches.size();
            generation = s.generation;
            s.launches.push_back(std::move(l));
        });
    // Runs synchronously before the launch returns, outside run's lock; the status returned is the
    // check's, not the body's.
    if (body) execute(body, arguments, grid, block, index, generation);
    return result;
}

int occupancy(const DeviceAttributes& d, const FunctionAttributes& f, int blockSize) {
    // Example with warpSize 32: a 100-thread block rounds up to 128, and 2048 threads per
    // multiprocessor then give 16 blocks, capped at maxBlocksPerMultiprocessor. A block over
    // either thread limit gives 0.
    if (blockSize > d.maxThreadsPerBlock || blockSize > f.maxThreadsPerBlock) return 0;
    // A warp size below 1 is taken as 1, so the rounding never divides by zero.
    const long long warp = std::max(d.warpSize, 1);
    const long long rounded = (blockSize + warp - 1) / warp * warp;
    const long long blocks = d.maxThreadsPerMultiProcessor / rounded;
    return static_cast<int>(std::min<long long>(blocks, d.maxBlocksPerMultiprocessor));
}

// Only the listed attributes are modelled; for any other, modelled becomes false and the caller
// reports cudaErrorInvalidValue.
int attribute_value(const DeviceAttributes& a, cudaDeviceAttr attribute, bool& modelled) {
    modelled = true;
    switch (attribute) {
        case cudaDevAttrMaxThreadsPerBlock:
            return a.maxThreadsPerBlock;
        case cudaDevAttrMaxBlockDimX:
            return a.maxBlockDimX;
        case cudaDevAttrMaxBlockDimY:
            return a.maxBlockDimY;
        case cudaDevAttrMaxBlockDimZ:
            return a.maxBlockDimZ;
        case cudaDevAttrMaxGridDimX:
            return a.maxGridDimX;
        case cudaDevAttrMaxGridDimY:
            return a.maxGridDimY;
        case cudaDevAttrMaxGridDimZ:
            return a.maxGridDimZ;
        case cudaDevAttrWarpSize:
            return a.warpSize;
        case cudaDevAttrMultiProcessorCount:
            return a.multiProcessorCount;
        case cudaDevAttrMaxThreadsPerMultiProcessor:
            return a.maxThreadsPerMultiProcessor;
        case cudaDevAttrMaxBlocksPerMultiprocessor:
            return a.maxBlocksPerMultiprocessor;
        default:
            modelled = false;
            return 0;
    }
}

// Registration calls return nothing the caller could check; what they did not keep is in the
// records (and in cudaGetLastError).
template <class Body>
void registration(Call call, void** module, const void* function, std::size_t bytes, Body&& body) {
    Record r;
    r.module = module;
    r.function = function;
    r.bytes = bytes;
    run(call, r, [&](State& s, Record&) {
        // A call naming a module that is not loaded, or no longer loaded, keeps nothing and is
        // recorded with cudaErrorInvalidResourceHandle.
        if (!loaded(s, module)) return cudaErrorInvalidResourceHandle;
        body(s);
        return cudaSuccess;
    });
}

std::string name_or_empty(const char* name) {
    // Registration names may be null; they become empty strings.
    return name == nullptr ? std::string() : std::string(name);
}

// Device and managed variables alike; a managed one also has a host pointer for module
// initialisation to fill in.
void register_variable(Call call, void** module, const void* hostSide, void** managedPointer,
                       const void* deviceAddress, const char* name, std::size_t size, int constant,
                       int global) {
    // hostSide is what the record shows as the function; for a managed variable it is the address
    // of the host pointer.
    registration(call, module, hostSide, size, [&](State& s) {
        Variable v;
        v.module = module;
        v.hostVariable = hostSide;
        v.deviceAddress = deviceAddress;
        v.name = name_or_empty(name);
        v.size = size;
        v.constant = constant != 0;
        v.global = global != 0;
        v.managed = managedPointer != nullptr;
        s.registered.variables.push_back(v);
        // Only managed variables are queued for __cudaInitModule to give storage.
        if (managedPointer != nullptr)
            s.registered.managed.push_back({module, managedPointer, size});
    });
}

}  // namespace

// Returns the double to its starting state between tests and frees every live block. Fat binaries,
// functions, variables and managed storage registered before main all stay.
void reset() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    for (auto& [address, block] : s.blocks) std::free(const_cast<char*>(address));
    s.blocks.clear();
    s.devices.clear();
    s.current = 0;
    s.pitchAlignment = 512;
    s.lastError = cudaSuccess;
    s.pendingFault = cudaSuccess;
    s.scripted.clear();
    s.records.clear();
    s.launches.clear();
    // Bumped so that a body still running from before the reset cannot write its outcome into a
    // later launch list.
    ++s.generation;
    s.pushed.clear();
    s.bindings.clear();
    s.deviceAttributes.clear();
    s.functionAttributes.clear();
    s.unregisterObserver = nullptr;
}

void set_devices(std::vector<Device> devices) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.devices = std::move(devices);
}

void set_pitch_alignment(std::size_t bytes) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Zero would make cudaMallocPitch divide by zero, so it is stored as 1, which leaves widths
    // unrounded.
    s.pitchAlignment = bytes == 0 ? 1 : bytes;
}

void fail_next(Call call, cudaError_t code, int times) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Appended after any codes already queued; a times of zero or less queues nothing.
    for (int i = 0; i < times; ++i) s.scripted[call].push_back(code);
}

std::vector<Record> calls() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Returns a copy, so the caller can inspect it without holding the lock.
    return s.records;
}

std::vector<Record> calls(Call which) {
    std::vector<Record> out;
    // Filters a snapshot, outside the lock.
    for (const Record& r : calls()) {
        if (r.call == which) out.push_back(r);
    }
    return out;
}

// Leaves blocks, devices, bindings and scripted failures alone; only the two logs are cleared.
void clear_calls() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.records.clear();
    s.launches.clear();
    // As in reset, stale bodies must not note their outcomes in the new list.
    ++s.generation;
}

std::size_t live_blocks() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.blocks.size();
}

void set_device_attributes(int ordinal, const DeviceAttributes& attributes) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.deviceAttributes[ordinal] = attributes;
}

void set_function_attributes(const void* stub, const FunctionAttributes& attributes) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.functionAttributes[stub] = attributes;
}

void detail::bind(const void* stub, std::vector<std::size_t> sizes, Body body) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Replaces any earlier binding of the stub; launches already under way keep the body they
    // copied.
    s.bindings[stub] = Binding{std::move(sizes), std::move(body)};
}

void unbind(const void* stub) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // The stub then stops being a known kernel unless function attributes or a loaded registration
    // still name it.
    s.bindings.erase(stub);
}

std::vector<Launch> launches() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.launches;
}

std::vector<FatBinary> registered_fat_binaries() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.registered.fatBinaries;
}

std::vector<Function> registered_functions() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.registered.functions;
}

std::vector<Variable> registered_variables() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.registered.variables;
}

void on_unregister(std::function<void(const FatBinary&)> observer) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // One observer at a time; passing an empty function turns it off.
    s.unregisterObserver = std::move(observer);
}

}  // namespace cuda_double

using cuda_double::Call;
using cuda_double::Record;
using cuda_double::run;
using cuda_double::State;

extern "C" {

// Size zero succeeds with a null pointer and no block; any other size fails only when malloc does.
cudaError_t CUDARTAPI cudaMalloc(void** devPtr, size_t size) {
    Record r;
    r.bytes = size;
    return run(Call::Malloc, r, [&](State& s, Record& rec) {
        *devPtr = size == 0 ? nullptr : cuda_double::new_block(s, size);
        rec.dst = *devPtr;
        return size != 0 && *devPtr == nullptr ? cudaErrorMemoryAllocation : cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
    Record r;
    r.width = width;
    r.height = height;
    return run(Call::MallocPitch, r, [&](State& s, Record& rec) {
        const std::size_t a = s.pitchAlignment;
        // Example with alignment 512: width 600 gives pitch 1024, and width 0 gives 512. Height 0
        // still allocates one row, so a non-null pointer comes back.
        const std::size_t rowPitch = (width == 0 ? a : (width + a - 1) / a * a);
        *pitch = rowPitch;
        *devPtr = cuda_double::new_block(s, rowPitch * (height == 0 ? 1 : height));
        rec.dst = *devPtr;
        rec.dpitch = rowPitch;
        return *devPtr == nullptr ? cudaErrorMemoryAllocation : cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaFree(void* devPtr) {
    Record r;
    r.dst = devPtr;
    return run(Call::Free, r, [&](State& s, Record&) {
        // Null succeeds and frees nothing.
        if (devPtr == nullptr) return cudaSuccess;
        // Only a block's start address is accepted; an interior pointer or a second free gives
        // cudaErrorInvalidValue.
        auto it = s.blocks.find(static_cast<const char*>(devPtr));
        if (it == s.blocks.end()) return cudaErrorInvalidValue;
        s.blocks.erase(it);
        std::free(devPtr);
        return cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaMemcpy(void* dst, const void* src, size_t count,
                                 enum cudaMemcpyKind kind) {
    Record r;
    r.dst = dst;
    r.src = src;
    r.bytes = count;
    r.kind = kind;
    return run(Call::Memcpy, r, [&](State& s, Record&) {
        if (!cuda_double::ranges_valid(s, kind, dst, count, src, count)) {
            return cudaErrorInvalidValue;
        }
        // Uses memmove, so overlapping source and destination ranges copy correctly.
        if (count > 0) std::memmove(dst, src, count);
        return cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch,
                                   size_t width, size_t height, enum cudaMemcpyKind kind) {
    Record r;
    r.dst = dst;
    r.src = src;
    r.dpitch = dpitch;
    r.spitch = spitch;
    r.width = width;
    r.height = height;
    r.kind = kind;
    return run(Call::Memcpy2D, r, [&](State& s, Record&) {
        // Pitches are checked before the zero-size shortcut, so a width wider than either pitch
        // fails even when height is 0.
        if (width > dpitch || width > spitch) return cudaErrorInvalidPitchValue;
        // A zero-area copy succeeds without checking either pointer.
        if (height == 0 || width == 0) return cudaSuccess;
        // The last row ends width bytes into it: height 3, pitch 1024 and width 600 span 2 x 1024
        // + 600 = 2648 bytes.
        const std::size_t dstSpan = (height - 1) * dpitch + width;
        const std::size_t srcSpan = (height - 1) * spitch + width;
        if (!cuda_double::ranges_valid(s, kind, dst, dstSpan, src, srcSpan)) {
            return cudaErrorInvalidValue;
        }
        for (std::size_t row = 0; row < height; ++row) {
            std::memmove(static_cast<char*>(dst) + row * dpitch,
                         static_cast<const char*>(src) + row * spitch, width);
        }
        return cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaDeviceSynchronize(void) {
    return run(Call::DeviceSynchronize, Record{}, [](State& s, Record&) {
        // Reports a fault from a bound body once, then clears it; with no fault pending it
        // succeeds.
        const cudaError_t fault = s.pendingFault;
        s.pendingFault = cudaSuccess;
        return fault;
    });
}

cudaError_t CUDARTAPI cudaGetLastError(void) {
    return run(Call::GetLastError, Record{}, [](State& s, Record&) {
        // Returns the sticky error and clears it, so a second call in a row succeeds.
        const cudaError_t last = s.lastError;
        s.lastError = cudaSuccess;
        return last;
    });
}

// Not routed through run: it is neither recorded nor scriptable, and it leaves the last error
// alone.
const char* CUDARTAPI cudaGetErrorString(cudaError_t error) {
    // The runtime's documented texts for the codes the library and the double meet.
    switch (error) {
        case cudaSuccess:
            return "no error";
        case cudaErrorInvalidValue:
            return "invalid argument";
        case cudaErrorMemoryAllocation:
            return "out of memory";
        case cudaErrorInvalidConfiguration:
            return "invalid configuration argument";
        case cudaErrorInvalidPitchValue:
            return "invalid pitch argument";
        case cudaErrorMissingConfiguration:
            return "__global__ function call is not configured";
        case cudaErrorInsufficientDriver:
            return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorInvalidDeviceFunction:
            return "invalid device function";
        case cudaErrorNoDevice:
            return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice:
            return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle:
            return "invalid resource handle";
        case cudaErrorLaunchOutOfResources:
            return "too many resources requested for launch";
        case cudaErrorLaunchFailure:
            return "unspecified launch failure";
        default:
            return "unrecognized error code";
    }
}

cudaError_t CUDARTAPI cudaGetDeviceCount(int* count) {
    return run(Call::GetDeviceCount, Record{}, [&](State& s, Record&) {
        *count = static_cast<int>(s.devices.size());
        // The count is written even when it is zero, before the error is returned.
        return s.devices.empty() ? cudaErrorNoDevice : cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device) {
    Record r;
    r.ordinal = device;
    return run(Call::GetDeviceProperties, r, [&](State& s, Record&) {
        // Unlike device_status, an empty device list gives cudaErrorInvalidDevice here.
        if (device < 0 || static_cast<std::size_t>(device) >= s.devices.size()) {
            return cudaErrorInvalidDevice;
        }
        const cuda_double::Device& d = s.devices[static_cast<std::size_t>(device)];
        // Zeroed first, so every field the double does not model reads 0, and the name stays
        // NUL-terminated after strncpy truncates it.
        std::memset(prop, 0, sizeof *prop);
        std::strncpy(prop->name, d.name.c_str(), sizeof prop->name - 1);
        prop->totalGlobalMem = d.totalGlobalMem;
        prop->pciBusID = d.pciBusID;
        prop->pciDeviceID = d.pciDeviceID;
        return cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaSetDevice(int device) {
    Record r;
    r.ordinal = device;
    return run(Call::SetDevice, r, [&](State& s, Record&) {
        if (device < 0 || static_cast<std::size_t>(device) >= s.devices.size()) {
            return cudaErrorInvalidDevice;
        }
        s.current = device;
        return cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaGetDevice(int* device) {
    return run(Call::GetDevice, Record{}, [&](State& s, Record&) {
        *device = s.current;
        return cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaPointerGetAttributes(struct cudaPointerAttributes* attributes,
                                               const void* ptr) {
    Record r;
    r.src = ptr;
    return run(Call::PointerGetAttributes, r, [&](State& s, Record&) {
        const char* at = static_cast<const char*>(ptr);
        // Same lookup as inside_block, except that a pointer at or past a block's end is refused;
        // only pointers inside a live block count as device memory.
        auto it = s.blocks.upper_bound(at);
        if (it == s.blocks.begin()) return cudaErrorInvalidValue;
        --it;
        if (static_cast<std::size_t>(at - it->first) >= it->second.bytes) {
            return cudaErrorInvalidValue;
        }
        std::memset(attributes, 0, sizeof *attributes);
        attributes->type = cudaMemoryTypeDevice;
        attributes->device = it->second.device;
        attributes->devicePointer = const_cast<void*>(ptr);
        return cudaSuccess;
    });
}

// ---- Launches ----

unsigned CUDARTAPI __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem,
                                               struct CUstream_st* stream) {
    Record r;
    r.grid = gridDim;
    r.block = blockDim;
    r.bytes = sharedMem;
    r.stream = stream;
    // The cudaError_t comes back as unsigned; 0 means the configuration was kept.
    return static_cast<unsigned>(run(Call::PushCallConfiguration, r, [&](State& s, Record&) {
        // Configurations stack per calling thread, so launches from different threads never pop
        // each other's configuration.
        s.pushed[std::this_thread::get_id()].push_back({gridDim, blockDim, sharedMem, stream});
        return cudaSuccess;
    }));
}

cudaError_t CUDARTAPI __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem,
                                                 void* stream) {
    return run(Call::PopCallConfiguration, Record{}, [&](State& s, Record& rec) {
        auto it = s.pushed.find(std::this_thread::get_id());
        // A pop without a matching push on this thread fails with cudaErrorMissingConfiguration
        // and writes nothing.
        if (it == s.pushed.end() || it->second.empty()) return cudaErrorMissingConfiguration;
        const cuda_double::Configuration c = it->second.back();
        it->second.pop_back();
        // The emptied entry is removed, so the map does not keep an entry for every thread that
        // ever launched.
        if (it->second.empty()) s.pushed.erase(it);
        *gridDim = c.grid;
        *blockDim = c.block;
        *sharedMem = c.sharedMem;
        *static_cast<cudaStream_t*>(stream) = c.stream;
        rec.grid = c.grid;
        rec.block = c.block;
        rec.bytes = c.sharedMem;
        rec.stream = c.stream;
        return cudaSuccess;
    });
}

// The handle of a kernel is its stub's address.
cudaError_t CUDARTAPI __cudaGetKernel(cudaKernel_t* kernel, const void* function) {
    Record r;
    r.function = function;
    return run(Call::GetKernel, r, [&](State& s, Record&) {
        if (kernel == nullptr) return cudaErrorInvalidValue;
        // Only a known kernel gets a handle; on failure *kernel is left as it was.
        if (!cuda_double::known(s, function)) return cudaErrorInvalidDeviceFunction;
        *kernel = reinterpret_cast<cudaKernel_t>(const_cast<void*>(function));
        return cudaSuccess;
    });
}

cudaError_t CUDARTAPI __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim,
                                         void** args, size_t sharedMem, cudaStream_t stream) {
    // Turns the handle back into the stub address that __cudaGetKernel made it from.
    return cuda_double::launch(Call::LaunchKernelHandle, reinterpret_cast<const void*>(kernel),
                               true, gridDim, blockDim, args, sharedMem, stream);
}

cudaError_t CUDARTAPI __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim,
                                              void** args, size_t sharedMem, cudaStream_t stream) {
    return cuda_double::launch(Call::LaunchKernelHandlePtsz, reinterpret_cast<const void*>(kernel),
                               true, gridDim, blockDim, args, sharedMem, stream);
}

cudaError_t CUDARTAPI cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                       size_t sharedMem, cudaStream_t stream) {
    // Launched by stub address directly, so a null func is reported as an unknown function, not as
    // a bad handle.
    return cuda_double::launch(Call::LaunchKernel, func, false, gridDim, blockDim, args, sharedMem,
                               stream);
}

// ---- Occupancy ----

cudaError_t CUDARTAPI cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
    Record r;
    r.ordinal = device;
    r.attribute = attr;
    return run(Call::DeviceGetAttribute, r, [&](State& s, Record&) {
        if (value == nullptr) return cudaErrorInvalidValue;
        // Device status is checked before the attribute, so a bad ordinal wins over an unmodelled
        // attribute.
        if (const cudaError_t d = cuda_double::device_status(s, device); d != cudaSuccess) return d;
        bool modelled = false;
        const int v =
            cuda_double::attribute_value(cuda_double::device_attributes(s, device), attr, modelled);
        if (!modelled) return cudaErrorInvalidValue;
        *value = v;
        return cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaFuncGetAttributes(struct cudaFuncAttributes* attr, const void* func) {
    Record r;
    r.function = func;
    return run(Call::FuncGetAttributes, r, [&](State& s, Record&) {
        if (attr == nullptr) return cudaErrorInvalidValue;
        if (!cuda_double::known(s, func)) return cudaErrorInvalidDeviceFunction;
        // Zeroed, then only maxThreadsPerBlock is filled in, from set_function_attributes or the
        // defaults.
        std::memset(attr, 0, sizeof *attr);
        attr->maxThreadsPerBlock = cuda_double::function_attributes(s, func).maxThreadsPerBlock;
        return cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
    int* numBlocks, const void* func, int blockSize, size_t dynamicSMemSize, unsigned int flags) {
    Record r;
    r.function = func;
    r.blockSize = blockSize;
    r.bytes = dynamicSMemSize;
    return run(Call::OccupancyMaxActiveBlocksPerMultiprocessor, r, [&](State& s, Record&) {
        if (numBlocks == nullptr || blockSize < 1) return cudaErrorInvalidValue;
        // Any flag bit other than cudaOccupancyDisableCachingOverride is refused; dynamicSMemSize
        // is recorded but plays no part in the count.
        if ((flags & ~static_cast<unsigned>(cudaOccupancyDisableCachingOverride)) != 0) {
            return cudaErrorInvalidValue;
        }
        if (const cudaError_t d = cuda_double::device_status(s, s.current); d != cudaSuccess) {
            return d;
        }
        if (!cuda_double::known(s, func)) return cudaErrorInvalidDeviceFunction;
        *numBlocks = cuda_double::occupancy(cuda_double::device_attributes(s, s.current),
                                            cuda_double::function_attributes(s, func), blockSize);
        return cudaSuccess;
    });
}

// ---- Registration ----

void** CUDARTAPI __cudaRegisterFatBinary(void* fatCubin) {
    void** handle = nullptr;
    Record r;
    r.function = fatCubin;
    run(Call::RegisterFatBinary, r, [&](State& s, Record& rec) {
        // The handle given out is the address of the deque element holding fatCubin, so it stays
        // valid and is distinct for every registration, even of the same wrapper twice.
        s.registered.handles.push_back(fatCubin);
        handle = &s.registered.handles.back();
        cuda_double::FatBinary f;
        f.handle = handle;
        f.wrapper = fatCubin;
        s.registered.fatBinaries.push_back(f);
        rec.module = handle;
        return cudaSuccess;
    });
    // Null only when a scripted failure pre-empted the registration.
    return handle;
}

void CUDARTAPI __cudaRegisterFatBinaryEnd(void** fatCubinHandle) {
    cuda_double::registration(Call::RegisterFatBinaryEnd, fatCubinHandle, nullptr, 0,
                              [&](State& s) {
                                  for (cuda_double::FatBinary& f : s.registered.fatBinaries) {
                                      if (f.handle == fatCubinHandle) f.ended = true;
                                  }
                              });
}

void CUDARTAPI __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* deviceFun,
                                      const char* deviceName, int threadLimit, uint3*, uint3*,
                                      dim3*, dim3*, int*) {
    cuda_double::registration(Call::RegisterFunction, fatCubinHandle, hostFun, 0, [&](State& s) {
        cuda_double::Function f;
        f.module = fatCubinHandle;
        // The stub is the host function's address, which launches and __cudaGetKernel later
        // compare against.
        f.stub = hostFun;
        f.deviceFunction = deviceFun;
        f.name = cuda_double::name_or_empty(deviceName);
        f.threadLimit = threadLimit;
        s.registered.functions.push_back(f);
    });
}

void CUDARTAPI __cudaRegisterVar(void** fatCubinHandle, char* hostVar, char* deviceAddress,
                                 const char* deviceName, int, size_t size, int constant,
                                 int global) {
    // A plain device variable has no host pointer to fill, hence the null managed pointer.
    cuda_double::register_variable(Call::RegisterVar, fatCubinHandle, hostVar, nullptr,
                                   deviceAddress, deviceName, size, constant, global);
}

void CUDARTAPI __cudaRegisterManagedVar(void** fatCubinHandle, void** hostVarPtrAddress,
                                        char* deviceAddress, const char* deviceName, int,
                                        size_t size, int constant, int global) {
    cuda_double::register_variable(Call::RegisterManagedVar, fatCubinHandle, hostVarPtrAddress,
                                   hostVarPtrAddress, deviceAddress, deviceName, size, constant,
                                   global);
}

// Host code reaches a managed variable through a pointer that module initialisation fills in; the
// double points it at zeroed host storage that lives as long as the process.
char CUDARTAPI __cudaInitModule(void** fatCubinHandle) {
    Record r;
    r.module = fatCubinHandle;
    const cudaError_t result = run(Call::InitModule, r, [&](State& s, Record&) {
        if (!cuda_double::loaded(s, fatCubinHandle)) return cudaErrorInvalidResourceHandle;
        for (cuda_double::ManagedPointer& m : s.registered.managed) {
            // Each managed variable of this module gets storage once; entries of other modules and
            // ones already given are skipped.
            if (m.module != fatCubinHandle || m.given) continue;
            // make_unique of an array value-initialises, so the storage is zeroed; a size of 0
            // still gets one byte, so the pointer is non-null.
            s.registered.managedStorage.push_back(
                std::make_unique<std::byte[]>(m.size == 0 ? 1 : m.size));
            *m.hostPointer = s.registered.managedStorage.back().get();
            m.given = true;
        }
        return cudaSuccess;
    });
    // Returns 1 on success, and 0 for a module that is not loaded or for a scripted failure.
    return result == cudaSuccess ? 1 : 0;
}

void CUDARTAPI __cudaUnregisterFatBinary(void** fatCubinHandle) {
    cuda_double::FatBinary unregistered;
    std::function<void(const cuda_double::FatBinary&)> observer;
    // The fat binary stays in the list, marked unregistered, so its functions stop counting as
    // known and later registrations into it fail.
    cuda_double::registration(Call::UnregisterFatBinary, fatCubinHandle, nullptr, 0, [&](State& s) {
        for (cuda_double::FatBinary& f : s.registered.fatBinaries) {
            if (f.handle != fatCubinHandle) continue;
            f.unregistered = true;
            unregistered = f;
        }
        observer = s.unregisterObserver;
    });
    // The observer is copied under the lock but called after the lock is released, so it may call
    // back into the double.
    if (observer && unregistered.unregistered) observer(unregistered);
}

}  // extern "C"
