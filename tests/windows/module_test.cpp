// Korvel.dll as a Windows host uses it: loaded by path, used (with OpenMP threads inside the
// module, whose runtime it carries), unloaded while the host goes on, loaded again. Threads of
// the host that called into the module may end after it is gone: their clean-up at thread exit
// must not reach into the unloaded module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynlib.h"
#include "plugin/exports.h"
#include "sdk/writer/ScanWriter.h"
#include "tools/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

class WindowsModule : public ::testing::Test {
  protected:
    // A coloured scan with a panorama wide enough that its fill runs on every OpenMP thread.
    void SetUp() override {
        zfscan::ScanWriter w(40, 30);
        w.setImageWidth(512);
        for (int l = 0; l < w.lines(); ++l)
            for (int p = 0; p < w.pixelsPerLine(); ++p)
                w.setPixel(l, p, {.range = 2.0f, .rf = 10, .rfComp = 0.5f, .red = 200});
        const std::u8string path = (scratch_.path() / "scan.zfs").u8string();
        scan_.assign(path.begin(), path.end());
        w.write(scan_);
    }

    // One import through a loaded module; false when anything is not as the scan says.
    bool importOnce(const platform::DynamicLibrary& module) const {
        const auto readZfs = reinterpret_cast<korvel::ReadZfsFn>(module.symbol("readZfs"));
        if (readZfs == nullptr) return false;
        Eigen::MatrixXd points, pose;
        korvel::ColourMatrix colours;
        Eigen::VectorXf intensities;
        tessyl::ZadImage<float> panorama{tessyl::DeviceType::CPU};
        return readZfs(scan_, nullptr, points, colours, intensities, pose, panorama) &&
               points.cols() == 40 * 30 && colours(0, 0) == 200 && panorama.width == 512;
    }

    tools_test::ScratchDir scratch_{"korvel-windows-module"};
    std::string scan_;
};

TEST_F(WindowsModule, UnloadedAfterUseAndLoadedAgainWhileTheHostGoesOn) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        platform::DynamicLibrary module;
        ASSERT_TRUE(module.load(KORVEL_MODULE_PATH)) << platform::DynamicLibrary::lastError();
        EXPECT_TRUE(importOnce(module));
        module.unload();
        // The host goes on: its own threads start and end, time passes.
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([] {});
        for (std::thread& t : threads) t.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST_F(WindowsModule, HostThreadsThatUsedTheModuleEndAfterItIsUnloaded) {
    platform::DynamicLibrary module;
    ASSERT_TRUE(module.load(KORVEL_MODULE_PATH)) << platform::DynamicLibrary::lastError();
    std::promise<void> unloaded;
    std::vector<std::future<bool>> imported;
    std::vector<std::thread> users;
    std::shared_future<void> gone = unloaded.get_future().share();
    for (int t = 0; t < 3; ++t) {
        std::promise<bool> done;
        imported.push_back(done.get_future());
        users.emplace_back([this, &module, gone, done = std::move(done)]() mutable {
            done.set_value(importOnce(module));
            gone.wait();  // ends only once the module is gone
        });
    }
    for (std::future<bool>& f : imported) EXPECT_TRUE(f.get());
    module.unload();
    unloaded.set_value();
    for (std::thread& t : users) t.join();

    // And the module serves a fresh load.
    ASSERT_TRUE(module.load(KORVEL_MODULE_PATH)) << platform::DynamicLibrary::lastError();
    EXPECT_TRUE(importOnce(module));
}

}  // namespace
