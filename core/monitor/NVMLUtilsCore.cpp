#include "core/monitor/NVMLUtilsCore.h"

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "core/gpgpu/runtime_cuda.h"
#include "core/log/LogSink.h"
#include "platform/folders.h"

namespace tessyl {

namespace {

#if defined(_WIN32)
constexpr const char* kLibraryName = "nvml.dll";
#else
constexpr const char* kLibraryName = "libnvidia-ml.so.1";
#endif
// Below the programs folder; the same on every system so the fallbacks read alike everywhere.
constexpr const char* kVendorFolder = "/NVIDIA Corporation/NVSMI/";

constexpr std::array<const char*, 30> kErrorNames = {
    "NVML_SUCCESS",
    "NVML_ERROR_UNINITIALIZED",
    "NVML_ERROR_INVALID_ARGUMENT",
    "NVML_ERROR_NOT_SUPPORTED",
    "NVML_ERROR_NO_PERMISSION",
    "NVML_ERROR_ALREADY_INITIALIZED",
    "NVML_ERROR_NOT_FOUND",
    "NVML_ERROR_INSUFFICIENT_SIZE",
    "NVML_ERROR_INSUFFICIENT_POWER",
    "NVML_ERROR_DRIVER_NOT_LOADED",
    "NVML_ERROR_TIMEOUT",
    "NVML_ERROR_IRQ_ISSUE",
    "NVML_ERROR_LIBRARY_NOT_FOUND",
    "NVML_ERROR_FUNCTION_NOT_FOUND",
    "NVML_ERROR_CORRUPTED_INFOROM",
    "NVML_ERROR_GPU_IS_LOST",
    "NVML_ERROR_RESET_REQUIRED",
    "NVML_ERROR_OPERATING_SYSTEM",
    "NVML_ERROR_LIB_RM_VERSION_MISMATCH",
    "NVML_ERROR_IN_USE",
    "NVML_ERROR_MEMORY",
    "NVML_ERROR_NO_DATA",
    "NVML_ERROR_VGPU_ECC_NOT_SUPPORTED",
    "NVML_ERROR_INSUFFICIENT_RESOURCES",
    "NVML_ERROR_FREQ_NOT_SUPPORTED",
    "NVML_ERROR_ARGUMENT_VERSION_MISMATCH",
    "NVML_ERROR_DEPRECATED",
    "NVML_ERROR_NOT_READY",
    "NVML_ERROR_GPU_NOT_FOUND",
    "NVML_ERROR_INVALID_STATE",
};

// The process-wide instance and the NVML mutex that guards its creation and every reading.
struct Shared {
    Shared() {
        // The instance logs when it is destroyed at unload: the default sink must be built
        // before this object so that it is destroyed after it.
        (void)defaultLogSink();
    }
    ~Shared() {
        std::lock_guard<std::mutex> guard(mutex);
        core.reset();
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    std::mutex mutex;
    std::shared_ptr<NVMLUtilsCore> core;
};

Shared& shared() {
    static Shared state;
    return state;
}

// Logging must not break a reading or an unload: a line that cannot be written is dropped.
void logQuietly(const std::string& text) noexcept {
    try {
        logLine(text);
    } catch (...) {
    }
}

void clear(float* out) noexcept {
    if (out != nullptr) *out = 0.0f;
}

void store(float* out, unsigned int value) noexcept {
    if (out != nullptr) *out = static_cast<float>(value);
}

}  // namespace

NVMLUtilsCore::NVMLUtilsCore() {
    if (!load()) return;
    const auto init = entry<nvml::InitFn>("nvmlInit");
    if (init == nullptr) {
        logQuietly("NVML error - Init failed.");
        library_.unload();
        return;
    }
    const nvml::Result code = init();
    if (code != nvml::kSuccess) {
        logQuietly(std::string("NVML error - Init failed (") + errorName(code) + ").");
        library_.unload();
    }
}

NVMLUtilsCore::~NVMLUtilsCore() {
    if (library_.loaded()) shutdown();
}

void NVMLUtilsCore::shutdown() noexcept {
    const auto stop = entry<nvml::ShutdownFn>("nvmlShutdown");
    if (stop == nullptr) {
        logQuietly("NVML error - Shutdown failed.");
        return;
    }
    const nvml::Result code = stop();
    if (code != nvml::kSuccess)
        logQuietly(std::string("NVML error - Shutdown failed (") + errorName(code) + ").");
}

bool NVMLUtilsCore::load() {
    if (library_.load(kLibraryName)) return true;
    const std::string fallbacks[] = {
        platform::system_folder(),
        platform::programs_folder(),
    };
    const std::string tails[] = {std::string("/") + kLibraryName,
                                 std::string(kVendorFolder) + kLibraryName};
    for (int i = 0; i < 2 && !library_.loaded(); ++i) {
        // A folder the system cannot name would turn the path into one relative to the root of
        // the current drive; nothing trustworthy can be loaded from there.
        if (fallbacks[i].empty()) continue;
        const std::string path = fallbacks[i] + tails[i];
        library_.load(path);
        std::cout << path << std::endl;
    }
    return library_.loaded();
}

void NVMLUtilsCore::prepare() {
    (void)shared();
}

void NVMLUtilsCore::instance() {
    Shared& state = shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!state.core) state.core = std::shared_ptr<NVMLUtilsCore>(new NVMLUtilsCore());
}

const char* NVMLUtilsCore::errorName(std::int32_t code) noexcept {
    if (code >= 0 && static_cast<std::size_t>(code) < kErrorNames.size())
        return kErrorNames[static_cast<std::size_t>(code)];
    return "NVML_ERROR_UNKNOWN";
}

// Called with the NVML mutex held. The CUDA device count bounds the NVML indices searched: NVML
// may see more GPUs than CUDA does, but the one we look for is among the first n.
bool NVMLUtilsCore::findDevice(std::int32_t ordinal, nvml::Device* device) const {
    std::int32_t count = 0;
    if (cuda_runtime::device_count(count) != 0) return false;
    if (ordinal < 0 || ordinal > count - 1) return false;
    cuda_runtime::DeviceProperties properties;
    if (cuda_runtime::device_properties(ordinal, properties) != 0) return false;
    // Wide arithmetic: the bus number of a bogus answer must not overflow into a match.
    const std::int64_t key =
        std::int64_t{properties.pci_bus} * 1000000 + std::int64_t{properties.pci_device};
    for (int i = 0; i < count; ++i) {
        nvml::Device candidate = nullptr;
        const auto byIndex = entry<nvml::GetHandleByIndexFn>("nvmlDeviceGetHandleByIndex");
        if (byIndex == nullptr || byIndex(static_cast<unsigned int>(i), &candidate) != 0) continue;
        const auto pciInfo = entry<nvml::GetPciInfoFn>("nvmlDeviceGetPciInfo");
        nvml::PciInfo pci{};
        if (pciInfo == nullptr || pciInfo(candidate, &pci) != 0) continue;
        if (std::int64_t{pci.bus} * 1000000 + std::int64_t{pci.device} == key) {
            *device = candidate;
            return true;
        }
    }
    return false;
}

// The frame every reading shares: under the NVML mutex, find the instance, its library and the
// NVML device of the CUDA ordinal, then let `reading` make the reading's own calls.
template <class Read>
bool NVMLUtilsCore::withDevice(std::int32_t ordinal, Read&& reading) {
    Shared& state = shared();
    std::lock_guard<std::mutex> guard(state.mutex);
    const NVMLUtilsCore* core = state.core.get();
    if (core == nullptr || !core->library_.loaded()) return false;
    nvml::Device device = nullptr;
    if (!core->findDevice(ordinal, &device)) return false;
    return reading(*core, device);
}

bool NVMLUtilsCore::getFanSpeed(std::int32_t ordinal, float* percent) {
    clear(percent);
    return withDevice(ordinal, [&](const NVMLUtilsCore& core, nvml::Device device) {
        const auto fn = core.entry<nvml::GetFanSpeedFn>("nvmlDeviceGetFanSpeed");
        unsigned int value = 0;
        if (fn == nullptr || fn(device, &value) != nvml::kSuccess) return false;
        store(percent, value);
        return true;
    });
}

bool NVMLUtilsCore::getFreeMemory(std::int32_t ordinal, std::uint64_t* bytes) {
    if (bytes != nullptr) *bytes = 0;
    return withDevice(ordinal, [&](const NVMLUtilsCore& core, nvml::Device device) {
        const auto fn = core.entry<nvml::GetMemoryInfoFn>("nvmlDeviceGetMemoryInfo");
        nvml::Memory memory{};
        if (fn == nullptr || fn(device, &memory) != nvml::kSuccess) return false;
        if (bytes != nullptr) *bytes = memory.free;
        return true;
    });
}

bool NVMLUtilsCore::getTemperature(std::int32_t ordinal, float* celsius) {
    clear(celsius);
    return withDevice(ordinal, [&](const NVMLUtilsCore& core, nvml::Device device) {
        const auto fn = core.entry<nvml::GetTemperatureFn>("nvmlDeviceGetTemperature");
        unsigned int value = 0;
        if (fn == nullptr || fn(device, nvml::kGpuSensor, &value) != nvml::kSuccess) return false;
        store(celsius, value);
        return true;
    });
}

bool NVMLUtilsCore::getTemperatureThresholds(std::int32_t ordinal, float* shutdownCelsius,
                                             float* slowdownCelsius) {
    clear(shutdownCelsius);
    clear(slowdownCelsius);
    return withDevice(ordinal, [&](const NVMLUtilsCore& core, nvml::Device device) {
        const auto fn =
            core.entry<nvml::GetTemperatureThresholdFn>("nvmlDeviceGetTemperatureThreshold");
        if (fn == nullptr) return false;
        unsigned int shutdownValue = 0;
        unsigned int slowdownValue = 0;
        if (fn(device, nvml::kShutdownThreshold, &shutdownValue) != nvml::kSuccess) return false;
        if (fn(device, nvml::kSlowdownThreshold, &slowdownValue) != nvml::kSuccess) return false;
        store(shutdownCelsius, shutdownValue);
        store(slowdownCelsius, slowdownValue);
        return true;
    });
}

bool NVMLUtilsCore::getUtilization(std::int32_t ordinal, float* percent) {
    clear(percent);
    return withDevice(ordinal, [&](const NVMLUtilsCore& core, nvml::Device device) {
        const auto fn = core.entry<nvml::GetUtilizationRatesFn>("nvmlDeviceGetUtilizationRates");
        nvml::Utilization rates{};
        if (fn == nullptr || fn(device, &rates) != nvml::kSuccess) return false;
        store(percent, rates.gpu);
        return true;
    });
}

}  // namespace tessyl
