/*
 * Admits or refuses one allocation against a device's byte budget by reading the shared used,
 * total and fraction cells. A refusal throws out_of_memory with the request and the free bytes
 * expressed in the caller's unit.
 */
#include "core/image/MemoryPoolInfo.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "core/image/Exceptions.h"

namespace tessyl {

namespace {

// A figure of the refusal text: the quotient, or 1 when it is below one unit.
template <class Bytes>
std::string figure(Bytes value, Bytes unit) {
    const Bytes units = value / unit;
    // Example: 512 bytes in a unit of 1024 show as 1; a negative free figure also shows as 1.
    return units < 1 ? std::string("1") : std::to_string(units);
}

}  // namespace

MemoryPoolInfo::MemoryPoolInfo(std::int64_t totalBytes, double share)
    : used(std::make_shared<std::atomic<std::int64_t>>(0)),
      total(std::make_shared<std::atomic<std::int64_t>>(totalBytes)),
      fraction(std::make_shared<std::atomic<double>>(share)),
      spare(std::make_shared<std::atomic<double>>(0.0)) {}

void MemoryPoolInfo::Alloc(std::uint64_t bytes, std::uint64_t unit) const {
    const std::int64_t inUse = used->load();
    const std::int64_t budget = total->load();
    const double share = fraction->load();
    // A budget of 0 or less admits every request without checks.
    if (budget <= 0) return;

    const std::int64_t freeBytes = budget - inUse;
    // Compared as unsigned, a negative free figure (more in use than the budget) would admit
    // anything.
    const bool fits = freeBytes >= 0 && bytes <= static_cast<std::uint64_t>(freeBytes);
    // A unit of 0 is taken as 1, so the figures never divide by zero.
    const std::uint64_t scale = unit == 0 ? 1 : unit;
    const auto refusal = [&] {
        // The unit is clamped to the largest int64_t, so the signed free figure is divided by a
        // positive signed unit.
        return "MemoryPoolInfo Alloc - Not enough memory (" + figure(bytes, scale) + ") (" +
               figure(freeBytes, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                     scale, std::numeric_limits<std::int64_t>::max()))) +
               ")";
    };
    if (!fits) throw MemoryPoolInfoException::out_of_memory(refusal());

    // Example: a budget of 1000 with fraction 0.9 gives a reserve of 100; with 300 free, a request
    // of 250 leaves 50, so it is refused and the message ends in "(0.90)".
    const auto reserve = static_cast<std::int64_t>((1.0 - share) * static_cast<double>(budget));
    if (freeBytes - static_cast<std::int64_t>(bytes) < reserve) {
        char digits[64];
        const auto [end, ec] =
            std::to_chars(digits, digits + sizeof digits, share, std::chars_format::fixed, 2);
        const std::string shown = ec == std::errc{} ? std::string(digits, end) : std::string();
        throw MemoryPoolInfoException::out_of_memory(refusal() + " (" + shown + ")");
    }
}

}  // namespace tessyl
