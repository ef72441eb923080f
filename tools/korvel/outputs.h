// What the host writes from an imported scan: a binary PLY point cloud, the pose as text, the
// colour panorama as a PNG, and the figures of the summary.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/image/ZadImageEx.h"

namespace korvel::host {

using ColourMatrix = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic>;

// Paths travel as UTF-8 text; these convert without the narrow code page getting in between.
std::filesystem::path pathFromUtf8(const std::string& utf8);
std::string utf8Of(const std::filesystem::path& path);

// PLY 1.0, binary little-endian: x y z (double), red green blue (uchar), intensity (float).
// Throws std::runtime_error when the file cannot be written completely.
void writePly(const std::filesystem::path& path, const Eigen::MatrixXd& points,
              const ColourMatrix& colours, const Eigen::VectorXf& intensities);

// Four lines of four numbers, row by row, with full double precision.
void writePose(const std::filesystem::path& path, const Eigen::MatrixXd& pose);

// True when readZfs filled the panorama (it leaves it empty for a scan without colour).
bool hasPanorama(const tessyl::ZadImageEx<float>& panorama);

// The panorama (a CPU image of three interleaved channels, red green blue, holding colour bytes
// as floats; slice 0 is written) as an 8-bit RGB PNG, one row at a time: values are rounded to
// the nearest byte (127.5 -> 128) and clamped to 0..255, NaN gives 0. Throws
// std::runtime_error for an image of another shape or device, or when the file cannot be
// written completely.
void writePanoramaPng(const std::filesystem::path& path, const tessyl::ZadImageEx<float>& panorama);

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
