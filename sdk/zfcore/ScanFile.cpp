#include "sdk/zfcore/ScanFile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "platform/input_file.h"
#include "sdk/format/ScanFormat.h"
#include "sdk/zfcore/Crc32c.h"

namespace zf {

namespace fmt = zfscan::format;

struct ScanFile::Impl {
    platform::InputFile file;
    std::string path;
    ScanFileHeader header;
    fmt::Layout layout;
    // Everything before the pixel records: header, angle tables, pose and gaps.
    std::vector<std::uint8_t> front;
};

namespace {

// Pixel records are checked in pieces of this size at open.
constexpr std::size_t kCheckChunk = std::size_t{1} << 18;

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
        case platform::FileError::NameTooLong:
            return zfs::ZFS_ERR_NAME_TOO_LONG;
        case platform::FileError::IoError:
            break;
    }
    return zfs::ZFS_ERR_READ_FAILED;
}

// A read at open that got less than it asked for: the file shrank since it was sized, or the
// OS failed.
zfs::zfserr_t from_short_read(const platform::ReadResult& r) noexcept {
    return r.osError != 0 ? zfs::ZFS_ERR_READ_FAILED : zfs::ZFS_ERR_CHANGED;
}

// A section must lie inside the file the header declares.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) noexcept {
    return offset <= fileSize && size <= fileSize - offset;
}

bool all_zero(const std::uint8_t* begin, const std::uint8_t* end) noexcept {
    return std::all_of(begin, end, [](std::uint8_t b) { return b == 0; });
}

// Decodes and checks the header (the first min(size, 128) bytes, in d) against the file's real
// size. The order matters: a test can only reach a later check through a file that passes
// every earlier one.
zfs::zfserr_t check_header(const std::uint8_t* d, std::uint64_t size, ScanFileHeader& h,
                           fmt::Layout& layout) noexcept {
    if (size == 0) return zfs::ZFS_ERR_EMPTY;
    const std::size_t magicBytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, fmt::kMagic.size()));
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
        all_zero(d + fmt::kOffReserved, d + fmt::kOffReserved + fmt::kReservedSize);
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
    if (fileSize < fmt::kHeaderSize) return zfs::ZFS_ERR_BAD_FILE_SIZE;
    // First whether the data the header promises fits in the file at all, then whether each
    // section sits exactly where a writer puts it.
    if (!fits(layout.pixelsOffset, layout.pixelsSize, fileSize) ||
        !fits(layout.anglesOffset, layout.anglesSize, fileSize) ||
        (h.transform && !fits(layout.poseOffset, layout.poseSize, fileSize)))
        return zfs::ZFS_ERR_EXCEEDS_FILE;
    if (layout.pixelsOffset != want.pixelsOffset || layout.anglesOffset != want.anglesOffset ||
        layout.poseOffset != want.poseOffset)
        return zfs::ZFS_ERR_BAD_LAYOUT;
    if (!h.transform && fmt::load<std::uint32_t>(d + fmt::kOffPoseCrc) != 0)
        return zfs::ZFS_ERR_STRAY_POSE_CHECKSUM;
    if (fileSize != want.fileSize) return zfs::ZFS_ERR_BAD_FILE_SIZE;

    // Only now compare with the real size: the header is self-consistent, so a difference is
    // the file's fault, not the header's.
    if (size < fileSize) return zfs::ZFS_ERR_TRUNCATED;
    if (size > fileSize) return zfs::ZFS_ERR_TRAILING_DATA;
    return zfs::ZFS_OK;
}

// The sections before the pixel records, all in `front`: zero gaps, then the angle and pose
// checksums.
zfs::zfserr_t check_front(const std::vector<std::uint8_t>& front, const ScanFileHeader& h,
                          const fmt::Layout& layout) noexcept {
    const std::uint8_t* d = front.data();
    // The alignment gaps between sections are under no checksum; requiring zeros there means
    // that no byte of a scan file can change unnoticed.
    const std::uint64_t dataEnd =
        h.transform ? layout.poseOffset + layout.poseSize : layout.anglesOffset + layout.anglesSize;
    if (!all_zero(d + fmt::kHeaderSize, d + layout.anglesOffset) ||
        (h.transform &&
         !all_zero(d + layout.anglesOffset + layout.anglesSize, d + layout.poseOffset)) ||
        !all_zero(d + dataEnd, d + layout.pixelsOffset))
        return zfs::ZFS_ERR_GAP_NOT_ZERO;

    if (crc32c(0, d + layout.anglesOffset, layout.anglesSize) !=
        fmt::load<std::uint32_t>(d + fmt::kOffAnglesCrc))
        return zfs::ZFS_ERR_ANGLES_CHECKSUM;
    if (h.transform && crc32c(0, d + layout.poseOffset, layout.poseSize) !=
                           fmt::load<std::uint32_t>(d + fmt::kOffPoseCrc))
        return zfs::ZFS_ERR_POSE_CHECKSUM;
    return zfs::ZFS_OK;
}

