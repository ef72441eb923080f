// Device descriptions on the real runtimes with no CUDA or OpenCL device registered, and the
// OpenCL PCI location's choice among the vendors' answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gpgpu/DeviceInfo.h"
#include "core/gpgpu/device_info_pci.h"
#include "gpgpu_test_support.h"

using gpgpu_test::lines;
using gpgpu_test::SettingsGuard;
using gpgpu_test::thrown_text;
using testing_support::CapturedLog;

namespace {

// With no CUDA or OpenCL device registered, each backend rejects indices 0, -1 and 3 under every
// mask, mask 0 included. It throws its own message and logs it once, tagged with '*' in place of a
// device id.
TEST(DeviceInfoWithoutDevices, EveryIndexIsAnInvalidDevice) {
    struct Backend {
        const char* name;
        // A shared function signature lets both backends run through the same loop.
        tessyl::DeviceInfo (*describe)(std::int32_t, std::uint32_t);
        std::string error;
        std::string line;
    };
    const std::vector<Backend> backends = {
        {"CUDA", tessyl::cuda::get_device_info, "invalid device ordinal [get_device_info]",
         "[CUDA *] +++ ERROR +++ invalid device ordinal [get_device_info]"},
        {"OpenCL", tessyl::opencl::get_device_info, "cl invalid device [get_device_info]",
         "[OpenCL *] +++ ERROR +++ cl invalid device [get_device_info]"},
    };
    for (const Backend& b : backends) {
        for (const std::int32_t index : {0, -1, 3}) {
            // No field, one field, and every field.
            for (const std::uint32_t mask : {0u, 0x2u, 0xFFFFu}) {
                SCOPED_TRACE(std::string(b.name) + " index " + std::to_string(index) + " mask " +
                             std::to_string(mask));
                CapturedLog log;
                EXPECT_EQ(thrown_text<std::runtime_error>([&] { b.describe(index, mask); }),
                          b.error);
                EXPECT_EQ(lines(log), std::vector<std::string>{b.line});
            }
        }
    }
}

// At verbosity 0 the log line is dropped but the exception is still thrown, and last_error stays
// 0.
TEST(DeviceInfoWithoutDevices, RejectionIsSilentAtVerbosityZeroButStillThrows) {
    SettingsGuard restore;
    tessyl::thread_settings().opencl.verbosity = 0;
    CapturedLog log;
    EXPECT_EQ(thrown_text<std::runtime_error>([] { tessyl::opencl::get_device_info(0, 0x200); }),
              "cl invalid device [get_device_info]");
    EXPECT_TRUE(lines(log).empty());
    EXPECT_EQ(tessyl::thread_settings().opencl.last_error, 0);
}

// A device that answers some of the vendors' PCI queries.
struct Answer {
    std::vector<unsigned char> bytes;
};
// expected is the location get_device_info should report, and asked is the exact order of queries,
// which shows where the search stopped.
struct PciCase {
    const char* name;
    std::map<std::uint32_t, Answer> answers;
    std::int32_t expected;
    std::vector<std::uint32_t> asked;
};

// Builds a 24-byte record: type byte 1 at offset 0, bus at 21, device at 22, all else zero. Bus
// 0x03 with device 0x1f gives 3 * 1000000 + 31 = 3000031.
std::vector<unsigned char> topology(unsigned char bus, unsigned char device) {
    std::vector<unsigned char> record(24, 0);
    record[0] = 1;  // record type: PCIe
    record[21] = bus;
    record[22] = device;
    return record;
}

// Packs each value into four bytes in host byte order. For KHR, {0, 7, 1, 0} means bus 7 and
// device 1, giving 7000001.
std::vector<unsigned char> words(std::vector<std::uint32_t> values) {
    std::vector<unsigned char> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Queries run in order: AMD topology, NVIDIA bus, NVIDIA slot, then KHR bus info. The first
// complete answer wins; an NVIDIA bus without a slot counts as no answer.
TEST(OpenCLPciLocation, FirstAnsweringVendorQueryWins) {
    using namespace tessyl::detail;
    const std::vector<PciCase> cases = {
        {"AMD topology", {{kTopologyAmd, {topology(0x03, 0x1f)}}}, 3000031, {kTopologyAmd}},
        {"AMD bus byte above 127 is a bus number, not a negative one",
         {{kTopologyAmd, {topology(0x85, 0x9c)}}},
         133000156,
         {kTopologyAmd}},
        {"AMD at bus 0 device 0", {{kTopologyAmd, {topology(0, 0)}}}, 0, {kTopologyAmd}},
        {"AMD before the others",
         {{kTopologyAmd, {topology(2, 1)}}, {kPciBusNv, {words({7})}}, {kPciSlotNv, {words({8})}}},
         2000001,
         {kTopologyAmd}},
        {"NVIDIA bus and slot",
         {{kPciBusNv, {words({0x41})}}, {kPciSlotNv, {words({2})}}},
         65000002,
         {kTopologyAmd, kPciBusNv, kPciSlotNv}},
        {"NVIDIA bus without slot falls through to KHR",
         {{kPciBusNv, {words({9})}}, {kPciBusInfoKhr, {words({0, 7, 1, 0})}}},
         7000001,
         {kTopologyAmd, kPciBusNv, kPciSlotNv, kPciBusInfoKhr}},
        {"KHR bus info",
         {{kPciBusInfoKhr, {words({1, 0x82, 0, 3})}}},
         130000000,
         {kTopologyAmd, kPciBusNv, kPciSlotNv, kPciBusInfoKhr}},
        {"no answer", {}, -1, {kTopologyAmd, kPciBusNv, kPciSlotNv, kPciBusInfoKhr}},
    };
    for (const PciCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> asked;
        // The lambda stands in for the device query: it records each parameter, answers from the
        // case's map, and returns -30 for anything unanswered.
        const std::int32_t location = opencl_pci_location([&](std::uint32_t parameter,
                                                              std::size_t bytes, void* value) {
            asked.push_back(parameter);
            // Every destination arrives zeroed.
            const auto* raw = static_cast<const unsigned char*>(value);
            for (std::size_t i = 0; i < bytes; ++i) EXPECT_EQ(raw[i], 0) << parameter;
            const auto it = c.answers.find(parameter);
            if (it == c.answers.end()) return -30;  // CL_INVALID_VALUE
            // Each stored answer must match the size the query asks for; the std::min on the next
            // line keeps a mismatched case from overrunning either buffer.
            EXPECT_EQ(it->second.bytes.size(), bytes) << parameter;
            std::memcpy(value, it->second.bytes.data(), std::min(bytes, it->second.bytes.size()));
            return 0;
        });
        EXPECT_EQ(location, c.expected);
        EXPECT_EQ(asked, c.asked);
    }
}

}  // namespace
