// Loads the stand-in module, lets it start, then either unloads it ("unload") or leaves main with
// the module still loaded ("exit"), and marks on standard output where that happens.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/dynlib.h"

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Loads `name` for the rest of the process: the handles are never released. The system's
// libraries the module brings along (the OpenMP runtime, the OpenCL loader and the platform it
// opens) keep allocations of their own for as long as they are mapped; kept here, as by a host
// that uses them too, they stay mapped when the module goes, and the leak checker sees only what
// the module leaves behind.
platform::DynamicLibrary* keep_loaded(const char* name) {
    static auto* const kept = new std::vector<platform::DynamicLibrary>();  // never destroyed
    platform::DynamicLibrary library;
    if (!library.load(name)) return nullptr;
    kept->push_back(std::move(library));
    return &kept->back();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "unload" && mode != "exit") {
        std::fprintf(stderr, "usage: %s unload|exit\n", argv[0]);
        return 2;
    }
    for (const char* name : {"libgomp.so.1", "libomp.so", "libOpenCL.so.1"}) keep_loaded(name);

    platform::DynamicLibrary module;
    if (!module.load(ORDER_MODULE)) {
        std::fprintf(stderr, "cannot load %s: %s\n", ORDER_MODULE,
                     platform::DynamicLibrary::lastError().c_str());
        return 1;
    }
    using StartFn = int (*)();
    const auto start = reinterpret_cast<StartFn>(module.symbol("unload_order_start"));
    if (start == nullptr) return 1;
    if (const int failed = start()) {
        std::fprintf(stderr, "start failed at step %d\n", failed);
        return 1;
    }
    if (mode == "unload") {
        say("driver: unloading");
        module.unload();
        say("driver: unloaded");
    } else {
        // Loaded until the process ends: a second handle that is never released.
        keep_loaded(ORDER_MODULE);
        say("driver: leaving main");
    }
    return 0;
}
