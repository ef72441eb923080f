// Turns a failed condition into one "Warning: " message on the log sink.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define TESSYL_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TESSYL_PRINTF_LIKE(fmt, args)
#endif

namespace tessyl {

class LogSink;

// Does nothing when `condition` holds. Otherwise logs, at level 1,
// "Warning: Assert failed at <file part>(<line>):<formatted text>" where the file part keeps
// its leading separator and one trailing line feed of `format` is dropped.
void checkAndWarn(bool condition, const char* file, int line, const char* format, ...) noexcept
    TESSYL_PRINTF_LIKE(4, 5);

// The same, written to `target` (the current sink when null).
void checkAndWarnTo(LogSink* target, bool condition, const char* file, int line, const char* format,
                    ...) noexcept TESSYL_PRINTF_LIKE(5, 6);

}  // namespace tessyl
