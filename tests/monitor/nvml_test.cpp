// NVML readings against the NVML stand-in (found by this program's library search) and the
// CUDA runtime double, which together decide which NVML device is the CUDA device asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/monitor/NVMLUtilsCore.h"
#include "cuda_double/cuda_double.h"
#include "support/capture_listener.h"
#include "tests/monitor/fake_nvml/fake_nvml_client.h"

namespace {

using tessyl::NVMLUtilsCore;

constexpr unsigned long long kGiB = 1ull << 30;

class Nvml : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fake.ready());
        fake.reset();
        cuda_double::reset();
        // One CUDA device on the PCI location of the stand-in's first device (bus 1, device 0).
        cuda_double::set_devices({{"GPU", 8 * kGiB, 1, 0}});
        NVMLUtilsCore::instance();
        fake.reset();
    }
    // Clears the CUDA double, so its devices and queued failures do not reach the next test.
    void TearDown() override { cuda_double::reset(); }

    // Opened by bare name, so it is the same library the NVML code finds, and these controls
    // change that library's state.
    fake_nvml::Client fake{"libnvidia-ml.so.1"};
};

TEST(NvmlErrorName, NamesKnownCodesAndCallsEveryOtherUnknown) {
    const std::vector<std::pair<std::int32_t, std::string>> cases = {
        {0, "NVML_SUCCESS"},
        {1, "NVML_ERROR_UNINITIALIZED"},
        {9, "NVML_ERROR_DRIVER_NOT_LOADED"},
        {13, "NVML_ERROR_FUNCTION_NOT_FOUND"},
        {18, "NVML_ERROR_LIB_RM_VERSION_MISMATCH"},
        {25, "NVML_ERROR_ARGUMENT_VERSION_MISMATCH"},
        {29, "NVML_ERROR_INVALID_STATE"},
        {30, "NVML_ERROR_UNKNOWN"},
        {999, "NVML_ERROR_UNKNOWN"},
        {-1, "NVML_ERROR_UNKNOWN"},
        {INT_MIN, "NVML_ERROR_UNKNOWN"},
    };
    // Codes past 29, negative codes and INT_MIN all expect the unknown name, covering both ends of
    // the range.
    for (const auto& [code, name] : cases) EXPECT_EQ(NVMLUtilsCore::errorName(code), name) << code;
}

