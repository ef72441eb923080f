// A stand-in for NVML with scripted answers; see fake_nvml.h.
#include "tests/monitor/fake_nvml/fake_nvml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/monitor/NvmlRecords.h"

namespace nvml = tessyl::nvml;

namespace {

// The device array has this fixed size, and count is clamped to it.
constexpr unsigned kMaxDevices = 4;

// Default readings: total is 8 GiB and free is 6 GiB, so the memory query reports 2 GiB used.
struct FakeDevice {
    unsigned bus = 0;
    unsigned device = 0;
    unsigned fan = 30;
    unsigned long long total = 8ull << 30;
    unsigned long long free = 6ull << 30;
    unsigned temperature = 50;
    unsigned shutdown = 95;
    unsigned slowdown = 90;
    unsigned gpu = 10;
};

// The constructor resets first and then applies the FAKE_NVML_SCRIPT environment variable, so a
// process can be scripted before any call reaches the library.
struct Fake {
    Fake() {
        reset();
        if (const char* script = std::getenv("FAKE_NVML_SCRIPT")) apply(script);
    }

    // Clearing results makes every entry point succeed. One device is visible, and device i gets
    // bus i + 1.
    void reset() {
        results.clear();
        count = 1;
        for (unsigned i = 0; i < kMaxDevices; ++i) {
            devices[i] = FakeDevice{};
            devices[i].bus = i + 1;
        }
        announce = false;
        trace.clear();
    }

    // The script is a list of key=value items separated by commas. For example
    // "count=2,dev1.fan=70" sets two devices and gives device 1 a fan speed of 70. Items without
    // '=' are skipped, a value that does not parse becomes 0, and unknown keys are ignored because
    // set's result is not checked.
    void apply(const std::string& script) {
        std::size_t start = 0;
        while (start < script.size()) {
            std::size_t end = script.find(',', start);
            if (end == std::string::npos) end = script.size();
            const std::string item = script.substr(start, end - start);
            const std::size_t eq = item.find('=');
            if (eq != std::string::npos)
                set(item.substr(0, eq), std::strtoll(item.c_str() + eq + 1, nullptr, 10));
            start = end + 1;
        }
    }

    int set(const std::string& key, long long value) {
        // "result.nvmlInit=3" stores 3 under "nvmlInit", since 7 is the length of "result.".
        if (key.rfind("result.", 0) == 0) {
            results[key.substr(7)] = static_cast<int>(value);
            return 0;
        }
        if (key == "count") {
            // Values above 4 are clamped to 4. A negative value becomes a huge unsigned number and
            // is clamped too, so -1 gives 4.
            count = static_cast<unsigned>(value) < kMaxDevices ? static_cast<unsigned>(value)
                                                               : kMaxDevices;
            return 0;
        }
        if (key == "announce") {
            announce = value != 0;
            return 0;
        }
        // Keys take the form "devN.field" with one digit N, as in "dev2.gpu". A non-digit gives an
        // index of 4 or more, which the range check rejects.
        if (key.size() > 5 && key.rfind("dev", 0) == 0 && key[4] == '.') {
            const unsigned i = static_cast<unsigned>(key[3] - '0');
            if (i >= kMaxDevices) return -1;
            FakeDevice& d = devices[i];
            const std::string field = key.substr(5);
            // Every field except total and free takes the value cut down to unsigned.
            const auto u = static_cast<unsigned>(value);
            if (field == "bus")
                d.bus = u;
            else if (field == "device")
                d.device = u;
            else if (field == "fan")
                d.fan = u;
            else if (field == "total")
                d.total = static_cast<unsigned long long>(value);
            else if (field == "free")
                d.free = static_cast<unsigned long long>(value);
            else if (field == "temperature")
                d.temperature = u;
            else if (field == "shutdown")
                d.shutdown = u;
            else if (field == "slowdown")
                d.slowdown = u;
            else if (field == "gpu")
                d.gpu = u;
            else
                return -1;
            return 0;
        }
        return -1;
    }

    // Entries never scripted return 0, so calls succeed unless a test says otherwise.
    int result(const std::string& entry) const {
        const auto it = results.find(entry);
        return it == results.end() ? 0 : it->second;
    }

