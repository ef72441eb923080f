// Running another program and collecting what it prints.
#pragma once

#include <string>

namespace platform {

struct CommandResult {
    int exitCode = -1;   // -1 when the command could not be run or did not exit normally
    std::string output;  // standard output (the command line may redirect standard error to it)
};

// Runs `commandLine` (UTF-8) through the system's shell: sh on POSIX, cmd.exe on Windows.
CommandResult run_command(const std::string& commandLine);

// True when the process's standard error is a terminal (a console on Windows), where progress
// lines make sense; false for a file, a pipe or no standard error at all.
bool standard_error_is_terminal() noexcept;

}  // namespace platform
