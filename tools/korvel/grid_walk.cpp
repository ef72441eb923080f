/*
 * Works out the grid line and pixel of each imported point by walking the scan again through the
 * SDK. KeptPixelWalk repeats the plug-in's set-up and goes line by line, keeping only pixels that
 * pass the mask, measured and reflectance-window tests, and checks each kept pixel against the
 * next imported point; each call resumes where the last stopped, so ranges must be asked
 * consecutively from 0. PrefetchedGrid runs that walk on a worker thread into two alternating
 * blocks of 65536 positions, guarded by one mutex and condition variable. The consumer drains a
 * block and hands it back for refilling, and a failure of the walk is stored and rethrown to the
 * consumer.
 */
#include "tools/korvel/grid_walk.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "plugin/reader_state.h"

namespace korvel::host {

KeptPixelWalk::KeptPixelWalk(const std::string& scanPath, const Eigen::MatrixXd& points)
    : points_(points) {
    zf::FileName name;
    zfs::zfserr_t code = zfs::ZFS_ERR_UNKNOWN;
    // A path that does not convert leaves reader_ null too, so both failures end in the same error
    // below.
    if (name.fromUtf8(scanPath))
        reader_.reset(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &code));
    if (!reader_)
        throw std::runtime_error("cannot open the scan '" + scanPath +
                                 "' again for its grid positions");
    // The plug-in's set-up, step by step, so that the same pixels pass.
    const zfs::way_t mode =
        zfs::WayCounting::DetectWayModeFromZFSHeader(reader_->GetFirstZFSHeader());
    if (mode >= 0) reader_->InitWay(mode, 0.0, true);
    const zfs::ZFLineAccess& access = ReaderState::lineAccess(*reader_);
    // The inclusive reflectance window that next() drops pixels outside of, read once the way mode
    // is set.
    lo_ = access.rfMin;
    hi_ = access.rfMax;
    const zfs::ZFSFilter filter(reader_->GetFirstZFSHeader());
    reader_->FilterDefine(filter);
    pixels_ = ReaderState::pixelsPerLine(*reader_);
    lines_ = reader_->Lines();
    reader_->SkipTo(0, false);
    if (lines_ > 0) (void)reader_->Filter();
}

void KeptPixelWalk::next(std::int64_t first, std::int64_t count, std::int32_t* rows,
                         std::int32_t* columns) {
    // The range may not run past the imported points, since each kept pixel is compared with
    // points_.col(first + found).
    if (first != handed_ || count < 0 || first + count > points_.cols())
        throw std::logic_error("grid positions asked out of order");
    std::int64_t found = 0;
    // Resumes at line_ and pixel_ as the last call left them; the inner loop can stop mid-line
    // once count is reached, and ++pixel_ still runs, so pixel_ then names the first pixel not yet
    // visited.
    while (found < count && line_ < lines_) {
        for (; pixel_ < pixels_ && found < count; ++pixel_) {
            const int i = pixel_;
            reader_->Set(i, 0);
            if (!reader_->IsSetMask(i) || !reader_->IsSet(i)) continue;
            const int rf = reader_->Rf(nullptr);
            if (rf < lo_ || rf > hi_) continue;
            double xyz[3];
            reader_->XYZ(xyz[0], xyz[1], xyz[2], nullptr);
            // A bytewise comparison of the three doubles (a column of a 3-row matrix is
            // contiguous), so 0.0 against -0.0 or NaNs with other payloads count as different;
            // only an exact match ties the grid position to the point.
            if (std::memcmp(xyz, points_.col(first + found).data(), sizeof xyz) != 0)
                throw std::runtime_error(
                    "the scan differs from the imported points (changed since the import?)");
            rows[found] = line_;
            columns[found] = i;
            ++found;
        }
        if (pixel_ == pixels_) {
            reader_->NextLine(1);
            ++line_;
            pixel_ = 0;
            if (line_ < lines_) (void)reader_->Filter();
        }
    }
    if (found < count)
        throw std::runtime_error(
            "the scan holds fewer points than were imported (changed since the import?)");
    handed_ += count;
}

}  // namespace korvel::host

namespace korvel::host {

PrefetchedGrid::PrefetchedGrid(KeptPixelWalk& walk, std::int64_t total)
    : walk_(walk), total_(total) {
    for (Block& b : blocks_) {
        b.rows.resize(kBlock);
        b.columns.resize(kBlock);
    }
    // Started last, once both blocks are sized, so produce() never sees a block being resized.
    thread_ = std::thread([this] { produce(); });
}

PrefetchedGrid::~PrefetchedGrid() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock so a producer waiting for a block wakes, sees it and returns; join()
        // still waits for a walk_.next() already running.
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PrefetchedGrid::produce() {
    for (std::int64_t first = 0, b = 0; first < total_; first += kBlock, ++b) {
        // Block b covers positions from b * kBlock, and next() picks (taken_ / kBlock) % 2, so
        // both sides agree: position 70000 gives 70000 / 65536 = 1, the second block.
        Block& block = blocks_[static_cast<std::size_t>(b % 2)];
        {
            std::unique_lock lock(mutex_);
            // Waits until the consumer has emptied this block, so the walk runs at most two blocks
            // ahead.
            changed_.wait(lock, [&] { return stop_ || !block.ready; });
            if (stop_) return;
        }
        // The block is the walk's alone until it is marked ready.
        const std::int64_t n = std::min(kBlock, total_ - first);
        try {
            walk_.next(first, n, block.rows.data(), block.columns.data());
        } catch (...) {
            const std::lock_guard lock(mutex_);
            // The producer stops for good; a consumer waiting on a block that will never be ready
            // wakes and rethrows this.
            failure_ = std::current_exception();
            changed_.notify_all();
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            block.first = first;
            block.count = n;
            block.ready = true;
        }
        changed_.notify_all();
    }
}

void PrefetchedGrid::next(std::int64_t first, std::int64_t count, std::int32_t* rows,
                          std::int32_t* columns) {
    if (first != taken_ || count < 0 || first + count > total_)
        throw std::logic_error("grid positions asked out of order");
    while (count > 0) {
        Block& block = blocks_[static_cast<std::size_t>((taken_ / kBlock) % 2)];
        {
            std::unique_lock lock(mutex_);
            // A block already ready is still handed out even if failure_ is set meanwhile; the
            // failure surfaces only when a block that was never filled is wanted.
            changed_.wait(lock, [&] { return block.ready || failure_ != nullptr; });
            if (!block.ready) std::rethrow_exception(failure_);
        }
        const std::int64_t at = taken_ - block.first;
        // A request can span two blocks: n stops at the block's end and the loop goes on into the
        // other block.
        const std::int64_t n = std::min(count, block.count - at);
        std::memcpy(rows, block.rows.data() + at, static_cast<std::size_t>(n) * sizeof *rows);
        std::memcpy(columns, block.columns.data() + at,
                    static_cast<std::size_t>(n) * sizeof *columns);
        rows += n;
        columns += n;
        count -= n;
        taken_ += n;
        // Emptied: the producer may now refill it with the block two ahead.
        if (at + n == block.count) {
            {
                const std::lock_guard lock(mutex_);
                block.ready = false;
            }
            changed_.notify_all();
        }
    }
}

}  // namespace korvel::host
