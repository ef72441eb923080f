// The host program end to end: it makes a sample, imports it through the plug-in and writes
// outputs that agree with the summary; it never leaves a wrong file under an output's name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

platform::CommandResult korvel(const std::string& args, const std::string& shellPrefix = "") {
    return platform::run_command(shellPrefix + "'" + KORVEL_HOST_PATH + "' " + args + " 2>&1");
}

platform::CommandResult scangen(const std::string& args) {
    return platform::run_command(std::string("'") + SCANGEN_PATH + "' " + args + " 2>&1");
}

// Files above `blocks` x 512 bytes cannot be written: the system refuses the write that would
// pass the limit ("File too large") as a full disk refuses one that needs a block more.
std::string fileSizeLimit(int blocks) {
    return "ulimit -f " + std::to_string(blocks) + "; trap '' XFSZ; ";
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Width, height and format of a PNG, from its header.
struct PngHeader {
    bool ok = false;
    png_uint_32 width = 0, height = 0, format = 0;
};
PngHeader pngHeader(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    PngHeader h;
    h.ok = png_image_begin_read_from_file(&image, path.string().c_str()) != 0;
    h.width = image.width;
    h.height = image.height;
    h.format = image.format;
    png_image_free(&image);
    return h;
}

// A whole PNG decodes: nothing of it is missing.
bool pngDecodes(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.string().c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

long long keptPoints(const std::string& output) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(R"(points kept\s+(\d+))"))) return -1;
    return std::stoll(m[1]);
}

std::string plyHeader(long long vertices, const std::string& coordinate) {
    return "ply\nformat binary_little_endian 1.0\ncomment written by korvel\nelement vertex " +
           std::to_string(vertices) + "\nproperty " + coordinate + " x\nproperty " + coordinate +
           " y\nproperty " + coordinate +
           " z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
           "property float intensity\nend_header\n";
}

// A PLY whose header's vertex count matches its length.
bool plyIsComplete(const fs::path& path) {
    const std::string ply = slurp(path);
    std::smatch m;
    if (!std::regex_search(ply, m, std::regex(R"(element vertex (\d+)\n)"))) return false;
    const std::string type = ply.find("property float x") != std::string::npos ? "float" : "double";
    const std::string header = plyHeader(std::stoll(m[1]), type);
    const std::size_t record = type == "float" ? 19 : 31;
    return ply.compare(0, header.size(), header) == 0 &&
           ply.size() == header.size() + std::stoull(m[1]) * record;
}

// What a folder holds, names only, sorted.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class KorvelHost : public ::testing::Test {
  protected:
    // A scan made by scangen in the test's folder.
    fs::path makeScan(const std::string& name, const std::string& options) {
        const fs::path path = dir_ / name;
        const auto made = scangen("-q " + options + " " + quoted(path));
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return path;
    }

    tools_test::ScratchDir scratch_{"korvel-host-test"};
    const fs::path dir_ = scratch_.path();
};

// The sample is made once and reused while its stamp shows it current; the PLY agrees with the
// summary in both coordinate types.
TEST_F(KorvelHost, SampleImportWritesAPlyThatMatchesTheSummary) {
    const fs::path sample = dir_ / "samples" / "sample.zfs", out = dir_ / "out";
    const std::string sampleArgs =
        "--sample " + quoted(sample) + " --sample-lines 120 --sample-pixels 90 --seed 7";
    struct Case {
        std::string args, coordinate, stage;
        std::size_t record;
    };
    const Case cases[] = {
        {"", "double", "stages        sample ", 31},
        {"--float32", "float", "stages        sample reused, ", 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.coordinate);
        const auto run = korvel("--out " + quoted(out) + " " + sampleArgs + " " + c.args);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const long long kept = keptPoints(run.output);
        EXPECT_GT(kept, 0) << run.output;
        EXPECT_THAT(run.output, HasSubstr("grid          120 lines x 90 pixels (10800 pixels)"));
        EXPECT_THAT(run.output, HasSubstr("coordinates   " + c.coordinate));
        EXPECT_THAT(run.output, HasSubstr("colour        present"));
        EXPECT_THAT(run.output, HasSubstr("pose          present"));
        EXPECT_THAT(run.output, HasSubstr(c.stage));
        // Nothing but the summary: no progress lines when standard error is not a terminal.
        EXPECT_EQ(slurp(out / "summary.txt"), run.output);

        const std::string ply = slurp(out / "points.ply");
        const std::string header = plyHeader(kept, c.coordinate);
        ASSERT_EQ(ply.substr(0, header.size()), header);
        EXPECT_EQ(ply.size(), header.size() + static_cast<std::size_t>(kept) * c.record);

        // Four rows of four numbers.
        std::istringstream pose(slurp(out / "pose.txt"));
        double v;
        int count = 0;
        while (pose >> v) ++count;
        EXPECT_EQ(count, 16);
        EXPECT_FALSE(fs::exists(out / "points.ply.partial"));
    }
    EXPECT_TRUE(fs::exists(dir_ / "samples" / "sample.zfs.stamp"));

    // Another seed, or a sample changed since it was made, is made again.
    const auto reseeded = korvel("--out " + quoted(out) + " --sample " + quoted(sample) +
                                 " --sample-lines 120 --sample-pixels 90 --seed 8");
    ASSERT_EQ(reseeded.exitCode, 0) << reseeded.output;
    EXPECT_THAT(reseeded.output, Not(HasSubstr("sample reused")));
    std::ofstream(sample, std::ios::app) << "x";
    const auto mended = korvel("--out " + quoted(out) + " --sample " + quoted(sample) +
                               " --sample-lines 120 --sample-pixels 90 --seed 8");
    ASSERT_EQ(mended.exitCode, 0) << mended.output;
    EXPECT_THAT(mended.output, Not(HasSubstr("sample reused")));
}

