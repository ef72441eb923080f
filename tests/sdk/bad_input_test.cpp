// Every way a scan file can be wrong gives a null reader, its own code and a plain text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "scan_fixture.h"
#include "sdk/format/ScanFormat.h"
#include "sdk/zfcore/Crc32c.h"

namespace {

namespace fmt = zfscan::format;
using zfs_test::open_scan;
using zfs_test::ScratchDir;

// 3 lines x 4 pixels with a pose: the angle table (7 doubles) leaves an alignment gap before
// the pixels, so every kind of section is present.
std::vector<std::uint8_t> good_file() {
    // Three lines of four pixels; the layout checks below rely on canonical_layout(3, 4, true)
    // describing exactly this writer's output.
    zfscan::ScanWriter w(3, 4);
    // Setting sixteen pose values makes the file carry a pose section, so its offsets follow the
    // with-pose layout rather than the no-pose one used by no_pose_file.
    w.setPose({1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1});
    w.setReflectanceWindow(0, 1000);
    for (int l = 0; l < 3; ++l)
        for (int p = 0; p < 4; ++p) w.pixel(l, p) = {.range = 2.0f, .rf = 10 * l + p, .red = 1};
    // The serialized file must be exactly layout.fileSize bytes, which the first test asserts
    // before any case builds on these offsets.
    return w.bytes();
}

// The same scan without a pose: the angle table's end is followed by an 8-byte gap.
std::vector<std::uint8_t> no_pose_file() {
    // No setPose call here, so the file has no pose section and its gap sits just before
    // pixelsOffset (8 bytes, used by the gap case below).
    zfscan::ScanWriter w(3, 4);
    w.setReflectanceWindow(0, 1000);
    return w.bytes();
}

// Writes one field into a fresh good file. Resealing recomputes the header checksum, so the
// damaged field gets past that check and the test reaches the check that concerns the field
// itself.
template <typename T>
std::vector<std::uint8_t> with_field(std::size_t offset, T value, bool reseal = true) {
    std::vector<std::uint8_t> f = good_file();
    // The field is written at a raw byte offset through fmt::store, so T must match the field's
    // width or neighbouring fields are overwritten too.
    fmt::store(f.data() + offset, value);
    if (reseal) zfscan::resealHeader(f);
    return f;
}

// Toggles one bit of one byte without resealing, so damage in the header shows up as a header
// checksum error and damage elsewhere as that section's checksum error.
std::vector<std::uint8_t> flipped(std::size_t offset) {
    std::vector<std::uint8_t> f = good_file();
    f[offset] ^= 0x40;
    return f;
}

// Copies the characters as bytes without a terminating zero, so "abc" gives a three-byte file.
std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

// Turns the library's wide error text into UTF-8 so gtest can print it and tests can compare it
// with std::string.
std::string wide_text(zfs::zfserr_t code) {
    return platform::wide_to_utf8(zfs::ZFSErrorString(code));
}

// The bytes are produced by a function, so every case starts from a newly built file and no case
// sees another's damage.
struct FileCase {
    const char* what;
    std::function<std::vector<std::uint8_t>()> bytes;
    zfs::zfserr_t expected;
};

TEST(ScanBadInput, DamagedFilesAreRefusedWithTheirOwnCode) {
    const std::vector<std::uint8_t> good = good_file();
    // The offsets a 3 x 4 scan with a pose uses; the cases capture this by value to aim their
    // damage at a given section.
    const fmt::Layout layout = fmt::canonical_layout(3, 4, true);
    ASSERT_EQ(good.size(), layout.fileSize);
    // The alignment gap case writes at pixelsOffset - 1, which lands in the gap only while the
    // pose ends before the pixels.
    ASSERT_LT(layout.poseOffset + layout.poseSize, layout.pixelsOffset);  // the gap exists

    const FileCase cases[] = {
        {"empty", [] { return std::vector<std::uint8_t>{}; }, zfs::ZFS_ERR_EMPTY},
        {"text", [] { return bytes_of("hello, this is not a scan at all"); },
         zfs::ZFS_ERR_BAD_MAGIC},
        {"three wrong bytes", [] { return bytes_of("abc"); }, zfs::ZFS_ERR_BAD_MAGIC},
        {"magic with one byte wrong", [] { return flipped(3); }, zfs::ZFS_ERR_BAD_MAGIC},
        {"first five bytes of the magic",
         [] {
             auto f = good_file();
             // Five bytes that match the start of the magic count as a cut file, while "abc",
             // three bytes that do not match, is refused as a wrong magic.
             f.resize(5);
             return f;
         },
         zfs::ZFS_ERR_TRUNCATED},
        {"version 2", [] { return with_field<std::uint32_t>(fmt::kOffVersion, 2); },
         zfs::ZFS_ERR_BAD_VERSION},
        {"version 0", [] { return with_field<std::uint32_t>(fmt::kOffVersion, 0); },
         zfs::ZFS_ERR_BAD_VERSION},
        {"header only",
         [] {
             auto f = good_file();
             // An intact header with every section behind it missing is still a cut file, not a
             // header error.
             f.resize(fmt::kHeaderSize);
             return f;
         },
         zfs::ZFS_ERR_TRUNCATED},
        {"half a header",
         [] {
             auto f = good_file();
             // Sixty bytes is less than a header, so the header cannot even be read whole.
             f.resize(60);
             return f;
         },
         zfs::ZFS_ERR_TRUNCATED},
        {"last byte missing",
         [] {
             auto f = good_file();
             // One byte short and one byte long get different codes: a missing byte is TRUNCATED,
             // an extra one TRAILING_DATA.
             f.pop_back();
             return f;
         },
         zfs::ZFS_ERR_TRUNCATED},
        {"one byte too many",
         [] {
             auto f = good_file();
             f.push_back(0);
             return f;
         },
         zfs::ZFS_ERR_TRAILING_DATA},
        {"header byte changed", [] { return flipped(fmt::kOffRfMin); },
         zfs::ZFS_ERR_HEADER_CHECKSUM},
        {"header checksum changed", [] { return flipped(fmt::kOffHeaderCrc); },
         zfs::ZFS_ERR_HEADER_CHECKSUM},
        {"header size 256", [] { return with_field<std::uint32_t>(fmt::kOffHeaderSize, 256); },
         zfs::ZFS_ERR_BAD_HEADER},
        {"record size 12", [] { return with_field<std::uint32_t>(fmt::kOffRecordSize, 12); },
         zfs::ZFS_ERR_BAD_HEADER},
        {"unknown flag", [] { return with_field<std::uint32_t>(fmt::kOffFlags, 0x13); },
         zfs::ZFS_ERR_BAD_HEADER},
        {"flag bit 3 beside the known ones",
         [] { return with_field<std::uint32_t>(fmt::kOffFlags, fmt::kKnownFlags | 8u); },
         zfs::ZFS_ERR_BAD_HEADER},
        {"way mode 2", [] { return with_field<std::int32_t>(fmt::kOffWayMode, 2); },
         zfs::ZFS_ERR_BAD_HEADER},
        {"reserved byte set", [] { return with_field<std::uint8_t>(fmt::kOffReserved + 5, 1); },
         zfs::ZFS_ERR_BAD_HEADER},
        {"negative lines", [] { return with_field<std::int32_t>(fmt::kOffLines, -3); },
         zfs::ZFS_ERR_BAD_DIMENSIONS},
        {"negative pixels", [] { return with_field<std::int32_t>(fmt::kOffPixels, -1); },
         zfs::ZFS_ERR_BAD_DIMENSIONS},
        {"lines x pixels = 2^31",
         [] {
             auto f = good_file();
             // 65536 x 32768 = 2^31, one more than INT32_MAX, so the pixel count no longer fits a
             // signed 32-bit int and is refused as too many pixels.
             fmt::store<std::int32_t>(f.data() + fmt::kOffLines, 65536);
             fmt::store<std::int32_t>(f.data() + fmt::kOffPixels, 32768);
             zfscan::resealHeader(f);
             return f;
         },
         zfs::ZFS_ERR_TOO_MANY_PIXELS},
        {"lines x pixels = 2^62",
         [] {
             auto f = good_file();
             // INT32_MAX x INT32_MAX is close to 2^62, far beyond a 32-bit product; it must be
             // refused as too many pixels rather than wrap to some small value.
             fmt::store<std::int32_t>(f.data() + fmt::kOffLines, INT32_MAX);
             fmt::store<std::int32_t>(f.data() + fmt::kOffPixels, INT32_MAX);
             zfscan::resealHeader(f);
             return f;
         },
         zfs::ZFS_ERR_TOO_MANY_PIXELS},
        {"one line more than the file holds",
         [] { return with_field<std::int32_t>(fmt::kOffLines, 4); }, zfs::ZFS_ERR_EXCEEDS_FILE},
        {"a million pixels per line",
         [] { return with_field<std::int32_t>(fmt::kOffPixels, 1000000); },
         zfs::ZFS_ERR_EXCEEDS_FILE},
        {"two billion lines of no pixels",
         [] {
             auto f = good_file();
             fmt::store<std::int32_t>(f.data() + fmt::kOffLines, INT32_MAX);
             // With zero pixels per line the pixel count is 0, so this case shows the line count
             // alone is measured against what the file holds.
             fmt::store<std::int32_t>(f.data() + fmt::kOffPixels, 0);
             zfscan::resealHeader(f);
             return f;
         },
         zfs::ZFS_ERR_EXCEEDS_FILE},
        {"pixel offset beyond the end",
         [] { return with_field<std::uint64_t>(fmt::kOffPixelsOffset, UINT64_MAX - 8); },
         zfs::ZFS_ERR_EXCEEDS_FILE},
        {"grid width 0", [] { return with_field<std::int32_t>(fmt::kOffImageWidth, 0); },
         zfs::ZFS_ERR_BAD_IMAGE_WIDTH},
        {"grid width -2001", [] { return with_field<std::int32_t>(fmt::kOffImageWidth, -2001); },
         zfs::ZFS_ERR_BAD_IMAGE_WIDTH},
        {"grid width 65537", [] { return with_field<std::int32_t>(fmt::kOffImageWidth, 65537); },
         zfs::ZFS_ERR_BAD_IMAGE_WIDTH},
        {"pixels moved 16 bytes earlier",
         [] {
             // Sixteen bytes earlier the pixels would overlap the section before them; any offset
             // other than the canonical one is a layout error.
             return with_field<std::uint64_t>(fmt::kOffPixelsOffset,
                                              fmt::canonical_layout(3, 4, true).pixelsOffset - 16);
         },
         zfs::ZFS_ERR_BAD_LAYOUT},
        {"angles moved 8 bytes later",
         [] { return with_field<std::uint64_t>(fmt::kOffAnglesOffset, fmt::kHeaderSize + 8); },
         zfs::ZFS_ERR_BAD_LAYOUT},
        {"pose offset while the flag says no pose",
         [] { return with_field<std::uint32_t>(fmt::kOffFlags, fmt::kFlagColour); },
         zfs::ZFS_ERR_BAD_LAYOUT},
        {"pose checksum in a scan without a pose",
         [] {
             auto f = no_pose_file();
             // A value in the pose checksum field of a scan without a pose is refused even though
             // the header checksum is resealed to cover it.
             fmt::store<std::uint32_t>(f.data() + fmt::kOffPoseCrc, 0x5EED);
             zfscan::resealHeader(f);
             return f;
         },
         zfs::ZFS_ERR_STRAY_POSE_CHECKSUM},
        {"declared size 16 bytes larger",
         [] {
             return with_field<std::uint64_t>(fmt::kOffFileSize,
                                              fmt::canonical_layout(3, 4, true).fileSize + 16);
         },
         zfs::ZFS_ERR_BAD_FILE_SIZE},
        {"declared size smaller than a header",
         [] { return with_field<std::uint64_t>(fmt::kOffFileSize, 100); },
         zfs::ZFS_ERR_BAD_FILE_SIZE},
        {"byte in the alignment gap",
         [] {
             auto f = good_file();
             // Gap bytes have no checksum of their own; they must be zero, so a nonzero byte gives
             // GAP_NOT_ZERO rather than a checksum code.
             f[fmt::canonical_layout(3, 4, true).pixelsOffset - 1] = 0xEE;
             return f;
         },
         zfs::ZFS_ERR_GAP_NOT_ZERO},
        {"byte in the gap of a scan without a pose",
         [] {
             auto f = no_pose_file();
             // The no-pose gap is 8 bytes long, so pixelsOffset - 8 is its first byte.
             f[fmt::canonical_layout(3, 4, false).pixelsOffset - 8] = 0x01;
             return f;
         },
         zfs::ZFS_ERR_GAP_NOT_ZERO},
        {"angle table damaged", [=] { return flipped(layout.anglesOffset + 13); },
         zfs::ZFS_ERR_ANGLES_CHECKSUM},
        {"pose damaged", [=] { return flipped(layout.poseOffset + 100); },
         zfs::ZFS_ERR_POSE_CHECKSUM},
        {"pixel damaged", [=] { return flipped(layout.pixelsOffset + 5 * 16 + 4); },
         zfs::ZFS_ERR_PIXELS_CHECKSUM},
        {"last pixel's flags damaged", [=] { return flipped(layout.fileSize - 1); },
         zfs::ZFS_ERR_PIXELS_CHECKSUM},
    };

    ScratchDir dir;
    int n = 0;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new file name for each case, numbered in order, so no case opens a file written by
        // another.
        const std::string path = dir.path("case" + std::to_string(n++) + ".zfs");
        zfscan::writeBytes(path, c.bytes());
        zfs_test::Opened o = open_scan(path);
        EXPECT_EQ(o.reader, nullptr);
        // On a mismatch the message shows the text of the code actually returned, which is easier
        // to read than its number.
        EXPECT_EQ(o.err, c.expected) << "got: " << wide_text(o.err);
    }
}

