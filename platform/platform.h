// The one place that knows which operating system we run on. Every OS specific of the tree
// sits behind these declarations; the POSIX and Windows sides live in posix/ and windows/.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// ---- Recursive lock -------------------------------------------------------------------------
// A lock that its owning thread may enter again. Windows: a critical section with spin count
// 4096; POSIX: a recursive pthread mutex. create_recursive_lock returns null when the lock
// cannot be set up; the other calls accept null and then do nothing.
struct RecursiveLock;
RecursiveLock* create_recursive_lock() noexcept;
void destroy_recursive_lock(RecursiveLock* lock) noexcept;
void lock(RecursiveLock* lock) noexcept;
void unlock(RecursiveLock* lock) noexcept;

// ---- Text -----------------------------------------------------------------------------------
// Wide text (UTF-16 on Windows, UTF-32 elsewhere) to UTF-8. Each invalid unit (a surrogate
// not paired in UTF-16, any surrogate value in UTF-32, a value beyond U+10FFFF) becomes U+FFFD;
// the rest of the text is kept. Empty or null text gives an empty string.
std::string wide_to_utf8(std::wstring_view text);
std::string wide_to_utf8(const wchar_t* text);

// ---- Time -----------------------------------------------------------------------------------
// Local broken-down time of t; false when the conversion fails.
bool local_time(std::time_t t, std::tm& out) noexcept;

// ---- Fault injection for tests ---------------------------------------------------------------
// The next n calls of create_recursive_lock fail as if the OS had refused them.
void fail_next_lock_creations(int n) noexcept;

}  // namespace platform
