#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <string>
#include <thread>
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

// Lines are read from the file in runs of about this many bytes (at least one line), the next
// run read ahead while the walk goes over the current one: large enough that handing runs over
// costs little beside the walk, small enough that two runs sit in the processor's cache.
constexpr std::uint64_t kRunBytes = 1024 * 1024;

}  // namespace

// Everything computed once at open so that no per-pixel call needs trigonometry or division.
struct ZFSLinebyline::Tables {
    std::vector<double> cosAz, sinAz;  // per line
    std::vector<int> columnOfLine;
    std::vector<double> cosEl, sinEl;  // per pixel index, plus one zero entry
    std::vector<int> rowOfPixel;
};

namespace {

// Reads the run of lines after the walk's current one on a thread of its own while the walk
// goes over the current run, so that copying the records out of the file overlaps the caller's
// work instead of adding to it. One job at a time; the thread starts with the first job and is
// joined when the reader is released.
class ReadAhead {
  public:
    ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() { stop(); }

    bool pending() const noexcept { return pending_; }
    bool holds(std::int32_t line) const noexcept {
        return pending_ && line >= first_ && line < first_ + count_;
    }
    std::int32_t first() const noexcept { return first_; }
    std::int32_t count() const noexcept { return count_; }

    // Starts reading lines [first, first + count) into out, after waiting for and dropping any
    // earlier job. False (and nothing started) when no thread can be had: the walk then reads
    // for itself.
    bool start(const zf::ScanFile& file, std::int32_t first, std::int32_t count,
               std::uint8_t* out) noexcept {
        discard();
        if (broken_) return false;
        try {
            if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                file_ = &file;
                first_ = first;
                count_ = count;
                out_ = out;
                ok_ = false;
                queued_ = true;
                done_ = false;
            }
            cv_.notify_all();
        } catch (...) {  // no thread or no lock: read in the walk instead
            broken_ = true;
            return false;
        }
        pending_ = true;
        return true;
    }

    // Waits for the job; true when its lines were read, otherwise `failure` says why.
    bool collect(zf::ReadFailure& failure) noexcept {
        wait();
        pending_ = false;
        if (!ok_) failure = failure_;
        return ok_;
    }

    // Waits for a job nobody needs any more, so that its buffer may be reused.
    void discard() noexcept {
        if (!pending_) return;
        wait();
        pending_ = false;
    }

  private:
    void wait() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
    }

    void stop() noexcept {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    void work() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return queued_ || stopping_; });
            if (stopping_) return;
            queued_ = false;
            const zf::ScanFile* file = file_;
            const std::int32_t first = first_, count = count_;
            std::uint8_t* out = out_;
            lock.unlock();
            zf::ReadFailure failure;
            const bool ok = file->readLines(first, count, out, failure);
            lock.lock();
            ok_ = ok;
            failure_ = failure;
            done_ = true;
            cv_.notify_all();
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_ while a job runs.
    const zf::ScanFile* file_ = nullptr;
    std::int32_t first_ = 0;
    std::int32_t count_ = 0;
    std::uint8_t* out_ = nullptr;
    bool queued_ = false;
    bool done_ = false;
    bool ok_ = false;
    bool stopping_ = false;
    zf::ReadFailure failure_;
    // The walk's own.
    bool pending_ = false;  // a job was started and not yet collected
    bool broken_ = false;   // starting a thread failed once: no more tries
};

}  // namespace

// The open file and the records read from it: the run of lines the walk is in, the next run
// being read ahead, and one other line for the calls that look beyond the current line
// (physical2image, RfComp through a copied access). Buffers are allocated at open and never
// move, so pointers into them stay valid; what they hold changes as the reader reads. Once a
// read the walk needed has failed nothing more is read: the reader is done, and says so at
// every move.
struct ZFSLinebyline::Source {
    std::unique_ptr<zf::ScanFile> file;
    std::int32_t lines = 0;
    std::size_t lineBytes = 0;
    std::int32_t runCapacity = 0;         // lines a run buffer holds
    std::unique_ptr<std::uint8_t[]> run;  // not zeroed: every byte is read before it is used
    std::int32_t runFirst = 0;            // lines [runFirst, runFirst + runCount) are in `run`
    std::int32_t runCount = 0;
    std::unique_ptr<std::uint8_t[]> spare;  // where the next run is read ahead
    std::unique_ptr<std::uint8_t[]> other;
    std::int32_t otherLine = -1;  // the line in `other`, -1: none
    bool failed = false;          // a read failed: nothing is read any more
    zf::ReadFailure failure;
    ReadAhead ahead;  // last, so that its thread is joined before the file and buffers go

    const std::uint8_t* inRun(std::int32_t line) const noexcept {
        if (line < runFirst || line >= runFirst + runCount) return nullptr;
        return run.get() + static_cast<std::size_t>(line - runFirst) * lineBytes;
    }

