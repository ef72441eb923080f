// The Korvel module loaded the way a host loads it, with a capturing sink installed through the
// module's own setLogInstance.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/dynlib.h"
#include "plugin/exports.h"
#include "support/capture_listener.h"

namespace plugin_test {

class Module {
  public:
    Module() {
        if (!library_.load(KORVEL_MODULE_PATH))
            throw std::runtime_error("cannot load " + std::string(KORVEL_MODULE_PATH) + ": " +
                                     platform::DynamicLibrary::lastError());
        readZfs = get<korvel::ReadZfsFn>("readZfs");
        setLogInstance = get<korvel::SetLogInstanceFn>("setLogInstance");
        version = get<korvel::VersionFn>("version");
        numOfScansZfs = get<korvel::NumOfScansFn>("numOfScansZfs");
    }

    korvel::ReadZfsFn readZfs = nullptr;
    korvel::SetLogInstanceFn setLogInstance = nullptr;
    korvel::VersionFn version = nullptr;
    korvel::NumOfScansFn numOfScansZfs = nullptr;
    const platform::DynamicLibrary& library() const { return library_; }

  private:
    template <typename Fn>
    Fn get(const char* name) {
        void* p = library_.symbol(name);
        if (p == nullptr) throw std::runtime_error(std::string("missing ") + name);
        return reinterpret_cast<Fn>(p);
    }
    platform::DynamicLibrary library_;
};

// One module for the whole test program, as a host keeps it loaded.
inline Module& module() {
    static Module m;
    return m;
}

// A host sink with a capturing listener, installed in the module for the scope's duration.
class ModuleLog {
  public:
    ModuleLog() {
        sink.listeners.push_back(&listener);
        module().setLogInstance(&sink);
    }
    ~ModuleLog() { module().setLogInstance(nullptr); }
    ModuleLog(const ModuleLog&) = delete;
    ModuleLog& operator=(const ModuleLog&) = delete;
    std::vector<std::string> messages() const { return listener.messages(); }

    testing_support::CaptureListener listener;
    tessyl::LogSink sink;
};

}  // namespace plugin_test
