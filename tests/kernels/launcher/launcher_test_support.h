// Checks the launcher tests of every backend share.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <regex>
#include <string>
#include <vector>

#include "core/Threads/ThreadSettings.h"

namespace launcher_test {

// A backend's launcher as it must be between launches: nothing armed, no block shape.
inline void expect_idle(const tessyl::LauncherState& s) {
    EXPECT_FALSE(s.explicitBlock);
    EXPECT_EQ(s.blockX, 0);
    EXPECT_EQ(s.blockY, 0);
    EXPECT_EQ(s.extentX, 0);
    EXPECT_EQ(s.extentY, 0);
}

// `written` is one timing line per phase, in order: elapsed time (or the floor), "[<backend>]"
// with the device, the phase, the kernel.
inline void expect_timing_lines(const std::vector<std::string>& written,
                                const std::string& backendAndDevice, const std::string& kernel,
                                const std::vector<std::string>& phases) {
    const std::regex line(R"(     --> \[(<0\.00001|[0-9]+\.[0-9]{6})\] \[)" + backendAndDevice +
                          R"(\] ([a-z ]+) \()" + kernel + R"(\))");
    ASSERT_EQ(written.size(), phases.size());
    for (std::size_t i = 0; i < phases.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(written[i], m, line)) << written[i];
        EXPECT_EQ(m[2], phases[i]);
    }
}

}  // namespace launcher_test
