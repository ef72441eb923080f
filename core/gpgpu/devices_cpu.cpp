/*
 * Builds the CPU registry at start-up and formats CPU info lines. The one registry entry takes its
 * budget from the CPU device description, whose total stays unmetered. The log line names the
 * calling thread's current device, or '*' when none is selected.
 */
#include <string>

#include "core/gpgpu/DeviceInfo.h"
#include "core/gpgpu/backend.h"
#include "core/gpgpu/devices.h"
#include "core/log/LogSink.h"

namespace tessyl {

void build_cpu_registry() {
    std::vector<MemoryPoolInfo>& registry = device_registry(DeviceType::CPU);
    if (!registry.empty()) return;
    registry.resize(1);  // the host processor is the one CPU device
    for (std::size_t i = 0; i < registry.size(); ++i) {
        const DeviceInfo info =
            cpu::get_device_info(static_cast<std::int32_t>(i), DeviceInfoMask::total_memory);
        registry[i] = MemoryPoolInfo(info.total_memory, 0.95);
    }
    // Example: with the one entry and no device selected, the line reads "[CPU *] Initialized 1
    // device(s).".
    const std::string text = "Initialized " + std::to_string(registry.size()) + " device(s)";
    if (detail::settings(detail::kCpu).verbosity >= 2) logLine(cpu::compose_info_message(text));
}

namespace cpu {

std::string compose_info_message(std::string_view text) {
    if (text.empty()) return {};
    const std::int32_t id = get_current_device_id();
    std::string out = "[CPU ";
    out += id == -1 ? std::string("*") : std::to_string(id);
    out += "] ";
    out += text;
    out += '.';
    return out;
}

}  // namespace cpu

}  // namespace tessyl
