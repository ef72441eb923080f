#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "tools/korvel/outputs.h"

namespace fs = std::filesystem;
using namespace korvel::host;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HostOutputs, PlyRecordsArePackedLittleEndianInColumnOrder) {
    const fs::path path = fs::temp_directory_path() / "korvel-outputs-test.ply";
    Eigen::MatrixXd points(3, 2);
    points << 1.5, -2.0, 2.5, 3.25, -0.125, 1e10;
    ColourMatrix colours(3, 2);
    colours << 1, 4, 2, 5, 3, 255;
    Eigen::VectorXf intensities(2);
    intensities << 0.5f, std::numeric_limits<float>::quiet_NaN();
    writePly(path, points, colours, intensities);

    const std::string ply = slurp(path);
    fs::remove(path);
    const auto body = ply.find("end_header\n") + std::strlen("end_header\n");
    ASSERT_EQ(ply.size() - body, 2u * 31u);
    for (int k = 0; k < 2; ++k) {
        const char* rec = ply.data() + body + 31 * k;
        double xyz[3];
        std::memcpy(xyz, rec, sizeof xyz);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(xyz[i], points(i, k));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(static_cast<unsigned char>(rec[24 + i]), colours(i, k));
        float f;
        std::memcpy(&f, rec + 27, sizeof f);
        if (k == 0)
            EXPECT_EQ(f, 0.5f);
        else
            EXPECT_TRUE(std::isnan(f));
    }
}

TEST(HostOutputs, RejectsContainersThatDisagreeOrUnwritablePaths) {
    Eigen::MatrixXd points(3, 2);
    ColourMatrix colours(3, 1);
    Eigen::VectorXf intensities(2);
    const fs::path ok = fs::temp_directory_path() / "korvel-outputs-bad.ply";
    EXPECT_THROW(writePly(ok, points, colours, intensities), std::runtime_error);
    EXPECT_THROW(writePose(ok, Eigen::MatrixXd::Identity(3, 3)), std::runtime_error);
    colours.resize(3, 2);
    EXPECT_THROW(writePly("/nonexistent-dir/x.ply", points, colours, intensities),
                 std::runtime_error);
    fs::remove(ok);
}

TEST(HostOutputs, PoseTextRoundTripsExactly) {
    const fs::path path = fs::temp_directory_path() / "korvel-outputs-pose.txt";
    Eigen::MatrixXd pose(4, 4);
    for (int i = 0; i < 16; ++i) pose(i / 4, i % 4) = 0.1 * i + 1.0 / 3.0;
    writePose(path, pose);
    std::istringstream in(slurp(path));
    fs::remove(path);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double v;
            ASSERT_TRUE(in >> v);
            EXPECT_EQ(v, pose(r, c));
        }
}

TEST(HostOutputs, StatsLeaveNaNIntensitiesOut) {
    Eigen::MatrixXd points(3, 3);
    points << 0, 5, -1, 2, 2, 2, -3, 0, 4;
    Eigen::VectorXf intensities(3);
    intensities << std::numeric_limits<float>::quiet_NaN(), -0.2f, 0.9f;
    const CloudStats s = cloudStats(points, intensities);
    EXPECT_EQ(s.points, 3);
    EXPECT_EQ(s.min, Eigen::Vector3d(-1, 2, -3));
    EXPECT_EQ(s.max, Eigen::Vector3d(5, 2, 4));
    EXPECT_EQ(s.intensityMin, -0.2f);
    EXPECT_EQ(s.intensityMax, 0.9f);
}

}  // namespace