// The colour panorama of a coloured scan is panorama.png, W x floor(W / 2) for the scan's grid
// width W; an import of a scan without colour or pose into the same folder leaves no
// panorama.png or pose.txt of the earlier one, and says why.
TEST_F(KorvelHost, PanoramaAndPoseOfAnEarlierImportDoNotOutliveTheNextOne) {
    const fs::path coloured = makeScan("coloured.zfs", "-l 200 -p 100 -w 301");
    const fs::path grey = makeScan("grey.zfs", "-l 60 -p 40 --no-colour --no-pose");
    const fs::path out = dir_ / "out";

    const auto run = korvel("--out " + quoted(out) + " " + quoted(coloured));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::exists(out / "pose.txt"));
    EXPECT_THAT(run.output, HasSubstr("panorama      301 x 150, "));
    const PngHeader png = pngHeader(out / "panorama.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 301u);
    EXPECT_EQ(png.height, 150u);
    EXPECT_EQ(png.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.output, m,
                                  std::regex(R"(panorama      301 x 150, ([0-9.]+) % of cells)")))
        << run.output;
    EXPECT_GT(std::stod(m[1]), 0.0);
    EXPECT_LE(std::stod(m[1]), 100.0);
    EXPECT_THAT(run.output, HasSubstr((out / "panorama.png").string()));

    const auto colourless = korvel("--out " + quoted(out) + " " + quoted(grey));
    ASSERT_EQ(colourless.exitCode, 0) << colourless.output;
    EXPECT_THAT(colourless.output, HasSubstr("panorama      none"));
    EXPECT_THAT(colourless.output, HasSubstr("pose          absent"));
    EXPECT_THAT(colourless.output, HasSubstr("colour        none: the scan has no colour"));
    EXPECT_EQ(entries(out), (std::vector<std::string>{"points.ply", "summary.txt"}));
}

