// Seeds of korvel_read_zfs_fuzzer beyond the sample scans fuzz-smoke makes: small scans with the
// cases the plug-in treats apart, which mutations of the samples reach rarely or never (cells one
// past the grid in a file whose mapping is not clamped, a grid without rows, no way mode, pixels
// outside the mask, without a return or the reflectance window, reflectances above 1 and NaN).
//
//     korvel_read_zfs_make_seeds FOLDER
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string>

#include "sdk/writer/ScanWriter.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 3 lines x 4 pixels in an 8-wide grid whose mapping is not clamped: line 0's tiny negative
// azimuth rounds up to a full turn (column W), pixel 3 lies at the nadir (row W/2), line 2 has no
// column; pixels outside the mask, without a return, outside the reflectance window or without a
// place in the panorama; compensated reflectances above 1, negative and NaN; no way mode; a pose
// that is not symmetric.
void unclampedEdges(const std::filesystem::path& file) {
    zfscan::ScanWriter w(3, 4);
    w.setImageWidth(8);
    w.setUnclampedImageMapping(true);
    w.setWayMode(-1);
    w.setReflectanceWindow(10, 200);
    w.setLineAzimuth(0, -1e-300);
    w.setLineAzimuth(1, 3.0);
    w.setLineAzimuth(2, kNaN);
    w.setPixelElevation(0, std::numbers::pi / 2);
    w.setPixelElevation(1, 0.25);
    w.setPixelElevation(2, -0.5);
    w.setPixelElevation(3, -std::numbers::pi / 2);
    const float rfComp[4] = {1.5f, std::numeric_limits<float>::quiet_NaN(), -0.25f, 0.5f};
    for (int l = 0; l < 3; ++l) {
        for (int p = 0; p < 4; ++p) {
            zfscan::Pixel& px = w.pixel(l, p);
            px.range = 1.0f + static_cast<float>(l + p);
            px.rf = 20 + 40 * p;
            px.rfComp = rfComp[p];
            px.red = static_cast<std::uint8_t>(60 * l);
            px.green = static_cast<std::uint8_t>(50 * p);
            px.blue = 255;
        }
    }
    w.pixel(1, 0).inMask = false;
    w.pixel(1, 1).valid = false;
    w.pixel(1, 2).rf = 201;
    w.pixel(2, 1).rf = 9;
    w.pixel(0, 1).mapsToImage = false;
    w.setPose({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 1});
    w.write(file.string());
}

// A coloured scan whose grid is one column wide: no rows, so no panorama cells.
void oneColumn(const std::filesystem::path& file) {
    zfscan::ScanWriter w(2, 2);
    w.setImageWidth(1);
    w.setWayMode(1);
    w.clearPose();
    w.write(file.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path folder(argv[1]);
        std::filesystem::create_directories(folder);
        unclampedEdges(folder / "unclamped-edges.zfs");
        oneColumn(folder / "one-column.zfs");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 3;
    }
    return 0;
}
