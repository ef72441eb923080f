#include "core/log/LogSink.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "platform/platform.h"

namespace tessyl {

namespace {

constinit std::atomic<LogSink*> g_hostSink{nullptr};
// Made on first use: std::mutex cannot be constant-initialised everywhere (not on winpthreads),
// and a line may be logged from another file's start-up before this file's objects are made.
std::mutex& logLineMutex() noexcept {
    static std::mutex mutex;
    return mutex;
}

// Formatting the clock is the costly part of a header; the text only changes once a second,
// so each thread keeps the last second it formatted.
struct TimeCache {
    std::time_t second = -1;
    std::size_t length = 0;
    char text[32] = {};
};
constinit thread_local TimeCache t_time{};

// strftime("[%H:%M:%S]") into `out`, whose size is the limit; returns the characters produced
// (0 when the time cannot be formatted or does not fit, as strftime does).
std::size_t formatTime(std::string& out) noexcept {
    const std::time_t now = std::time(nullptr);
    if (now != t_time.second) {
        std::tm local{};
        t_time.length = platform::local_time(now, local)
                            ? std::strftime(t_time.text, sizeof t_time.text, "[%H:%M:%S]", &local)
                            : 0;
        t_time.second = now;
    }
    if (t_time.length == 0 || t_time.length >= out.size()) return 0;
    std::memcpy(out.data(), t_time.text, t_time.length);
    out[t_time.length] = '\0';
    return t_time.length;
}

}  // namespace

LogListener::~LogListener() = default;

LogSink::LogSink(DefaultSinkTag) : mutex(Mutex::DeferWarning{}) {
    // The default sink cannot warn through the process-wide pointer while it is being built.
    if (!mutex.valid()) Mutex::reportInitFailure(this);
}

LogSink::~LogSink() {
    if (ownedListener != nullptr) {
        removeListener(ownedListener);
        LogListener* owned = ownedListener;
        ownedListener = nullptr;
        delete owned;
    }
    file.close();
}

void LogSink::notifyLevel(int newLevel) noexcept {
    for (LogListener* listener : listeners) {
        try {
            listener->onLevel(newLevel);
        } catch (...) {
            // A failing listener must not leave the sink locked or stop the others.
        }
    }
}

void LogSink::setLevel(int newLevel) noexcept {
    if (newLevel == level) return;
    level = newLevel;
    levelMark = (newLevel >= 0 && newLevel <= 3) ? static_cast<char>('0' + newLevel) : 'X';
    notifyLevel(newLevel);
}

void LogSink::begin(int newLevel) noexcept {
    mutex.lock();
    suppressed = false;
    setLevel(newLevel);
    const std::size_t n = formatTime(timeText);
    if (atLineStart) {
        messageLength = 0;
        // Level mark, time and counter are assembled on the stack and appended in one go.
        char head[64];
        std::size_t used = 0;
        if (showLevel) {
            head[used++] = '[';
            head[used++] = levelMark;
            head[used++] = ']';
        }
        if (showTime && n < timeText.size()) {
            if (n > sizeof head - used - 1) {
                write(head, used);
                write(timeText.data(), n);
                used = 0;
            } else {
                std::memcpy(head + used, timeText.data(), n);
                used += n;
            }
            head[used++] = ' ';
        }
        if (showCounter) {
            auto [end, ec] = std::to_chars(head + used, head + sizeof head - 1, messageCount);
            if (ec == std::errc{}) used = static_cast<std::size_t>(end - head);
            head[used++] = ' ';
        }
        write(head, used);
        write(prefix.data(), prefix.size());
    }
    atLineStart = false;
}

LogSink& LogSink::operator<<(const char* textIn) noexcept {
    if (textIn != nullptr) write(textIn, std::strlen(textIn));
    return *this;
}

LogSink& LogSink::operator<<(const std::string& textIn) noexcept {
    write(textIn.data(), textIn.size());
    return *this;
}

LogSink& LogSink::operator<<(const wchar_t* textIn) noexcept {
    try {
        const std::string utf8 = platform::wide_to_utf8(textIn);
        write(utf8.data(), utf8.size());
    } catch (...) {
        // No memory for the conversion: the append is dropped.
    }
    return *this;
}

// Grows `message` (2n + 1 at a time, new bytes NUL) until more than `length` bytes are free.
bool LogSink::makeRoom(std::size_t length) noexcept {
    std::size_t size = message.size();
    if (messageLength > size) messageLength = size;
    if (size - messageLength > length) return true;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max() / 2 - 1;
    while (size - messageLength <= length) {
        if (size > kMax) return false;
        size = 2 * size + 1;
    }
    try {
        message.resize(size, '\0');
    } catch (...) {
        return false;
    }
    return true;
}

void LogSink::write(const void* data, std::size_t length) noexcept {
    if (gate > gateLimit) return;
    const std::size_t size = message.size();
    const bool fits = messageLength < size && size - messageLength > length;
    if (!fits && !makeRoom(length)) return;
    if (length > 0) std::memcpy(message.data() + messageLength, data, length);
    messageLength += length;
}

void LogSink::end(bool newline) noexcept {
    if (!suppressed) {
        write(suffix.data(), suffix.size());
        atLineStart = newline;
        // The line feed bypasses the gate; it and the terminator need their own room.
        if (newline && makeRoom(1)) message[messageLength++] = '\n';
        // messageLength <= size here; a std::string may always hold a NUL at [size()].
        message[messageLength] = '\0';
        for (LogListener* listener : listeners) {
            try {
                listener->onMessage(message.data());
            } catch (...) {
                // See notifyLevel.
            }
        }
        ++messageCount;
        messageLength = 0;
        try {
            file.flush();
        } catch (...) {
        }
    }
    if (level != 0) {
        level = 0;
        levelMark = '0';
        notifyLevel(0);
    }
    mutex.unlock();
}

void LogSink::removeListener(LogListener* listener) {
    auto it = std::find(listeners.begin(), listeners.end(), listener);
    if (it == listeners.end()) return;
    listeners.erase(it);
    listenerMap.erase(listener);
}

LogSink& defaultLogSink() noexcept {
    static LogSink sink{LogSink::DefaultSinkTag{}};
    return sink;
}

LogSink* setLogInstance(LogSink* sink) noexcept {
    g_hostSink.store(sink, std::memory_order_release);
    return &defaultLogSink();
}

LogSink* activeLogSink() noexcept {
    if (LogSink* host = g_hostSink.load(std::memory_order_acquire)) return host;
    return &defaultLogSink();
}

void logLine(const std::string& textIn) {
    std::lock_guard<std::mutex> guard(logLineMutex());
    LogSink* sink = activeLogSink();
    sink->begin(0);
    *sink << textIn;
    sink->end(true);
}

}  // namespace tessyl
