// What the image tests on the different backends share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/image/ZadImageEx.h"

namespace image_test {

// An image whose size check runs on its geometry alone: no storage is needed for it.
template <typename T>
class CheckedImage : public tessyl::ZadImage<T> {
  public:
    using tessyl::ZadImage<T>::ZadImage;
    using tessyl::ZadImageEx<T>::checkSize;

    void setGeometry(std::int32_t w, std::int32_t h, std::int32_t s, std::int32_t c) {
        this->width = w;
        this->height = h;
        this->slices = s;
        this->channels = c;
        this->pitch = c * w;
    }
};

inline std::string size_error_text(const std::string& tag, std::uint64_t rowElements,
                                   std::uint64_t rows, std::uint64_t bytes) {
    return tag + "ZadImageEx - Size exceeds the allowable limit - " + std::to_string(rowElements) +
           " x " + std::to_string(rows) + " [" + std::to_string(bytes) + "]";
}

// Expects `image` in the empty state, still of device type `type`.
template <typename T>
void expect_empty(const tessyl::ZadImageEx<T>& image, tessyl::DeviceType type) {
    EXPECT_EQ(image.deviceType, static_cast<std::int32_t>(type));
    EXPECT_EQ(image.device.type, static_cast<std::int32_t>(type));
    EXPECT_EQ(image.device.id, -1);
    EXPECT_EQ(image.storage.type, type);
    EXPECT_EQ(image.storage.size, 0u);
    EXPECT_EQ(image.storage.data, nullptr);
    EXPECT_EQ(image.nodata, static_cast<T>(-1));
    EXPECT_EQ(image.width, 0);
    EXPECT_EQ(image.height, 0);
    EXPECT_EQ(image.slices, 0);
    EXPECT_EQ(image.channels, 0);
    EXPECT_EQ(image.pitch, 0);
    EXPECT_EQ(image.offset, 0);
    EXPECT_FALSE(image.pitched);
}

// `threads` threads each start with a share of `image` and then, `rounds` times, copy it,
// assign the copy to another image, take a slice view and drop the copy, as fast as they can,
// so that the count is changed from all of them at once. `enter` runs first on every thread
// (the device selection the thread needs to free device memory). With `dropOwn` the caller's
// image is released once the threads are running, so the last share dies on one of them.
template <typename T, class Enter>
void churn_shares(tessyl::ZadImageEx<T>& image, int threads, int rounds, bool dropOwn,
                  Enter enter) {
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([mine = tessyl::ZadImageEx<T>(image), &go, rounds, enter]() mutable {
            enter();
            while (!go.load()) std::this_thread::yield();
            const auto type = static_cast<tessyl::DeviceType>(mine.deviceType);
            for (int r = 0; r < rounds; ++r) {
                tessyl::ZadImageEx<T> copy(mine);
                tessyl::ZadImageEx<T> assigned(type);
                assigned = copy;
                const tessyl::ZadImageEx<T> slice = mine.getSlices(r % mine.slices);
                copy.release();
            }
            mine.release();
        });
    }
    go.store(true);
    if (dropOwn) image.release();
    for (std::thread& w : workers) w.join();
}

}  // namespace image_test
