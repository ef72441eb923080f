// Writing scan files: a whole scan built in memory pixel by pixel (ScanWriter, for fixtures),
// or a large one streamed line by line (LineStreamWriter, for the sample generator).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zfscan {

// Every value the reader reports for one pixel.
struct Pixel {
    float range = 1.0f;   // distance from the scanner, along the grid's direction of this pixel
    std::int32_t rf = 0;  // raw reflectance
    float rfComp = 0.0f;  // compensated reflectance (any float: above 1, negative and NaN too)
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool inMask = true;       // IsSetMask
    bool valid = true;        // IsSet
    bool mapsToImage = true;  // false: physical2image refuses this pixel
};

// Everything of a scan but its pixels.
struct ScanInfo {
    std::int32_t lines = 0;
    std::int32_t pixelsPerLine = 0;
    std::int32_t imageWidth = 2;     // panorama grid width W (grid height W / 2)
    std::int32_t rfMin = INT32_MIN;  // reflectance window, bounds included
    std::int32_t rfMax = INT32_MAX;
    std::int32_t wayMode = 0;  // -1 none, 0 one way, 1 both ways
    bool colour = true;
    // The header flag "panorama mapping not clamped": physical2image then gives column W for
    // an azimuth that rounds to a full turn and row W / 2 for the nadir, one past the grid.
    bool unclampedImageMapping = false;
    std::optional<std::array<double, 16>> pose;  // row-major; none: no transformation
    std::vector<double> lineAzimuth;             // radians, one per line
    std::vector<double> pixelElevation;  // radians, one per pixel index (+pi/2 is the zenith)

    // A grid of the given size with evenly spread angles: line l at azimuth 2 pi l / lines,
    // pixel p at elevation pi/2 - pi (p + 0.5) / pixels, and a panorama grid of twice the
    // pixel count (one row per pixel index).
    static ScanInfo grid(std::int32_t lines, std::int32_t pixelsPerLine);
};

// Streams a scan to a file, line by line, without holding it in memory. Throws
// std::invalid_argument for a shape no reader accepts and std::runtime_error when the file
// cannot be written. The file is complete only after finish(); a writer destroyed before that
// removes what it wrote.
class LineStreamWriter {
  public:
    LineStreamWriter(const std::string& utf8Path, ScanInfo info);
    ~LineStreamWriter();
    LineStreamWriter(const LineStreamWriter&) = delete;
    LineStreamWriter& operator=(const LineStreamWriter&) = delete;

    // The next line; exactly pixelsPerLine pixels.
    void writeLine(std::span<const Pixel> line);
    // Writes the header; every line must have been written.
    void finish();

  private:
    struct State;
    std::unique_ptr<State> state_;  // opaque, so this header needs no stream types
};

// A scan held in memory, every value settable, for small fixtures:
//
//     zfscan::ScanWriter w(2, 3);
//     w.setPixel(0, 1, {.range = 2.0f, .rf = 100, .rfComp = 1.7f});
//     w.setPose(...);
//     w.write(path);
class ScanWriter {
  public:
    // Evenly spread angles as ScanInfo::grid gives them. Throws std::invalid_argument for
    // negative counts or lines x pixels beyond the signed 32-bit range.
    ScanWriter(std::int32_t lines, std::int32_t pixelsPerLine);

    std::int32_t lines() const { return info_.lines; }
    std::int32_t pixelsPerLine() const { return info_.pixelsPerLine; }

    // Pixel access; std::out_of_range outside the grid.
    void setPixel(std::int32_t line, std::int32_t pixel, const Pixel& value);
    Pixel& pixel(std::int32_t line, std::int32_t pixel);
    const Pixel& pixel(std::int32_t line, std::int32_t pixel) const;

    void setLineAzimuth(std::int32_t line, double radians);
    void setPixelElevation(std::int32_t pixel, double radians);
    void setPose(const std::array<double, 16>& rowMajor) { info_.pose = rowMajor; }
    void clearPose() { info_.pose.reset(); }
    void setColour(bool on) { info_.colour = on; }
    // Sets the header flag that lets panorama cells lie one past the grid (see ScanInfo).
    void setUnclampedImageMapping(bool on) { info_.unclampedImageMapping = on; }
    void setReflectanceWindow(std::int32_t rfMin, std::int32_t rfMax);
    // 1 to 65536; std::invalid_argument otherwise.
    void setImageWidth(std::int32_t width);
    // -1, 0 or 1; std::invalid_argument otherwise.
    void setWayMode(std::int32_t mode);

    const ScanInfo& info() const { return info_; }

    // The complete file, for tests that damage it on purpose.
    std::vector<std::uint8_t> bytes() const;
    // Writes the file; std::runtime_error when it cannot.
    void write(const std::string& utf8Path) const;

  private:
    ScanInfo info_;
    std::vector<Pixel> pixels_;
};

// For tests that build inconsistent files: recomputes the header's checksum after its fields
// were edited, so that the reader gets past the checksum to the field checks. Needs at least a
// full header.
void resealHeader(std::vector<std::uint8_t>& file);
// Recomputes every checksum (sections first, then the header) as far as the bytes allow.
void resealAll(std::vector<std::uint8_t>& file);

// Writes raw bytes to a UTF-8 path; std::runtime_error when it cannot.
void writeBytes(const std::string& utf8Path, std::span<const std::uint8_t> bytes);

}  // namespace zfscan
