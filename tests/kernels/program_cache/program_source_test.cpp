// Program texts stored scrambled: the scrambler, the build step's generated sources and each
// thread's readable copy.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "core/kernels/program_source.h"

namespace program_cache_test {
// Made by tessyl_scrambled_source (see CMakeLists.txt).
extern const tessyl::ScrambledSource kFillSource;
extern const tessyl::ScrambledSource kLongestSource;
}  // namespace program_cache_test

namespace {

using program_cache_test::kFillSource;
using program_cache_test::kLongestSource;
using tessyl::kProgramSourceBytes;
using tessyl::ProgramSourceBuffer;
using tessyl::ScrambledSource;

std::string file_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stored form of `text`, scrambled at run time.
ScrambledSource stored_at_run_time(const std::string& text) {
    ScrambledSource out{};
    std::memcpy(out.bytes.data(), text.data(), text.size());
    tessyl::scramble(out.bytes);
    return out;
}

unsigned byte(const ScrambledSource& s, std::size_t i) {
    return static_cast<unsigned char>(s.bytes[i]);
}

TEST(ProgramSource, ScramblesToAKnownVector) {
    // Worked out apart from this library from the generator's definition and the seed.
    constexpr ScrambledSource stored = tessyl::scramble_source("__kernel");
    const unsigned expected[] = {0x0b, 0x06, 0x41, 0xb1, 0xad, 0xd5, 0x86, 0x62};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(byte(stored, i), expected[i]) << "byte " << i;
    }
    EXPECT_EQ(byte(stored, kProgramSourceBytes - 1), 0xb0u);  // the padding is scrambled too
}

TEST(ProgramSource, RoundTripsEveryLength) {
    const std::string texts[] = {
        "",
        "k",
        "__kernel void k(__global float* out) { out[0] = 1.0f; }\n",
        std::string(tessyl::kProgramSourceMaxLength, '\xe9'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        const ScrambledSource stored = stored_at_run_time(text);
        EXPECT_NE(std::string(stored.bytes.data(), text.size() + 1), text + '\0');
        ProgramSourceBuffer buffer;
        EXPECT_EQ(std::string(buffer.text(stored)), text);
    }
    // What the compiler scrambles is what the run-time routine scrambles.
    constexpr ScrambledSource atCompileTime = tessyl::scramble_source("__kernel void k() {}");
    EXPECT_EQ(atCompileTime.bytes, stored_at_run_time("__kernel void k() {}").bytes);
}

TEST(ProgramSource, TheTextEndsInsideTheBufferWhateverWasStored) {
    ScrambledSource noTerminator{};
    noTerminator.bytes.fill('x');
    tessyl::scramble(noTerminator.bytes);
    ProgramSourceBuffer buffer;
    EXPECT_EQ(std::string(buffer.text(noTerminator)), std::string(kProgramSourceBytes - 1, 'x'));
}

TEST(ProgramSource, GeneratedSourcesHoldTheirFilesText) {
    const std::string fill = file_text(FILL_KERNEL_PATH);
    ASSERT_FALSE(fill.empty());
    EXPECT_EQ(std::string(tessyl::thread_source<kFillSource>()), fill);
    EXPECT_NE(std::string(kFillSource.bytes.data(), fill.size()), fill);

    const std::string longest = file_text(LONGEST_PATH);
    ASSERT_EQ(longest.size(), tessyl::kProgramSourceMaxLength);
    EXPECT_EQ(std::string(tessyl::thread_source<kLongestSource>()), longest);
}

TEST(ProgramSource, EachThreadUnscramblesItsOwnCopyOnce) {
    const char* mine = tessyl::thread_source<kFillSource>();
    const std::string text = mine;
    // A second use must not scramble the copy again.
    EXPECT_EQ(tessyl::thread_source<kFillSource>(), mine);
    EXPECT_EQ(std::string(mine), text);

    const char* theirs = nullptr;
    std::string theirText;
    std::thread other([&] {
        theirs = tessyl::thread_source<kFillSource>();
        theirText = theirs;
    });
    other.join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirText, text);
}

TEST(ProgramSource, TheCopyIsWipedWhenItsOwnerEnds) {
    // The buffer lives in storage of the test's own, so its bytes can be read after it ended.
    alignas(ProgramSourceBuffer) unsigned char storage[sizeof(ProgramSourceBuffer)];
    auto* buffer = new (storage) ProgramSourceBuffer;
    const char* text = buffer->text(kFillSource);
    ASSERT_GT(std::strlen(text), 100u);
    const std::size_t offset = static_cast<std::size_t>(text - reinterpret_cast<char*>(storage));
    ASSERT_LE(offset + kProgramSourceBytes, sizeof storage);
    buffer->~ProgramSourceBuffer();
    std::size_t nonZero = 0;
    for (std::size_t i = 0; i < kProgramSourceBytes; ++i) nonZero += storage[offset + i] != 0;
    EXPECT_EQ(nonZero, 0u);
}

}  // namespace
