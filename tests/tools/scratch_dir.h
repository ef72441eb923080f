// A folder of a test's own under the system's temporary folder, removed with everything in it
// at the end. The name carries a random part, as the same test may run at the same time from
// several build folders on one machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace tools_test {

class ScratchDir {
  public:
    explicit ScratchDir(const std::string& prefix) {
        std::random_device random;
        const std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
        path_ = std::filesystem::temp_directory_path() / (prefix + "-" + hex);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace tools_test
