/*
 * POSIX side: popen runs the command through sh and its output is read to the end; isatty tests
 * standard error.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/process.h"

namespace platform {

CommandResult run_command(const std::string& commandLine) {
    CommandResult result;
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = pclose(pipe);
    // A command killed by a signal, or a failed pclose, leaves exitCode at -1.
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

bool standard_error_is_terminal() noexcept {
    return isatty(STDERR_FILENO) == 1;
}

}  // namespace platform
