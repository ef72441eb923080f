// The process's standard error caught in a temporary file for one scope.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/stream.h"

namespace program_cache_test {

// A random-device value plus a process-wide counter keeps names apart across processes and across
// captures in one process, so test runs that overlap do not share a file.
inline std::string fresh_temporary_path() {
    static std::atomic<unsigned> counter{0};
    const std::string name = "tessyl-stderr-" + std::to_string(std::random_device{}()) + "-" +
                             std::to_string(counter++) + ".txt";
    return (std::filesystem::temp_directory_path() / name).string();
}

class CapturedStandardError {
  public:
    // path_ is declared before redirect_, so it is built first and its c_str() is valid when the
    // redirect opens it. Swapping the two members would break this.
    CapturedStandardError() : path_(fresh_temporary_path()), redirect_(path_.c_str()) {}
    ~CapturedStandardError() {
        // finish() may already have restored the stream. The redirect test relies on a restore
        // after an earlier restore doing nothing.
        redirect_.restore();
        std::error_code ignored;
        // The error_code overload keeps a missing file or a failed removal from throwing out of
        // the destructor.
        std::filesystem::remove(path_, ignored);
    }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

    bool active() const { return redirect_.active(); }

    // Ends the capture; everything written to standard error meanwhile.
    std::string finish() {
        // The stream is restored before the file is read, so later writes go back to the real
        // standard error and are not mixed into the result.
        redirect_.restore();
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::string path_;
    platform::StandardErrorRedirect redirect_;
};

}  // namespace program_cache_test
