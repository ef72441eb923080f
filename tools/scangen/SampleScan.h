// A realistic synthetic coloured scan: the scanner standing in a furnished room.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zfscan {

// Raised whenever the same arguments start to give a different file, so that a sample kept from
// an earlier run can tell whether it is still what the generator would write.
inline constexpr int kSampleGeneratorVersion = 1;

struct SampleOptions {
    // Panorama grid width W; 0 picks lines / 2, kept within 2 to 4096.
    std::int32_t imageWidth = 0;
    bool colour = true;
    bool pose = true;
    // Called now and then with the share of lines written, 0 to 1; may be empty.
    std::function<void(double)> progress;
};

// Writes a lines x pixels scan to utf8Path. Line l looks at azimuth 2 pi l / lines; pixel p at
// an elevation from the zenith down to 65 degrees below the horizon. The same seed gives the
// same file, whatever the number of threads. The room (its size, its objects' places and
// colours) and the pose come from the seed; each pixel adds range and reflectance noise.
// The file is written as "<utf8Path>.partial" and renamed to utf8Path once complete, so that
// utf8Path never holds a partial scan; a failure removes the partial file.
// Throws std::invalid_argument for a shape the format cannot hold and std::runtime_error when
// the file cannot be written.
void generateSampleScan(const std::string& utf8Path, std::int32_t lines, std::int32_t pixels,
                        std::uint64_t seed, const SampleOptions& options = {});

}  // namespace zfscan
