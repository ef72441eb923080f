// A separate process for changed_file_test: walks a scan the way the plug-in does, stopping
// after a few lines until the test has shortened the file, then walks on. A read through a
// memory mapping would end this process with a signal there; the reader must throw instead.
//
//     sdk_walk_child SCAN READY GO
//
// Creates the file READY after three lines, waits (up to a minute) for the file GO, then walks
// on. Prints one line and exits 0 when the walk ends with ZFSReadError, 3 when it completes,
// 4 on any other exception, 5 when the scan does not open, 6 when GO never comes.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sdk/tooling/ReaderState.h"
#include "sdk/zfs/zfs.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    namespace fs = std::filesystem;
    zf::FileName name;
    name.fromUtf8(argv[1]);
    zfs::zfserr_t err = zfs::ZFS_ERR_UNKNOWN;
    zfs::ZFSLinebylinePtr reader(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &err));
    if (!reader) {
        std::printf("open failed: %d\n", static_cast<int>(err));
        return 5;
    }
    try {
        const int pixels = zfscan::tooling::ReaderState::pixels(*reader);
        double sum = 0;
        reader->SkipTo(0, false);
        for (int l = 0; l < reader->Lines(); ++l) {
            if (l == 3) {
                std::ofstream(fs::path(argv[2])) << "ready\n";
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (!fs::exists(fs::path(argv[3]))) {
                    if (std::chrono::steady_clock::now() > deadline) return 6;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            for (int i = 0; i < pixels; ++i) {
                reader->Set(i, 0);
                double x, y, z;
                reader->XYZ(x, y, z, nullptr);
                sum += x + y + z + reader->Rf(nullptr);
                std::pair<int, int> cell;
                if (reader->physical2image({i, l}, cell)) sum += cell.first;
            }
            reader->NextLine(1);
        }
        std::printf("walk completed (%g)\n", sum);
        return 3;
    } catch (const zfs::ZFSReadError& e) {
        std::printf("ZFSReadError: %s\n", e.what());
        return 0;
    } catch (const std::exception& e) {
        std::printf("other exception: %s\n", e.what());
        return 4;
    }
}
