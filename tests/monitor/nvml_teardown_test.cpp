// What the process-wide NVML instance does when the program ends: it is destroyed by static
// destruction, so each case runs a small program to its end and reads what it printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ExitCase {
    const char* name;
    const char* fakeFolder;  // the stand-in the program finds
    const char* script;
    std::vector<std::string> expected;  // lines after main returned; log lines without header
};

// Lets gtest show a case by its name in messages instead of a raw byte dump of the struct.
void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

// Drops a header of the shape shown: in "[0][12:34:56] text", position 12 is the closing bracket
// and the text starts at 14, and a size above 14 requires at least one text character; other lines
// pass through unchanged.
std::string withoutLogHeader(const std::string& line) {
    // "[0][HH:MM:SS] text"
    if (line.size() > 14 && line.compare(0, 4, "[0][") == 0 && line[12] == ']')
        return line.substr(14);
    return line;
}

class NvmlTeardown : public testing::TestWithParam<ExitCase> {};

TEST_P(NvmlTeardown, ShutsNvmlDownAtExitAndLogsFailures) {
    const ExitCase& c = GetParam();
    const std::string output = testing::TempDir() + "nvml_teardown_" + c.name + ".txt";
    const std::string command = std::string("LD_LIBRARY_PATH='") + c.fakeFolder +
                                "' FAKE_NVML_SCRIPT='" + c.script + "' '" + EXIT_DRIVER + "' > '" +
                                output + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(status, 0) << text.str();

    std::vector<std::string> lines;
    std::istringstream split(text.str());
    for (std::string line; std::getline(split, line);) lines.push_back(withoutLogHeader(line));
    std::vector<std::string> expected = {"fake-nvml: nvmlInit", "driver: leaving main"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(lines, expected) << text.str();
    std::remove(output.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NvmlTeardown,
    testing::Values(ExitCase{"ShutdownSucceeds",
                             FULL_FAKE,
                             "announce=1",
                             {"fake-nvml: nvmlShutdown", "fake-nvml: unloaded"}},
                    ExitCase{"ShutdownFails",
                             FULL_FAKE,
                             "announce=1,result.nvmlShutdown=3",
                             {"fake-nvml: nvmlShutdown",
                              "NVML error - Shutdown failed (NVML_ERROR_NOT_SUPPORTED).",
                              "fake-nvml: unloaded"}},
                    ExitCase{"ShutdownMissing",
                             PARTIAL_FAKE,
                             "announce=1",
                             {"NVML error - Shutdown failed.", "fake-nvml: unloaded"}}),
    [](const testing::TestParamInfo<ExitCase>& p) { return std::string(p.param.name); });

}  // namespace
