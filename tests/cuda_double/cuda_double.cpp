#include "cuda_double/cuda_double.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace cuda_double {

namespace {

struct Block {
    std::size_t bytes;
    int device;
};

struct State {
    std::mutex mutex;
    std::vector<Device> devices;
    int current = 0;
    std::size_t pitchAlignment = 512;
    cudaError_t lastError = cudaSuccess;
    std::map<const char*, Block> blocks;  // by start address
    std::map<Call, std::vector<cudaError_t>> scripted;
    std::vector<Record> records;
};

State& state() {
    static State s;
    return s;
}

// One runtime call under the double's lock: a scripted failure pre-empts `body`; the outcome
// is recorded and remembered for cudaGetLastError.
template <class Body>
cudaError_t run(Call call, Record record, Body&& body) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    record.call = call;
    record.currentDevice = s.current;
    cudaError_t result = cudaSuccess;
    auto it = s.scripted.find(call);
    if (it != s.scripted.end() && !it->second.empty()) {
        result = it->second.front();
        it->second.erase(it->second.begin());
    } else {
        result = body(s, record);
    }
    record.result = result;
    s.records.push_back(record);
    if (result != cudaSuccess && call != Call::GetLastError) s.lastError = result;
    return result;
}

// Whether [p, p + bytes) lies inside one live block.
bool inside_block(const State& s, const void* p, std::size_t bytes) {
    const char* at = static_cast<const char*>(p);
    auto it = s.blocks.upper_bound(at);
    if (it == s.blocks.begin()) return false;
    --it;
    const std::size_t offset = static_cast<std::size_t>(at - it->first);
    return offset <= it->second.bytes && bytes <= it->second.bytes - offset;
}

// The device-side ranges a copy of `kind` touches must be live blocks; host sides are the
// caller's business, as with the real runtime.
bool ranges_valid(const State& s, cudaMemcpyKind kind, void* dst, std::size_t dstSpan,
                  const void* src, std::size_t srcSpan) {
    const bool deviceDst = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool deviceSrc = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToHost &&
        kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyHostToHost) {
        return false;
    }
    if (deviceDst && !inside_block(s, dst, dstSpan)) return false;
    if (deviceSrc && !inside_block(s, src, srcSpan)) return false;
    return true;
}

void* new_block(State& s, std::size_t bytes) {
    void* p = std::malloc(bytes);
    if (p != nullptr) s.blocks[static_cast<const char*>(p)] = Block{bytes, s.current};
    return p;
}

}  // namespace

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    for (auto& [address, block] : s.blocks) std::free(const_cast<char*>(address));
    s.blocks.clear();
    s.devices.clear();
    s.current = 0;
    s.pitchAlignment = 512;
    s.lastError = cudaSuccess;
    s.scripted.clear();
    s.records.clear();
}

void set_devices(std::vector<Device> devices) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.devices = std::move(devices);
}

void set_pitch_alignment(std::size_t bytes) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.pitchAlignment = bytes == 0 ? 1 : bytes;
}

void fail_next(Call call, cudaError_t code, int times) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    for (int i = 0; i < times; ++i) s.scripted[call].push_back(code);
}

std::vector<Record> calls() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.records;
}

std::vector<Record> calls(Call which) {
    std::vector<Record> out;
    for (const Record& r : calls()) {
        if (r.call == which) out.push_back(r);
    }
    return out;
}

void clear_calls() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.records.clear();
}

std::size_t live_blocks() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.blocks.size();
}

}  // namespace cuda_double

using cuda_double::Call;
using cuda_double::Record;
using cuda_double::run;
using cuda_double::State;

extern "C" {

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
        if (devPtr == nullptr) return cudaSuccess;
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
        if (width > dpitch || width > spitch) return cudaErrorInvalidPitchValue;
        if (height == 0 || width == 0) return cudaSuccess;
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
    return run(Call::DeviceSynchronize, Record{}, [](State&, Record&) { return cudaSuccess; });
}

cudaError_t CUDARTAPI cudaGetLastError(void) {
    return run(Call::GetLastError, Record{}, [](State& s, Record&) {
        const cudaError_t last = s.lastError;
        s.lastError = cudaSuccess;
        return last;
    });
}

const char* CUDARTAPI cudaGetErrorString(cudaError_t error) {
    // The runtime's documented texts for the codes the library meets.
    switch (error) {
        case cudaSuccess:
            return "no error";
        case cudaErrorInvalidValue:
            return "invalid argument";
        case cudaErrorMemoryAllocation:
            return "out of memory";
        case cudaErrorInvalidPitchValue:
            return "invalid pitch argument";
        case cudaErrorInsufficientDriver:
            return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorNoDevice:
            return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice:
            return "invalid device ordinal";
        case cudaErrorLaunchFailure:
            return "unspecified launch failure";
        default:
            return "unrecognized error code";
    }
}

cudaError_t CUDARTAPI cudaGetDeviceCount(int* count) {
    return run(Call::GetDeviceCount, Record{}, [&](State& s, Record&) {
        *count = static_cast<int>(s.devices.size());
        return s.devices.empty() ? cudaErrorNoDevice : cudaSuccess;
    });
}

cudaError_t CUDARTAPI cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device) {
    Record r;
    r.ordinal = device;
    return run(Call::GetDeviceProperties, r, [&](State& s, Record&) {
        if (device < 0 || static_cast<std::size_t>(device) >= s.devices.size()) {
            return cudaErrorInvalidDevice;
        }
        const cuda_double::Device& d = s.devices[static_cast<std::size_t>(device)];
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

}  // extern "C"
