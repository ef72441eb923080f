#include "tools/korvel/outputs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <stdexcept>
#include <vector>

namespace korvel::host {

namespace {

static_assert(std::endian::native == std::endian::little,
              "PLY output assumes a little-endian host");

constexpr std::size_t kRecordBytes = 3 * sizeof(double) + 3 + sizeof(float);

std::ofstream openForWrite(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create '" + utf8Of(path) + "'");
    return out;
}

void finish(std::ofstream& out, const std::filesystem::path& path) {
    out.flush();
    if (!out) throw std::runtime_error("failed writing '" + utf8Of(path) + "'");
}

}  // namespace

std::filesystem::path pathFromUtf8(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

void writePly(const std::filesystem::path& path, const Eigen::MatrixXd& points,
              const ColourMatrix& colours, const Eigen::VectorXf& intensities) {
    const Eigen::Index k = points.cols();
    if (points.rows() != 3 || colours.rows() != 3 || colours.cols() != k || intensities.size() != k)
        throw std::runtime_error("point containers disagree in size");

    std::ofstream out = openForWrite(path);
    out << "ply\nformat binary_little_endian 1.0\ncomment written by korvel\n"
        << "element vertex " << k << "\n"
        << "property double x\nproperty double y\nproperty double z\n"
        << "property uchar red\nproperty uchar green\nproperty uchar blue\n"
        << "property float intensity\nend_header\n";

    // Records are packed (31 bytes); fill a block of them at a time.
    constexpr Eigen::Index kBlock = 1 << 15;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<Eigen::Index>(k, kBlock)) *
                             kRecordBytes);
    for (Eigen::Index start = 0; start < k; start += kBlock) {
        const Eigen::Index n = std::min(kBlock, k - start);
        char* p = buffer.data();
        for (Eigen::Index i = start; i < start + n; ++i) {
            std::memcpy(p, points.col(i).data(), 3 * sizeof(double));
            p += 3 * sizeof(double);
            std::memcpy(p, colours.col(i).data(), 3);
            p += 3;
            const float intensity = intensities[i];
            std::memcpy(p, &intensity, sizeof intensity);
            p += sizeof intensity;
        }
        out.write(buffer.data(),
                  static_cast<std::streamsize>(n * static_cast<Eigen::Index>(kRecordBytes)));
    }
    finish(out, path);
}

void writePose(const std::filesystem::path& path, const Eigen::MatrixXd& pose) {
    if (pose.rows() != 4 || pose.cols() != 4) throw std::runtime_error("pose is not 4 x 4");
    std::ofstream out = openForWrite(path);
    out << std::setprecision(std::numeric_limits<double>::max_digits10);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out << (c ? " " : "") << pose(r, c);
        out << "\n";
    }
    finish(out, path);
}

CloudStats cloudStats(const Eigen::MatrixXd& points, const Eigen::VectorXf& intensities) {
    CloudStats s;
    s.points = points.cols();
    if (s.points > 0) {
        s.min = points.rowwise().minCoeff();
        s.max = points.rowwise().maxCoeff();
    }
    bool any = false;
    for (Eigen::Index i = 0; i < intensities.size(); ++i) {
        const float v = intensities[i];
        if (std::isnan(v)) continue;
        s.intensityMin = any ? std::min(s.intensityMin, v) : v;
        s.intensityMax = any ? std::max(s.intensityMax, v) : v;
        any = true;
    }
    return s;
}

}  // namespace korvel::host