TEST(ScanBadInput, PathsThatAreNotScanFiles) {
    ScratchDir dir;
    // A directory whose name looks like a scan file must give NOT_A_FILE, not NOT_FOUND.
    std::filesystem::create_directories(dir.dir() / "folder.zfs");
    struct PathCase {
        const char* what;
        std::string path;
        zfs::zfserr_t expected;
    };
    std::vector<PathCase> cases = {
        {"missing file", dir.path("missing.zfs"), zfs::ZFS_ERR_NOT_FOUND},
        {"missing folder", dir.path("nowhere/missing.zfs"), zfs::ZFS_ERR_NOT_FOUND},
        {"a folder", dir.path("folder.zfs"), zfs::ZFS_ERR_NOT_A_FILE},
        {"empty name", "", zfs::ZFS_ERR_INVALID_NAME},
        {"not UTF-8", dir.path("scan") + "\xC3\x28.zfs", zfs::ZFS_ERR_INVALID_NAME},
    };
    // Names longer than the system takes: one name of 304 characters, and a path longer than
    // any the system takes (4096 bytes on Linux, 32767 units on Windows) made of short names.
    cases.push_back({"a name of 304 characters", dir.path(std::string(300, 'n') + ".zfs"),
                     zfs::ZFS_ERR_NAME_TOO_LONG});
#ifdef _WIN32
    const std::size_t longestPath = 32767;
#else
    const std::size_t longestPath = 4096;
#endif
    // Each "./" adds one component of a single character, so no single name is too long; only the
    // whole path passes the limit, by at least 10 bytes.
    std::string deep = dir.path("");
    while (deep.size() <= longestPath + 10) deep += "./";
    cases.push_back({"a path beyond the longest", deep + "scan.zfs", zfs::ZFS_ERR_NAME_TOO_LONG});
#ifndef _WIN32
    if (std::filesystem::exists("/dev/null"))
        cases.push_back({"a device", "/dev/null", zfs::ZFS_ERR_NOT_A_FILE});
    // A named pipe and a Unix socket, made by the usual tools (the tests include no OS
    // headers); each is left out where its tool is missing.
    const std::string fifo = dir.path("pipe.zfs");
    // A failed mkfifo is a test failure, while a missing python3 below only skips its case with a
    // note.
    if (platform::run_command("mkfifo '" + fifo + "' 2>/dev/null").exitCode == 0)
        cases.push_back({"a named pipe", fifo, zfs::ZFS_ERR_NOT_A_FILE});
    else
        ADD_FAILURE() << "mkfifo failed: the named pipe case did not run";
    const std::string socket = dir.path("socket.zfs");
    // Binding an AF_UNIX socket to the path leaves a socket file there after python3 exits, which
    // the reader must refuse as not a file.
    if (platform::run_command("python3 -c \"import socket; socket.socket(socket.AF_UNIX)"
                              ".bind('" +
                              socket + "')\" 2>/dev/null")
            .exitCode == 0)
        cases.push_back({"a Unix socket", socket, zfs::ZFS_ERR_NOT_A_FILE});
    else
        std::cout << "[ NOTE     ] no python3 to make a Unix socket: that case did not run\n";
#endif
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.what);
        zfs_test::Opened o = open_scan(c.path);
        EXPECT_EQ(o.reader, nullptr);
        EXPECT_EQ(o.err, c.expected) << "got: " << wide_text(o.err);
    }
}

