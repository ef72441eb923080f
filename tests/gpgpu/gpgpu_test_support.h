// Helpers shared by the device-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/Threads/ThreadSettings.h"
#include "core/gpgpu/DeviceInfo.h"
#include "support/capture_listener.h"

namespace gpgpu_test {

using testing_support::CapturedLog;

// Restores the calling thread's settings of every backend when the scope ends.
class SettingsGuard {
  public:
    SettingsGuard() : saved_(tessyl::thread_settings()) {}
    ~SettingsGuard() { tessyl::thread_settings() = saved_; }
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;

  private:
    tessyl::ThreadSettings saved_;
};

// Runs `action`, which must throw exactly E; returns the exception's text ("" when it did not).
template <class E>
std::string thrown_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& e) {
        if (typeid(e) != typeid(E)) {
            ADD_FAILURE() << "threw a " << typeid(e).name() << ": " << e.what();
            return {};
        }
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "threw another type: " << e.what();
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// The captured lines without their "[0][HH:MM:SS] " headers and line feeds.
inline std::vector<std::string> lines(const testing_support::CapturedLog& log) {
    std::vector<std::string> out;
    for (const std::string& m : log.messages()) {
        std::string line = testing_support::strip_header(m);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// Every memory figure and health reading of a description at its "not available" value.
inline void expectNoReadings(const tessyl::DeviceInfo& info) {
    EXPECT_EQ(info.free_memory, -1);
    EXPECT_EQ(info.used_memory, -1);
    EXPECT_EQ(info.temperature, -1.0f);
    EXPECT_EQ(info.shutdown_temperature, -1.0f);
    EXPECT_EQ(info.slowdown_temperature, -1.0f);
    EXPECT_EQ(info.fan_speed, -1.0f);
    EXPECT_EQ(info.utilization, -1.0f);
}

}  // namespace gpgpu_test
