/*
 * Writes scan files in the layout set out in ScanFormat.h, by one of two paths that share the same
 * encoders. ScanWriter keeps a whole grid of pixels in memory and serialises it into one
 * zero-filled buffer, with the checksums computed at the end. LineStreamWriter works straight to
 * disk: it writes a zeroed header, then the angles, then the optional pose, then one pixel line
 * per writeLine call while keeping a running pixel checksum; finish() seeks back and writes the
 * real header. Both paths validate with check_info, place sections with canonical_layout and end
 * with encode_header, which seals the header last. resealHeader and resealAll recompute checksums
 * in damaged byte buffers so that such files get past the checksum checks.
 */
#include "sdk/writer/ScanWriter.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "sdk/format/ScanFormat.h"
#include "sdk/zfcore/Crc32c.h"

namespace zfscan {

namespace fmt = zfscan::format;

namespace {

// The UTF-8 bytes are reinterpreted as char8_t so the path is built from UTF-8 and not from the
// narrow locale encoding.
std::filesystem::path to_path(const std::string& utf8) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

void check_shape(std::int32_t lines, std::int32_t pixels) {
    if (lines < 0 || pixels < 0)
        throw std::invalid_argument("ScanWriter - negative line or pixel count");
    // The product is taken in 64 bits, so 50000 x 50000 = 2.5e9 is rejected instead of wrapping;
    // this is the precondition canonical_layout relies on.
    if (static_cast<std::int64_t>(lines) * pixels > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("ScanWriter - lines x pixels beyond the signed 32-bit range");
}

void check_width(std::int32_t width) {
    if (width < 1 || width > fmt::kMaxImageWidth)
        throw std::invalid_argument("ScanWriter - panorama width must be 1 to 65536");
}

void check_way(std::int32_t mode) {
    // Accepts only -1 (kWayNone), 0 and 1 (kWayMax).
    if (mode < fmt::kWayNone || mode > fmt::kWayMax)
        throw std::invalid_argument("ScanWriter - way mode must be -1, 0 or 1");
}

void check_info(const ScanInfo& info) {
    check_shape(info.lines, info.pixelsPerLine);
    check_width(info.imageWidth);
    check_way(info.wayMode);
    // lines and pixelsPerLine were checked non-negative just above, so these casts keep their
    // values.
    if (info.lineAzimuth.size() != static_cast<std::size_t>(info.lines) ||
        info.pixelElevation.size() != static_cast<std::size_t>(info.pixelsPerLine))
        throw std::invalid_argument(
            "ScanWriter - one azimuth per line and one elevation per pixel");
}

void encode_pixel(const Pixel& px, bool colour, std::uint8_t* rec) {
    fmt::store(rec + fmt::kRecRange, px.range);
    fmt::store(rec + fmt::kRecRf, px.rf);
    fmt::store(rec + fmt::kRecRfComp, px.rfComp);
    // Without the colour flag the RGB bytes are written as zero, whatever the Pixel holds.
    rec[fmt::kRecRed] = colour ? px.red : 0;
    rec[fmt::kRecGreen] = colour ? px.green : 0;
    rec[fmt::kRecBlue] = colour ? px.blue : 0;
    // The image bit has the inverse sense: kPixNoImage is set when mapsToImage is false.
    rec[fmt::kRecFlags] = static_cast<std::uint8_t>((px.inMask ? fmt::kPixInMask : 0) |
                                                    (px.valid ? fmt::kPixValid : 0) |
                                                    (px.mapsToImage ? 0 : fmt::kPixNoImage));
}

std::vector<std::uint8_t> encode_angles(const ScanInfo& info) {
    std::vector<std::uint8_t> out((info.lineAzimuth.size() + info.pixelElevation.size()) *
                                  sizeof(double));
    std::uint8_t* p = out.data();
    // std::exchange returns the current write position and moves p on by 8. All azimuths go first,
    // then all elevations, which fills exactly the (L + P) * 8 bytes that canonical_layout
    // reserves.
    for (double a : info.lineAzimuth) fmt::store(std::exchange(p, p + 8), a);
    for (double e : info.pixelElevation) fmt::store(std::exchange(p, p + 8), e);
    return out;
}

struct Crcs {
    std::uint32_t angles = 0;
    std::uint32_t pose = 0;
    std::uint32_t pixels = 0;
};

void seal(std::uint8_t* h) {
    // The checksum covers bytes 0 to 123 and is stored in the final 4 header bytes, so it never
    // covers itself. Any change to the header afterwards needs another seal.
    fmt::store(h + fmt::kOffHeaderCrc, zf::crc32c(0, h, fmt::kOffHeaderCrc));
}

std::array<std::uint8_t, fmt::kHeaderSize> encode_header(const ScanInfo& info,
                                                         const fmt::Layout& layout,
                                                         const Crcs& crcs) {
    // Value-initialised, so the reserved bytes stay zero, and so does the pose offset when there
    // is no pose.
    std::array<std::uint8_t, fmt::kHeaderSize> h{};
    std::copy(fmt::kMagic.begin(), fmt::kMagic.end(), h.begin());
    std::uint8_t* d = h.data();
    fmt::store(d + fmt::kOffVersion, fmt::kVersion);
    fmt::store(d + fmt::kOffHeaderSize, static_cast<std::uint32_t>(fmt::kHeaderSize));
    fmt::store(d + fmt::kOffFileSize, layout.fileSize);
    const std::uint32_t flags = (info.colour ? fmt::kFlagColour : 0u) |
                                (info.pose ? fmt::kFlagTransform : 0u) |
                                (info.unclampedImageMapping ? fmt::kFlagUnclampedImage : 0u);
    fmt::store(d + fmt::kOffFlags, flags);
    fmt::store(d + fmt::kOffLines, info.lines);
    fmt::store(d + fmt::kOffPixels, info.pixelsPerLine);
    fmt::store(d + fmt::kOffImageWidth, info.imageWidth);
    fmt::store(d + fmt::kOffRfMin, info.rfMin);
    fmt::store(d + fmt::kOffRfMax, info.rfMax);
    fmt::store(d + fmt::kOffWayMode, info.wayMode);
    fmt::store(d + fmt::kOffRecordSize, static_cast<std::uint32_t>(fmt::kRecordSize));
    fmt::store(d + fmt::kOffAnglesOffset, layout.anglesOffset);
    fmt::store(d + fmt::kOffPoseOffset, layout.poseOffset);
    fmt::store(d + fmt::kOffPixelsOffset, layout.pixelsOffset);
    fmt::store(d + fmt::kOffAnglesCrc, crcs.angles);
    fmt::store(d + fmt::kOffPoseCrc, crcs.pose);
    fmt::store(d + fmt::kOffPixelsCrc, crcs.pixels);
    // Sealed last, so the header checksum includes the three section checksums stored just above.
    seal(d);
    return h;
}

}  // namespace

ScanInfo ScanInfo::grid(std::int32_t lines, std::int32_t pixelsPerLine) {
    check_shape(lines, pixelsPerLine);
    ScanInfo info;
    info.lines = lines;
    info.pixelsPerLine = pixelsPerLine;
    // For example, 1000 pixels gives width 2000 and 0 pixels gives 2. 40000 pixels would give
    // 80000, which is clamped to 65536.
    info.imageWidth = std::clamp<std::int32_t>(2 * std::max<std::int32_t>(pixelsPerLine, 1), 2,
                                               fmt::kMaxImageWidth);
    info.lineAzimuth.resize(static_cast<std::size_t>(lines));
    for (std::int32_t l = 0; l < lines; ++l)
        info.lineAzimuth[static_cast<std::size_t>(l)] = 2.0 * std::numbers::pi * l / lines;
    info.pixelElevation.resize(static_cast<std::size_t>(pixelsPerLine));
    for (std::int32_t p = 0; p < pixelsPerLine; ++p)
        info.pixelElevation[static_cast<std::size_t>(p)] =
            std::numbers::pi / 2.0 - std::numbers::pi * (p + 0.5) / pixelsPerLine;
    return info;
}

// ---- Streaming ------------------------------------------------------------------------------

struct LineStreamWriter::State {
    std::filesystem::path path;
    std::ofstream out;
    ScanInfo info;
    fmt::Layout layout;
    Crcs crcs;
    std::int32_t linesWritten = 0;
    bool finished = false;
    std::vector<std::uint8_t> buffer;