TEST(ScanBadInput, UnreadableFile) {
    ScratchDir dir;
    const std::string path = dir.path("locked.zfs");
    zfscan::writeBytes(path, good_file());
    std::filesystem::permissions(std::filesystem::path(path), std::filesystem::perms::none);
    // Starts as the locked file and is replaced only when this user can still read it.
    std::string target = path;
    // A privileged user reads any file regardless of its permissions; a write-only kernel
    // attribute then stands in, which refuses reading even to them.
    if (std::ifstream(std::filesystem::path(path)).is_open()) {
        // If this attribute is missing too, or it opens after all, nothing here can show
        // ACCESS_DENIED and the test skips.
        target = "/sys/bus/pci/rescan";
        if (!std::filesystem::exists(target) || std::ifstream(target).is_open())
            GTEST_SKIP() << "no file here refuses reading to this user";
    }
    zfs_test::Opened o = open_scan(target);
    EXPECT_EQ(o.reader, nullptr);
    EXPECT_EQ(o.err, zfs::ZFS_ERR_ACCESS_DENIED) << "got: " << wide_text(o.err);
}

TEST(ScanBadInput, InvalidOpenModes) {
    ScratchDir dir;
    const std::string path = dir.path("good.zfs");
    zfscan::writeBytes(path, good_file());
    // Every mode here is refused with INVALID_MODE; the two opens after the loop use modes that
    // succeed on the same file, so the refusals come from the mode and not the file.
    for (int mode : {0, zfs::ZFS_OPEN_COLOR, 3072 | 1, 3072 | 4096, -1}) {
        zfs_test::Opened o = open_scan(path, mode);
        EXPECT_EQ(o.reader, nullptr) << mode;
        EXPECT_EQ(o.err, zfs::ZFS_ERR_INVALID_MODE) << mode;
    }
    EXPECT_EQ(open_scan(path, 3072).err, zfs::ZFS_OK);
    EXPECT_EQ(open_scan(path, zfs::ZFS_OPEN_LINES).err, zfs::ZFS_OK);
}

