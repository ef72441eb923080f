#include <io.h>

#include <cstdio>

#include "platform/process.h"

namespace platform {

CommandResult run_command(const std::string& commandLine) {
    CommandResult result;
    FILE* pipe = _popen(commandLine.c_str(), "rb");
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
