// The scan library's interface: open a scan, walk it line by line and pixel by pixel, read its
// pose, colour and panorama mapping.
//
// A walk, in short:
//
//     zf::FileName name;
//     name.fromUtf8(path);
//     zfs::zfserr_t err = zfs::ZFS_ERR_UNKNOWN;
//     zfs::ZFSLinebylinePtr reader(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &err));
//     if (!reader) { use zfs::ZFSErrorString(err); }
//     reader->SkipTo(0, false);
//     for (int l = 0; l < reader->Lines(); ++l, reader->NextLine(1))
//         for (int i = 0; i < pixels; ++i) { reader->Set(i, 0); ... }
//
// The reader is single-threaded: one thread at a time per reader. Separate readers share
// nothing.
//
// A scan file that changes while it is read. The reader checks the whole file at open and then
// reads pixel records as the walk reaches them, about 1 MiB of lines at a time, the next run
// read ahead on a thread of the reader's own (no memory mapping: a file cut short under a
// mapping would end the process with a signal). When the file has become shorter by then, or
// the system fails to read it, the call that needed the records
// throws ZFSReadError: the line moves (SkipTo, NextLine) and physical2image of a line the
// reader does not hold. The per-pixel calls never read from the file and never throw. The
// reader is done after such a failure: every later line move throws it again (and leaves the
// reader on no line), as does physical2image of a line not held; release the reader
// (ZFSLinebylinePtr does, also while the exception passes).
//
// Reaching the protected state. The pixel count of a line, the reflectance window (inside the
// reader's ZFLineAccess), the panorama grid width and RfComp are protected: they belong to the
// reader's implementation, and a caller that needs them derives a small class and forms
// pointers to members through it, which C++ allows for protected members of a base:
//
//     struct ReaderState : zfs::ZFSLinebyline {
//         static int pixels(const ZFSLinebyline& r) { return r.*(&ReaderState::m_pixelsPerLine); }
//         static int gridWidth(const ZFSLinebyline& r) { return r.*(&ReaderState::m_imageWidth); }
//         static const zfs::ZFLineAccess& access(const ZFSLinebyline& r) {
//             return r.*(&ReaderState::m_lineAccess);
//         }
//         static double rfComp(const ZFSLinebyline& r) {
//             return (r.*(&ReaderState::RfComp))(access(r));
//         }
//     };
//
// The window is then access(r).rfMin and access(r).rfMax. ReaderState is never constructed:
// readers come only from OpenLineByLine.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "sdk/zfcore/FileName.h"
#include "sdk/zfs/export.h"
#include "sdk/zfs/zfserr.h"

namespace zfs {

// Open modes, combined with |. Line access is required; colour asks for the scan's colour when
// it has some (without it HasRGB() is false and the colour accessor reports grey levels).
inline constexpr int ZFS_OPEN_LINES = 1024;
inline constexpr int ZFS_OPEN_COLOR = 2048;

namespace math {
struct rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const rgb&, const rgb&) = default;
};
}  // namespace math

// The scan file changed (became shorter) or could not be read while it was being read, after
// a successful open. what() names the file and says which, in plain words (UTF-8).
class ZFS_API ZFSReadError : public std::runtime_error {
  public:
    enum class Cause {
        Changed,     // the file is shorter than it was at open: the data asked for is gone
        ReadFailed,  // the system reported an error reading it
    };
    ZFSReadError(const std::string& utf8Path, Cause cause, const std::string& what);
    ZFSReadError(const ZFSReadError&) noexcept = default;
    ZFSReadError& operator=(const ZFSReadError&) noexcept = default;
    ~ZFSReadError() override;

    // The file's path, UTF-8, as it was given to OpenLineByLine.
    const std::string& Path() const noexcept { return *path_; }
    Cause GetCause() const noexcept { return cause_; }

  private:
    std::shared_ptr<const std::string> path_;  // shared, so that copies cannot throw
    Cause cause_;
};

