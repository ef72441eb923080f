// Shared by the scan library tests: a scratch folder, opening helpers and the access class a
// caller uses for the reader's protected state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "sdk/tooling/ReaderState.h"
#include "sdk/writer/ScanWriter.h"
#include "sdk/zfs/zfs.h"

namespace zfs_test {

using zfscan::tooling::ReaderState;

// A folder of its own per test, removed afterwards.
class ScratchDir {
  public:
    ScratchDir() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() /
               ("zfscan-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // A UTF-8 path inside the folder.
    std::string path(const std::string& utf8Name) const {
        const std::u8string u8 =
            (dir_ / std::filesystem::path(std::u8string(
                        reinterpret_cast<const char8_t*>(utf8Name.data()), utf8Name.size())))
                .u8string();
        return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
    }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
};

struct Opened {
    zfs::ZFSLinebylinePtr reader;
    zfs::zfserr_t err = zfs::ZFS_ERR_UNKNOWN;
};

inline Opened open_scan(const std::string& utf8Path, int mode = 3072) {
    Opened o;
    zf::FileName name;
    name.fromUtf8(utf8Path);
    o.reader.reset(zfs::ZFSLinebyline::OpenLineByLine(name, mode, &o.err));
    return o;
}

// Writes the scan and opens it; fails the test when the open fails.
inline zfs::ZFSLinebylinePtr write_and_open(const ScratchDir& dir, const zfscan::ScanWriter& w,
                                            const std::string& name = "scan.zfs", int mode = 3072) {
    const std::string path = dir.path(name);
    w.write(path);
    Opened o = open_scan(path, mode);
    EXPECT_EQ(o.err, zfs::ZFS_OK) << "open failed: " << o.err;
    return std::move(o.reader);
}

}  // namespace zfs_test
