// The E57 writer's own guarantees, beside the read-back by an independent reader
// (e57_reader_test.py): the page checksum's algorithm, and a write that fails part-way leaves
// nothing under the file's name or its temporary one.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "scratch_dir.h"
#include "tools/korvel/e57_writer.h"
#include "tools/korvel/grid_walk.h"
#include "tools/scangen/SampleScan.h"

namespace fs = std::filesystem;
using namespace korvel::host;

namespace {

TEST(E57Crc, IsCastagnoliWithItsCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32c(check.data(), check.size()), 0xE3069283u);
    EXPECT_EQ(crc32c(nullptr, 0), 0u);
    // Past the eight-byte steps, with a tail: 32 zero bytes (a published test vector).
    const std::uint8_t zeros[32] = {};
    EXPECT_EQ(crc32c(zeros, sizeof zeros), 0x8A9136AAu);
}

TEST(E57Writer, AFailurePartWayLeavesNoFile) {
    tools_test::ScratchDir scratch("korvel-e57-writer-test");
    const fs::path path = scratch.path() / "scan.e57";
    constexpr Eigen::Index k = 3000;  // three data packets
    const Eigen::MatrixXd points = Eigen::MatrixXd::Zero(3, k);
    const ColourMatrix colours = ColourMatrix::Zero(3, k);
    const Eigen::VectorXf intensities = Eigen::VectorXf::Zero(k);
    const Eigen::VectorXf shortIntensities = Eigen::VectorXf::Zero(k - 1);

    const GridIndexFn grid = [](std::int64_t first, std::int64_t count, std::int32_t* rows,
                                std::int32_t* columns) {
        for (std::int64_t i = 0; i < count; ++i) {
            rows[i] = static_cast<std::int32_t>((first + i) / 100);
            columns[i] = static_cast<std::int32_t>((first + i) % 100);
        }
    };
    // The scan's walk fails at the second packet, as when the scan changed since the import.
    const GridIndexFn failing = [&grid](std::int64_t first, std::int64_t count, std::int32_t* rows,
                                        std::int32_t* columns) {
        if (first > 0) throw std::runtime_error("the scan differs from the imported points");
        grid(first, count, rows, columns);
    };
    const GridIndexFn outsideGrid = [&grid](std::int64_t first, std::int64_t count,
                                            std::int32_t* rows, std::int32_t* columns) {
        grid(first, count, rows, columns);
        if (first > 0) columns[count - 1] = 100;
    };
    struct Case {
        const char* name;
        const Eigen::VectorXf* intensities;
        GridIndexFn gridIndex;
        std::int32_t lines;
    };
    const Case cases[] = {
        {"the walk fails", &intensities, failing, 30},
        {"a position outside the grid", &intensities, outsideGrid, 30},
        {"containers that disagree", &shortIntensities, grid, 30},
        {"a grid smaller than the points", &intensities, grid, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        E57Scan scan;
        scan.points = &points;
        scan.colours = &colours;
        scan.intensities = c.intensities;
        scan.lines = c.lines;
        scan.pixels = 100;
        scan.gridIndex = c.gridIndex;
        EXPECT_THROW(writeE57(path, scan), std::runtime_error);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(OutputFile::temporaryPathOf(path)));

        scan.intensities = &intensities;  // the same scan, sound, is written
        scan.lines = 30;
        scan.gridIndex = grid;
        writeE57(path, scan);
        EXPECT_EQ(fs::file_size(path) % 1024, 0u);
        fs::remove(path);
    }
}

// The walk run ahead on its own thread: what it throws reaches the caller, and a caller that
// stops early (a failed write) does not wait for the rest of the scan.
TEST(E57Grid, PrefetchedWalkReportsFailuresAndStopsEarly) {
    tools_test::ScratchDir scratch("korvel-e57-grid-test");
    const std::string scan = (scratch.path() / "scan.zfs").string();
    zfscan::generateSampleScan(scan, 400, 300, 1, zfscan::SampleOptions{});
    // Coordinates that are not the scan's: the walk refuses the first kept pixel.
    const Eigen::MatrixXd wrong = Eigen::MatrixXd::Constant(3, 100000, 1e9);
    std::int32_t rows[16], columns[16];
    {
        KeptPixelWalk walk(scan, wrong);
        PrefetchedGrid grid(walk, wrong.cols());
        EXPECT_THROW(grid.next(0, 16, rows, columns), std::runtime_error);
    }
    {
        KeptPixelWalk walk(scan, wrong);
        PrefetchedGrid grid(walk, wrong.cols());  // never asked: the destructor stops the walk
    }
    EXPECT_THROW(KeptPixelWalk((scratch.path() / "missing.zfs").string(), wrong),
                 std::runtime_error);
}

}  // namespace
