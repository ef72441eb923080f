// A listener that records what a sink hands it, and a scope that routes the process's messages
// into a fresh sink with that listener.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log/LogSink.h"

namespace testing_support {

class CaptureListener : public tessyl::LogListener {
  public:
    void onMessage(const char* text) override {
        std::lock_guard<std::mutex> g(mutex_);
        messages_.emplace_back(text);
        events_.push_back("msg");
    }
    void onLevel(int level) override {
        std::lock_guard<std::mutex> g(mutex_);
        levels_.push_back(level);
        events_.push_back("level " + std::to_string(level));
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> g(mutex_);
        return messages_;
    }
    std::vector<int> levels() const {
        std::lock_guard<std::mutex> g(mutex_);
        return levels_;
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> g(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<int> levels_;
    std::vector<std::string> events_;
};

// Installs a host-style sink with a capturing listener for the scope's duration.
class CapturedLog {
  public:
    CapturedLog() {
        sink.listeners.push_back(&listener);
        tessyl::setLogInstance(&sink);
    }
    ~CapturedLog() { tessyl::setLogInstance(nullptr); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> messages() const { return listener.messages(); }

    CaptureListener listener;
    tessyl::LogSink sink;
};

// Removes the "[m][HH:MM:SS] " header of a default-configured sink's line.
inline std::string strip_header(const std::string& line) {
    return line.size() >= 14 ? line.substr(14) : line;
}

}  // namespace testing_support
