/*
 * Tests for the host's output writers. They check the PLY byte layout for both coordinate types
 * and that writers refuse mismatched containers or unwritable paths. They also cover OutputFile's
 * write-to-temporary-then-rename commit, removeOutput and makeFolder, exact pose text, and the PNG
 * rounding, clamping, pitch and offset handling. The panorama and cloud statistics are tested too.
 * Each test gets a fresh scratch folder from the fixture, and files are read back byte for byte or
 * through libpng's simplified API.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "scratch_dir.h"
#include "support/test_images.h"
#include "tools/korvel/outputs.h"

namespace fs = std::filesystem;
using namespace korvel::host;

namespace {

std::string slurp(const fs::path& p) {
    // Binary mode keeps the PLY bytes and text endings exactly as written, with no newline
    // translation.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both coordinate types: the header names the type, records are packed, columns in order.
// Every test writes into a folder of its own.
class HostOutputs : public ::testing::Test {
  protected:
    // Declared before dir_ so the folder exists before dir_ copies its path; swapping the two
    // members would read an unset path.
    tools_test::ScratchDir scratch_{"korvel-outputs-test"};
    const std::filesystem::path dir_ = scratch_.path();
};
using OutputFiles = HostOutputs;

TEST_F(HostOutputs, PlyRecordsArePackedLittleEndianInColumnOrder) {
    const fs::path path = dir_ / "points.ply";
    Eigen::MatrixXd points(3, 2);
    // The comma initializer fills row by row, so the point columns are (1.5, 2.5, -0.125) and
    // (-2.0, 3.25, 1e10 + 0.1). The last value has no exact float, so the float pass checks a real
    // narrowing.
    points << 1.5, -2.0, 2.5, 3.25, -0.125, 1e10 + 0.1;
    ColourMatrix colours(3, 2);
    // Row by row as well: column 0 is (1, 2, 3) and column 1 is (4, 5, 255).
    colours << 1, 4, 2, 5, 3, 255;
    Eigen::VectorXf intensities(2);
    intensities << 0.5f, std::numeric_limits<float>::quiet_NaN();
    for (const Coordinates type : {Coordinates::Double, Coordinates::Float}) {
        const bool asFloat = type == Coordinates::Float;
        // Each record is three coordinates, three colour bytes and a 4-byte intensity with no
        // padding: 3 * 8 + 3 + 4 = 31 bytes for double and 3 * 4 + 3 + 4 = 19 for float.
        const std::size_t coordinate = asFloat ? 4 : 8, record = 3 * coordinate + 3 + 4;
        SCOPED_TRACE(asFloat ? "float" : "double");
        writePly(path, points, colours, intensities, type);

        const std::string ply = slurp(path);
        fs::remove(path);
        const std::string t = asFloat ? "float" : "double";
        EXPECT_THAT(ply, ::testing::StartsWith("ply\nformat binary_little_endian 1.0\n"));
        EXPECT_THAT(ply,
                    ::testing::HasSubstr("element vertex 2\nproperty " + t + " x\nproperty " + t +
                                         " y\nproperty " + t + " z\nproperty uchar red\n"));
        const auto body = ply.find("end_header\n") + std::strlen("end_header\n");
        // The body is exactly the two records after the header, 62 or 38 bytes, so any padding or
        // trailer fails here.
        ASSERT_EQ(ply.size() - body, 2u * record);
        for (int k = 0; k < 2; ++k) {
            const char* rec = ply.data() + body + record * static_cast<std::size_t>(k);
            for (int i = 0; i < 3; ++i) {
                if (asFloat) {
                    float v;
                    std::memcpy(&v, rec + 4 * i, sizeof v);
                    // Compared with the same narrowing the test applies, so 1e10 + 0.1 must round
                    // as static_cast<float> does.
                    EXPECT_EQ(v, static_cast<float>(points(i, k)));
                } else {
                    double v;
                    std::memcpy(&v, rec + 8 * i, sizeof v);
                    EXPECT_EQ(v, points(i, k));
                }
            }
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(static_cast<unsigned char>(rec[3 * coordinate + i]), colours(i, k));
            float f;
            // The intensity sits at byte 27 or 15, which is unaligned, hence memcpy rather than a
            // cast pointer.
            std::memcpy(&f, rec + 3 * coordinate + 3, sizeof f);
            if (k == 0)
                EXPECT_EQ(f, 0.5f);
            else
                EXPECT_TRUE(std::isnan(f));
        }
    }
}

TEST_F(HostOutputs, RejectsContainersThatDisagreeOrUnwritablePaths) {
    Eigen::MatrixXd points(3, 2);
    ColourMatrix colours(3, 1);
    Eigen::VectorXf intensities(2);
    const fs::path ok = dir_ / "bad.ply";
    fs::remove(ok);
    // Colours have one column for two points, and the pose below is 3 x 3 rather than 4 x 4. Both
    // must throw before leaving either the final or the temporary file.
    EXPECT_THROW(writePly(ok, points, colours, intensities), std::runtime_error);
    EXPECT_THROW(writePose(ok, Eigen::MatrixXd::Identity(3, 3)), std::runtime_error);
    EXPECT_FALSE(fs::exists(ok));
    EXPECT_FALSE(fs::exists(OutputFile::temporaryPathOf(ok)));
    // With the shapes agreeing again, only the missing folder can fail. The message names the
    // .partial path, so the temporary file is what gets opened.
    colours.resize(3, 2);
    try {
        writePly("/nonexistent-dir/x.ply", points, colours, intensities);
        ADD_FAILURE() << "no OutputError";
    } catch (const OutputError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("/nonexistent-dir/x.ply.partial"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("No such file or directory"));
    }
}

// Until the commit, the final name keeps what it held and the text sits in the temporary file;
// the commit replaces the final file whole.
TEST_F(OutputFiles, TheFinalNameChangesOnlyAtTheCommit) {
    // The temporary name is the final name with ".partial" appended.
    const fs::path final = dir_ / "summary.txt", partial = OutputFile::temporaryPathOf(final);
    EXPECT_EQ(partial, dir_ / "summary.txt.partial");
    writeText(final, "earlier import\n");
    // A leftover temporary longer than the new text: the exact content checked after commit shows
    // it is replaced rather than written over in place.
    std::ofstream(partial) << "left by an interrupted run, longer than what follows";
    {
        OutputFile out(final);
        out.write("this import\n", 12);
        // Before commit, readers of the final name still see the earlier import.
        EXPECT_EQ(slurp(final), "earlier import\n");
        EXPECT_TRUE(fs::exists(partial));
        out.commit();
        EXPECT_EQ(slurp(final), "this import\n");
        EXPECT_FALSE(fs::exists(partial));
    }
    // Leaving the scope after a commit changes nothing further.
    EXPECT_EQ(slurp(final), "this import\n");
}

TEST_F(OutputFiles, AnUncommittedFileLeavesNothingBehind) {
    const fs::path final = dir_ / "points.ply";
    {
        OutputFile out(final);
        out.write("half", 4);
    }
    // Destroying an OutputFile without commit removes its temporary and never creates the final
    // name, so the folder ends up empty.
    EXPECT_TRUE(fs::is_empty(dir_));
}

// A folder where the file should go: the rename fails with the system's reason, the temporary
// file goes, the folder stays.
TEST_F(OutputFiles, AFailedRenameIsReportedAndCleanedUp) {
    const fs::path final = dir_ / "pose.txt";
    // A non-empty folder under the final name makes the rename fail. The message carries the
    // system's text for that error.
    fs::create_directories(final / "inside");
    try {
        writeText(final, "1 0 0 0\n");
        ADD_FAILURE() << "no OutputError";
    } catch (const OutputError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(final.string()));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("Is a directory"));
    }
    EXPECT_FALSE(fs::exists(OutputFile::temporaryPathOf(final)));
    EXPECT_TRUE(fs::is_directory(final / "inside"));
}

TEST_F(OutputFiles, RemoveOutputTakesFilesAndRefusesFolders) {
    // Removing a file that is not there is not an error.
    removeOutput(dir_ / "absent.txt");
    writeText(dir_ / "pose.txt", "stale");
    removeOutput(dir_ / "pose.txt");
    EXPECT_FALSE(fs::exists(dir_ / "pose.txt"));
    fs::create_directories(dir_ / "panorama.png");
    EXPECT_THROW(removeOutput(dir_ / "panorama.png"), OutputError);
    EXPECT_TRUE(fs::is_directory(dir_ / "panorama.png"));

    writeText(dir_ / "file", "x");
    try {
        // makeFolder on a path held by a regular file throws, naming that path.
        makeFolder(dir_ / "file");
        ADD_FAILURE() << "no OutputError";
    } catch (const OutputError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr((dir_ / "file").string()));
    }
}

TEST_F(HostOutputs, PoseTextRoundTripsExactly) {
    const fs::path path = dir_ / "pose.txt";
    Eigen::MatrixXd pose(4, 4);
    // Values such as 0.1 * i + 1/3 have no short decimal form, so exact equality after reading
    // needs the text to carry enough digits to round-trip. Reading r then c means the file lists
    // the matrix row by row.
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

// A PNG read back with libpng's simplified API as 8-bit RGB.
struct Rgb8 {
    png_uint_32 width = 0, height = 0;
    // Holds the file's own format as libpng reports it, before conversion to RGB is requested.
    png_uint_32 format = 0;
    std::vector<std::uint8_t> pixels;
    std::uint8_t at(png_uint_32 x, png_uint_32 y, int k) const {
        // Rows are packed: pixel (x, y) channel k is at (y * width + x) * 3 + k.
        return pixels[(static_cast<std::size_t>(y) * width + x) * 3 + static_cast<std::size_t>(k)];
    }
};

Rgb8 readPng(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Rgb8 out;
    if (!png_image_begin_read_from_file(&image, path.string().c_str())) {
        ADD_FAILURE() << "cannot read " << path << ": " << image.message;
        // On failure the result is left empty, and the caller's width and height asserts stop the
        // test.
        return out;
    }
    out.width = image.width;
    out.height = image.height;
    out.format = image.format;
    // Overwriting format asks libpng to convert to 8-bit RGB whatever the file holds, which is why
    // the original was saved first.
    image.format = PNG_FORMAT_RGB;
    // Sized from the RGB format just set: width * height * 3 bytes.
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for packed rows, matching Rgb8::at.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
        ADD_FAILURE() << "cannot decode " << path << ": " << image.message;
    return out;
}

TEST_F(HostOutputs, PanoramaPngRoundsClampsAndFollowsPitchAndOffset) {
    // 5 x 2 cells, rows 23 elements apart (3 x 5 = 15 used), the first element 7 elements in:
    // a writer that assumed packed rows or no offset would pick other values.
    constexpr int kW = 5, kH = 2, kPitch = 23, kOffset = 7;
    auto pano =
        test_images::make_image<float>(tessyl::DeviceType::CPU, kW, kH, 1, 3, kPitch, kOffset);
    float* data = static_cast<float*>(pano.storage.data);
    std::fill(data, data + test_images::storage_elements(pano), -1000.0f);  // padding: a clamp to 0
    const float cells[kH][kW][3] = {{{127.5f, 127.5f, 127.5f},
                                     {0.0f, 255.0f, 1.0f},
                                     {0.49f, 0.5f, 254.5f},
                                     {300.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()},
                                     {10.2f, 10.7f, 99.5f}},
                                    {{1.5f, 2.5f, 3.49f},
                                     {127.5f, 127.5f, 127.0f},
                                     {200.0f, 100.0f, 50.0f},
                                     {255.49f, 254.51f, 0.51f},
                                     {127.5f, 127.5f, 127.5f}}};
    const std::uint8_t expected[kH][kW][3] = {
        {{128, 128, 128}, {0, 255, 1}, {0, 1, 255}, {255, 0, 0}, {10, 11, 100}},
        {{2, 3, 3}, {128, 128, 127}, {200, 100, 50}, {255, 255, 1}, {128, 128, 128}}};
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int k = 0; k < 3; ++k) data[kOffset + y * kPitch + x * 3 + k] = cells[y][x][k];

    const fs::path path = dir_ / "panorama.png";
    writePanoramaPng(path, pano);
    const Rgb8 png = readPng(path);
    fs::remove(path);
    ASSERT_EQ(png.width, static_cast<png_uint_32>(kW));
    ASSERT_EQ(png.height, static_cast<png_uint_32>(kH));
    EXPECT_EQ(png.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));  // 8-bit RGB, no alpha
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(png.at(x, y, k), expected[y][x][k])
                    << "cell (" << x << ", " << y << ") channel " << k;

    const PanoramaStats stats = panoramaStats(pano);
    EXPECT_EQ(stats.width, kW);
    EXPECT_EQ(stats.height, kH);
    EXPECT_EQ(stats.cells, kW * kH);
    EXPECT_EQ(stats.painted, kW * kH - 2);  // (0, 0) and (4, 1); (1, 1) differs in blue
}

TEST_F(HostOutputs, PanoramaOfTheWrongShapeOrNoneIsRefused) {
    const fs::path path = dir_ / "bad-panorama.png";
    tessyl::ZadImage<float> empty(tessyl::DeviceType::CPU);
    // A default-built image holds no panorama: it has zero cells, and writing it throws.
    EXPECT_FALSE(hasPanorama(empty));
    EXPECT_EQ(panoramaStats(empty).cells, 0);
    EXPECT_THROW(writePanoramaPng(path, empty), std::runtime_error);

    auto grey = test_images::make_image<float>(tessyl::DeviceType::CPU, 4, 2, 1, 1);
    // A one-channel image counts as a panorama, yet writing it and taking its statistics both
    // refuse it for not having three channels.
    EXPECT_TRUE(hasPanorama(grey));
    EXPECT_THROW(writePanoramaPng(path, grey), std::runtime_error);
    EXPECT_THROW(panoramaStats(grey), std::runtime_error);
    fs::remove(path);

    auto rgb = test_images::make_image<float>(tessyl::DeviceType::CPU, 4, 2, 1, 3);
    // A well-formed RGB panorama still throws when the folder does not exist.
    EXPECT_THROW(writePanoramaPng("/nonexistent-dir/p.png", rgb), std::runtime_error);
}

TEST_F(HostOutputs, StatsLeaveNaNIntensitiesOut) {
    Eigen::MatrixXd points(3, 3);
    // Row by row again: x is (0, 5, -1), y is (2, 2, 2) and z is (-3, 0, 4), giving min (-1, 2,
    // -3) and max (5, 2, 4).
    points << 0, 5, -1, 2, 2, 2, -3, 0, 4;
    Eigen::VectorXf intensities(3);
    intensities << std::numeric_limits<float>::quiet_NaN(), -0.2f, 0.9f;
    const CloudStats s = cloudStats(points, intensities);
    // The point with a NaN intensity is still counted; only the intensity range skips it.
    EXPECT_EQ(s.points, 3);
    EXPECT_EQ(s.min, Eigen::Vector3d(-1, 2, -3));
    EXPECT_EQ(s.max, Eigen::Vector3d(5, 2, 4));
    EXPECT_EQ(s.intensityMin, -0.2f);
    EXPECT_EQ(s.intensityMax, 0.9f);
}

}  // namespace