// A write that fails leaves no partial file and no file of the earlier import under an output's
// name; what was completed before the failure stays; the status is 3 with the path and the
// system's reason.
TEST_F(KorvelHost, AFailedOutputLeavesOnlyCompleteCurrentFiles) {
    const fs::path sample = makeScan("sample.zfs", "-l 120 -p 90");
    const fs::path tiny = makeScan("tiny.zfs", "-l 1 -p 1");
    // A long folder name makes the summary longer than 512 bytes; a one-pixel scan keeps
    // points.ply, pose.txt and panorama.png below.
    const fs::path out = dir_ / std::string(120, 'o');
    struct Case {
        const char* what;
        fs::path scan;
        int blocks;
        std::string failing;
        std::vector<std::string> completed;  // written before the failure
    };
    const Case cases[] = {
        // Buffered writes reach the limit in the middle of the points.
        {"points.ply", sample, 8, "points.ply", {}},
        // Everything of the summary is still buffered at the end: only the final flush fails.
        {"summary.txt", tiny, 1, "summary.txt", {"panorama.png", "points.ply", "pose.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto earlier = korvel("--out " + quoted(out) + " " + quoted(c.scan));
        ASSERT_EQ(earlier.exitCode, 0) << earlier.output;
        std::vector<std::string> expected = c.completed;
        if (!fs::exists(out / "panorama.png")) std::erase(expected, "panorama.png");

        const auto run =
            korvel("--out " + quoted(out) + " " + quoted(c.scan), fileSizeLimit(c.blocks));
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_THAT(run.output, HasSubstr("korvel: cannot write '" + (out / c.failing).string() +
                                          "': File too large"));
        EXPECT_EQ(entries(out), expected);
        if (fs::exists(out / "points.ply")) {
            EXPECT_TRUE(plyIsComplete(out / "points.ply"));
        }
        if (fs::exists(out / "panorama.png")) {
            EXPECT_TRUE(pngDecodes(out / "panorama.png"));
        }
    }
}

// Things in the way of the outputs: a folder under an output's name, an output folder that is
// a file. Status 3, the path and the reason; nothing else in the folder changes.
TEST_F(KorvelHost, WhatCannotBeReplacedGivesStatus3) {
    const fs::path scan = makeScan("scan.zfs", "-l 40 -p 30 --no-pose");
    const fs::path out = dir_ / "out";
    fs::create_directories(out / "pose.txt" / "kept");
    const auto blocked = korvel("--out " + quoted(out) + " " + quoted(scan));
    EXPECT_EQ(blocked.exitCode, 3) << blocked.output;
    EXPECT_THAT(blocked.output,
                HasSubstr("cannot remove '" + (out / "pose.txt").string() + "': Is a directory"));
    EXPECT_TRUE(fs::is_directory(out / "pose.txt" / "kept"));
    EXPECT_FALSE(fs::exists(out / "points.ply"));

    std::ofstream(dir_ / "a-file") << "x";
    const auto notAFolder = korvel("--out " + quoted(dir_ / "a-file") + " " + quoted(scan));
    EXPECT_EQ(notAFolder.exitCode, 3) << notAFolder.output;
    EXPECT_THAT(notAFolder.output,
                HasSubstr("cannot make the folder '" + (dir_ / "a-file").string() + "': "));
}

TEST_F(KorvelHost, ExitStatusTellsUsageErrorsFromUnreadableScans) {
    const auto help = korvel("--help");
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--out", "--plugin", "--sample", "--sample-lines", "--sample-pixels",
                               "--seed", "--float32", "--quiet", "Exit status", "3 an output"})
        EXPECT_THAT(help.output, HasSubstr(option));

    // Nothing to import is a usage error, never a sample made behind the user's back.
    const auto nothing =
        platform::run_command("cd " + quoted(dir_) + " && '" + KORVEL_HOST_PATH + "' 2>&1");
    EXPECT_EQ(nothing.exitCode, 2) << nothing.output;
    EXPECT_THAT(nothing.output, HasSubstr("Usage:"));
    EXPECT_TRUE(fs::is_empty(dir_));

    for (const char* args : {"--no-such-option", "--sample s.zfs --sample-lines 0",
                             "--sample s.zfs --sample-lines 100000 --sample-pixels 100000",
                             "--sample-lines 10 a.zfs", "--seed 3 a.zfs", "--sample s.zfs a.zfs"}) {
        const auto bad = korvel(args);
        EXPECT_EQ(bad.exitCode, 2) << args << ": " << bad.output;
    }
    EXPECT_FALSE(fs::exists("s.zfs"));

    // A missing scan: no output folder is made.
    const fs::path out = dir_ / "out";
    const auto missing = korvel("--out " + quoted(out) + " " + quoted(dir_ / "absent.zfs"));
    EXPECT_EQ(missing.exitCode, 1) << missing.output;
    // The plug-in's own two messages arrive on standard error through the host's sink.
    EXPECT_THAT(missing.output, HasSubstr("[Korvel] Unable to load '"));
    EXPECT_THAT(missing.output, HasSubstr("[Korvel] Error: "));
    EXPECT_FALSE(fs::exists(out));

    const auto noPlugin =
        korvel("--plugin " + quoted(dir_ / "nothing.so") + " " + quoted(dir_ / "a.zfs"));
    EXPECT_EQ(noPlugin.exitCode, 1) << noPlugin.output;
    EXPECT_THAT(noPlugin.output, HasSubstr("cannot load the plug-in"));

    // scangen speaks the same way.
    const auto scangenHelp = scangen("--help");
    EXPECT_EQ(scangenHelp.exitCode, 0);
    EXPECT_THAT(scangenHelp.output, HasSubstr("=10000"));  // the defaults are shown
    for (const char* args : {"", "--no-such-option", "-l x s.zfs", "-l 100000 -p 100000 s.zfs"}) {
        const auto bad = scangen(args);
        EXPECT_EQ(bad.exitCode, 2) << args << ": " << bad.output;
    }
    const auto unwritable = scangen("-l 4 -p 4 " + quoted(dir_ / "no-folder" / "s.zfs"));
    EXPECT_EQ(unwritable.exitCode, 3) << unwritable.output;
}

// On a terminal, every stage shows on standard error, with bars for the large outputs.
TEST_F(KorvelHost, ProgressShowsOnATerminal) {
    if (platform::run_command("command -v script >/dev/null 2>&1").exitCode != 0)
        GTEST_SKIP() << "no 'script' to give korvel a terminal";
    const fs::path scan = makeScan("scan.zfs", "-l 80 -p 60");
    const std::string command = std::string("'") + KORVEL_HOST_PATH + "' --out " +
                                (dir_ / "out").string() + " " + scan.string() + " >/dev/null";
    const auto run = platform::run_command("script -qec \"" + command + "\" /dev/null 2>&1");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const char* stage : {"korvel: importing ", "korvel: writing points.ply [",
                              "korvel: writing pose.txt ...", "korvel: writing summary.txt ..."})
        EXPECT_THAT(run.output, HasSubstr(stage));
    EXPECT_THAT(run.output, HasSubstr("] 100 %"));
}

}  // namespace