    // The event is printed and flushed at once, so whoever reads standard output sees it in order
    // even if the process ends right after.
    void announceEvent(const char* event) const {
        if (!announce) return;
        std::printf("fake-nvml: %s\n", event);
        std::fflush(stdout);
    }

    // The index of a handle this fake gave out, or -1.
    int indexOf(nvml::Device handle) const {
        for (unsigned i = 0; i < count; ++i)
            if (reinterpret_cast<const void*>(handle) == &devices[i]) return static_cast<int>(i);
        return -1;
    }

    // Every exported function takes this mutex before touching the other members; begin expects it
    // to be held already.
    std::mutex mutex;
    std::map<std::string, int> results;
    unsigned count = 1;
    FakeDevice devices[kMaxDevices];
    bool announce = false;
    std::string trace;
    // A snapshot returned by fake_nvml_trace. Its pointer stays valid while trace keeps growing,
    // until the next call to fake_nvml_trace.
    std::string traceCopy;
};

// Built when the library is loaded and freed when it is unloaded. Not a C++ global: the host's
// own static objects may still call NVML at exit, after C++ globals of this library would already
// be gone, while load and unload hooks run strictly around every use.
Fake* g_fake = nullptr;

__attribute__((constructor)) void loadFake() {
    g_fake = new Fake();
}

__attribute__((destructor)) void unloadFake() {
    // The event is announced before the delete, because announceEvent reads the flag from the
    // object about to be freed.
    g_fake->announceEvent("unloaded");
    delete g_fake;
    g_fake = nullptr;
}

// Records the call and returns the device the handle stands for, or null for a foreign handle.
FakeDevice* begin(const char* entry, nvml::Device handle, long long argument = -1) {
    // Each trace line reads "entry index [argument]", with -1 as the index of a foreign handle,
    // for example "nvmlDeviceGetTemperature 0 0".
    const int index = g_fake->indexOf(handle);
    g_fake->trace += entry;
    g_fake->trace += ' ' + std::to_string(index);
    if (argument >= 0) g_fake->trace += ' ' + std::to_string(argument);
    g_fake->trace += '\n';
    // The trace line is written even for a foreign handle, before any scripted result or argument
    // check.
    return index < 0 ? nullptr : &g_fake->devices[index];
}

constexpr nvml::Result kInvalidArgument = 2;

}  // namespace

// extern "C" with default visibility exports plain, unmangled names that a dynamic symbol lookup
// can find.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int fake_nvml_set(const char* key, long long value) {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    return g_fake->set(key, value);
}

FAKE_EXPORT void fake_nvml_reset() {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    g_fake->reset();
}

FAKE_EXPORT const char* fake_nvml_trace() {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    // The copy is made under the lock, so the returned text is a consistent snapshot of the trace.
    g_fake->traceCopy = g_fake->trace;
    return g_fake->traceCopy.c_str();
}

#if !defined(FAKE_NVML_WITHOUT_INIT)
// Defining FAKE_NVML_WITHOUT_INIT leaves this entry point out of the library; the shutdown and
// fan-speed entry points have matching switches.
FAKE_EXPORT nvml::Result nvmlInit() {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    g_fake->trace += "nvmlInit\n";
    g_fake->announceEvent("nvmlInit");
    return g_fake->result("nvmlInit");
}
#endif

#if !defined(FAKE_NVML_WITHOUT_SHUTDOWN)
FAKE_EXPORT nvml::Result nvmlShutdown() {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    g_fake->trace += "nvmlShutdown\n";
    g_fake->announceEvent("nvmlShutdown");
    return g_fake->result("nvmlShutdown");
}
#endif

FAKE_EXPORT nvml::Result nvmlDeviceGetHandleByIndex(unsigned int index, nvml::Device* device) {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    g_fake->trace += "nvmlDeviceGetHandleByIndex " + std::to_string(index) + '\n';
    // The result for one index is checked before the general one, so
    // "result.nvmlDeviceGetHandleByIndex.1" fails only index 1.
    if (const int code = g_fake->result("nvmlDeviceGetHandleByIndex." + std::to_string(index)))
        return code;
    if (const int code = g_fake->result("nvmlDeviceGetHandleByIndex")) return code;
    // Scripted results take priority over argument checks, so a scripted code is returned even for
    // a null pointer or an index out of range.
    if (device == nullptr || index >= g_fake->count) return kInvalidArgument;
    *device = reinterpret_cast<nvml::Device>(&g_fake->devices[index]);
    return 0;
}