// Cut anywhere, the file is refused; no cut reads past what is there (ASan watches).
TEST(ScanBadInput, TruncatedAnywhere) {
    ScratchDir dir;
    const std::vector<std::uint8_t> good = good_file();
    const std::string path = dir.path("cut.zfs");
    // Every proper prefix from 0 to size - 1 bytes, each written over the same path.
    for (std::size_t n = 0; n < good.size(); ++n) {
        zfscan::writeBytes(path, std::span(good.data(), n));
        zfs_test::Opened o = open_scan(path);
        ASSERT_EQ(o.reader, nullptr) << "cut at " << n;
        // Only the empty file gets EMPTY; every other cut, even one shorter than the magic, is
        // TRUNCATED, as in the five-byte case above.
        ASSERT_EQ(o.err, n == 0 ? zfs::ZFS_ERR_EMPTY : zfs::ZFS_ERR_TRUNCATED) << "cut at " << n;
    }
}

// No byte of a scan file can change unnoticed: header, tables, pose, gap and pixels are all
// covered by a check.
TEST(ScanBadInput, EverySingleByteChangeIsNoticed) {
    ScratchDir dir;
    const std::vector<std::uint8_t> good = good_file();
    const std::string path = dir.path("changed.zfs");
    zfscan::writeBytes(path, good);
    // The unchanged file must open first, so every refusal in the loop comes from the changed
    // byte.
    ASSERT_EQ(open_scan(path).err, zfs::ZFS_OK);
    for (std::size_t i = 0; i < good.size(); ++i) {
        // Toggling the lowest and the highest bit of each byte gives 2 x good.size() damaged
        // files; any code other than OK passes, as the loop does not check which one.
        for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            std::vector<std::uint8_t> f = good;
            f[i] ^= mask;
            zfscan::writeBytes(path, f);
            zfs_test::Opened o = open_scan(path);
            ASSERT_EQ(o.reader, nullptr) << "byte " << i;
            ASSERT_NE(o.err, zfs::ZFS_OK) << "byte " << i;
        }
    }
}