// Reads the whole file once: header, then everything before the pixel records (kept), then the
// records piece by piece under their checksum.
zfs::zfserr_t read_and_check(const platform::InputFile& file, ScanFileHeader& header,
                             fmt::Layout& layout, std::vector<std::uint8_t>& front) noexcept {
    const std::uint64_t size = file.size();
    std::array<std::uint8_t, fmt::kHeaderSize> head{};
    const auto headBytes = static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()));
    const platform::ReadResult hr = file.readAt(0, head.data(), headBytes);
    if (hr.bytes != headBytes) {
        // Something that is not a scan (a kernel attribute file, say) may give fewer bytes
        // than its size says: that it is no scan is the better answer then.
        const std::size_t magicBytes = std::min(hr.bytes, fmt::kMagic.size());
        if (hr.osError == 0 && std::memcmp(head.data(), fmt::kMagic.data(), magicBytes) != 0)
            return zfs::ZFS_ERR_BAD_MAGIC;
        return from_short_read(hr);
    }
    zfs::zfserr_t err = check_header(head.data(), size, header, layout);
    if (err != zfs::ZFS_OK) return err;

    std::unique_ptr<std::uint8_t[]> chunk;
    const auto chunkSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(layout.pixelsSize, kCheckChunk));
    try {
        front.resize(static_cast<std::size_t>(layout.pixelsOffset));
        chunk = std::make_unique_for_overwrite<std::uint8_t[]>(chunkSize);
    } catch (const std::bad_alloc&) {
        return zfs::ZFS_ERR_OUT_OF_MEMORY;
    }
    std::copy(head.begin(), head.end(), front.begin());
    const std::size_t rest = front.size() - fmt::kHeaderSize;
    const platform::ReadResult fr =
        file.readAt(fmt::kHeaderSize, front.data() + fmt::kHeaderSize, rest);
    if (fr.bytes != rest) return from_short_read(fr);
    err = check_front(front, header, layout);
    if (err != zfs::ZFS_OK) return err;

    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < layout.pixelsSize;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(layout.pixelsSize - done, chunkSize));
        const platform::ReadResult pr = file.readAt(layout.pixelsOffset + done, chunk.get(), n);
        if (pr.bytes != n) return from_short_read(pr);
        crc = crc32c(crc, chunk.get(), n);
        done += n;
    }
    if (crc != fmt::load<std::uint32_t>(front.data() + fmt::kOffPixelsCrc))
        return zfs::ZFS_ERR_PIXELS_CHECKSUM;
    return zfs::ZFS_OK;
}

}  // namespace

std::string describeSystemError(int osError) {
    return platform::InputFile::describeError(osError);
}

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
    try {
        impl->path = name.utf8();
    } catch (const std::bad_alloc&) {
        err = zfs::ZFS_ERR_OUT_OF_MEMORY;
        return nullptr;
    }
    err = from_file_error(impl->file.open(name.utf8()));
    if (err != zfs::ZFS_OK) return nullptr;
    err = read_and_check(impl->file, impl->header, impl->layout, impl->front);
    // Bytes read while another process cut the file may be zeros: what looks like damage (or
    // even a sound file) is then the cut. The size after the reads tells.
    if (err == zfs::ZFS_OK || err == zfs::ZFS_ERR_GAP_NOT_ZERO ||
        err == zfs::ZFS_ERR_ANGLES_CHECKSUM || err == zfs::ZFS_ERR_POSE_CHECKSUM ||
        err == zfs::ZFS_ERR_PIXELS_CHECKSUM) {
        std::uint64_t now = 0;
        if (impl->file.currentSize(now) == 0 && now < impl->file.size()) err = zfs::ZFS_ERR_CHANGED;
    }
    if (err != zfs::ZFS_OK) return nullptr;
    std::unique_ptr<ScanFile> file(new (std::nothrow) ScanFile(std::move(impl)));
    if (!file) err = zfs::ZFS_ERR_OUT_OF_MEMORY;
    return file;
}

const ScanFileHeader& ScanFile::header() const noexcept {
    return impl_->header;
}

const std::string& ScanFile::path() const noexcept {
    return impl_->path;
}

double ScanFile::lineAzimuth(std::int32_t l) const noexcept {
    return fmt::load<double>(impl_->front.data() + impl_->layout.anglesOffset +
                             static_cast<std::uint64_t>(l) * sizeof(double));
}

double ScanFile::pixelElevation(std::int32_t p) const noexcept {
    const auto index =
        static_cast<std::uint64_t>(impl_->header.lines) + static_cast<std::uint64_t>(p);
    return fmt::load<double>(impl_->front.data() + impl_->layout.anglesOffset +
                             index * sizeof(double));
}

bool ScanFile::pose(double* out16) const noexcept {
    if (!impl_->header.transform || out16 == nullptr) return false;
    std::memcpy(out16, impl_->front.data() + impl_->layout.poseOffset, fmt::kPoseSize);
    return true;
}

std::uint64_t ScanFile::lineBytes() const noexcept {
    return static_cast<std::uint64_t>(impl_->header.pixelsPerLine) * fmt::kRecordSize;
}

bool ScanFile::readLines(std::int32_t first, std::int32_t count, std::uint8_t* out,
                         ReadFailure& failure) const noexcept {
    const Impl& f = *impl_;
    const std::uint64_t offset =
        f.layout.pixelsOffset + static_cast<std::uint64_t>(first) * lineBytes();
    const std::uint64_t length = static_cast<std::uint64_t>(count) * lineBytes();
    const platform::ReadResult r = f.file.readAt(offset, out, static_cast<std::size_t>(length));
    // A complete read can still hold zeros where another process was cutting the file at the
    // same moment; the OS lowers the size before it drops the data, so a size not below the one
    // at open afterwards vouches for what was read.
    std::uint64_t now = 0;
    const int sizeError = r.osError == 0 ? f.file.currentSize(now) : 0;
    if (r.bytes == length && sizeError == 0 && now >= f.file.size()) return true;
    failure = ReadFailure{};
    failure.firstLine = first;
    failure.lineCount = count;
    failure.offset = offset;
    failure.length = length;
    failure.sizeAtOpen = f.file.size();
    if (r.osError != 0 || sizeError != 0) {
        failure.kind = ReadFailure::Kind::Failed;
        failure.osError = r.osError != 0 ? r.osError : sizeError;
    } else {
        failure.kind = ReadFailure::Kind::Shrunk;
        failure.sizeNow = now;
    }
    return false;
}

}  // namespace zf