FAKE_EXPORT nvml::Result nvmlDeviceGetPciInfo(nvml::Device handle, nvml::PciInfo* pci) {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    FakeDevice* d = begin("nvmlDeviceGetPciInfo", handle);
    if (const int code = g_fake->result("nvmlDeviceGetPciInfo")) return code;
    if (d == nullptr || pci == nullptr) return kInvalidArgument;
    // Only the members this layout shares with every revision of the record are written.
    std::snprintf(pci->busIdText, sizeof pci->busIdText, "0000:%02x:%02x.0", d->bus, d->device);
    pci->domain = 0;
    pci->bus = d->bus;
    pci->device = d->device;
    return 0;
}

#if !defined(FAKE_NVML_WITHOUT_FAN)
FAKE_EXPORT nvml::Result nvmlDeviceGetFanSpeed(nvml::Device handle, unsigned int* speed) {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    FakeDevice* d = begin("nvmlDeviceGetFanSpeed", handle);
    if (const int code = g_fake->result("nvmlDeviceGetFanSpeed")) return code;
    if (d == nullptr || speed == nullptr) return kInvalidArgument;
    *speed = d->fan;
    return 0;
}
#endif

FAKE_EXPORT nvml::Result nvmlDeviceGetMemoryInfo(nvml::Device handle, nvml::Memory* memory) {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    FakeDevice* d = begin("nvmlDeviceGetMemoryInfo", handle);
    if (const int code = g_fake->result("nvmlDeviceGetMemoryInfo")) return code;
    if (d == nullptr || memory == nullptr) return kInvalidArgument;
    memory->total = d->total;
    memory->free = d->free;
    // Used is clamped to 0 when free exceeds total, instead of wrapping around as an unsigned
    // value.
    memory->used = d->total > d->free ? d->total - d->free : 0;
    return 0;
}

FAKE_EXPORT nvml::Result nvmlDeviceGetTemperature(nvml::Device handle, std::int32_t sensor,
                                                  unsigned int* temperature) {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    FakeDevice* d = begin("nvmlDeviceGetTemperature", handle, sensor);
    if (const int code = g_fake->result("nvmlDeviceGetTemperature")) return code;
    // Only sensor 0 is accepted, but the sensor passed in is still recorded in the trace.
    if (d == nullptr || temperature == nullptr || sensor != 0) return kInvalidArgument;
    *temperature = d->temperature;
    return 0;
}

FAKE_EXPORT nvml::Result nvmlDeviceGetTemperatureThreshold(nvml::Device handle,
                                                           std::int32_t threshold,
                                                           unsigned int* temperature) {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    FakeDevice* d = begin("nvmlDeviceGetTemperatureThreshold", handle, threshold);
    // The result for a specific threshold is checked before the general one, in the same way as
    // the handle lookup.
    if (const int code =
            g_fake->result("nvmlDeviceGetTemperatureThreshold." + std::to_string(threshold)))
        return code;
    if (const int code = g_fake->result("nvmlDeviceGetTemperatureThreshold")) return code;
    if (d == nullptr || temperature == nullptr) return kInvalidArgument;
    // Threshold 0 gives the shutdown value and 1 the slowdown value (95 and 90 by default); any
    // other threshold is an invalid argument.
    if (threshold == 0)
        *temperature = d->shutdown;
    else if (threshold == 1)
        *temperature = d->slowdown;
    else
        return kInvalidArgument;
    return 0;
}

FAKE_EXPORT nvml::Result nvmlDeviceGetUtilizationRates(nvml::Device handle,
                                                       nvml::Utilization* rates) {
    std::lock_guard<std::mutex> guard(g_fake->mutex);
    FakeDevice* d = begin("nvmlDeviceGetUtilizationRates", handle);
    if (const int code = g_fake->result("nvmlDeviceGetUtilizationRates")) return code;
    if (d == nullptr || rates == nullptr) return kInvalidArgument;
    rates->gpu = d->gpu;
    // Memory utilisation is always reported as 0; only the gpu rate can be scripted.
    rates->memory = 0;
    return 0;
}