// How the scanner's mirror swept while recording: lines in one direction only, or in both.
// Negative: the scan does not say.
enum way_t : std::int32_t { WAY_NONE = -1, WAY_ONE = 0, WAY_TWO = 1 };

// What a scan's header says about it.
struct ZFSHeader {
    int version = 0;
    int lines = 0;
    int pixelsPerLine = 0;
    int imageWidth = 0;  // width of the panorama grid
    int rfMin = 0;       // reflectance window: the raw values worth keeping
    int rfMax = 0;
    way_t wayMode = WAY_NONE;
    bool hasColour = false;
    bool hasTransform = false;
};

struct ZFS_API WayCounting {
    // The header's way mode; WAY_NONE for a null header.
    static way_t DetectWayModeFromZFSHeader(const ZFSHeader* header) noexcept;
};

// A tally of one line against the defined filter. Filtering never changes what the per-pixel
// calls report; it summarises the line.
struct LineFilterResult {
    int line = -1;         // the line tallied, -1 when the reader was on none
    int pixels = 0;        // pixels in the line
    int valid = 0;         // inside the mask and with a return
    int inWindow = 0;      // valid and with a raw reflectance inside the filter's window
    bool defined = false;  // false when no filter was defined: the counts are then zero
};

// Filter rules taken from a header: the reflectance window.
class ZFS_API ZFSFilter {
  public:
    explicit ZFSFilter(const ZFSHeader* header) noexcept;
    bool IsDefined() const noexcept { return defined_; }
    int RfMin() const noexcept { return rfMin_; }
    int RfMax() const noexcept { return rfMax_; }

  private:
    bool defined_ = false;
    int rfMin_ = 0;
    int rfMax_ = 0;
};

// The scanner's pose: the 4 x 4 transformation from scanner to project coordinates.
class ZFS_API ZFTRMatrix {
  public:
    bool HasTR() const noexcept { return has_; }
    // Writes the 16 elements row-major: out16[4 * r + c]. Writes the identity when the scan
    // has no transformation. Ignores a null pointer.
    void GetTRMatrix4x4(double* out16) const noexcept;
    // Applies the transformation to a point (nothing happens without one).
    void Apply(double& x, double& y, double& z) const noexcept;

