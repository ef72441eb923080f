#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "sdk/format/ScanFormat.h"
#include "sdk/zfcore/ScanFile.h"
#include "sdk/zfs/zfs.h"

namespace zfs {

namespace fmt = zfscan::format;

namespace {

// Where the cursor points when there is no current pixel: a record of zeros reads as range 0,
// reflectance 0, outside the mask, no return.
constexpr std::uint8_t kNoRecord[fmt::kRecordSize] = {};
const std::uint8_t* const kNoCursor = kNoRecord;

inline float record_float(const std::uint8_t* rec, std::size_t off) noexcept {
    return fmt::load<float>(rec + off);
}
inline std::int32_t record_int(const std::uint8_t* rec, std::size_t off) noexcept {
    return fmt::load<std::int32_t>(rec + off);
}

// Equirectangular grid of width W and height W / 2: column from the azimuth (0 at the left
// edge, one full turn across), row from the elevation (zenith at the top, nadir at the bottom).
// Clamped, the cell is always inside the grid; unclamped (the header flag for fixtures of an
// SDK that does not clamp), a full turn gives column W and the nadir row H.
int column_of(double azimuth, int width, bool clamp) noexcept {
    if (!std::isfinite(azimuth)) return -1;
    constexpr double kTurn = 2.0 * std::numbers::pi;
    double a = std::fmod(azimuth, kTurn);
    if (a < 0.0) a += kTurn;  // a tiny negative azimuth rounds to a full turn here
    auto c = static_cast<long long>(std::floor(a / kTurn * width));  // 0 to width
    if (clamp && c >= width) c = width - 1;
    if (c < 0) c = 0;
    return static_cast<int>(c);
}

int row_of(double elevation, int height, bool clamp) noexcept {
    constexpr double kHalf = std::numbers::pi / 2.0;
    if (height <= 0 || !(elevation >= -kHalf && elevation <= kHalf)) return -1;
    auto r = static_cast<long long>(std::floor((kHalf - elevation) / std::numbers::pi * height));
    if (clamp && r >= height) r = height - 1;  // the nadir itself gives height
    if (r < 0) r = 0;
    return static_cast<int>(r);
}

}  // namespace

// Everything computed once at open so that no per-pixel call needs trigonometry or division.
struct ZFSLinebyline::Tables {
    std::vector<double> cosAz, sinAz;  // per line
    std::vector<int> columnOfLine;
    std::vector<double> cosEl, sinEl;  // per pixel index, plus one zero entry
    std::vector<int> rowOfPixel;
};

// ---- Error texts ------------------------------------------------------------------------------

const wchar_t* ZFSErrorString(zfserr_t code) noexcept {
    switch (code) {
        case ZFS_OK:
            return L"No error: the scan was opened.";
        case ZFS_ERR_UNKNOWN:
            return L"Unknown error: the scan library reported nothing.";
        case ZFS_ERR_INVALID_NAME:
            return L"The file name is empty or is not valid UTF-8 text.";
        case ZFS_ERR_INVALID_MODE:
            return L"The open mode is not one this library supports.";
        case ZFS_ERR_NOT_FOUND:
            return L"The scan file does not exist.";
        case ZFS_ERR_ACCESS_DENIED:
            return L"The scan file may not be read: access was denied.";
        case ZFS_ERR_NOT_A_FILE:
            return L"The path names a folder or a device, not a scan file.";
        case ZFS_ERR_READ_FAILED:
            return L"The scan file could not be read.";
        case ZFS_ERR_EMPTY:
            return L"The scan file is empty.";
        case ZFS_ERR_BAD_MAGIC:
            return L"The file is not a scan file: it does not start like one.";
        case ZFS_ERR_BAD_VERSION:
            return L"The scan file was written in a format version this library cannot read.";
        case ZFS_ERR_TRUNCATED:
            return L"The scan file is cut short: it ends before all of its data.";
        case ZFS_ERR_TRAILING_DATA:
            return L"The scan file has unexpected bytes after the end of its data.";
        case ZFS_ERR_HEADER_CHECKSUM:
            return L"The scan file's header is damaged: its checksum does not match.";
        case ZFS_ERR_BAD_HEADER:
            return L"The scan file's header holds values that no scan can have.";
        case ZFS_ERR_BAD_DIMENSIONS:
            return L"The scan file's header gives a negative number of lines or pixels.";
        case ZFS_ERR_TOO_MANY_PIXELS:
            return L"The scan is too large: lines times pixels exceeds 2147483647.";
        case ZFS_ERR_EXCEEDS_FILE:
            return L"The scan file's header promises more lines and pixels than the file holds.";
        case ZFS_ERR_BAD_IMAGE_WIDTH:
            return L"The scan file's panorama width is zero, negative or far too large.";
        case ZFS_ERR_BAD_LAYOUT:
            return L"The scan file's sections are not where its header says they belong.";
        case ZFS_ERR_ANGLES_CHECKSUM:
            return L"The scan file's angle tables are damaged: their checksum does not match.";
        case ZFS_ERR_POSE_CHECKSUM:
            return L"The scan file's transformation is damaged: its checksum does not match.";
        case ZFS_ERR_PIXELS_CHECKSUM:
            return L"The scan file's pixel data is damaged: its checksum does not match.";
        case ZFS_ERR_MAP_FAILED:
            return L"The scan file could not be mapped into memory.";
        case ZFS_ERR_OUT_OF_MEMORY:
            return L"There is not enough memory to open the scan.";
    }
    return L"Unknown error code.";
}

// ---- Small classes ----------------------------------------------------------------------------

way_t WayCounting::DetectWayModeFromZFSHeader(const ZFSHeader* header) noexcept {
    return header != nullptr ? header->wayMode : WAY_NONE;
}

ZFSFilter::ZFSFilter(const ZFSHeader* header) noexcept {
    if (header != nullptr) {
        defined_ = true;
        rfMin_ = header->rfMin;
        rfMax_ = header->rfMax;
    }
}

void ZFTRMatrix::GetTRMatrix4x4(double* out16) const noexcept {
    if (out16 == nullptr) return;
    for (int i = 0; i < 16; ++i) out16[i] = m_[i];
}

void ZFTRMatrix::Apply(double& x, double& y, double& z) const noexcept {
    if (!has_) return;
    const double px = x, py = y, pz = z;
    x = m_[0] * px + m_[1] * py + m_[2] * pz + m_[3];
    y = m_[4] * px + m_[5] * py + m_[6] * pz + m_[7];
    z = m_[8] * px + m_[9] * py + m_[10] * pz + m_[11];
}

ZFRf::ZFRf() noexcept : cursor_(&kNoCursor) {}

math::rgb ZFRf::rgbrgb() const noexcept {
    const std::uint8_t* rec = *cursor_;
    const std::uint8_t flags = rec[fmt::kRecFlags];
    if (showMask_ && (flags & fmt::kPixInMask) == 0) return kMaskColour;
    if (showMinmax_) {
        const std::int32_t rf = record_int(rec, fmt::kRecRf);
        if (rf < rfMin_) return kBelowMinColour;
        if (rf > rfMax_) return kAboveMaxColour;
    }
    if (colour_) return {rec[fmt::kRecRed], rec[fmt::kRecGreen], rec[fmt::kRecBlue]};
    const float c = record_float(rec, fmt::kRecRfComp);
    const float clamped = c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f;  // NaN fails c > 0
    const auto grey = static_cast<std::uint8_t>(clamped * 255.0f + 0.5f);
    return {grey, grey, grey};
}

void ZFSLinebylineDeleter::operator()(ZFSLinebyline* reader) const noexcept {
    ZFSLinebyline::ReleaseLineByLine(reader);
}

// ---- The reader -------------------------------------------------------------------------------

ZFSLinebyline::ZFSLinebyline() noexcept : cur_(kNoRecord) {}

ZFSLinebyline::~ZFSLinebyline() = default;

ZFSLinebyline* ZFSLinebyline::OpenLineByLine(const zf::FileName& name, int mode,
                                             zfserr_t* err) noexcept {
    zfserr_t localErr = ZFS_ERR_UNKNOWN;
    zfserr_t& e = err != nullptr ? *err : localErr;
    if ((mode & ZFS_OPEN_LINES) == 0 || (mode & ~(ZFS_OPEN_LINES | ZFS_OPEN_COLOR)) != 0) {
        e = ZFS_ERR_INVALID_MODE;
        return nullptr;
    }
    std::unique_ptr<zf::ScanFile> file = zf::ScanFile::open(name, e);
    if (!file) return nullptr;

    ZFSLinebylinePtr reader(new (std::nothrow) ZFSLinebyline);
    if (!reader) {
        e = ZFS_ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    const zf::ScanFileHeader& h = file->header();
    const int L = h.lines;
    const int P = h.pixelsPerLine;
    const int W = h.imageWidth;
    const int H = W / 2;
    try {
        auto t = std::make_unique<Tables>();
        t->cosAz.resize(static_cast<std::size_t>(L));
        t->sinAz.resize(static_cast<std::size_t>(L));
        t->columnOfLine.resize(static_cast<std::size_t>(L));
        for (int l = 0; l < L; ++l) {
            const double az = file->lineAzimuth(l);
            t->cosAz[static_cast<std::size_t>(l)] = std::cos(az);
            t->sinAz[static_cast<std::size_t>(l)] = std::sin(az);
            t->columnOfLine[static_cast<std::size_t>(l)] = column_of(az, W, !h.unclampedImage);
        }
        t->cosEl.assign(static_cast<std::size_t>(P) + 1, 0.0);
        t->sinEl.assign(static_cast<std::size_t>(P) + 1, 0.0);
        t->rowOfPixel.resize(static_cast<std::size_t>(P));
        for (int p = 0; p < P; ++p) {
            const double el = file->pixelElevation(p);
            t->cosEl[static_cast<std::size_t>(p)] = std::cos(el);
            t->sinEl[static_cast<std::size_t>(p)] = std::sin(el);
            t->rowOfPixel[static_cast<std::size_t>(p)] = row_of(el, H, !h.unclampedImage);
        }
        reader->tables_ = std::move(t);
    } catch (const std::bad_alloc&) {
        e = ZFS_ERR_OUT_OF_MEMORY;
        return nullptr;
    }

    ZFSLinebyline& r = *reader;
    r.header_.version = static_cast<int>(h.version);
    r.header_.lines = L;
    r.header_.pixelsPerLine = P;
    r.header_.imageWidth = W;
    r.header_.rfMin = h.rfMin;
    r.header_.rfMax = h.rfMax;
    r.header_.wayMode = static_cast<way_t>(h.wayMode);
    r.header_.hasColour = h.colour;
    r.header_.hasTransform = h.transform;
    r.colour_ = h.colour && (mode & ZFS_OPEN_COLOR) != 0;
    r.trMatrix.has_ = file->pose(r.trMatrix.m_);

    r.m_pixelsPerLine = P;
    r.m_imageWidth = W;
    r.m_lineAccess.rfMin = h.rfMin;
    r.m_lineAccess.rfMax = h.rfMax;

    r.rfColor.cursor_ = &r.cur_;
    r.rfColor.colour_ = r.colour_;
    r.rfColor.rfMin_ = h.rfMin;
    r.rfColor.rfMax_ = h.rfMax;

    r.cosEl_ = r.tables_->cosEl.data();
    r.sinEl_ = r.tables_->sinEl.data();
    r.columnOfLine_ = r.tables_->columnOfLine.data();
    r.rowOfPixel_ = r.tables_->rowOfPixel.data();
    r.records_ = file->records();
    r.file_ = std::move(file);
    r.moveTo(0);
    e = ZFS_OK;
    return reader.release();
}

void ZFSLinebyline::ReleaseLineByLine(ZFSLinebyline* reader) noexcept {
    delete reader;
}

bool ZFSLinebyline::InitWay(way_t mode, double offset, bool fromFirstLine) noexcept {
    (void)fromFirstLine;
    if ((mode != WAY_ONE && mode != WAY_TWO) || !std::isfinite(offset)) return false;
    way_ = mode;
    return true;
}

bool ZFSLinebyline::FilterDefine(const ZFSFilter& filter) noexcept {
    if (!filter.IsDefined()) return false;
    filter_ = filter;
    return true;
}

LineFilterResult ZFSLinebyline::Filter() const noexcept {
    LineFilterResult res;
    const int n = m_lineAccess.pixels_;
    if (n > 0) {
        res.line = m_lineAccess.line_;
        res.pixels = n;
    }
    if (!filter_.IsDefined()) return res;
    res.defined = true;
    const std::uint8_t* rec = m_lineAccess.records_;
    const int lo = filter_.RfMin();
    const int hi = filter_.RfMax();
    constexpr std::uint8_t kBoth = fmt::kPixInMask | fmt::kPixValid;
    int valid = 0;
    int inWindow = 0;
    for (int i = 0; i < n; ++i, rec += fmt::kRecordSize) {
        const bool v = (rec[fmt::kRecFlags] & kBoth) == kBoth;
        const std::int32_t rf = record_int(rec, fmt::kRecRf);
        valid += v;
        inWindow += v && rf >= lo && rf <= hi;
    }
    res.valid = valid;
    res.inWindow = inWindow;
    return res;
}

void ZFSLinebyline::clearPixel() noexcept {
    cur_ = kNoRecord;
    pixel_ = m_pixelsPerLine;
}

void ZFSLinebyline::moveTo(int line) noexcept {
    m_lineAccess.line_ = line;
    if (line < header_.lines && m_pixelsPerLine > 0) {
        m_lineAccess.records_ = records_ + static_cast<std::size_t>(line) *
                                               static_cast<std::size_t>(m_pixelsPerLine) *
                                               fmt::kRecordSize;
        m_lineAccess.pixels_ = m_pixelsPerLine;
    } else {
        m_lineAccess.records_ = nullptr;
        m_lineAccess.pixels_ = 0;
    }
    if (line < header_.lines) {
        cosAz_ = tables_->cosAz[static_cast<std::size_t>(line)];
        sinAz_ = tables_->sinAz[static_cast<std::size_t>(line)];
    } else {
        cosAz_ = 0.0;
        sinAz_ = 0.0;
    }
    clearPixel();
}

bool ZFSLinebyline::SkipTo(int line, bool relative) noexcept {
    const long long base = relative ? m_lineAccess.line_ : 0;
    const long long target = base + line;
    if (target < 0 || target > header_.lines) return false;
    moveTo(static_cast<int>(target));
    return target < header_.lines;
}

bool ZFSLinebyline::NextLine(int count) {
    long long target = static_cast<long long>(m_lineAccess.line_) + count;
    if (target < 0) target = 0;
    if (target > header_.lines) target = header_.lines;
    moveTo(static_cast<int>(target));
    return target < header_.lines;
}

bool ZFSLinebyline::Set(int pixel, int reserved) noexcept {
    if (static_cast<unsigned>(pixel) >= static_cast<unsigned>(m_lineAccess.pixels_) ||
        reserved != 0) {
        clearPixel();
        return false;
    }
    pixel_ = pixel;
    cur_ = m_lineAccess.records_ + static_cast<std::size_t>(pixel) * fmt::kRecordSize;
    return true;
}

bool ZFSLinebyline::IsSetMask(int pixel) const noexcept {
    if (static_cast<unsigned>(pixel) >= static_cast<unsigned>(m_lineAccess.pixels_)) return false;
    return (m_lineAccess
                .records_[static_cast<std::size_t>(pixel) * fmt::kRecordSize + fmt::kRecFlags] &
            fmt::kPixInMask) != 0;
}

bool ZFSLinebyline::IsSet(int pixel) const noexcept {
    if (static_cast<unsigned>(pixel) >= static_cast<unsigned>(m_lineAccess.pixels_)) return false;
    return (m_lineAccess
                .records_[static_cast<std::size_t>(pixel) * fmt::kRecordSize + fmt::kRecFlags] &
            fmt::kPixValid) != 0;
}

int ZFSLinebyline::Rf(bool* inWindow) const noexcept {
    const std::int32_t rf = record_int(cur_, fmt::kRecRf);
    if (inWindow != nullptr) *inWindow = rf >= m_lineAccess.rfMin && rf <= m_lineAccess.rfMax;
    return rf;
}

void ZFSLinebyline::XYZ(double& x, double& y, double& z,
                        const ZFTRMatrix* transform) const noexcept {
    const double r = record_float(cur_, fmt::kRecRange);
    const double horizontal = r * cosEl_[pixel_];
    x = horizontal * cosAz_;
    y = horizontal * sinAz_;
    z = r * sinEl_[pixel_];
    if (transform != nullptr) transform->Apply(x, y, z);
}

double ZFSLinebyline::RfComp(const ZFLineAccess& access) const noexcept {
    if (static_cast<unsigned>(pixel_) >= static_cast<unsigned>(access.pixels_))
        return std::numeric_limits<double>::quiet_NaN();
    return record_float(access.records_ + static_cast<std::size_t>(pixel_) * fmt::kRecordSize,
                        fmt::kRecRfComp);
}

bool ZFSLinebyline::physical2image(std::pair<int, int> pixelLine,
                                   std::pair<int, int>& cell) const noexcept {
    const auto [pixel, line] = pixelLine;
    if (static_cast<unsigned>(pixel) >= static_cast<unsigned>(m_pixelsPerLine) ||
        static_cast<unsigned>(line) >= static_cast<unsigned>(header_.lines))
        return false;
    const std::size_t index =
        static_cast<std::size_t>(line) * static_cast<std::size_t>(m_pixelsPerLine) +
        static_cast<std::size_t>(pixel);
    if ((records_[index * fmt::kRecordSize + fmt::kRecFlags] & fmt::kPixNoImage) != 0) return false;
    const int column = columnOfLine_[line];
    const int row = rowOfPixel_[pixel];
    if (column < 0 || row < 0) return false;
    cell = {column, row};
    return true;
}

}  // namespace zfs