TEST_F(Nvml, StartedOnceAndSilently) {
    testing_support::CapturedLog log;
    NVMLUtilsCore::instance();
    float value = 0.0f;
    EXPECT_TRUE(NVMLUtilsCore::getTemperature(0, &value));
    // The trace was reset after SetUp's instance(), so an nvmlInit here would mean this instance()
    // started NVML a second time.
    EXPECT_THAT(fake.trace(), testing::Not(testing::Contains("nvmlInit")));
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(Nvml, ReadingsComeFromTheDeviceAndAreConverted) {
    fake.set("dev0.fan", 45);
    // 0x123456789 is 4886718345, above 32 bits, so any truncation on the way out would show as a
    // different value.
    fake.set("dev0.free", 0x123456789ll);
    fake.set("dev0.temperature", 67);
    fake.set("dev0.shutdown", 98);
    fake.set("dev0.slowdown", 91);
    fake.set("dev0.gpu", 73);
    float fan = 0, temperature = 0, shutdown = 0, slowdown = 0, gpu = 0;
    std::uint64_t free = 0;
    ASSERT_TRUE(NVMLUtilsCore::getFanSpeed(0, &fan));
    ASSERT_TRUE(NVMLUtilsCore::getFreeMemory(0, &free));
    ASSERT_TRUE(NVMLUtilsCore::getTemperature(0, &temperature));
    ASSERT_TRUE(NVMLUtilsCore::getTemperatureThresholds(0, &shutdown, &slowdown));
    ASSERT_TRUE(NVMLUtilsCore::getUtilization(0, &gpu));
    EXPECT_EQ(fan, 45.0f);
    EXPECT_EQ(free, 0x123456789u);
    EXPECT_EQ(temperature, 67.0f);
    EXPECT_EQ(shutdown, 98.0f);
    EXPECT_EQ(slowdown, 91.0f);
    EXPECT_EQ(gpu, 73.0f);
    // Sensor 0 for the temperature; threshold 0 (shutdown) then 1 (slowdown).
    EXPECT_THAT(fake.trace(), testing::IsSupersetOf({"nvmlDeviceGetTemperature 0 0",
                                                     "nvmlDeviceGetTemperatureThreshold 0 0",
                                                     "nvmlDeviceGetTemperatureThreshold 0 1"}));
}

// Every query, run with outputs pre-set to garbage (or with null outputs).
struct Outputs {
    // Non-zero starting values tell a zeroed output apart from one left untouched.
    float first = -7.0f;
    float second = -7.0f;
    std::uint64_t bytes = 77;
};

struct Query {
    const char* name;
    const char* entry;  // the NVML entry point it calls
    // Given a null Outputs, run passes null for every output pointer; zeroed checks only the
    // outputs that query has.
    std::function<bool(std::int32_t ordinal, Outputs* out)> run;
    // Whether its outputs are all 0 (the ones it does not have keep their garbage).
    std::function<bool(const Outputs& out)> zeroed;
};

const std::vector<Query>& queries() {
    // Built once; each entry pairs a reading with the NVML entry point it must reach and the
    // outputs it fills.
    static const std::vector<Query> all = {
        {"fan", "nvmlDeviceGetFanSpeed",
         [](std::int32_t o, Outputs* out) {
             return NVMLUtilsCore::getFanSpeed(o, out ? &out->first : nullptr);
         },
         [](const Outputs& out) { return out.first == 0.0f; }},
        {"free memory", "nvmlDeviceGetMemoryInfo",
         [](std::int32_t o, Outputs* out) {
             return NVMLUtilsCore::getFreeMemory(o, out ? &out->bytes : nullptr);
         },
         [](const Outputs& out) { return out.bytes == 0; }},
        {"temperature", "nvmlDeviceGetTemperature",
         [](std::int32_t o, Outputs* out) {
             return NVMLUtilsCore::getTemperature(o, out ? &out->first : nullptr);
         },
         [](const Outputs& out) { return out.first == 0.0f; }},
        {"thresholds", "nvmlDeviceGetTemperatureThreshold",
         [](std::int32_t o, Outputs* out) {
             return NVMLUtilsCore::getTemperatureThresholds(o, out ? &out->first : nullptr,
                                                            out ? &out->second : nullptr);
         },
         [](const Outputs& out) { return out.first == 0.0f && out.second == 0.0f; }},
        {"utilization", "nvmlDeviceGetUtilizationRates",
         [](std::int32_t o, Outputs* out) {
             return NVMLUtilsCore::getUtilization(o, out ? &out->first : nullptr);
         },
         [](const Outputs& out) { return out.first == 0.0f; }},
    };
    return all;
}

// Matches the entry point plus a space at the start of a line, so "nvmlDeviceGetTemperature" does
// not also match "nvmlDeviceGetTemperatureThreshold ..." lines.
bool called(const std::vector<std::string>& trace, const std::string& entry) {
    for (const std::string& line : trace)
        if (line.rfind(entry + " ", 0) == 0) return true;
    return false;
}

TEST_F(Nvml, FailingNvmlCallFailsTheReadingWithZeroedOutputs) {
    for (const Query& q : queries()) {
        SCOPED_TRACE(q.name);
        fake.reset();
        // Code 3 on this query's entry point only; the key without a threshold suffix applies to
        // both threshold calls.
        fake.set(std::string("result.") + q.entry, 3);
        Outputs out;
        EXPECT_FALSE(q.run(0, &out));
        EXPECT_TRUE(q.zeroed(out));
        // Shows the failure came from the NVML call itself, not from an earlier step.
        EXPECT_TRUE(called(fake.trace(), q.entry));
    }
}

TEST_F(Nvml, NullOutputsAreAccepted) {
    for (const Query& q : queries()) {
        SCOPED_TRACE(q.name);
        fake.reset();
        EXPECT_TRUE(q.run(0, nullptr));
        EXPECT_TRUE(called(fake.trace(), q.entry));
    }
}

TEST_F(Nvml, OrdinalsOutsideTheCudaDevicesAreRejectedWithoutCallingNvml) {
    // Two CUDA devices leave only ordinals 0 and 1 valid; every ordinal tried below lies outside
    // them.
    cuda_double::set_devices({{"GPU 0", 8 * kGiB, 1, 0}, {"GPU 1", 8 * kGiB, 2, 0}});
    fake.set("count", 2);
    for (const std::int32_t ordinal : {-1, 2, INT_MIN, INT_MAX}) {
        for (const Query& q : queries()) {
            SCOPED_TRACE(std::string(q.name) + " of ordinal " + std::to_string(ordinal));
            Outputs out;
            EXPECT_FALSE(q.run(ordinal, &out));
            EXPECT_TRUE(q.zeroed(out));
        }
    }
    // The trace was empty after SetUp, so none of the rejected ordinals reached NVML.
    EXPECT_THAT(fake.trace(), testing::IsEmpty());
    // No property lookup happened either, so the range check comes before any per-device CUDA
    // query.
    EXPECT_THAT(cuda_double::calls(cuda_double::Call::GetDeviceProperties), testing::IsEmpty());
}

TEST_F(Nvml, CudaRuntimeFailuresFailTheReadingWithoutCallingNvml) {
    for (const cuda_double::Call call :
         {cuda_double::Call::GetDeviceCount, cuda_double::Call::GetDeviceProperties}) {
        // Only the next call of that kind fails, so the count failure and the property failure are
        // each tested alone.
        cuda_double::fail_next(call, cudaErrorInsufficientDriver);
        Outputs out;
        EXPECT_FALSE(NVMLUtilsCore::getTemperature(0, &out.first));
        EXPECT_EQ(out.first, 0.0f);
    }
    EXPECT_THAT(fake.trace(), testing::IsEmpty());
}

TEST_F(Nvml, ThresholdsAreBothWrittenOrNeither) {
    struct Case {
        int failing;  // the threshold whose call fails
        std::vector<std::string> calls;
    };
    for (const Case& c :
         {Case{1,
               {"nvmlDeviceGetTemperatureThreshold 0 0", "nvmlDeviceGetTemperatureThreshold 0 1"}},
          Case{0, {"nvmlDeviceGetTemperatureThreshold 0 0"}}}) {
        SCOPED_TRACE(c.failing);
        fake.reset();
        fake.set("result.nvmlDeviceGetTemperatureThreshold." + std::to_string(c.failing), 15);
        float shutdown = -7.0f, slowdown = -7.0f;
        // Both preset to -7, so zero shows each was cleared.
        EXPECT_FALSE(NVMLUtilsCore::getTemperatureThresholds(0, &shutdown, &slowdown));
        EXPECT_EQ(shutdown, 0.0f);
        EXPECT_EQ(slowdown, 0.0f);
        std::vector<std::string> thresholdCalls;
        for (const std::string& line : fake.trace())
            if (line.rfind("nvmlDeviceGetTemperatureThreshold", 0) == 0)
                thresholdCalls.push_back(line);
        // With threshold 1 failing, both calls run, yet neither output keeps threshold 0's value;
        // with threshold 0 failing, threshold 1 is never asked for.
        EXPECT_EQ(thresholdCalls, c.calls);
    }
}

// The NVML device that answers for a CUDA ordinal is the one on the same PCI bus and device.
// Each NVML device reports 40 + its index as temperature, which shows which one was read.
TEST_F(Nvml, FindsTheNvmlDeviceOnTheCudaDevicesPciLocation) {
    struct Case {
        const char* name;
        std::vector<cuda_double::Device> cuda;
        std::vector<std::pair<const char*, long long>> script;
        std::int32_t ordinal;
        float expected;  // 0: no device found
    };
    // In the first case, CUDA ordinal 0 sits on bus 5, which the script gives NVML device 1, so
    // the reading is 41; in the second, ordinal 1 on bus 1 matches device 0's default location and
    // reads 40.
    const std::vector<Case> cases = {
        {"listed in another order",
         {{"A", kGiB, 5, 0}, {"B", kGiB, 1, 0}},
         {{"dev1.bus", 5}},
         0,
         41.0f},
        {"second of two", {{"A", kGiB, 5, 0}, {"B", kGiB, 1, 0}}, {{"dev1.bus", 5}}, 1, 40.0f},
        {"same bus, device told apart",
         {{"A", kGiB, 1, 3}, {"B", kGiB, 1, 0}},
         {{"dev1.bus", 1}, {"dev1.device", 3}},
         0,
         41.0f},
        {"an index without handle is skipped",
         {{"A", kGiB, 2, 0}, {"B", kGiB, 1, 0}},
         {{"result.nvmlDeviceGetHandleByIndex.0", 6}},
         0,
         41.0f},
        {"no PCI answer",
         {{"A", kGiB, 1, 0}, {"B", kGiB, 2, 0}},
         {{"result.nvmlDeviceGetPciInfo", 3}},
         0,
         0.0f},
        {"no device on that location", {{"A", kGiB, 9, 0}, {"B", kGiB, 2, 0}}, {}, 0, 0.0f},
        {"only as many NVML indices as CUDA devices", {{"A", kGiB, 2, 0}}, {}, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reset();
        // Two NVML devices in every case, with temperatures 40 and 41 showing which index
        // answered.
        fake.set("count", 2);
        fake.set("dev0.temperature", 40);
        fake.set("dev1.temperature", 41);
        for (const auto& [key, value] : c.script) fake.set(key, value);
        cuda_double::set_devices(c.cuda);
        float temperature = -7.0f;
        // The expected temperature doubles as the found flag: 0 means the reading must fail and
        // leave 0.
        EXPECT_EQ(NVMLUtilsCore::getTemperature(c.ordinal, &temperature), c.expected != 0.0f);
        EXPECT_EQ(temperature, c.expected);
    }
}

TEST_F(Nvml, ConcurrentReadingsAreSerialisedAndConsistent) {
    fake.set("dev0.fan", 45);
    fake.set("dev0.temperature", 61);
    std::vector<std::thread> threads;
    // One counter per thread, so no two workers write the same element.
    std::vector<int> failures(4, 0);
    // Four threads of 200 rounds each, 800 rounds of instance() plus two readings; any failed call
    // or wrong value counts against its thread.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                NVMLUtilsCore::instance();
                float fan = 0.0f, temperature = 0.0f;
                if (!NVMLUtilsCore::getFanSpeed(0, &fan) || fan != 45.0f) ++failures[t];
                if (!NVMLUtilsCore::getTemperature(0, &temperature) || temperature != 61.0f)
                    ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_THAT(failures, testing::Each(0));
}

}  // namespace
