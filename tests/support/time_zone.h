// The process's time zone changed for a scope, and the C library's own local and universal time
// of a moment, for tests that build on POSIX and on Windows alike. Zones are POSIX rules with a
// three-letter name ("KRV-5:30": 5:30 east of UTC), which Windows' C runtime reads as well.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testing_support {

// Sets TZ (null: removes it) and makes the C library read it again.
inline void set_time_zone_variable(const char* value) {
#if defined(_WIN32)
    _putenv_s("TZ", value != nullptr ? value : "");  // an empty value removes it
    _tzset();
#else
    if (value != nullptr)
        setenv("TZ", value, 1);
    else
        unsetenv("TZ");
    tzset();
#endif
}

// Runs the scope under another time zone, then restores the process's own.
class TimeZone {
  public:
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        set_time_zone_variable(zone);
    }
    ~TimeZone() { set_time_zone_variable(saved_ ? saved_->c_str() : nullptr); }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

  private:
    std::optional<std::string> saved_;
};

inline std::tm local_tm(std::time_t t) {
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

inline std::tm utc_tm(std::time_t t) {
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
}

}  // namespace testing_support
