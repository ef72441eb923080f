#include "tools/korvel/grid_walk.h"

#include <cstring>
#include <stdexcept>

#include "plugin/reader_state.h"

namespace korvel::host {

KeptPixelWalk::KeptPixelWalk(const std::string& scanPath, const Eigen::MatrixXd& points)
    : points_(points) {
    zf::FileName name;
    zfs::zfserr_t code = zfs::ZFS_ERR_UNKNOWN;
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
    if (first != handed_ || count < 0 || first + count > points_.cols())
        throw std::logic_error("grid positions asked out of order");
    std::int64_t found = 0;
    while (found < count && line_ < lines_) {
        for (; pixel_ < pixels_ && found < count; ++pixel_) {
            const int i = pixel_;
            reader_->Set(i, 0);
            if (!reader_->IsSetMask(i) || !reader_->IsSet(i)) continue;
            const int rf = reader_->Rf(nullptr);
            if (rf < lo_ || rf > hi_) continue;
            double xyz[3];
            reader_->XYZ(xyz[0], xyz[1], xyz[2], nullptr);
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
