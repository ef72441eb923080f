// The OpenCL programs of the process: each built once per device and kernel name, from the
// kernel's source text, and kept until the library unloads.
//
// A build runs under the cache's one lock, with the process's standard error silenced (the
// compiler chats there), so builds are serialised across all threads and devices and a thread
// asking for a program another thread is building waits and then finds it. A failed build
// writes its log to the log sink and is not kept: the next launch builds and reports again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/gpgpu/OpenCLDevice.h"

namespace tessyl {

// "IDX-" + device index (signed decimal) + "-" + kernel name.
std::string program_key(std::int32_t device, std::string_view name);

class ProgramCache {
  public:
    // The process's cache. Built on first use, after the OpenCL device list, so that it is
    // destroyed (and its programs released) before the contexts they belong to.
    static ProgramCache& instance();

    ProgramCache();
    // Releases every program.
    ~ProgramCache();
    ProgramCache(const ProgramCache&) = delete;
    ProgramCache& operator=(const ProgramCache&) = delete;

    // The program for kernel `name` on OpenCL device `device` (an index into opencl_devices,
    // already validated by the caller), built from the NUL-terminated OpenCL C text `source`
    // when the cache has none. The cache keeps owning it. Failures are parked and checked
    // through the OpenCL backend's error handling under "launch_kernel '" + name + "'": a
    // refused source throws at once, a failed build after its log has been written.
    cl_program obtain(std::int32_t device, std::string_view name, const char* source);

    std::size_t size() const;
    bool contains(std::string_view key) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, cl_program, std::less<>> programs_;
};

// Writes a failed build's log through the OpenCL backend's log_error at level -1 (so at every
// verbosity from 0): carriage returns dropped, the first non-empty line only, or every line at
// verbosity 4 or more. At verbosity 4 or more each ":<line>:<column>:" of the log is then shown
// in `source`: "error at line L col C", the text around it, and a caret under the spot. A line
// or column too large for an int gives no excerpt.
void report_build_log(std::string_view log, std::string_view source);

}  // namespace tessyl
