// What the host writes from an imported scan: a binary PLY point cloud, the pose as text, the
// colour panorama as a PNG, and the figures of the summary.
//
// Every file is written under a temporary name beside its final one and put in place only once
// it is complete, so that a final name never holds a truncated or half-flushed file: a failure
// (a full disk, a file size limit, a folder in the way) leaves the temporary file removed and
// the final name as it was.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image/ZadImageEx.h"

namespace korvel::host {

using ColourMatrix = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic>;

// Paths travel as UTF-8 text; these convert without the narrow code page getting in between.
std::filesystem::path pathFromUtf8(const std::string& utf8);
std::string utf8Of(const std::filesystem::path& path);

// An output that could not be written, removed or put in place; what() names the path and
// gives the system's reason.
class OutputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The share of a long write done so far, 0 to 1; may be empty.
using ProgressFn = std::function<void(double)>;

// One output file. The constructor creates "<final name>.partial" in the final name's folder
// (a leftover of an interrupted run is replaced); commit() flushes and closes it, checking
// both, and renames it to the final name. Destroyed without a successful commit, it closes and
// removes the temporary file. Every failure throws OutputError.
class OutputFile {
  public:
    explicit OutputFile(std::filesystem::path finalPath);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* data, std::size_t size);
    // As write, but reports a failure as false (the reason is kept for commit and error());
    // for callers that must not throw, such as libpng's callbacks.
    bool tryWrite(const void* data, std::size_t size) noexcept;
    void commit();

    // True after a failed write; error() is the failure as commit would throw it.
    bool failed() const noexcept { return errno_ != 0; }
    OutputError error() const;
    const std::filesystem::path& finalPath() const noexcept { return final_; }
    static std::filesystem::path temporaryPathOf(const std::filesystem::path& finalPath);

  private:
    struct Closer {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    std::filesystem::path final_;
    std::filesystem::path temporary_;
    std::unique_ptr<std::FILE, Closer> file_;
    int errno_ = 0;  // the first failure of a write, the flush or the close
    bool committed_ = false;
};

// Removes an output an earlier import left at `path`; nothing there is fine. Throws
// OutputError when it cannot be removed or is a folder.
void removeOutput(const std::filesystem::path& path);

// Makes the folder (and its parents); throws OutputError.
void makeFolder(const std::filesystem::path& path);

enum class Coordinates { Double, Float };

// PLY 1.0, binary little-endian: x y z (double, or float with Coordinates::Float), red green
// blue (uchar), intensity (float). Throws std::runtime_error when the containers disagree in
// size (nothing is written then) and OutputError when the file cannot be written.
void writePly(const std::filesystem::path& path, const Eigen::MatrixXd& points,
              const ColourMatrix& colours, const Eigen::VectorXf& intensities,
              Coordinates coordinates = Coordinates::Double, const ProgressFn& progress = {});

// Four lines of four numbers, row by row, with full double precision.
void writePose(const std::filesystem::path& path, const Eigen::MatrixXd& pose);

// `text` as it is.
void writeText(const std::filesystem::path& path, const std::string& text);

// `bytes` as they are.
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// True when readZfs filled the panorama (it leaves it empty for a scan without colour).
bool hasPanorama(const tessyl::ZadImageEx<float>& panorama);

// The panorama (a CPU image of three interleaved channels, red green blue, holding colour bytes
// as floats; slice 0 is written) as an 8-bit RGB PNG, one row at a time: values are rounded to
// the nearest byte (127.5 -> 128) and clamped to 0..255, NaN gives 0. Throws
// std::runtime_error for an image of another shape or device (nothing is written then) and
// OutputError when the file cannot be written.
void writePanoramaPng(const std::filesystem::path& path, const tessyl::ZadImageEx<float>& panorama,
                      const ProgressFn& progress = {});

// The same PNG stream as writePanoramaPng, in memory. Throws std::runtime_error for an image of
// another shape or device and when libpng fails (std::bad_alloc among its reasons).
std::vector<std::uint8_t> encodePanoramaPng(const tessyl::ZadImageEx<float>& panorama);

// A cell no scan pixel painted holds exactly this value in all three channels.
inline constexpr float kUnpaintedValue = 127.5f;

struct PanoramaStats {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t cells = 0;
    std::int64_t painted = 0;  // cells with any channel other than kUnpaintedValue
};
// Zero figures for an empty panorama; the same shape checks as writePanoramaPng.
PanoramaStats panoramaStats(const tessyl::ZadImageEx<float>& panorama);

struct CloudStats {
    std::int64_t points = 0;
    Eigen::Vector3d min = Eigen::Vector3d::Zero();
    Eigen::Vector3d max = Eigen::Vector3d::Zero();
    float intensityMin = 0.0f;  // NaN intensities are left out of the range
    float intensityMax = 0.0f;
};
CloudStats cloudStats(const Eigen::MatrixXd& points, const Eigen::VectorXf& intensities);

}  // namespace korvel::host