  private:
    friend class ZFSLinebyline;
    bool has_ = false;
    double m_[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

// The display colours sit in a class of their own: a static member of a class imported from a
// DLL is looked up in the DLL, which has no copy of a constant to give.
struct ZFRfColours {
    static constexpr math::rgb kMaskColour{255, 0, 255};
    static constexpr math::rgb kBelowMinColour{0, 0, 255};
    static constexpr math::rgb kAboveMaxColour{255, 0, 0};
};

// The colour of the reader's current pixel. A copy keeps following the same reader: after the
// reader's Set, every copy's rgbrgb() gives the new pixel's colour. A copy must not outlive the
// reader it was copied from.
//
// Display aids, both on in the reader's own accessor: ShowMask paints pixels outside the mask
// in kMaskColour; ShowMinmax paints pixels whose raw reflectance is below or above the
// reflectance window in kBelowMinColour or kAboveMaxColour. Turn both off for the true colour.
// A scan without colour reports the grey level of the compensated reflectance (clamped to
// [0, 1], NaN as black).
class ZFS_API ZFRf : public ZFRfColours {
  public:
    // Follows no reader: reports black.
    ZFRf() noexcept;
    ZFRf(const ZFRf&) noexcept = default;
    ZFRf& operator=(const ZFRf&) noexcept = default;

    void ShowMask(bool on) noexcept { showMask_ = on; }
    void ShowMinmax(bool on) noexcept { showMinmax_ = on; }
    bool MaskShown() const noexcept { return showMask_; }
    bool MinmaxShown() const noexcept { return showMinmax_; }

    math::rgb rgbrgb() const noexcept;

  private:
    friend class ZFSLinebyline;
    const std::uint8_t* const* cursor_;  // the reader's current-pixel pointer
    bool colour_ = false;
    bool showMask_ = true;
    bool showMinmax_ = true;
    int rfMin_ = 0;
    int rfMax_ = 0;
};

// The reader's view of its current line, and the reflectance window of the scan: the lowest
// and highest raw reflectance worth keeping.
class ZFLineAccess {
  public:
    int rfMin = 0;
    int rfMax = 0;
    // The line this access looks at; -1 before the first positioning, Lines() past the end.
    int Line() const noexcept { return line_; }

  private:
    friend class ZFSLinebyline;
    const std::uint8_t* records_ = nullptr;  // the line's pixel records
    int pixels_ = 0;                         // their count; 0 when not on a line
    int line_ = -1;
};

class ZFSLinebyline;

// Releases a reader with the library that made it.
struct ZFS_API ZFSLinebylineDeleter {
    void operator()(ZFSLinebyline* reader) const noexcept;
};
using ZFSLinebylinePtr = std::unique_ptr<ZFSLinebyline, ZFSLinebylineDeleter>;

class ZFS_API ZFSLinebyline {
  public:
    // Opens a scan for line-by-line reading. mode: ZFS_OPEN_LINES, optionally with
    // ZFS_OPEN_COLOR (3072 asks for both). Returns null when the scan cannot be read, with
    // *err saying why; *err is ZFS_OK on success. err may be null.
    // The reader is the caller's: release it with ReleaseLineByLine (ZFSLinebylinePtr does).
    static ZFSLinebyline* OpenLineByLine(const zf::FileName& name, int mode,
                                         zfserr_t* err) noexcept;
    // Releases a reader and closes its file. Null is allowed.
    static void ReleaseLineByLine(ZFSLinebyline* reader) noexcept;

    ZFSLinebyline(const ZFSLinebyline&) = delete;
    ZFSLinebyline& operator=(const ZFSLinebyline&) = delete;

    // The scan's (first and only) header; never null.
    const ZFSHeader* GetFirstZFSHeader() const noexcept { return &header_; }

    // Chooses how lines are counted. Lines are presented in scan order whatever the mode; the
    // choice is kept for WayMode(). False (nothing changes) for WAY_NONE, an unknown mode or
    // a non-finite offset.
    bool InitWay(way_t mode, double offset, bool fromFirstLine) noexcept;
    way_t WayMode() const noexcept { return way_; }

    // Takes a copy of the filter's rules for later Filter() calls. False for an undefined
    // filter (the previous rules stay).
    bool FilterDefine(const ZFSFilter& filter) noexcept;
    // Tallies the current line against the defined filter. O(pixels per line).
    LineFilterResult Filter() const noexcept;

    int Lines() const noexcept { return header_.lines; }
    // The line the reader is on; Lines() once it has passed the last one.
    int CurrentLine() const noexcept { return m_lineAccess.line_; }

    // Moves to `line` (relative: by `line` lines). Any target in [0, Lines()] is taken, the
    // last meaning past the end; true when the reader is then on a line. Other targets: false,
    // and the reader stays where it was. Clears the current pixel. Throws ZFSReadError when the
    // line's records cannot be read (see above).
    bool SkipTo(int line, bool relative);
    // Moves `count` lines on (back, when negative), stopping at the first line or just past the
    // last. True when the reader is then on a line. Clears the current pixel. Throws
    // ZFSReadError when the line's records cannot be read.
    virtual bool NextLine(int count);

    // Makes `pixel` of the current line the current pixel. reserved must be 0. False (and no
    // current pixel) for an index outside the line or when the reader is on no line.
    bool Set(int pixel, int reserved) noexcept;

    // Pixel flags of the current line, by index; false outside the line.
    bool IsSetMask(int pixel) const noexcept;  // inside the scan's mask
    bool IsSet(int pixel) const noexcept;      // the scanner measured a return

    // Raw reflectance of the current pixel (0 with none). When inWindow is given it receives
    // whether the value lies inside the reflectance window, bounds included.
    int Rf(bool* inWindow) const noexcept;
    // Coordinates of the current pixel in the scanner's frame, from its range and the grid's
    // angles; transformed when a transformation with HasTR() is given. Zero with no pixel.
    void XYZ(double& x, double& y, double& z, const ZFTRMatrix* transform) const noexcept;

    bool HasRGB() const noexcept { return colour_; }

    // The panorama cell of the pixel (pixel, line): true with (column, row) inside the grid
    // m_imageWidth x m_imageWidth / 2, false for a pixel outside the scan, one flagged as having
    // no place in the panorama, or one whose angles fall outside the grid; `cell` is then left
    // as it was. Independent of the current line and pixel. Several pixels may share a cell.
    // A scan whose header says its mapping is not clamped (a fixture standing in for an SDK
    // that does not clamp) can give column m_imageWidth or row m_imageWidth / 2: one past the
    // grid, for an azimuth that rounds to a full turn or the nadir.
    // The current line (and the lines read with it) is answered from memory; another line is
    // read from the file once and kept until the next other line, so a line-major pass costs
    // no more than the walk. Throws ZFSReadError when that read fails.
    bool physical2image(std::pair<int, int> pixelLine, std::pair<int, int>& cell) const;

    ZFTRMatrix trMatrix;  // the scanner's pose
    ZFRf rfColor;         // the reader's colour accessor; copy it for your own display settings

  protected:
    virtual ~ZFSLinebyline();

    // Compensated reflectance of the current pixel, read through a line access (the reader's
    // own m_lineAccess); NaN with no current pixel on that access's line. Through a copy of the
    // access left on another line, that line is read from the file; should that fail, the
    // result is NaN and the reader's next line move throws the failure.
    double RfComp(const ZFLineAccess& access) const noexcept;

    int m_pixelsPerLine = 0;    // pixels in every line
    ZFLineAccess m_lineAccess;  // current line and reflectance window
    int m_imageWidth = 0;       // width of the panorama grid physical2image maps into

  private:
    struct Tables;
    struct Source;
    ZFSLinebyline() noexcept;
    // Puts the reader on `line` (Lines(): past the end). False when the line's records cannot
    // be read: the reader then holds no line.
    bool moveTo(int line) noexcept;
    void moveOrThrow(int line);
    [[noreturn]] void throwReadFailure() const;
    void clearPixel() noexcept;
    // The records of a line other than the current one; null when they cannot be read.
    const std::uint8_t* otherLine(int line) const noexcept;
    double rfCompThrough(const ZFLineAccess& access) const noexcept;
    bool cellOf(const std::uint8_t* records, int pixel, int line,
                std::pair<int, int>& cell) const noexcept;
    bool cellElsewhere(int pixel, int line, std::pair<int, int>& cell) const;

    // Per-pixel state, kept together and read without further checks.
    const std::uint8_t* cur_;  // current pixel's record, or a record of zeros
    int pixel_ = 0;            // current pixel index; m_pixelsPerLine with none
    double cosAz_ = 0.0;       // current line's azimuth
    double sinAz_ = 0.0;
    const double* cosEl_ = nullptr;  // per pixel index, plus a zero entry for "no pixel"
    const double* sinEl_ = nullptr;
    const int* columnOfLine_ = nullptr;  // panorama column per line, -1: none
    const int* rowOfPixel_ = nullptr;    // panorama row per pixel index, -1: none
    int heldLine_ = -1;                  // the line m_lineAccess holds records of, -1: none

    ZFSHeader header_;
    bool colour_ = false;
    way_t way_ = WAY_NONE;
    ZFSFilter filter_{nullptr};
    std::unique_ptr<Tables> tables_;
    std::unique_ptr<Source> source_;  // the file and the records read from it
};

}  // namespace zfs
