// Live readings of NVIDIA GPUs (fan, memory, temperatures, utilisation) through NVML.
//
// NVML is found and loaded at run time, on the first instance() call, and every entry point is
// looked up by name when it is used, so the library runs on machines without it: the readings
// then report failure. One process-wide instance exists from the first instance() call until the
// module is unloaded; if NVML was missing or failed to start at that moment, the instance stays
// empty and no later search is made.
//
// At unload the process-wide objects go in the reverse order of their construction, which each
// of them fixes by building the one it needs first: the OpenCL program cache, then the device
// lists and registries, then this instance (NVML shuts down), then the default log sink. The
// CUDA kernel modules register while the module loads, before the library's start-up builds the
// lists (their objects come first in the module's link), and are unregistered last. The holder
// of the instance is thus built at load: a host that installs a sink of its own must take it
// out (setLogInstance(nullptr)) before destroying it, as NVML may log while shutting down.
#pragma once

#include <cstdint>

#include "core/monitor/NvmlRecords.h"
#include "platform/dynlib.h"

namespace tessyl {

class NVMLUtilsCore {
  public:
    ~NVMLUtilsCore();
    NVMLUtilsCore(const NVMLUtilsCore&) = delete;
    NVMLUtilsCore& operator=(const NVMLUtilsCore&) = delete;

    // Creates the process-wide instance unless it exists: searches for NVML, loads it and starts
    // it. Callers make sure of the instance before asking for readings.
    static void instance();

    // Builds the process-wide holder the instance lives in (after the default log sink), without
    // searching for NVML. NVML shuts down when the holder goes at unload, so whatever is built
    // after the holder is gone by then: the device lists build it first.
    static void prepare();

    // Readings of the GPU that is CUDA device `ordinal`. Each output may be null; every output is
    // 0 unless the reading succeeds. False when there is no instance, no NVML, no NVML device
    // matching the CUDA device, a missing entry point or a failing NVML call.
    static bool getFanSpeed(std::int32_t ordinal, float* percent);
    static bool getFreeMemory(std::int32_t ordinal, std::uint64_t* bytes);
    static bool getTemperature(std::int32_t ordinal, float* celsius);
    // Both thresholds or neither: a failure of either call leaves both outputs at 0.
    static bool getTemperatureThresholds(std::int32_t ordinal, float* shutdownCelsius,
                                         float* slowdownCelsius);
    static bool getUtilization(std::int32_t ordinal, float* percent);

    // The symbolic name of an NVML result code; "NVML_ERROR_UNKNOWN" for codes it does not know.
    static const char* errorName(std::int32_t code) noexcept;

  private:
    NVMLUtilsCore();

    bool load();
    void shutdown() noexcept;
    bool findDevice(std::int32_t ordinal, nvml::Device* device) const;
    template <class Fn>
    Fn entry(const char* name) const noexcept {
        return reinterpret_cast<Fn>(library_.symbol(name));
    }
    template <class Read>
    static bool withDevice(std::int32_t ordinal, Read&& reading);

    platform::DynamicLibrary library_;
};

}  // namespace tessyl
