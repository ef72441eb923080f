// One scan in the exchange format of terrestrial scans (.e57): its points as a structured grid
// (coordinates in the scanner's frame, intensity, colour, row and column), its pose, and its
// colour panorama as a spherical image.
//
// The file is written front to back in one pass, through OutputFile (NAME.partial, renamed once
// complete): every offset is planned from the sizes known beforehand, so nothing is patched and
// the points are streamed one packet at a time.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tools/korvel/outputs.h"

namespace korvel::host {

// Fills rows[i] and columns[i] with the grid line and pixel of points first + i, i < count, in
// the order of the point containers; called with consecutive ranges from 0 up to the point count.
// Throws when it cannot (nothing of the file is kept then).
using GridIndexFn = std::function<void(std::int64_t first, std::int64_t count, std::int32_t* rows,
                                       std::int32_t* columns)>;

struct E57Scan {
    const Eigen::MatrixXd* points = nullptr;  // 3 x K
    const ColourMatrix* colours = nullptr;    // 3 x K
    const Eigen::VectorXf* intensities = nullptr;
    bool colour = false;                    // colours are the scan's own (not grey levels)
    const Eigen::MatrixXd* pose = nullptr;  // 4 x 4, or null for a scan without one
    std::int32_t lines = 0;                 // the grid the rows and columns index
    std::int32_t pixels = 0;
    GridIndexFn gridIndex;
    // The colour panorama as PNG bytes, with its shape; empty for none.
    std::vector<std::uint8_t> panoramaPng;
    std::int32_t panoramaWidth = 0;
    std::int32_t panoramaHeight = 0;
    std::string name;  // the scan's name, as readers list it
    // cloudStats of the points when the caller has them already (korvel does, for its
    // summary); computed here otherwise.
    const CloudStats* stats = nullptr;
};

// Throws std::runtime_error for containers that disagree in size, a grid that cannot hold the
// points or a failing gridIndex (nothing is kept then), and OutputError when the file cannot be
// written.
void writeE57(const std::filesystem::path& path, const E57Scan& scan,
              const ProgressFn& progress = {});

// CRC-32C (Castagnoli) of `size` bytes, as each page carries it.
std::uint32_t crc32c(const void* data, std::size_t size) noexcept;

}  // namespace korvel::host
