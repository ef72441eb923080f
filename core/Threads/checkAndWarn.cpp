/*
 * Formats a failed check into one fixed-size buffer, header first and the caller's text after, and
 * writes it as a level-1 warning to the given sink or the active one. Both entry points return
 * before reading their arguments when the condition holds.
 */
#include "core/Threads/checkAndWarn.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log/LogSink.h"

namespace tessyl {

namespace {

constexpr std::size_t kBufferSize = 4096;
// Room kept free for a debugger prompt this module never shows.
constexpr std::size_t kLimit = kBufferSize - 1 - (sizeof("Do you want to debug?") - 1);

// Keeps the last separator: "src/Mutex.cpp" gives "/Mutex.cpp", and a name with no separator is
// returned whole.
const char* filePart(const char* file) {
    const char* part = file;
    if (const char* slash = std::strrchr(part, '/')) part = slash;
    if (const char* backslash = std::strrchr(part, '\\')) part = backslash;
    return part;
}

void warn(LogSink* target, const char* file, int line, const char* format, va_list args) {
    char text[kBufferSize];
    char copiedFormat[kBufferSize];

    int head = std::snprintf(
        text, kLimit, "Assert failed at %s(%d):", filePart(file != nullptr ? file : ""), line);
    // snprintf reports what it would have written; the buffer holds at most kLimit - 1.
    std::size_t used = head < 0 ? 0 : static_cast<std::size_t>(head);
    if (used > kLimit - 1) used = kLimit - 1;
    text[used] = '\0';

    // The format is copied, at most 4095 characters, so its one trailing line feed can be cut
    // without touching the caller's string.
    std::size_t formatLength = format != nullptr ? strnlen(format, kBufferSize - 1) : 0;
    std::memcpy(copiedFormat, format != nullptr ? format : "", formatLength);
    copiedFormat[formatLength] = '\0';
    if (formatLength > 0 && copiedFormat[formatLength - 1] == '\n')
        copiedFormat[formatLength - 1] = '\0';

    // When the header already fills the limit, the caller's text is left out.
    if (used < kLimit - 1) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
        std::vsnprintf(text + used, kLimit - used, copiedFormat, args);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    }

    LogSink* sink = target != nullptr ? target : activeLogSink();
    // With no sink given and none active, the warning is dropped.
    if (sink == nullptr) return;
    sink->begin(1);
    *sink << "Warning: " << text;
    sink->end(true);
}

}  // namespace

void checkAndWarn(bool condition, const char* file, int line, const char* format, ...) noexcept {
    if (condition) return;
    va_list args;
    va_start(args, format);
    warn(nullptr, file, line, format, args);
    va_end(args);
}

void checkAndWarnTo(LogSink* target, bool condition, const char* file, int line, const char* format,
                    ...) noexcept {
    if (condition) return;
    va_list args;
    va_start(args, format);
    warn(target, file, line, format, args);
    va_end(args);
}

}  // namespace tessyl
