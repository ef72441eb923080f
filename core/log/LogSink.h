// The log sink: every message of the module is built here and handed to the sink's listeners.
//
// The host builds its own sink from this same header and installs it with setLogInstance; the
// module then calls these (non-virtual) members on the host's object. The data members, their
// order and their types are therefore a binary contract: do not add, remove or reorder them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/Threads/Mutex.h"

namespace tessyl {

class LogListener {
  public:
    virtual ~LogListener();
    // One finished message, NUL-terminated, header and final "\n" included; valid during the call.
    virtual void onMessage(const char* text) = 0;
    // The sink's level changed.
    virtual void onLevel(int level) = 0;
};

class LogSink {
  public:
    LogSink() = default;
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Starts a message: takes `mutex` (held until end) and writes the header at a line start.
    void begin(int level) noexcept;
    LogSink& operator<<(const char* text) noexcept;
    LogSink& operator<<(const std::string& text) noexcept;
    // UTF-16/32 text, appended as UTF-8 (invalid units as U+FFFD); nothing when empty or null.
    LogSink& operator<<(const wchar_t* text) noexcept;
    // Every append goes through here. Text that cannot be stored for lack of memory is dropped.
    void write(const void* data, std::size_t length) noexcept;
    // Dispatches the message to the listeners and releases `mutex`.
    void end(bool newline) noexcept;
    void setLevel(int newLevel) noexcept;
    void removeListener(LogListener* listener);

    // ---- layout contract with the host (see above) ----
    std::ofstream file;
    std::string text;
    LogListener* ownedListener = nullptr;
    std::vector<LogListener*> listeners;
    std::map<LogListener*, std::uint64_t> listenerMap;
    std::int32_t count = 0;
    std::uint32_t messageCount = 0;
    Mutex mutex;
    bool suppressed = false;
    bool showCounter = false;
    bool showTime = true;
    bool showLevel = true;
    std::string timeText = std::string(256, '\0');
    std::string prefix;
    std::string suffix;
    bool atLineStart = true;
    std::int32_t level = 0;
    std::uint32_t gate = 0;
    std::uint32_t gateLimit = 0xFFFFFFFFu;
    char levelMark = '0';
    std::string message = std::string(4096, '\0');
    std::size_t messageLength = 0;
    std::int32_t flag = 1;

  private:
    friend LogSink& defaultLogSink() noexcept;
    struct DefaultSinkTag {};
    explicit LogSink(DefaultSinkTag);

    bool makeRoom(std::size_t length) noexcept;
    void notifyLevel(int newLevel) noexcept;
};

// The module's own sink, built on first use (so before anything can log through it) and
// destroyed at unload.
LogSink& defaultLogSink() noexcept;

// Routes every later message to `sink`, or back to the default sink when null; returns the
// default sink's address either way.
LogSink* setLogInstance(LogSink* sink) noexcept;

// The sink messages go to now.
LogSink* activeLogSink() noexcept;

// One line at level 0 on the active sink, serialised with every other logLine caller.
void logLine(const std::string& text);

}  // namespace tessyl
