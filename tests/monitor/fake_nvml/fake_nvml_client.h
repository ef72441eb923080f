// The test side of the NVML stand-in: opens it and drives it through its exported controls.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "tests/monitor/fake_nvml/fake_nvml.h"

namespace fake_nvml {

class Client {
  public:
    // `library`: the stand-in's path, or its bare name to take the one the library search
    // finds. While a Client holds it, NVML lookups by name in this process find this library.
    explicit Client(const std::string& library) {
        if (!library_.load(library)) {
            ADD_FAILURE() << "cannot load the NVML stand-in " << library << ": "
                          << platform::DynamicLibrary::lastError();
            return;
        }
        set_ = reinterpret_cast<FakeNvmlSetFn>(library_.symbol("fake_nvml_set"));
        reset_ = reinterpret_cast<FakeNvmlResetFn>(library_.symbol("fake_nvml_reset"));
        trace_ = reinterpret_cast<FakeNvmlTraceFn>(library_.symbol("fake_nvml_trace"));
        if (set_ == nullptr || reset_ == nullptr || trace_ == nullptr)
            ADD_FAILURE() << library << " is not the NVML stand-in";
    }

    bool ready() const { return set_ != nullptr && reset_ != nullptr && trace_ != nullptr; }

    void set(const std::string& key, long long value) const {
        if (ready() && set_(key.c_str(), value) != 0) ADD_FAILURE() << "unknown key " << key;
    }
    // Defaults again, and an empty trace.
    void reset() const {
        if (ready()) reset_();
    }
    // The NVML calls since the last reset, one "<entry point> <device index> [argument]" each.
    std::vector<std::string> trace() const {
        std::vector<std::string> out;
        if (!ready()) return out;
        std::istringstream in(trace_());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

  private:
    platform::DynamicLibrary library_;
    FakeNvmlSetFn set_ = nullptr;
    FakeNvmlResetFn reset_ = nullptr;
    FakeNvmlTraceFn trace_ = nullptr;
};

}  // namespace fake_nvml