TEST(ScanBadInput, EveryCodeHasItsOwnPlainText) {
    std::set<std::string> seen;
    // Code 9999 lies outside the defined range; its text is the fallback every defined code must
    // differ from.
    const std::string unknown = wide_text(static_cast<zfs::zfserr_t>(9999));
    EXPECT_FALSE(unknown.empty());
    // The loop covers every integer from ZFS_OK to ZFS_ERR_STRAY_POSE_CHECKSUM, so codes outside
    // that span are not checked here.
    for (int code = zfs::ZFS_OK; code <= zfs::ZFS_ERR_STRAY_POSE_CHECKSUM; ++code) {
        const wchar_t* text = zfs::ZFSErrorString(static_cast<zfs::zfserr_t>(code));
        ASSERT_NE(text, nullptr);
        const std::string utf8 = platform::wide_to_utf8(text);
        EXPECT_GT(utf8.size(), 10u) << code;
        EXPECT_NE(utf8, unknown) << code;
        // set::insert returns false for a text already present, which catches two codes sharing
        // one text.
        EXPECT_TRUE(seen.insert(utf8).second) << "text shared by code " << code << ": " << utf8;
    }
    EXPECT_EQ(wide_text(zfs::ZFS_ERR_NOT_FOUND), "The scan file does not exist.");
}

