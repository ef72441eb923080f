// The shipped Windows programs end to end, from a copy of the five files alone (korvel.exe,
// scangen.exe, Korvel.dll, zfs.dll, zfcore.dll) in a folder whose name is not ASCII: scangen
// makes a sample there and korvel imports it through the plug-in, every path on their command
// lines outside ASCII and outside any one code page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "tools/scratch_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

fs::path fromUtf8(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string quoted(const fs::path& path) {
    return "\"" + utf8Of(path) + "\"";
}

// cmd /c keeps the quotes inside the line only when the whole line is quoted once more.
platform::CommandResult run(const std::string& line) {
    return platform::run_command("\"" + line + " 2>&1\"");
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long long firstNumberAfter(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern + R"(\s*(\d+))"))) return -1;
    return std::stoll(m[1]);
}

TEST(WindowsHost, ProgramsRunFromAFolderOfTheirOwnOnNonAsciiPaths) {
    tools_test::ScratchDir scratch("korvel-windows-host");
    const fs::path programs = scratch.path() / u8"programmes \u00e9t\u00e9";
    const fs::path data = scratch.path() / u8"donn\u00e9es \u6e2c\u8a66";
    fs::create_directories(programs);
    fs::create_directories(data);
    for (const char* file :
         {KORVEL_HOST_PATH, SCANGEN_PATH, KORVEL_MODULE_PATH, ZFS_DLL, ZFCORE_DLL})
        fs::copy_file(fromUtf8(file), programs / fromUtf8(file).filename());

    const fs::path scan = data / u8"\u00fcber scan.zfs";
    const auto made =
        run(quoted(programs / "scangen.exe") + " -q -l 60 -p 40 -s 3 " + quoted(scan));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ASSERT_TRUE(fs::is_regular_file(scan));

    const fs::path out = data / u8"r\u00e9sultat \u00f1";
    const auto imported =
        run(quoted(programs / "korvel.exe") + " --plugin " + quoted(programs / "Korvel.dll") +
            " -o " + quoted(out) + " " + quoted(scan));
    ASSERT_EQ(imported.exitCode, 0) << imported.output;
    for (const char* name : {"points.ply", "pose.txt", "panorama.png", "summary.txt"})
        EXPECT_TRUE(fs::is_regular_file(out / name)) << name;

    // The summary names the scan by its own name and counts what the PLY holds.
    const std::string summary = slurp(out / "summary.txt");
    EXPECT_THAT(summary, HasSubstr(utf8Of(scan)));
    const long long kept = firstNumberAfter(summary, "points kept");
    EXPECT_GT(kept, 0) << summary;
    EXPECT_LE(kept, 60 * 40);
    EXPECT_EQ(firstNumberAfter(slurp(out / "points.ply"), "element vertex"), kept);
}

// A scan that is not there: status 1 and the path, as given, in the message.
TEST(WindowsHost, AMissingScanIsReportedByItsName) {
    tools_test::ScratchDir scratch("korvel-windows-host");
    const fs::path scan = scratch.path() / u8"absent \u00e9.zfs";
    const auto imported =
        run(std::string("\"") + KORVEL_HOST_PATH + "\" --plugin \"" + KORVEL_MODULE_PATH +
            "\" -o " + quoted(scratch.path() / "out") + " " + quoted(scan));
    EXPECT_EQ(imported.exitCode, 1) << imported.output;
    EXPECT_THAT(imported.output, HasSubstr(utf8Of(scan)));
    EXPECT_FALSE(fs::exists(scratch.path() / "out"));
}

}  // namespace
