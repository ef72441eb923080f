// A module that stands in for the plug-in in the unload-order test. It links the library as the
// plug-in does, with the CUDA kernel modules pulled in up front (here on the CUDA runtime
// double), and its start leaves behind every process-wide object whose teardown order matters,
// each telling on standard output when it goes:
//   the OpenCL program cache  its program's clReleaseProgram
//   the device lists          the OpenCL devices' clReleaseContext
//   the NVML instance         the NVML stand-in's announced nvmlShutdown (FAKE_NVML_SCRIPT)
//   the default log sink      the destructor of a listener the sink owns
//   the CUDA kernel modules   the double's unregistration observer
#include <cstdio>

#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices.h"
#include "core/kernels/program_cache.h"
#include "core/log/LogSink.h"
#include "core/monitor/NVMLUtilsCore.h"
#include "cuda_double/cuda_double.h"
#include "platform/dynlib.h"

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

using ReleaseProgramFn = cl_int (*)(cl_program);
using ReleaseContextFn = cl_int (*)(cl_context);
ReleaseProgramFn g_releaseProgram = nullptr;
ReleaseContextFn g_releaseContext = nullptr;

class TellingListener : public tessyl::LogListener {
  public:
    ~TellingListener() override { say("default log sink released"); }
    void onMessage(const char*) override {}
    void onLevel(int) override {}
};

constexpr const char* kSource = "__kernel void unload_order_kernel(__global int* a) { a[0] = 1; }";

}  // namespace

// The library's calls of these two reach the OpenCL loader through here, so that releases show.
extern "C" cl_int clReleaseProgram(cl_program program) {
    say("OpenCL program released");
    return g_releaseProgram != nullptr ? g_releaseProgram(program) : CL_INVALID_PROGRAM;
}

extern "C" cl_int clReleaseContext(cl_context context) {
    say("OpenCL context released");
    return g_releaseContext != nullptr ? g_releaseContext(context) : CL_INVALID_CONTEXT;
}

// 0 when everything is in place; otherwise the step that failed.
extern "C" __attribute__((visibility("default"))) int unload_order_start() {
    {
        // The loader stays mapped after this handle goes: the module itself links it.
        platform::DynamicLibrary loader;
        if (!loader.load("libOpenCL.so.1")) return 1;
        g_releaseProgram = reinterpret_cast<ReleaseProgramFn>(loader.symbol("clReleaseProgram"));
        g_releaseContext = reinterpret_cast<ReleaseContextFn>(loader.symbol("clReleaseContext"));
        if (g_releaseProgram == nullptr || g_releaseContext == nullptr) return 2;
    }
    cuda_double::on_unregister(
        [](const cuda_double::FatBinary&) { say("CUDA module unregistered"); });
    tessyl::defaultLogSink().ownedListener = new TellingListener;

    if (tessyl::opencl::initialize_device() < 1) return 3;
    try {
        tessyl::ProgramCache::instance().obtain(0, "unload_order_kernel", kSource);
    } catch (...) {
        return 4;
    }
    // NVML last, as a host that asks for readings only after its first launches would.
    tessyl::NVMLUtilsCore::instance();
    return 0;
}
