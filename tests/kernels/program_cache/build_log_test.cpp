// What a failed build's log turns into on the log sink, driven with hand-made logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Threads/ThreadSettings.h"
#include "core/kernels/program_cache.h"
#include "gpgpu/gpgpu_test_support.h"

namespace {

using gpgpu_test::CapturedLog;
using gpgpu_test::lines;
using gpgpu_test::SettingsGuard;

// Indentation that puts the caret under a character of the excerpt.
std::string blanks(std::size_t n) {
    return std::string(n, ' ');
}

struct Case {
    const char* what;
    int verbosity;
    std::string log;
    std::string source;
    // The error prefix is added in the loop below, with device 0 in it.
    std::vector<std::string> expected;  // without the error prefix
};

// No trailing newline; the excerpt joins the lines with spaces as "ab cdef ghi", 11 characters.
const std::string kThreeLines = "ab\ncdef\nghi";
const std::string kNumberedLines = "line one\nline two\nabcdefghij\n";

TEST(BuildLogReport, WritesLinesAndLocatesErrorsInTheSource) {
    const std::string longSource = std::string(45, 'a') + "\nbbbb";
    const Case cases[] = {
        {"CR LF log at default verbosity: first line only, no CR",
         1,
         "first :3:7: bad\r\nsecond line\r\n",
         kNumberedLines,
         {"first :3:7: bad"}},
        {"CR LF log at verbosity 4: every line, then the located error",
         4,
         "first :3:7: bad\r\nsecond line\r\n",
         kNumberedLines,
         {"first :3:7: bad", "second line", "error at line 3 col 7",
          "...line one line two abcdefghij ...", blanks(27) + "^"}},
        {"line 2 col 3 of ab/cdef/ghi sits under the e",
         4,
         "x:2:3: y",
         kThreeLines,
         {"x:2:3: y", "error at line 2 col 3", "...ab cdef ghi...", blanks(8) + "^"}},
        {"a line beyond the end: the last 40 characters, nothing after",
         4,
         ":9:1:",
         longSource,
         {":9:1:", "error at line 9 col 1", "..." + std::string(35, 'a') + " bbbb...",
          blanks(43) + "^"}},
        {"column 0 is the line's start",
         4,
         ":2:0:",
         kThreeLines,
         {":2:0:", "error at line 2 col 0", "...ab cdef ghi...", blanks(6) + "^"}},
        {"the largest int column stops at the end",
         4,
         ":1:2147483647:",
         kThreeLines,
         {":1:2147483647:", "error at line 1 col 2147483647", "...ab cdef ghi...",
          blanks(14) + "^"}},
        {"numbers too large for an int give no excerpt; later matches still do",
         4,
         "p:2147483648:1:\nq:1:99999999999:\nr:2:3: s :1:1:\n",
         kThreeLines,
         {"p:2147483648:1:", "q:1:99999999999:", "r:2:3: s :1:1:", "error at line 2 col 3",
          "...ab cdef ghi...", blanks(8) + "^", "error at line 1 col 1", "...ab cdef ghi...",
          blanks(3) + "^"}},
        {"empty lines are skipped before the first one written",
         1,
         "\n\nfirst\nsecond",
         kThreeLines,
         {"first"}},
        {"an unfinished last line is written too",
         4,
         "first\nsecond",
         kThreeLines,
         {"first", "second"}},
        {"verbosity 0 still shows the first line",
         0,
         "only:2:3:\nmore\n",
         kThreeLines,
         {"only:2:3:"}},
        {"below verbosity 0 nothing is written", -1, "only:2:3:\nmore\n", kThreeLines, {}},
        {"an empty log writes nothing", 4, "", kThreeLines, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case restores the thread settings, so its verbosity does not carry over to the next
        // case.
        SettingsGuard restore;
        // Device 0 produces the "[OpenCL 0]" part of the prefix.
        tessyl::thread_settings().opencl.device_id = 0;
        tessyl::thread_settings().opencl.verbosity = c.verbosity;
        CapturedLog log;
        tessyl::report_build_log(c.log, c.source);
        std::vector<std::string> expected;
        for (const std::string& line : c.expected) {
            expected.push_back("[OpenCL 0] +++ ERROR +++ " + line);
        }
        EXPECT_EQ(lines(log), expected);
        // Reporting a build log does not set last_error.
        EXPECT_EQ(tessyl::thread_settings().opencl.last_error, 0);
    }
}

TEST(BuildLogReport, KeysNameTheDeviceAndTheKernel) {
    // Keys are "IDX-", the device id, "-", then the kernel name; a negative id gives a double
    // dash.
    EXPECT_EQ(tessyl::program_key(0, "_openclvalue_setter_kernelr32"),
              "IDX-0-_openclvalue_setter_kernelr32");
    EXPECT_EQ(tessyl::program_key(-1, "k"), "IDX--1-k");
    EXPECT_EQ(tessyl::program_key(12, ""), "IDX-12-");
}

}  // namespace
