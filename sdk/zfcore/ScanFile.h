// A scan file opened, checked and mapped: the format layer under the reader.
#pragma once

#include <cstdint>
#include <memory>

#include "sdk/zfcore/FileName.h"
#include "sdk/zfcore/export.h"
#include "sdk/zfs/zfserr.h"

namespace zf {

// The header of a scan file, decoded and checked.
struct ScanFileHeader {
    std::uint32_t version = 0;
    std::int32_t lines = 0;
    std::int32_t pixelsPerLine = 0;
    std::int32_t imageWidth = 0;
    std::int32_t rfMin = 0;
    std::int32_t rfMax = 0;
    std::int32_t wayMode = -1;
    bool colour = false;
    bool transform = false;
    bool unclampedImage = false;  // panorama cells may lie one past the grid
};

// Owns the mapping of one scan file. open() checks everything before it hands the file out:
// the header, the placement of every section inside the file, and the checksum of the header
// and of every section. Afterwards any line and pixel can be read at a fixed offset without
// further checks beyond the caller's index test.
class ZFCORE_API ScanFile {
  public:
    // Null, with `err` saying why, when the file cannot be used; `err` is ZFS_OK otherwise.
    static std::unique_ptr<ScanFile> open(const FileName& name, zfs::zfserr_t& err) noexcept;

    ~ScanFile();
    ScanFile(const ScanFile&) = delete;
    ScanFile& operator=(const ScanFile&) = delete;

    const ScanFileHeader& header() const noexcept;
    // Azimuth of line l and elevation of pixel index p, in radians. Indices must be in range.
    double lineAzimuth(std::int32_t l) const noexcept;
    double pixelElevation(std::int32_t p) const noexcept;
    // The 16 elements of the transformation, row-major; false when the scan has none.
    bool pose(double* out16) const noexcept;
    // lines x pixelsPerLine records of 16 bytes, line-major; null for an empty grid.
    const std::uint8_t* records() const noexcept;

  private:
    struct Impl;
    explicit ScanFile(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zf
