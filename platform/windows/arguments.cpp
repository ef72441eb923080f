/*
 * Builds the argument list in UTF-8 from the process's wide command line, so that arguments
 * outside the process's code page keep their characters.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>

#include <memory>

#include "platform/arguments.h"
#include "platform/platform.h"

namespace platform {

namespace {

struct LocalFreeDeleter {
    void operator()(wchar_t** block) const noexcept { LocalFree(block); }
};

}  // namespace

Utf8Arguments::Utf8Arguments(int argc, char** argv) {
    int count = 0;
    const std::unique_ptr<wchar_t*, LocalFreeDeleter> wide(
        CommandLineToArgvW(GetCommandLineW(), &count));
    if (wide != nullptr && count > 0) {
        for (int i = 0; i < count; ++i) values_.push_back(wide_to_utf8(wide.get()[i]));
    } else {
        // When the system cannot split the command line, or finds no arguments in it, argv is
        // copied as given, unconverted.
        values_.assign(argv, argv + argc);
    }
    point();
}

}  // namespace platform