    // The records of `line` for the walk: from the run, from the run read ahead, or from a new
    // run read here around it (after it when walking forwards, before it when stepping back).
    // Null when the read fails.
    const std::uint8_t* walkTo(std::int32_t line) noexcept {
        if (failed) return nullptr;
        if (const std::uint8_t* p = inRun(line)) return p;
        runCount = 0;  // its buffer is refilled below; partly, if a read fails
        if (ahead.holds(line)) {
            const std::int32_t first = ahead.first(), count = ahead.count();
            if (!ahead.collect(failure)) return fail();
            std::swap(run, spare);
            runFirst = first;
            runCount = count;
        } else {
            ahead.discard();  // it writes into `spare`, which a read below may hand out again
            const bool back = line == runFirst - 1;
            const std::int32_t first = back ? std::max(0, line - runCapacity + 1) : line;
            const std::int32_t count = std::min(runCapacity, lines - first);
            if (!file->readLines(first, count, run.get(), failure)) return fail();
            runFirst = first;
            runCount = count;
        }
        const std::int32_t next = runFirst + runCount;
        if (next < lines)
            ahead.start(*file, next, std::min(runCapacity, lines - next), spare.get());
        return inRun(line);
    }

    // The records of a line other than the walk's: from the run when it holds the line,
    // otherwise read into `other` (kept until another line is asked for). Null on failure.
    const std::uint8_t* look(std::int32_t line) noexcept {
        if (const std::uint8_t* p = inRun(line)) return p;
        if (line == otherLine) return other.get();
        if (failed) return nullptr;
        otherLine = -1;
        if (!file->readLines(line, 1, other.get(), failure)) return fail();
        otherLine = line;
        return other.get();
    }

    const std::uint8_t* fail() noexcept {
        failed = true;
        return nullptr;
    }
};

// ---- The exception ----------------------------------------------------------------------------

ZFSReadError::ZFSReadError(const std::string& utf8Path, Cause cause, const std::string& what)
    : std::runtime_error(what),
      path_(std::make_shared<const std::string>(utf8Path)),
      cause_(cause) {}

ZFSReadError::~ZFSReadError() = default;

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
            return L"The path names a folder, a device, a pipe or a socket, not a scan file.";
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
            return L"The scan file's header puts its sections at offsets where no scan has them.";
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
        case ZFS_ERR_CHANGED:
            return L"The scan file changed while it was being opened: it became shorter.";
        case ZFS_ERR_NAME_TOO_LONG:
            return L"The file name is too long: the path, or a folder or file name in it, is "
                   L"longer than the system allows.";
        case ZFS_ERR_GAP_NOT_ZERO:
            return L"The scan file is damaged: the padding between its sections holds bytes "
                   L"other than zero.";
        case ZFS_ERR_BAD_FILE_SIZE:
            return L"The scan file's header gives a file size that does not match the sections "
                   L"it describes.";
        case ZFS_ERR_STRAY_POSE_CHECKSUM:
            return L"The scan file's header gives a checksum for a transformation the scan does "
                   L"not have.";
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

        auto src = std::make_unique<Source>();
        src->lines = L;
        src->lineBytes = static_cast<std::size_t>(file->lineBytes());
        if (L > 0 && P > 0) {
            src->runCapacity = static_cast<std::int32_t>(std::clamp<std::uint64_t>(
                kRunBytes / src->lineBytes, 1, static_cast<std::uint64_t>(L)));
            const auto runBytes = static_cast<std::size_t>(src->runCapacity) * src->lineBytes;
            src->run = std::make_unique_for_overwrite<std::uint8_t[]>(runBytes);
            if (src->runCapacity < L)  // more than one run: the next one is read ahead
                src->spare = std::make_unique_for_overwrite<std::uint8_t[]>(runBytes);
            src->other = std::make_unique_for_overwrite<std::uint8_t[]>(src->lineBytes);
        }
        reader->source_ = std::move(src);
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
    r.source_->file = std::move(file);
    if (!r.moveTo(0)) {
        // The file shrank (or failed) between its check and the first line's read.
        e = r.source_->failure.kind == zf::ReadFailure::Kind::Failed ? ZFS_ERR_READ_FAILED
                                                                     : ZFS_ERR_CHANGED;
        return nullptr;
    }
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

bool ZFSLinebyline::moveTo(int line) noexcept {
    // After a failed read every move fails, also one that needs no read: a failure that a
    // noexcept call could only answer with NaN is reported at the latest by the next move.
    const std::uint8_t* records = nullptr;
    bool ok = !source_->failed;
    if (ok && line < header_.lines && m_pixelsPerLine > 0) {
        records = source_->walkTo(line);
        ok = records != nullptr;
    }
    m_lineAccess.records_ = records;
    m_lineAccess.pixels_ = records != nullptr ? m_pixelsPerLine : 0;
    heldLine_ = records != nullptr ? line : -1;
    if (ok) m_lineAccess.line_ = line;  // a failed move leaves the reader where it was, lineless
    if (ok && line < header_.lines) {
        cosAz_ = tables_->cosAz[static_cast<std::size_t>(line)];
        sinAz_ = tables_->sinAz[static_cast<std::size_t>(line)];
    } else {
        cosAz_ = 0.0;
        sinAz_ = 0.0;
    }
    clearPixel();
    return ok;
}

