// What the host writes from an imported scan: a binary PLY point cloud, the pose as text, and
// the figures of the summary.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <filesystem>
#include <string>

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

struct CloudStats {
    std::int64_t points = 0;
    Eigen::Vector3d min = Eigen::Vector3d::Zero();
    Eigen::Vector3d max = Eigen::Vector3d::Zero();
    float intensityMin = 0.0f;  // NaN intensities are left out of the range
    float intensityMax = 0.0f;
};
CloudStats cloudStats(const Eigen::MatrixXd& points, const Eigen::VectorXf& intensities);

}  // namespace korvel::host
