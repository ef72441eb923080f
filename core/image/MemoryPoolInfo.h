// The byte budget of one device: admission of allocations and the count of bytes in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessyl {

// Every field is a separately allocated shared cell, so copies of a record (the registry entry
// and whoever took a copy of it) see and change the same counters. Copy and move assignment
// assign the four handles; a moved-from record holds no cells and may only be assigned to.
class MemoryPoolInfo {
  public:
    // A budget of `total` bytes (0 or less: unlimited, no accounting) of which `fraction` may be
    // in use; `used` starts at 0.
    MemoryPoolInfo(std::int64_t total, double fraction);
    // An unlimited budget, for lists that are sized before their entries are built.
    MemoryPoolInfo() : MemoryPoolInfo(0, 0.0) {}

    // Refuses, with MemoryPoolInfoException::out_of_memory, a request of `bytes` that exceeds
    // the free bytes or would leave less than (1 - fraction) of the total free. `unit` only
    // scales the figures in the message. Does not change `used`: the caller adds after a
    // successful allocation.
    void Alloc(std::uint64_t bytes, std::uint64_t unit) const;

    std::shared_ptr<std::atomic<std::int64_t>> used;
    std::shared_ptr<std::atomic<std::int64_t>> total;
    std::shared_ptr<std::atomic<double>> fraction;
    std::shared_ptr<std::atomic<double>> spare;
};

}  // namespace tessyl
