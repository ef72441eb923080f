// The part of the NVML calling convention this library relies on, written down from what we use
// of it: result codes are C enums (32-bit signed, 0 = success), devices are opaque pointers, and
// the records below are filled in place by the library.
//
// Layout is the compatibility risk here: NVML writes into these records, so their members must
// sit where the library puts them. The PCI record starts with a 16-byte text form of the bus
// address followed by 32-bit domain, bus and device numbers (bus at offset 20, device at 24);
// later revisions of the library made the record longer, so ours carries spare room at the end
// and is handed over zeroed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessyl::nvml {

struct DeviceRecord;  // never defined: only the library knows what a device is
using Device = DeviceRecord*;
using Result = std::int32_t;

constexpr Result kSuccess = 0;
constexpr std::int32_t kGpuSensor = 0;          // temperature sensor of the GPU die
constexpr std::int32_t kShutdownThreshold = 0;  // temperature thresholds, NVML's numbering
constexpr std::int32_t kSlowdownThreshold = 1;

struct PciInfo {
    char busIdText[16];
    std::uint32_t domain;
    std::uint32_t bus;
    std::uint32_t device;
    std::uint32_t pciDeviceId;
    std::uint32_t pciSubSystemId;
    unsigned char spare[220];  // room for the longer forms of the record
};
static_assert(offsetof(PciInfo, bus) == 20 && offsetof(PciInfo, device) == 24);

struct Memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
static_assert(sizeof(Memory) == 24);

struct Utilization {
    unsigned int gpu;
    unsigned int memory;
};

// Entry points, by the exact names the library exports them under.
using InitFn = Result (*)();
using ShutdownFn = Result (*)();
using GetHandleByIndexFn = Result (*)(unsigned int index, Device* device);
using GetPciInfoFn = Result (*)(Device device, PciInfo* pci);
using GetFanSpeedFn = Result (*)(Device device, unsigned int* speed);
using GetMemoryInfoFn = Result (*)(Device device, Memory* memory);
using GetTemperatureFn = Result (*)(Device device, std::int32_t sensor, unsigned int* temperature);
using GetTemperatureThresholdFn = Result (*)(Device device, std::int32_t threshold,
                                             unsigned int* temperature);
using GetUtilizationRatesFn = Result (*)(Device device, Utilization* utilization);

}  // namespace tessyl::nvml
