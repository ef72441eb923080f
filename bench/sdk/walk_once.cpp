// One walk of a given scan, in the order the plug-in makes it (points pass, then panorama
// pass), for instruction counts under valgrind --tool=callgrind, where a Google Benchmark
// loop over the full-size sample would take far too long:
//
//     scangen -q -l 1000 -p 500 small.zfs
//     valgrind --tool=callgrind sdk_walk_once small.zfs
//
// Prints what it kept, so that two builds can be checked to have done the same work.
#include <cstdint>
#include <cstdio>

#include "sdk/tooling/ReaderState.h"
#include "sdk/zfs/zfs.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sdk_walk_once SCAN\n");
        return 2;
    }
    using zfscan::tooling::ReaderState;
    zf::FileName name;
    name.fromUtf8(argv[1]);
    zfs::zfserr_t err = zfs::ZFS_ERR_UNKNOWN;
    zfs::ZFSLinebylinePtr reader(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &err));
    if (!reader) {
        std::fprintf(stderr, "cannot open %s: %d\n", argv[1], static_cast<int>(err));
        return 1;
    }
    zfs::ZFRf colour(reader->rfColor);
    colour.ShowMask(false);
    colour.ShowMinmax(false);
    reader->FilterDefine(zfs::ZFSFilter(reader->GetFirstZFSHeader()));
    const int lines = reader->Lines();
    const int pixels = ReaderState::pixels(*reader);
    const zfs::ZFLineAccess& access = ReaderState::access(*reader);
    const int lo = access.rfMin, hi = access.rfMax;

    double sum = 0;
    std::uint64_t kept = 0, mapped = 0, bits = 0;
    reader->SkipTo(0, false);
    for (int l = 0; l < lines; ++l) {
        bits += static_cast<std::uint64_t>(reader->Filter().valid);
        for (int i = 0; i < pixels; ++i) {
            reader->Set(i, 0);
            if (!reader->IsSetMask(i) || !reader->IsSet(i)) continue;
            const int rf = reader->Rf(nullptr);
            if (rf < lo || rf > hi) continue;
            double x, y, z;
            reader->XYZ(x, y, z, nullptr);
            sum += x + y + z + ReaderState::rfComp(*reader);
            const zfs::math::rgb c = colour.rgbrgb();
            bits += c.r + c.g + c.b;
            ++kept;
        }
        reader->NextLine(1);
    }
    reader->SkipTo(0, false);
    for (int l = 0; l < lines; ++l) {
        for (int j = 0; j < pixels; ++j) {
            reader->Set(j, 0);
            std::pair<int, int> cell;
            if (reader->physical2image({j, l}, cell)) {
                const zfs::math::rgb c = colour.rgbrgb();
                bits += c.r + static_cast<unsigned>(cell.first + cell.second);
                ++mapped;
            }
        }
        reader->NextLine(1);
    }
    std::printf("kept %llu mapped %llu sum %.6g bits %llu\n", static_cast<unsigned long long>(kept),
                static_cast<unsigned long long>(mapped), sum,
                static_cast<unsigned long long>(bits));
    return 0;
}
