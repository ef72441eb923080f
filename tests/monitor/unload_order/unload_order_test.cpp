// The order in which the library's process-wide objects go when the module is unloaded, or when
// the process ends with the module still loaded: the OpenCL program cache, then the device
// lists, then NVML (shut down and unloaded), then the default log sink, and the CUDA kernel
// modules' unregistration last. Each case runs the driver to its end and reads what the module
// and the NVML stand-in printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct OrderCase {
    const char* mode;
    std::vector<std::string> expected;  // repeated lines (one per device or module) count once
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.mode;
}

// The stand-in for NVML is unloaded by the instance right after its shutdown; while the module
// itself is being unloaded, the system defers that until the module is gone.
const std::vector<std::string> kUntilNvml = {"OpenCL program released", "OpenCL context released",
                                             "fake-nvml: nvmlShutdown"};
const std::vector<std::string> kAfterNvml = {"default log sink released",
                                             "CUDA module unregistered"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const std::vector<std::string>& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

class UnloadOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(UnloadOrder, CacheThenListsThenNvmlThenSinkThenKernelModules) {
    const OrderCase& c = GetParam();
    if (ORDER_MODULE_STAYS_MAPPED && std::string(c.mode) == "unload")
        GTEST_SKIP() << "the module stays mapped until the process ends in this build";
    const std::string output = testing::TempDir() + "unload_order_" + c.mode + ".txt";
    const std::string command = std::string("LD_LIBRARY_PATH='") + FULL_FAKE +
                                "' FAKE_NVML_SCRIPT='announce=1' '" + ORDER_DRIVER + "' " + c.mode +
                                " > '" + output + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(status, 0) << text.str();

    std::vector<std::string> lines;
    std::istringstream split(text.str());
    for (std::string line; std::getline(split, line);) {
        if (lines.empty() || lines.back() != line) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.expected) << text.str();
    std::remove(output.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnloadOrder,
    testing::Values(OrderCase{"unload", join({{"fake-nvml: nvmlInit", "driver: unloading"},
                                              kUntilNvml,
                                              kAfterNvml,
                                              {"fake-nvml: unloaded", "driver: unloaded"}})},
                    OrderCase{"exit", join({{"fake-nvml: nvmlInit", "driver: leaving main"},
                                            kUntilNvml,
                                            {"fake-nvml: unloaded"},
                                            kAfterNvml})}),
    [](const testing::TestParamInfo<OrderCase>& p) { return std::string(p.param.mode); });

}  // namespace
