// A device's PCI location, bus * 1000000 + device. CUDA reports bus and device directly; OpenCL
// vendors publish them through queries of their own, and whichever the device answers first
// is taken.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessyl::detail {

inline constexpr std::uint32_t kTopologyAmd = 0x4037;    // 24-byte record
inline constexpr std::uint32_t kPciBusNv = 0x4008;       // 32-bit
inline constexpr std::uint32_t kPciSlotNv = 0x4009;      // 32-bit
inline constexpr std::uint32_t kPciBusInfoKhr = 0x410F;  // domain, bus, device, function

// bus * 1000000 + device in 32-bit two's complement, as the location is defined, without
// overflowing signed arithmetic on a nonsensical answer.
inline std::int32_t compose_pci_location(std::int64_t bus, std::int64_t device) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bus) * 1000000u +
                                     static_cast<std::uint32_t>(device));
}

// `query(parameter, bytes, destination)` asks the device for one parameter into a zeroed
// destination and returns the OpenCL status. -1 when no query answers.
template <class Query>
std::int32_t opencl_pci_location(Query&& query) {
    // The AMD record keeps bus and device in single bytes (offsets 21 and 22). PCI numbers them
    // 0 to 255, so the bytes are read unsigned: a signed read would put bus 0x85 at -123 and
    // disagree with what CUDA and NVML report for the same board.
    unsigned char topology[24] = {};
    if (query(kTopologyAmd, sizeof topology, topology) == 0) {
        return compose_pci_location(topology[21], topology[22]);
    }
    std::uint32_t bus = 0;
    std::uint32_t slot = 0;
    const std::int32_t busStatus = query(kPciBusNv, sizeof bus, &bus);
    const std::int32_t slotStatus = query(kPciSlotNv, sizeof slot, &slot);
    if (busStatus == 0 && slotStatus == 0) return compose_pci_location(bus, slot);
    std::uint32_t busInfo[4] = {};
    if (query(kPciBusInfoKhr, sizeof busInfo, busInfo) == 0) {
        return compose_pci_location(busInfo[1], busInfo[2]);
    }
    return -1;
}

}  // namespace tessyl::detail