TEST(ScanBadInput, FailedOpenWithoutAnErrorPointer) {
    zf::FileName name;
    ASSERT_TRUE(name.fromUtf8("/definitely/not/here.zfs"));
    // With no place to store an error code the failed open still returns null rather than writing
    // through the null pointer.
    EXPECT_EQ(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, nullptr), nullptr);
    // Releasing a null reader must be accepted and do nothing visible.
    zfs::ZFSLinebyline::ReleaseLineByLine(nullptr);
}

TEST(FileName, AcceptsOnlyWellFormedUtf8) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"scan.zfs", true},
        {"caf\xC3\xA9/\xE6\x89\xAB.zfs", true},
        {"\xF0\x9F\x98\x80.zfs", true},
        {"", false},
        {"trunc\xC3", false},
        {"overlong \xC0\xAF", false},
        {"overlong \xE0\x80\xAF", false},
        {"surrogate \xED\xA0\x80", false},
        {"beyond \xF4\x90\x80\x80", false},
        {"lone continuation \x80", false},
        {std::string("nul\0inside", 10), false},
    };
    for (const Case& c : cases) {
        zf::FileName name;
        // Priming the name with a valid value makes the check below meaningful: a rejected input
        // must leave utf8() empty, not the earlier value.
        ASSERT_TRUE(name.fromUtf8("previous"));
        EXPECT_EQ(name.fromUtf8(c.text), c.ok) << c.text;
        EXPECT_EQ(name.utf8(), c.ok ? c.text : std::string()) << c.text;
    }
}

