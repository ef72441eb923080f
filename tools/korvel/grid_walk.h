// Where each imported point sits in the scan's grid. readZfs returns the kept points without
// their line and pixel, so the host walks the scan once more through the SDK, line by line, with
// the tests the plug-in keeps a pixel by (inside the mask, measured, reflectance inside the
// window), in the same order; each kept pixel's coordinates must equal the imported point's
// bit for bit, which ties the two walks together.
#pragma once

#include <Eigen/Core>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/zfs/zfs.h"

namespace korvel::host {

class KeptPixelWalk {
  public:
    // Opens the scan; throws std::runtime_error when it cannot.
    KeptPixelWalk(const std::string& scanPath, const Eigen::MatrixXd& points);

    std::int32_t lines() const noexcept { return lines_; }
    std::int32_t pixels() const noexcept { return pixels_; }

    // The line and pixel of points first .. first + count - 1; calls continue where the last
    // ended (first must be the count handed out so far). Throws std::runtime_error when the scan
    // ends early or a kept pixel's coordinates differ from the imported point's (the scan
    // changed since the import), and what the SDK throws when it cannot read a line.
    void next(std::int64_t first, std::int64_t count, std::int32_t* rows, std::int32_t* columns);

  private:
    zfs::ZFSLinebylinePtr reader_;
    const Eigen::MatrixXd& points_;
    std::int32_t lines_ = 0;
    std::int32_t pixels_ = 0;
    int lo_ = 0, hi_ = 0;
    std::int32_t line_ = 0;  // where the walk goes on
    std::int32_t pixel_ = 0;
    std::int64_t handed_ = 0;
};

}  // namespace korvel::host

namespace korvel::host {

// The walk run ahead on a thread of its own, a block of positions at a time, while the caller
// packs and writes the points: the file's writing and the scan's reading overlap. Two blocks:
// bounded memory. What the walk throws reaches the caller of next().
class PrefetchedGrid {
  public:
    PrefetchedGrid(KeptPixelWalk& walk, std::int64_t total);
    ~PrefetchedGrid();
    PrefetchedGrid(const PrefetchedGrid&) = delete;
    PrefetchedGrid& operator=(const PrefetchedGrid&) = delete;

    // As KeptPixelWalk::next.
    void next(std::int64_t first, std::int64_t count, std::int32_t* rows, std::int32_t* columns);

  private:
    static constexpr std::int64_t kBlock = 1 << 16;
    struct Block {
        std::vector<std::int32_t> rows, columns;
        std::int64_t first = 0, count = 0;
        bool ready = false;
    };
    void produce();

    KeptPixelWalk& walk_;
    const std::int64_t total_;
    std::array<Block, 2> blocks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::exception_ptr failure_;
    bool stop_ = false;
    std::int64_t taken_ = 0;  // positions handed to the caller
    std::thread thread_;      // last: starts once everything above is set up
};

}  // namespace korvel::host
