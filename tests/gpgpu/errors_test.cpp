/*
 * Checks the error layer of the three device backends. Each backend's error_name turns a status
 * code into lower-case words. compose_message builds a log line from a message, an operation and
 * the backend's current device id. handle_error and check_error use two flags to decide whether to
 * log and whether to throw, and log_error filters by verbosity. Tests that change per-thread
 * settings hold a SettingsGuard so later tests see the earlier values again. CapturedLog collects
 * the written lines, which are compared once their headers are stripped.
 */
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/errors.h"
#include "core/image/Exceptions.h"
#include "gpgpu_test_support.h"

using namespace gpgpu_test;
namespace {

// The readable form of a raw name, spelled out independently of the library.
std::string readable(std::string raw) {
    // Each underscore becomes a space and each ASCII upper-case letter becomes lower case, so
    // "CL_INVALID_VALUE" becomes "cl invalid value"; digits and everything else are left as they
    // are.
    for (char& c : raw) {
        if (c == '_') c = ' ';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return raw;
}

// Stringizing the argument pairs each status constant's numeric value with its own spelling, so
// the expected name cannot drift away from the constant it belongs to.
#define CL_NAME(code) std::pair<int, std::string>(code, #code)

TEST(ErrorNames, OpenCLCoversEveryStatusOfThe12Api) {
    // Checked against the installed API headers, so a wrong value or spelling shows.
    const std::vector<std::pair<int, std::string>> table = {
        CL_NAME(CL_SUCCESS),
        CL_NAME(CL_DEVICE_NOT_FOUND),
        CL_NAME(CL_DEVICE_NOT_AVAILABLE),
        CL_NAME(CL_COMPILER_NOT_AVAILABLE),
        CL_NAME(CL_MEM_OBJECT_ALLOCATION_FAILURE),
        CL_NAME(CL_OUT_OF_RESOURCES),
        CL_NAME(CL_OUT_OF_HOST_MEMORY),
        CL_NAME(CL_PROFILING_INFO_NOT_AVAILABLE),
        CL_NAME(CL_MEM_COPY_OVERLAP),
        CL_NAME(CL_IMAGE_FORMAT_MISMATCH),
        CL_NAME(CL_IMAGE_FORMAT_NOT_SUPPORTED),
        CL_NAME(CL_BUILD_PROGRAM_FAILURE),
        CL_NAME(CL_MAP_FAILURE),
        CL_NAME(CL_MISALIGNED_SUB_BUFFER_OFFSET),
        CL_NAME(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST),
        CL_NAME(CL_COMPILE_PROGRAM_FAILURE),
        CL_NAME(CL_LINKER_NOT_AVAILABLE),
        CL_NAME(CL_LINK_PROGRAM_FAILURE),
        CL_NAME(CL_DEVICE_PARTITION_FAILED),
        CL_NAME(CL_KERNEL_ARG_INFO_NOT_AVAILABLE),
        CL_NAME(CL_INVALID_VALUE),
        CL_NAME(CL_INVALID_DEVICE_TYPE),
        CL_NAME(CL_INVALID_PLATFORM),
        CL_NAME(CL_INVALID_DEVICE),
        CL_NAME(CL_INVALID_CONTEXT),
        CL_NAME(CL_INVALID_QUEUE_PROPERTIES),
        CL_NAME(CL_INVALID_COMMAND_QUEUE),
        CL_NAME(CL_INVALID_HOST_PTR),
        CL_NAME(CL_INVALID_MEM_OBJECT),
        CL_NAME(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR),
        CL_NAME(CL_INVALID_IMAGE_SIZE),
        CL_NAME(CL_INVALID_SAMPLER),
        CL_NAME(CL_INVALID_BINARY),
        CL_NAME(CL_INVALID_BUILD_OPTIONS),
        CL_NAME(CL_INVALID_PROGRAM),
        CL_NAME(CL_INVALID_PROGRAM_EXECUTABLE),
        CL_NAME(CL_INVALID_KERNEL_NAME),
        CL_NAME(CL_INVALID_KERNEL_DEFINITION),
        CL_NAME(CL_INVALID_KERNEL),
        CL_NAME(CL_INVALID_ARG_INDEX),
        CL_NAME(CL_INVALID_ARG_VALUE),
        CL_NAME(CL_INVALID_ARG_SIZE),
        CL_NAME(CL_INVALID_KERNEL_ARGS),
        CL_NAME(CL_INVALID_WORK_DIMENSION),
        CL_NAME(CL_INVALID_WORK_GROUP_SIZE),
        CL_NAME(CL_INVALID_WORK_ITEM_SIZE),
        CL_NAME(CL_INVALID_GLOBAL_OFFSET),
        CL_NAME(CL_INVALID_EVENT_WAIT_LIST),
        CL_NAME(CL_INVALID_EVENT),
        CL_NAME(CL_INVALID_OPERATION),
        CL_NAME(CL_INVALID_GL_OBJECT),
        CL_NAME(CL_INVALID_BUFFER_SIZE),
        CL_NAME(CL_INVALID_MIP_LEVEL),
        CL_NAME(CL_INVALID_GLOBAL_WORK_SIZE),
        CL_NAME(CL_INVALID_PROPERTY),
        CL_NAME(CL_INVALID_IMAGE_DESCRIPTOR),
        CL_NAME(CL_INVALID_COMPILER_OPTIONS),
        CL_NAME(CL_INVALID_LINKER_OPTIONS),
        CL_NAME(CL_INVALID_DEVICE_PARTITION_COUNT),
    };
    // A dropped entry would quietly shrink the coverage; the fixed count makes that fail instead.
    ASSERT_EQ(table.size(), 59u);
    for (const auto& [code, raw] : table) {
        EXPECT_EQ(tessyl::opencl::error_name(code), readable(raw)) << code;
    }
    // None of these values equals a constant in the table, so negative gaps, values beyond its
    // ends, positive codes and both int extremes must all give the same fallback name.
    for (int code : {-20, -25, -29, -69, -1001, 1, 5, INT_MIN, INT_MAX}) {
        EXPECT_EQ(tessyl::opencl::error_name(code), "cl unknown error") << code;
    }
}

// Only the codes 0 to 3 have names here; any other code, such as 7 or -1, falls back to "cpu
// unknown error".
TEST(ErrorNames, CpuTable) {
    const std::vector<std::pair<int, std::string>> cpu = {
        {0, "cpu success"},       {1, "cpu bad alloc"},     {2, "cpu invalid device"},
        {3, "cpu invalid value"}, {7, "cpu unknown error"}, {-1, "cpu unknown error"},
    };
    for (const auto& [code, name] : cpu) EXPECT_EQ(tessyl::cpu::error_name(code), name) << code;
}

TEST(ErrorNames, CudaNamesAreTheRuntimesTextsLowered) {
#ifndef KORVEL_TEST_CUDA_RUNTIME
    // GTEST_SKIP returns from the test body, so without the runtime the checks below still compile
    // but never run.
    GTEST_SKIP() << "built without the CUDA runtime";
#endif
    EXPECT_EQ(tessyl::cuda::error_name(101), "invalid device ordinal");
    EXPECT_EQ(tessyl::cuda::error_name(2), "out of memory");
    // Upper-case words of the runtime's text are lowered too.
    EXPECT_EQ(tessyl::cuda::error_name(35),
              "cuda driver version is insufficient for cuda runtime version");
}

// One composition case. The backend number picks which namespace's compose_message runs and which
// backend's device id is set beforehand; expected is the whole resulting line.
struct ComposeCase {
    const char* what;
    int backend;  // 1 CPU, 2 CUDA, 3 OpenCL
    int deviceId;
    const char* message;
    const char* operation;
    bool prefix;
    const char* expected;
};

std::string compose(const ComposeCase& c) {
    switch (c.backend) {
        case 1:
            return tessyl::cpu::compose_message(c.message, c.operation, c.prefix);
        case 2:
            return tessyl::cuda::compose_message(c.message, c.operation, c.prefix);
        default:
            return tessyl::opencl::compose_message(c.message, c.operation, c.prefix);
    }
}

// The cases fix these rules. An id of -1 prints as "*", and any other id prints as it is, negative
// ones included. The operations initialize_device and set_current_device_id drop the id, but a
// name that only contains them keeps it. An empty operation has no " [op]" tail, and prefix false
// has no "[backend id] +++ ERROR +++ " head. An empty message gives an empty string even with
// both.
TEST(ComposeMessage, PrefixesAndOperationTails) {
    const ComposeCase cases[] = {
        {"no device", 2, -1, "invalid device ordinal", "memory_alloc", true,
         "[CUDA *] +++ ERROR +++ invalid device ordinal [memory_alloc]"},
        {"device 3", 3, 3, "cl invalid value", "copy_data_h2d", true,
         "[OpenCL 3] +++ ERROR +++ cl invalid value [copy_data_h2d]"},
        {"cpu device 0", 1, 0, "cpu bad alloc", "memory_alloc", true,
         "[CPU 0] +++ ERROR +++ cpu bad alloc [memory_alloc]"},
        {"negative index other than -1", 1, -5, "x", "op", true, "[CPU -5] +++ ERROR +++ x [op]"},
        {"initialize names no device", 2, 4, "no device", "initialize_device", true,
         "[CUDA] +++ ERROR +++ no device [initialize_device]"},
        {"selection names no device", 3, -1, "bad", "set_current_device_id", true,
         "[OpenCL] +++ ERROR +++ bad [set_current_device_id]"},
        {"only the exact names drop the index", 2, 1, "m", "initialize_devices", true,
         "[CUDA 1] +++ ERROR +++ m [initialize_devices]"},
        {"empty operation has no tail", 1, 0, "text", "", true, "[CPU 0] +++ ERROR +++ text"},
        {"without prefix", 2, 0, "invalid device ordinal", "memory_alloc", false,
         "invalid device ordinal [memory_alloc]"},
        {"without prefix or operation", 3, 0, "plain", "", false, "plain"},
        {"empty message gives nothing", 2, 0, "", "memory_alloc", true, ""},
    };
    SettingsGuard restore;
    for (const ComposeCase& c : cases) {
        // The cast relies on backend's numbering 1, 2, 3 matching DeviceType. The id is written
        // first because the head reads it from the settings, and SettingsGuard puts every id back
        // afterwards.
        tessyl::backend_settings(static_cast<tessyl::DeviceType>(c.backend)).device_id = c.deviceId;
        EXPECT_EQ(compose(c), c.expected) << c.what;
    }
}

// Each backend has an out-of-memory code: CPU 1, CUDA 2, OpenCL -4. Each one raises
// PointerException::out_of_memory rather than std::runtime_error. The thrown text has no
// operation, while the logged line has one. CPU prints id 0 and the GPU backends print "*", since
// no settings are changed here.
TEST(HandleError, OutOfMemoryCodesOfEveryBackend) {
    struct Case {
        tessyl::DeviceType type;
        int code;
        std::function<bool()> handle;
        const char* line;
    };
    const Case cases[] = {
        {tessyl::DeviceType::CPU, 1,
         [] { return tessyl::cpu::handle_error(1, "memory_alloc", true, true); },
         "[CPU 0] +++ ERROR +++ ErrorHandler - Not enough memory [memory_alloc]"},
        {tessyl::DeviceType::CUDA, 2,
         [] { return tessyl::cuda::handle_error(2, "memory_alloc", true, true); },
         "[CUDA *] +++ ERROR +++ ErrorHandler - Not enough memory [memory_alloc]"},
        {tessyl::DeviceType::OpenCL, -4,
         [] { return tessyl::opencl::handle_error(-4, "copy_data_h2d", true, true); },
         "[OpenCL *] +++ ERROR +++ ErrorHandler - Not enough memory [copy_data_h2d]"},
    };
    for (const Case& c : cases) {
        CapturedLog log;
        const std::string text =
            thrown_text<tessyl::PointerException::out_of_memory>([&] { c.handle(); });
        EXPECT_EQ(text, "ErrorHandler - Not enough memory");
        EXPECT_EQ(lines(log), std::vector<std::string>{c.line});
    }
}

// Code -33 is named "cl invalid device". The thrown text is the message with its operation tail
// and no head. The logged line carries the head, with the device 3 set just before.
TEST(HandleError, OtherCodesLogThenThrowRuntimeError) {
    CapturedLog log;
    SettingsGuard restore;
    tessyl::thread_settings().opencl.device_id = 3;
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [] { tessyl::opencl::handle_error(-33, "memory_free", true, true); }),
              "cl invalid device [memory_free]");
    EXPECT_EQ(lines(log),
              std::vector<std::string>{"[OpenCL 3] +++ ERROR +++ cl invalid device [memory_free]"});
}

