#include "sdk/zfcore/ScanFile.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "platform/mapped_file.h"
#include "sdk/format/ScanFormat.h"
#include "sdk/zfcore/Crc32c.h"

namespace zf {

namespace fmt = zfscan::format;

struct ScanFile::Impl {
    platform::MappedFile file;
    ScanFileHeader header;
    fmt::Layout layout;
};

namespace {

zfs::zfserr_t from_file_error(platform::FileError e) noexcept {
    switch (e) {
        case platform::FileError::None:
            return zfs::ZFS_OK;
        case platform::FileError::NotFound:
            return zfs::ZFS_ERR_NOT_FOUND;
        case platform::FileError::AccessDenied:
            return zfs::ZFS_ERR_ACCESS_DENIED;
        case platform::FileError::NotAFile:
            return zfs::ZFS_ERR_NOT_A_FILE;
        case platform::FileError::BadPath:
            return zfs::ZFS_ERR_INVALID_NAME;
        case platform::FileError::MapFailed:
            return zfs::ZFS_ERR_MAP_FAILED;
        case platform::FileError::IoError:
            break;
    }
    return zfs::ZFS_ERR_READ_FAILED;
}

// A section must lie inside the file the header declares.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) noexcept {
    return offset <= fileSize && size <= fileSize - offset;
}

// Decodes and checks the header of the mapped bytes. The order matters: a test can only reach
// a later check through a file that passes every earlier one.
zfs::zfserr_t check_header(const std::uint8_t* d, std::size_t size, ScanFileHeader& h,
                           fmt::Layout& layout) noexcept {
    if (size == 0) return zfs::ZFS_ERR_EMPTY;
    const std::size_t magicBytes = std::min(size, fmt::kMagic.size());
    if (std::memcmp(d, fmt::kMagic.data(), magicBytes) != 0) return zfs::ZFS_ERR_BAD_MAGIC;
    if (size < fmt::kOffVersion + 4) return zfs::ZFS_ERR_TRUNCATED;
    h.version = fmt::load<std::uint32_t>(d + fmt::kOffVersion);
    if (h.version != fmt::kVersion) return zfs::ZFS_ERR_BAD_VERSION;
    if (size < fmt::kHeaderSize) return zfs::ZFS_ERR_TRUNCATED;
    if (crc32c(0, d, fmt::kOffHeaderCrc) != fmt::load<std::uint32_t>(d + fmt::kOffHeaderCrc))
        return zfs::ZFS_ERR_HEADER_CHECKSUM;

    const auto headerSize = fmt::load<std::uint32_t>(d + fmt::kOffHeaderSize);
    const auto recordSize = fmt::load<std::uint32_t>(d + fmt::kOffRecordSize);
    const auto flags = fmt::load<std::uint32_t>(d + fmt::kOffFlags);
    h.wayMode = fmt::load<std::int32_t>(d + fmt::kOffWayMode);
    const bool reservedClear =
        std::all_of(d + fmt::kOffReserved, d + fmt::kOffReserved + fmt::kReservedSize,
                    [](std::uint8_t b) { return b == 0; });
    if (headerSize != fmt::kHeaderSize || recordSize != fmt::kRecordSize ||
        (flags & ~fmt::kKnownFlags) != 0 || h.wayMode < fmt::kWayNone || h.wayMode > fmt::kWayMax ||
        !reservedClear)
        return zfs::ZFS_ERR_BAD_HEADER;
    h.colour = (flags & fmt::kFlagColour) != 0;
    h.transform = (flags & fmt::kFlagTransform) != 0;
    h.unclampedImage = (flags & fmt::kFlagUnclampedImage) != 0;

    h.lines = fmt::load<std::int32_t>(d + fmt::kOffLines);
    h.pixelsPerLine = fmt::load<std::int32_t>(d + fmt::kOffPixels);
    if (h.lines < 0 || h.pixelsPerLine < 0) return zfs::ZFS_ERR_BAD_DIMENSIONS;
    const auto count =
        static_cast<std::uint64_t>(h.lines) * static_cast<std::uint64_t>(h.pixelsPerLine);
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return zfs::ZFS_ERR_TOO_MANY_PIXELS;

    h.imageWidth = fmt::load<std::int32_t>(d + fmt::kOffImageWidth);
    if (h.imageWidth <= 0 || h.imageWidth > fmt::kMaxImageWidth)
        return zfs::ZFS_ERR_BAD_IMAGE_WIDTH;
    h.rfMin = fmt::load<std::int32_t>(d + fmt::kOffRfMin);
    h.rfMax = fmt::load<std::int32_t>(d + fmt::kOffRfMax);

    // Sections: where the header puts them, checked against where they belong.
    const fmt::Layout want = fmt::canonical_layout(h.lines, h.pixelsPerLine, h.transform);
    const auto fileSize = fmt::load<std::uint64_t>(d + fmt::kOffFileSize);
    layout.anglesOffset = fmt::load<std::uint64_t>(d + fmt::kOffAnglesOffset);
    layout.anglesSize = want.anglesSize;
    layout.poseOffset = fmt::load<std::uint64_t>(d + fmt::kOffPoseOffset);
    layout.poseSize = want.poseSize;
    layout.pixelsOffset = fmt::load<std::uint64_t>(d + fmt::kOffPixelsOffset);
    layout.pixelsSize = want.pixelsSize;
    layout.fileSize = fileSize;
    if (fileSize < fmt::kHeaderSize) return zfs::ZFS_ERR_BAD_LAYOUT;
    // First whether the data the header promises fits in the file at all, then whether each
    // section sits exactly where a writer puts it.
    if (!fits(layout.pixelsOffset, layout.pixelsSize, fileSize) ||
        !fits(layout.anglesOffset, layout.anglesSize, fileSize) ||
        (h.transform && !fits(layout.poseOffset, layout.poseSize, fileSize)))
        return zfs::ZFS_ERR_EXCEEDS_FILE;
    if (layout.pixelsOffset != want.pixelsOffset || layout.anglesOffset != want.anglesOffset ||
        layout.poseOffset != want.poseOffset ||
        (!h.transform && fmt::load<std::uint32_t>(d + fmt::kOffPoseCrc) != 0))
        return zfs::ZFS_ERR_BAD_LAYOUT;
    if (fileSize != want.fileSize) return zfs::ZFS_ERR_BAD_LAYOUT;

    // Only now compare with the real size: the header is self-consistent, so a difference is
    // the file's fault, not the header's.
    if (size < fileSize) return zfs::ZFS_ERR_TRUNCATED;
    if (size > fileSize) return zfs::ZFS_ERR_TRAILING_DATA;

    // The alignment gaps between sections are under no checksum; requiring zeros there means
    // that no byte of a scan file can change unnoticed.
    const std::uint64_t dataEnd =
        h.transform ? layout.poseOffset + layout.poseSize : layout.anglesOffset + layout.anglesSize;
    if (!std::all_of(d + dataEnd, d + layout.pixelsOffset, [](std::uint8_t b) { return b == 0; }))
        return zfs::ZFS_ERR_BAD_LAYOUT;

    if (crc32c(0, d + layout.anglesOffset, layout.anglesSize) !=
        fmt::load<std::uint32_t>(d + fmt::kOffAnglesCrc))
        return zfs::ZFS_ERR_ANGLES_CHECKSUM;
    if (h.transform && crc32c(0, d + layout.poseOffset, layout.poseSize) !=
                           fmt::load<std::uint32_t>(d + fmt::kOffPoseCrc))
        return zfs::ZFS_ERR_POSE_CHECKSUM;
    if (crc32c(0, d + layout.pixelsOffset, layout.pixelsSize) !=
        fmt::load<std::uint32_t>(d + fmt::kOffPixelsCrc))
        return zfs::ZFS_ERR_PIXELS_CHECKSUM;
    return zfs::ZFS_OK;
}

}  // namespace