    void put(const std::uint8_t* data, std::size_t n) {
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
        // Any stream failure throws, so later steps never run on a broken stream.
        if (!out) throw std::runtime_error("ScanWriter - cannot write " + path.string());
    }
    void pad_to(std::uint64_t offset) {
        const std::uint64_t at = static_cast<std::uint64_t>(out.tellp());
        static constexpr std::uint8_t kZeros[16] = {};
        // The gap is at most 15 bytes, because each offset is the previous end rounded up to 8 or
        // 16, so the 16 zero bytes in kZeros are enough.
        if (offset > at) put(kZeros, static_cast<std::size_t>(offset - at));
    }
};

LineStreamWriter::LineStreamWriter(const std::string& utf8Path, ScanInfo info)
    : state_(std::make_unique<State>()) {
    // Validation runs before the file is opened, so an invalid ScanInfo leaves no file behind.
    check_info(info);
    State& s = *state_;
    s.path = to_path(utf8Path);
    s.info = std::move(info);
    s.layout = fmt::canonical_layout(s.info.lines, s.info.pixelsPerLine, s.info.pose.has_value());
    s.out.open(s.path, std::ios::binary | std::ios::trunc);
    if (!s.out) throw std::runtime_error("ScanWriter - cannot create " + s.path.string());

    // This reserves the 128 header bytes; finish() overwrites them once the pixel checksum is
    // complete.
    const std::array<std::uint8_t, fmt::kHeaderSize> placeholder{};
    s.put(placeholder.data(), placeholder.size());
    s.pad_to(s.layout.anglesOffset);
    const std::vector<std::uint8_t> angles = encode_angles(s.info);
    s.crcs.angles = zf::crc32c(0, angles.data(), angles.size());
    s.put(angles.data(), angles.size());
    if (s.info.pose) {
        s.pad_to(s.layout.poseOffset);
        std::array<std::uint8_t, fmt::kPoseSize> pose{};
        for (std::size_t i = 0; i < 16; ++i) fmt::store(pose.data() + 8 * i, (*s.info.pose)[i]);
        s.crcs.pose = zf::crc32c(0, pose.data(), pose.size());
        s.put(pose.data(), pose.size());
    }
    s.pad_to(s.layout.pixelsOffset);
    // Sized for one line and reused by every writeLine call.
    s.buffer.resize(static_cast<std::size_t>(s.info.pixelsPerLine) * fmt::kRecordSize);
}

LineStreamWriter::~LineStreamWriter() {
    // A writer destroyed before a successful finish() closes and deletes its partial file. Errors
    // from the removal are ignored through ec.
    if (state_ && !state_->finished) {
        state_->out.close();
        std::error_code ec;
        std::filesystem::remove(state_->path, ec);
    }
}

void LineStreamWriter::writeLine(std::span<const Pixel> line) {
    State& s = *state_;
    // Also rejects writing after finish(), because the header has already been placed by then.
    if (s.finished || s.linesWritten >= s.info.lines)
        throw std::logic_error("ScanWriter - more lines than the scan has");
    if (line.size() != static_cast<std::size_t>(s.info.pixelsPerLine))
        throw std::invalid_argument("ScanWriter - a line needs exactly pixelsPerLine pixels");
    std::uint8_t* rec = s.buffer.data();
    for (const Pixel& px : line) {
        encode_pixel(px, s.info.colour, rec);
        rec += fmt::kRecordSize;
    }
    // The running value is passed as the seed, so successive lines extend one checksum over the
    // whole pixel section.
    s.crcs.pixels = zf::crc32c(s.crcs.pixels, s.buffer.data(), s.buffer.size());
    s.put(s.buffer.data(), s.buffer.size());
    ++s.linesWritten;
}

void LineStreamWriter::finish() {
    State& s = *state_;
    // A second call does nothing.
    if (s.finished) return;
    // For example, a 10-line scan with 9 lines written throws here. The writer stays unfinished,
    // so its destructor still removes the file.
    if (s.linesWritten != s.info.lines)
        throw std::logic_error("ScanWriter - finish() before every line was written");
    const auto header = encode_header(s.info, s.layout, s.crcs);
    // Seeks back to byte 0 and overwrites the zeroed placeholder in place.
    s.out.seekp(0);
    s.put(header.data(), header.size());
    s.out.close();
    // Checked after close, because buffered data may only fail to reach the file when it is
    // flushed.
    if (!s.out) throw std::runtime_error("ScanWriter - cannot write " + s.path.string());
    // Set only after every write has succeeded, so a failed finish still leaves the file to the
    // destructor to delete.
    s.finished = true;
}

// ---- In memory ------------------------------------------------------------------------------

ScanWriter::ScanWriter(std::int32_t lines, std::int32_t pixelsPerLine)
    : info_(ScanInfo::grid(lines, pixelsPerLine)),
      pixels_(static_cast<std::size_t>(lines) * static_cast<std::size_t>(pixelsPerLine)) {}

Pixel& ScanWriter::pixel(std::int32_t line, std::int32_t pixel) {
    if (line < 0 || line >= info_.lines || pixel < 0 || pixel >= info_.pixelsPerLine)
        throw std::out_of_range("ScanWriter - pixel outside the grid");
    // Row-major index: with 100 pixels per line, (2, 5) is element 205.
    return pixels_[static_cast<std::size_t>(line) * static_cast<std::size_t>(info_.pixelsPerLine) +
                   static_cast<std::size_t>(pixel)];
}

const Pixel& ScanWriter::pixel(std::int32_t line, std::int32_t pixel) const {
    // Reuses the bounds check of the non-const overload; that overload only returns a reference
    // and writes nothing.
    return const_cast<ScanWriter*>(this)->pixel(line, pixel);
}

void ScanWriter::setPixel(std::int32_t line, std::int32_t p, const Pixel& value) {
    pixel(line, p) = value;
}

void ScanWriter::setLineAzimuth(std::int32_t line, double radians) {
    if (line < 0 || line >= info_.lines) throw std::out_of_range("ScanWriter - no such line");
    info_.lineAzimuth[static_cast<std::size_t>(line)] = radians;
}

void ScanWriter::setPixelElevation(std::int32_t p, double radians) {
    if (p < 0 || p >= info_.pixelsPerLine) throw std::out_of_range("ScanWriter - no such pixel");
    info_.pixelElevation[static_cast<std::size_t>(p)] = radians;
}

void ScanWriter::setReflectanceWindow(std::int32_t rfMin, std::int32_t rfMax) {
    // Stored as given and written to the header unchanged.
    info_.rfMin = rfMin;
    info_.rfMax = rfMax;
}

void ScanWriter::setImageWidth(std::int32_t width) {
    check_width(width);
    info_.imageWidth = width;
}

void ScanWriter::setWayMode(std::int32_t mode) {
    check_way(mode);
    info_.wayMode = mode;
}

std::vector<std::uint8_t> ScanWriter::bytes() const {
    // Validated on every call, before the buffer is sized from the layout.
    check_info(info_);
    const fmt::Layout layout =
        fmt::canonical_layout(info_.lines, info_.pixelsPerLine, info_.pose.has_value());
    // Zero-filled, so alignment gaps, the reserved bytes and an absent pose section stay zero.
    std::vector<std::uint8_t> file(static_cast<std::size_t>(layout.fileSize), 0);
    std::uint8_t* d = file.data();

    const std::vector<std::uint8_t> angles = encode_angles(info_);
    std::copy(angles.begin(), angles.end(), d + layout.anglesOffset);
    if (info_.pose)
        for (std::size_t i = 0; i < 16; ++i)
            fmt::store(d + layout.poseOffset + 8 * i, (*info_.pose)[i]);
    std::uint8_t* rec = d + layout.pixelsOffset;
    for (const Pixel& px : pixels_) {
        encode_pixel(px, info_.colour, rec);
        rec += fmt::kRecordSize;
    }
    Crcs crcs;
    // The checksums are computed from the encoded bytes in the buffer, after all sections are in
    // place.
    crcs.angles = zf::crc32c(0, d + layout.anglesOffset, layout.anglesSize);
    if (info_.pose) crcs.pose = zf::crc32c(0, d + layout.poseOffset, layout.poseSize);
    crcs.pixels = zf::crc32c(0, d + layout.pixelsOffset, layout.pixelsSize);
    const auto header = encode_header(info_, layout, crcs);
    // The header is copied in last, over bytes that were zero until now.
    std::copy(header.begin(), header.end(), d);
    return file;
}

void ScanWriter::write(const std::string& utf8Path) const {
    writeBytes(utf8Path, bytes());
}

// ---- Helpers for damaged files --------------------------------------------------------------

void resealHeader(std::vector<std::uint8_t>& file) {
    if (file.size() < fmt::kHeaderSize)
        throw std::invalid_argument("resealHeader - shorter than a header");
    seal(file.data());
}

void resealAll(std::vector<std::uint8_t>& file) {
    // Unlike resealHeader, a short buffer is left unchanged without throwing, so any byte string
    // can be passed in.
    if (file.size() < fmt::kHeaderSize) return;
    std::uint8_t* d = file.data();
    const auto lines = fmt::load<std::int32_t>(d + fmt::kOffLines);
    const auto pixels = fmt::load<std::int32_t>(d + fmt::kOffPixels);
    const bool transform =
        (fmt::load<std::uint32_t>(d + fmt::kOffFlags) & fmt::kFlagTransform) != 0;
    // Section checksums are recomputed only when the shape meets canonical_layout's precondition.
    // Otherwise only the header is resealed.
    if (lines >= 0 && pixels >= 0 &&
        static_cast<std::int64_t>(lines) * pixels <= std::numeric_limits<std::int32_t>::max()) {
        const fmt::Layout want = fmt::canonical_layout(lines, pixels, transform);
        const std::uint64_t size = file.size();
        // Reads the offsets the file declares but uses the canonical lengths. A section that does
        // not fit in the buffer keeps its old checksum. The check is written as length <= size -
        // offset so that it cannot overflow.
        auto reseal = [&](std::size_t offsetField, std::uint64_t length, std::size_t crcField) {
            const auto offset = fmt::load<std::uint64_t>(d + offsetField);
            if (offset <= size && length <= size - offset)
                fmt::store(d + crcField,
                           zf::crc32c(0, d + offset, static_cast<std::size_t>(length)));
        };
        reseal(fmt::kOffAnglesOffset, want.anglesSize, fmt::kOffAnglesCrc);
        if (transform) reseal(fmt::kOffPoseOffset, want.poseSize, fmt::kOffPoseCrc);
        reseal(fmt::kOffPixelsOffset, want.pixelsSize, fmt::kOffPixelsCrc);
    }
    // Sealed after the section checksums have been rewritten, so the header checksum covers their
    // new values.
    seal(d);
}

void writeBytes(const std::string& utf8Path, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path path = to_path(utf8Path);
    // Truncates any existing file at this path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("writeBytes - cannot create " + path.string());
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    // A failure that shows up only when the data is flushed at close is caught here.
    if (!out) throw std::runtime_error("writeBytes - cannot write " + path.string());
}

}  // namespace zfscan