// handle_error returns false only for code 0 and true for any failure. The third argument decides
// throwing and the fourth logging. With both false, even out-of-memory code 1 only returns true.
// With only the fourth set, one line is written and nothing is thrown.
TEST(HandleError, FlagsDecideWhatHappens) {
    SettingsGuard restore;
    CapturedLog log;
    EXPECT_FALSE(tessyl::cpu::handle_error(0, "op", true, true));
    EXPECT_TRUE(tessyl::cpu::handle_error(3, "op", false, false));
    EXPECT_TRUE(tessyl::cpu::handle_error(1, "op", false, false));
    EXPECT_TRUE(tessyl::cpu::handle_error(3, "op", false, true));
    EXPECT_EQ(lines(log), std::vector<std::string>{"[CPU 0] +++ ERROR +++ cpu invalid value [op]"});

    // At verbosity 0 the failure is still thrown, but no line is written.
    tessyl::thread_settings().cpu.verbosity = 0;
    EXPECT_EQ(
        thrown_text<std::runtime_error>([] { tessyl::cpu::handle_error(3, "op", true, true); }),
        "cpu invalid value [op]");
    // Still one line: the call at verbosity 0 threw but wrote nothing.
    EXPECT_EQ(lines(log).size(), 1u);
}

// cuda::check_error reads and clears only the CUDA pending code, leaving OpenCL's -5 in place.
// opencl::check_error then names that code, throws it under the given operation, and still leaves
// its own pending code at 0.
TEST(CheckError, TakesThePendingCodeOfItsOwnBackendOnly) {
    SettingsGuard restore;
    CapturedLog log;
    tessyl::ThreadSettings& s = tessyl::thread_settings();

    EXPECT_FALSE(tessyl::cuda::check_error("op", true, true));

    s.cuda.last_error = 101;
    s.opencl.last_error = -5;
    EXPECT_TRUE(tessyl::cuda::check_error("op", false, false));
    EXPECT_EQ(s.cuda.last_error, 0);
    EXPECT_EQ(s.opencl.last_error, -5);
    EXPECT_TRUE(lines(log).empty());

    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [] { tessyl::opencl::check_error("launch_kernel 'x'", true, true); }),
              "cl out of resources [launch_kernel 'x']");
    EXPECT_EQ(s.opencl.last_error, 0);
    EXPECT_EQ(lines(log), std::vector<std::string>{
                              "[OpenCL *] +++ ERROR +++ cl out of resources [launch_kernel 'x']"});
}

// A line is written only when its level is below the backend's verbosity. At the starting
// verbosity, level -1 passes and level 1 does not; at verbosity 0, level -1 passes and level 0
// does not. An empty message is skipped at any level, and an empty operation adds no tail.
TEST(LogError, WritesOnlyBelowTheVerbosityAndNeverAnEmptyMessage) {
    SettingsGuard restore;
    CapturedLog log;
    tessyl::opencl::log_error("shown at level -1", "", -1);
    tessyl::opencl::log_error("not shown at level 1", "op", 1);
    tessyl::opencl::log_error("", "op", -1);
    tessyl::thread_settings().opencl.verbosity = 0;
    tessyl::opencl::log_error("still shown at verbosity 0", "", -1);
    tessyl::opencl::log_error("hidden at verbosity 0", "", 0);
    EXPECT_EQ(lines(log), (std::vector<std::string>{
                              "[OpenCL *] +++ ERROR +++ shown at level -1",
                              "[OpenCL *] +++ ERROR +++ still shown at verbosity 0",
                          }));
}

}  // namespace
