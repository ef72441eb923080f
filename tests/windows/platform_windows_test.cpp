// The platform layer's Windows side where Windows differs: UTF-8 names through the wide system
// calls (loader, shell, C runtime), the shell's folders and the null device. What both sides
// share is tested in tests/platform and the other suites, which run on Windows as well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/arguments.h"
#include "platform/dynlib.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "plugin/exports.h"
#include "tools/scratch_dir.h"

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

fs::path fromUtf8(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Folder names outside ASCII: Latin, combining-free accents and CJK, which no single code page
// holds together.
const fs::path kNonAscii = u8"d\u00e9j\u00e0 \u00fcber \u6e2c\u8a66";

// The shell's folders, drive-qualified: a fallback path built on them never becomes one relative
// to the root of the current drive.
TEST(WindowsFolders, AreTheShellsSystemAndProgramsFolders) {
    const std::string system = platform::system_folder();
    const std::string programs = platform::programs_folder();
    EXPECT_THAT(lower(system), EndsWith("\\system32"));
    EXPECT_THAT(lower(programs), EndsWith("\\program files"));
    for (const std::string& folder : {system, programs}) {
        SCOPED_TRACE(folder);
        ASSERT_GE(folder.size(), 3u);
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(folder[0])));
        EXPECT_EQ(folder.substr(1, 2), ":\\");
        EXPECT_TRUE(fs::is_directory(fromUtf8(folder)));
    }
}

// By bare name through the system's search; by a UTF-8 path outside ASCII written with
// slashes, as the tree writes paths; failures give the system's reason and code.
TEST(WindowsDynamicLibrary, LoadsByNameAndByUtf8PathAndSaysWhyNot) {
    platform::DynamicLibrary kernel;
    ASSERT_TRUE(kernel.load("kernel32.dll")) << platform::DynamicLibrary::lastError();
    EXPECT_NE(kernel.symbol("GetTickCount"), nullptr);
    EXPECT_EQ(kernel.symbol("NoSuchEntryPoint"), nullptr);

    // The plug-in copied alone: the SDK's DLLs it imports are found beside this program.
    tools_test::ScratchDir scratch("korvel-windows-dynlib");
    const fs::path folder = scratch.path() / kNonAscii;
    fs::create_directories(folder);
    fs::copy_file(fromUtf8(KORVEL_MODULE_PATH), folder / "Korvel.dll");
    std::string path = utf8Of(folder / "Korvel.dll");
    std::replace(path.begin(), path.end(), '\\', '/');
    platform::DynamicLibrary module;
    ASSERT_TRUE(module.load(path)) << path << ": " << platform::DynamicLibrary::lastError();
    const auto version = reinterpret_cast<korvel::VersionFn>(module.symbol("version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), korvel::kInterfaceVersion);
    module.unload();
    EXPECT_FALSE(module.loaded());

    struct Case {
        const char* what;
        std::string path;
        const char* code;
    };
    const Case cases[] = {
        {"no such file", utf8Of(folder / "absent.dll"), "(error 126)"},  // module not found
        {"not UTF-8", "bad\xC3(.dll", "(error 123)"},                    // invalid name
        {"empty", "", "(error 123)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::DynamicLibrary failed;
        EXPECT_FALSE(failed.load(c.path));
        EXPECT_FALSE(failed.loaded());
        const std::string reason = platform::DynamicLibrary::lastError();
        EXPECT_THAT(reason, EndsWith(c.code));
        EXPECT_GT(reason.size(), std::string(c.code).size()) << "no text from the system";
    }
}

// cmd.exe gets the command line as UTF-8 text, whatever the code page: a file named in it
// appears under its own name; the exit status is the command's.
TEST(WindowsRunCommand, PassesUtf8ToTheShellAndGivesTheExitStatus) {
    tools_test::ScratchDir scratch("korvel-windows-command");
    const fs::path file = scratch.path() / kNonAscii;
    // cmd /c keeps the quotes inside the line only when the whole line is quoted once more.
    const auto made = platform::run_command("\"type nul > \"" + utf8Of(file) + "\"\"");
    EXPECT_EQ(made.exitCode, 0) << made.output;
    EXPECT_TRUE(fs::is_regular_file(file));

    const auto echoed = platform::run_command("echo printed& exit 3");
    EXPECT_EQ(echoed.exitCode, 3);
    EXPECT_THAT(echoed.output, HasSubstr("printed"));
    EXPECT_EQ(platform::run_command("bad\xC3(").exitCode, -1) << "not UTF-8: nothing is run";
}

// This program's own command line, read from the system.
TEST(WindowsArguments, AreTheSystemsCommandLine) {
    char name[] = "ignored";
    char* given[] = {name, nullptr};
    platform::Utf8Arguments arguments(1, given);
    ASSERT_GE(arguments.argc(), 1);
    EXPECT_EQ(arguments.argv()[arguments.argc()], nullptr);
    EXPECT_THAT(lower(arguments.argv()[0]), EndsWith("windows_platform_test.exe"));
}

// Standard error into a file named outside ASCII, there in the bytes written (no CR added:
// the target is binary), and silenced on the null device "NUL:" in between.
TEST(WindowsStandardError, CapturedUnderAUtf8NameAndSilencedOnTheNullDevice) {
    tools_test::ScratchDir scratch("korvel-windows-stderr");
    const fs::path folder = scratch.path() / kNonAscii;
    fs::create_directories(folder);
    const fs::path file = folder / u8"erreurs \u00e9.txt";
    {
        platform::StandardErrorRedirect capture(utf8Of(file).c_str());
        ASSERT_TRUE(capture.active());
        std::fputs("shown\n", stderr);
        {
            platform::StandardErrorRedirect silenced;
            ASSERT_TRUE(silenced.active());
            std::fputs("hidden\n", stderr);
        }
        std::fputs("back\n", stderr);
    }
    EXPECT_EQ(slurp(file), "shown\nback\n");

    platform::StandardErrorRedirect notUtf8("bad\xC3(.txt");
    EXPECT_FALSE(notUtf8.active());
}

}  // namespace