void ZFSLinebyline::moveOrThrow(int line) {
    if (!moveTo(line)) throwReadFailure();
}

void ZFSLinebyline::throwReadFailure() const {
    const Source& src = *source_;
    const zf::ReadFailure& f = src.failure;
    const std::string& path = src.file->path();
    const std::string lines = f.lineCount > 1 ? "lines " + std::to_string(f.firstLine) + " to " +
                                                    std::to_string(f.firstLine + f.lineCount - 1)
                                              : "line " + std::to_string(f.firstLine);
    const std::string where = lines + ", bytes " + std::to_string(f.offset) + " to " +
                              std::to_string(f.offset + f.length);
    if (f.kind == zf::ReadFailure::Kind::Failed)
        throw ZFSReadError(path, ZFSReadError::Cause::ReadFailed,
                           "The scan file '" + path +
                               "' could not be read while it was being read (" + where +
                               "): " + zf::describeSystemError(f.osError) + ".");
    throw ZFSReadError(path, ZFSReadError::Cause::Changed,
                       "The scan file '" + path + "' changed while it was being read: it is now " +
                           std::to_string(f.sizeNow) + " bytes long, not " +
                           std::to_string(f.sizeAtOpen) +
                           " as when it was opened, and no longer holds all of " + where + ".");
}

bool ZFSLinebyline::SkipTo(int line, bool relative) {
    const long long base = relative ? m_lineAccess.line_ : 0;
    const long long target = base + line;
    if (target < 0 || target > header_.lines) return false;
    moveOrThrow(static_cast<int>(target));
    return target < header_.lines;
}

bool ZFSLinebyline::NextLine(int count) {
    long long target = static_cast<long long>(m_lineAccess.line_) + count;
    if (target < 0) target = 0;
    if (target > header_.lines) target = header_.lines;
    moveOrThrow(static_cast<int>(target));
    return target < header_.lines;
}

const std::uint8_t* ZFSLinebyline::otherLine(int line) const noexcept {
    return source_->look(line);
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
    // The reader's own access, as the plug-in passes it, costs no more than it did with the
    // whole file in memory; any other access goes the long way, as a tail call.
    if (&access != &m_lineAccess) return rfCompThrough(access);
    if (static_cast<unsigned>(pixel_) >= static_cast<unsigned>(m_lineAccess.pixels_))
        return std::numeric_limits<double>::quiet_NaN();
    return record_float(m_lineAccess.records_ + static_cast<std::size_t>(pixel_) * fmt::kRecordSize,
                        fmt::kRecRfComp);
}

double ZFSLinebyline::rfCompThrough(const ZFLineAccess& access) const noexcept {
    if (static_cast<unsigned>(pixel_) >= static_cast<unsigned>(access.pixels_))
        return std::numeric_limits<double>::quiet_NaN();
    // Only the line number of a copied access is trusted: the buffer its pointer points into
    // may have been refilled with other lines since.
    const std::uint8_t* records =
        access.line_ == heldLine_ ? m_lineAccess.records_ : otherLine(access.line_);
    if (records == nullptr) return std::numeric_limits<double>::quiet_NaN();
    return record_float(records + static_cast<std::size_t>(pixel_) * fmt::kRecordSize,
                        fmt::kRecRfComp);
}

// Shared by both ways into physical2image; pixel and line are inside the scan.
inline bool ZFSLinebyline::cellOf(const std::uint8_t* records, int pixel, int line,
                                  std::pair<int, int>& cell) const noexcept {
    if ((records[static_cast<std::size_t>(pixel) * fmt::kRecordSize + fmt::kRecFlags] &
         fmt::kPixNoImage) != 0)
        return false;
    const int column = columnOfLine_[line];
    const int row = rowOfPixel_[pixel];
    if (column < 0 || row < 0) return false;
    cell = {column, row};
    return true;
}

bool ZFSLinebyline::physical2image(std::pair<int, int> pixelLine, std::pair<int, int>& cell) const {
    const auto [pixel, line] = pixelLine;
    if (static_cast<unsigned>(pixel) >= static_cast<unsigned>(m_pixelsPerLine) ||
        static_cast<unsigned>(line) >= static_cast<unsigned>(header_.lines))
        return false;
    // Another line than the one held is a tail call, so that the usual case sets up no frame.
    if (line != heldLine_) return cellElsewhere(pixel, line, cell);
    return cellOf(m_lineAccess.records_, pixel, line, cell);
}

bool ZFSLinebyline::cellElsewhere(int pixel, int line, std::pair<int, int>& cell) const {
    const std::uint8_t* records = otherLine(line);
    if (records == nullptr) throwReadFailure();
    return cellOf(records, pixel, line, cell);
}

}  // namespace zfs
