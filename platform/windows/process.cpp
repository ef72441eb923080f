#include <io.h>

#include <cstdio>
#include <string>

#include "platform/process.h"
#include "platform/windows/wide.h"

namespace platform {

// The wide call, since the command line is UTF-8 and the narrow one would read it in the
// process's code page.
CommandResult run_command(const std::string& commandLine) {
    CommandResult result;
    std::wstring wide;
    if (!windows_detail::utf8_to_wide(commandLine, wide)) return result;
    FILE* pipe = _wpopen(wide.c_str(), L"rb");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    result.exitCode = _pclose(pipe);
    return result;
}

bool standard_error_is_terminal() noexcept {
    return _isatty(_fileno(stderr)) != 0;
}

}  // namespace platform