ScanFile::ScanFile(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ScanFile::~ScanFile() = default;

std::unique_ptr<ScanFile> ScanFile::open(const FileName& name, zfs::zfserr_t& err) noexcept {
    if (name.empty()) {
        err = zfs::ZFS_ERR_INVALID_NAME;
        return nullptr;
    }
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl) {
        err = zfs::ZFS_ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    err = from_file_error(impl->file.open(name.utf8()));
    if (err != zfs::ZFS_OK) return nullptr;
    err = check_header(impl->file.data(), impl->file.size(), impl->header, impl->layout);
    if (err != zfs::ZFS_OK) return nullptr;
    std::unique_ptr<ScanFile> file(new (std::nothrow) ScanFile(std::move(impl)));
    if (!file) err = zfs::ZFS_ERR_OUT_OF_MEMORY;
    return file;
}

const ScanFileHeader& ScanFile::header() const noexcept {
    return impl_->header;
}

double ScanFile::lineAzimuth(std::int32_t l) const noexcept {
    return fmt::load<double>(impl_->file.data() + impl_->layout.anglesOffset +
                             static_cast<std::uint64_t>(l) * sizeof(double));
}

double ScanFile::pixelElevation(std::int32_t p) const noexcept {
    const auto index =
        static_cast<std::uint64_t>(impl_->header.lines) + static_cast<std::uint64_t>(p);
    return fmt::load<double>(impl_->file.data() + impl_->layout.anglesOffset +
                             index * sizeof(double));
}

bool ScanFile::pose(double* out16) const noexcept {
    if (!impl_->header.transform || out16 == nullptr) return false;
    std::memcpy(out16, impl_->file.data() + impl_->layout.poseOffset, fmt::kPoseSize);
    return true;
}

const std::uint8_t* ScanFile::records() const noexcept {
    if (impl_->layout.pixelsSize == 0) return nullptr;
    return impl_->file.data() + impl_->layout.pixelsOffset;
}

}  // namespace zf
