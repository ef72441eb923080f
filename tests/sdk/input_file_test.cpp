// The platform's positioned reads, which the scan reader uses instead of a memory mapping.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <vector>

#include "platform/input_file.h"
#include "scan_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(InputFile, ReadsWhatIsThereAndSaysWhereTheFileEnds) {
    zfs_test::ScratchDir dir;
    const std::string path = dir.path("bytes.bin");
    std::vector<std::uint8_t> bytes(5000);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    zfscan::writeBytes(path, bytes);

    platform::InputFile f;
    ASSERT_EQ(f.open(path), platform::FileError::None);
    ASSERT_TRUE(f.isOpen());
    EXPECT_EQ(f.size(), 5000u);

    struct Case {
        std::uint64_t offset;
        std::size_t n;
        std::size_t expected;
    };
    const Case cases[] = {
        {0, 5000, 5000},
        {4000, 100, 100},
        {4990, 100, 10},
        {5000, 1, 0},
        {std::uint64_t{1} << 40, 8, 0},
        {7, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out(c.n + 1, 0xEE);
        const platform::ReadResult r = f.readAt(c.offset, out.data(), c.n);
        EXPECT_EQ(r.bytes, c.expected) << c.offset << " " << c.n;
        EXPECT_EQ(r.osError, 0);
        for (std::size_t i = 0; i < r.bytes; ++i)
            ASSERT_EQ(out[i], bytes[static_cast<std::size_t>(c.offset) + i]);
        EXPECT_EQ(out[c.n], 0xEE);  // nothing written past the request
    }

    // Shortened by someone else while open: the size taken at open stays, reads come up short
    // and the current size tells. Windows refuses to shorten it while it is open.
    std::error_code cut;
    fs::resize_file(fs::path(path), 3000, cut);
    std::vector<std::uint8_t> out(2000);
    std::uint64_t now = 0;
    ASSERT_EQ(f.currentSize(now), 0);
    EXPECT_EQ(f.size(), 5000u);
#ifdef _WIN32
    EXPECT_TRUE(cut);
    EXPECT_EQ(now, 5000u);
    EXPECT_EQ(f.readAt(2500, out.data(), out.size()).bytes, 2000u);
#else
    ASSERT_FALSE(cut) << cut.message();
    EXPECT_EQ(now, 3000u);
    EXPECT_EQ(f.readAt(2500, out.data(), out.size()).bytes, 500u);
#endif

    platform::InputFile moved(std::move(f));
    EXPECT_FALSE(f.isOpen());
    EXPECT_TRUE(moved.isOpen());
    EXPECT_EQ(moved.readAt(0, out.data(), 10).bytes, 10u);
    moved.close();
    EXPECT_FALSE(moved.isOpen());
    const platform::ReadResult closed = moved.readAt(0, out.data(), 10);
    EXPECT_EQ(closed.bytes, 0u);
    EXPECT_NE(closed.osError, 0);
    EXPECT_FALSE(platform::InputFile::describeError(closed.osError).empty());
}

}  // namespace