TEST(Crc32c, KnownValuesAndChaining) {
    const std::string check = "123456789";
    // The first argument is the starting value; 0 starts a new checksum, and the chaining loop
    // below passes an earlier result instead.
    EXPECT_EQ(zf::crc32c(0, check.data(), check.size()), 0xE3069283u);
    std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xFF), counting(32);
    for (std::size_t i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(zf::crc32c(0, zeros.data(), 32), 0x8A9136AAu);
    EXPECT_EQ(zf::crc32c(0, ones.data(), 32), 0x62A8AB43u);
    EXPECT_EQ(zf::crc32c(0, counting.data(), 32), 0x46DD794Eu);
    // A zero length must give 0 without touching the null pointer.
    EXPECT_EQ(zf::crc32c(0, nullptr, 0), 0u);

    std::vector<std::uint8_t> data(1000);
    // i * 7 + 3 is cut to a byte, so the 1000 bytes repeat only every 256 and differ from
    // neighbour to neighbour.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::uint32_t whole = zf::crc32c(0, data.data(), data.size());
    // Cuts at 0 and 999 leave one part empty or one byte long, and 7, 8 and 9 fall on either side
    // of an 8-byte boundary.
    for (std::size_t cut : {0u, 1u, 7u, 8u, 9u, 500u, 999u}) {
        const std::uint32_t first = zf::crc32c(0, data.data(), cut);
        EXPECT_EQ(zf::crc32c(first, data.data() + cut, data.size() - cut), whole) << cut;
    }
}

// The three-stream path for long buffers (blocks of 3 x 8192 and 3 x 256 bytes, combined
// afterwards) against the bit-by-bit definition, at lengths around the block edges and at
// every alignment.
TEST(Crc32c, LongBuffersMatchTheBitwiseDefinition) {
    // The reference handles one bit at a time: start from all ones, XOR in each byte, shift right
    // eight times XORing the constant whenever the low bit was set, and invert at the end.
    auto bitwise = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
        return ~c;
    };
    std::vector<std::uint8_t> data(100000);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        // A linear congruential step; x >> 23 keeps high bits, because the low bits of such a
        // generator repeat with short periods.
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 23);
    }
    // Starting 1, 3 or 7 bytes into the buffer puts the data off any word alignment.
    for (std::size_t start : {0u, 1u, 3u, 7u}) {
        // 768 is 3 x 256 and 24576 is 3 x 8192, each flanked by lengths just below and above;
        // 99990 from start 7 ends at byte 99997, inside the 100000 bytes.
        for (std::size_t n : {767u, 768u, 769u, 24575u, 24576u, 24583u, 50000u, 99990u}) {
            const std::uint8_t* p = data.data() + start;
            ASSERT_EQ(zf::crc32c(0, p, n), bitwise(p, n)) << start << " " << n;
            // For n = 768 this gives 261, so the split falls away from any block edge and the
            // second call starts mid-buffer.
            const std::size_t cut = n / 3 + 5;
            EXPECT_EQ(zf::crc32c(zf::crc32c(0, p, cut), p + cut, n - cut), bitwise(p, n));
        }
    }
}

}  // namespace
