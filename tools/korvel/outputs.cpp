/*
 * Writes korvel's outputs so that a final name only ever holds a complete file. OutputFile creates
 * NAME.partial exclusively, remembers the first write error, and on commit flushes, closes and
 * renames to NAME; without a commit its destructor removes the partial file. The PLY, pose, text,
 * byte and PNG writers all create one, write, and commit last. PNG encoding goes through libpng
 * with callbacks that write to an OutputFile or a byte vector and leave by longjmp on failure, so
 * those frames hold only trivially destructible objects. Panorama and point-cloud statistics for
 * the summary are computed here too.
 */
#include "tools/korvel/outputs.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace korvel::host {

namespace fs = std::filesystem;

namespace {

// The PLY header declares binary_little_endian while the records are copied in native byte order.
static_assert(std::endian::native == std::endian::little,
              "PLY output assumes a little-endian host");

std::string reasonOf(int error) {
    return std::generic_category().message(error);
}

// errno after a failed C library call; some failures (a short fwrite on a stream already in
// error) leave it unset.
int lastErrno() {
    // EIO stands in whenever errno is zero, so an error message always has a reason.
    return errno != 0 ? errno : EIO;
}

// The "x" mode fails when anything already exists at the path instead of opening or following it;
// on Windows the wide-character path is used.
std::FILE* createExclusive(const fs::path& path) {
#if defined(_WIN32)
    return _wfopen(path.c_str(), L"wbx");
#else
    return std::fopen(path.c_str(), "wbx");
#endif
}

// ---- PNG --------------------------------------------------------------------------------------

// What libpng's callbacks report back. Trivially destructible: libpng leaves a failed call by
// longjmp, which must skip no destructor.
struct PngState {
    OutputFile* file = nullptr;                   // where the stream goes: a file,
    std::vector<std::uint8_t>* memory = nullptr;  // or memory
    char message[200] = {};                       // libpng's own message
};

// Allocation failure becomes false so no exception crosses libpng's C frames; pngWrite then calls
// png_error.
bool appendTo(std::vector<std::uint8_t>& memory, const png_bytep data,
              std::size_t length) noexcept {
    try {
        memory.insert(memory.end(), data, data + length);
        return true;
    } catch (...) {
        return false;
    }
}

void pngWrite(png_structp png, png_bytep data, std::size_t length) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    const bool ok = state->file != nullptr ? state->file->tryWrite(data, length)
                                           : appendTo(*state->memory, data, length);
    // png_error reaches pngError, which longjmps back to the setjmp in writePngRows.
    if (!ok) png_error(png, "write failed");
}

void pngFlush(png_structp) {}  // the file is flushed and closed once, at the commit

void pngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    // Copied with "%s" so the text is never read as a format, truncated to fit the 200-byte
    // buffer.
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are dropped; only errors end the encoding.
void pngWarning(png_structp, png_const_charp) {}

// libpng's write and info structures, destroyed together.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    explicit PngWriter(PngState& state) {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
        if (png != nullptr) info = png_create_info_struct(png);
        // Either creation failing leaves info null; whatever was made is released before
        // std::bad_alloc.
        if (info == nullptr) {
            png_destroy_write_struct(&png, nullptr);
            throw std::bad_alloc();
        }
    }
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
};

std::uint8_t toByte(float v) {
    // Negatives and NaN both fail v > 0 and map to 0.
    if (!(v > 0.0f)) return 0;  // NaN too
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(std::lround(v));  // halves away from zero: 127.5 -> 128
}

// The whole PNG stream through libpng. Only trivially destructible objects live in this frame,
// as libpng leaves it by longjmp on failure; false then.
bool writePngRows(png_structp png, png_infop info, const float* first, std::int64_t pitch,
                  std::int32_t width, std::int32_t height, std::uint8_t* row,
                  const ProgressFn* progress) {
    // setjmp returns non-zero when pngError longjmps back after a libpng failure.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The fastest deflate level: a third of the default's time for a sixth more bytes on a
    // sample's 4096 x 2048 panorama, which is a preview, not an archive.
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (std::int32_t y = 0; y < height; ++y) {
        // pitch counts floats per row; y is widened by the int64 pitch before multiplying.
        const float* in = first + y * pitch;
        for (std::int64_t i = 0; i < 3 * static_cast<std::int64_t>(width); ++i)
            row[i] = toByte(in[i]);
        png_write_row(png, row);
        // progress must point to a function object, possibly empty; callers pass an empty one for
        // none.
        if (*progress) (*progress)(static_cast<double>(y + 1) / height);
    }
    png_write_end(png, nullptr);
    return true;
}

// The panorama's first element, after the shape checks every reader of it makes.
const float* panoramaOrigin(const tessyl::ZadImageEx<float>& p) {
    // Only the first slice is read; pitch must hold at least three floats per pixel of a row.
    if (p.deviceType != static_cast<std::int32_t>(tessyl::DeviceType::CPU) || p.channels != 3 ||
        p.slices < 1 || p.width < 1 || p.height < 1 || p.offset < 0 || p.storage.data == nullptr ||
        static_cast<std::int64_t>(p.pitch) < 3 * static_cast<std::int64_t>(p.width))
        throw std::runtime_error("the panorama is not a CPU image of three channels (" +
                                 std::to_string(p.width) + " x " + std::to_string(p.height) +
                                 " x " + std::to_string(p.channels) + ")");
    return static_cast<const float*>(p.storage.data) + p.offset;
}

}  // namespace

std::filesystem::path pathFromUtf8(const std::string& utf8) {
    // The bytes are taken as char8_t, so the path reads them as UTF-8 whatever the locale.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// ---- Output files -------------------------------------------------------------------------------

fs::path OutputFile::temporaryPathOf(const fs::path& finalPath) {
    // The suffix goes after the whole name: scan.e57 becomes scan.e57.partial.
    fs::path temporary = finalPath;
    temporary += ".partial";
    return temporary;
}

OutputFile::OutputFile(fs::path finalPath)
    : final_(std::move(finalPath)), temporary_(temporaryPathOf(final_)) {
    // A leftover of an interrupted run goes; whatever else is in the way shows at the creation,
    // which never follows or reuses an existing entry.
    std::error_code ignored;
    // Errors are ignored here; whatever is left in the way makes the exclusive creation fail with
    // the system's reason.
    fs::remove(temporary_, ignored);
    // Cleared so lastErrno reports this creation's error, not an older one.
    errno = 0;
    file_.reset(createExclusive(temporary_));
    if (!file_)
        throw OutputError("cannot create '" + utf8Of(temporary_) + "': " + reasonOf(lastErrno()));
}

OutputFile::~OutputFile() {
    if (committed_) return;
    // The stream is closed before the temporary file is removed.
    file_.reset();
    std::error_code ignored;
    fs::remove(temporary_, ignored);
}

bool OutputFile::tryWrite(const void* data, std::size_t size) noexcept {
    // The error is sticky: after the first failure every later write fails with the same errno,
    // reported by error() or commit().
    if (errno_ != 0) return false;
    if (!file_) {
        errno_ = EBADF;
        return false;
    }
    errno = 0;
    if (std::fwrite(data, 1, size, file_.get()) != size) {
        errno_ = lastErrno();
        return false;
    }
    return true;
}

void OutputFile::write(const void* data, std::size_t size) {
    if (!tryWrite(data, size)) throw error();
}

OutputError OutputFile::error() const {
    return OutputError("cannot write '" + utf8Of(final_) + "': " + reasonOf(errno_ ? errno_ : EIO));
}

void OutputFile::commit() {
    if (committed_) return;
    // A file already released without a recorded error counts as EBADF.
    if (errno_ == 0 && !file_) errno_ = EBADF;
    if (errno_ != 0) throw error();
    // The last buffered bytes reach the system only here: a full disk often shows first now.
    errno = 0;
    // The close still follows a failed flush; a close error is recorded only when none came
    // before, so the first failure is reported.
    if (std::fflush(file_.get()) != 0) errno_ = lastErrno();
    errno = 0;
    // release() hands the stream to fclose so the owner does not close it a second time.
    if (std::fclose(file_.release()) != 0 && errno_ == 0) errno_ = lastErrno();
    if (errno_ != 0) throw error();
    std::error_code ec;
    // A file already at the final name is replaced.
    fs::rename(temporary_, final_, ec);
    if (ec)
        throw OutputError("cannot put '" + utf8Of(temporary_) + "' in place as '" + utf8Of(final_) +
                          "': " + ec.message());
    // Set only after the rename; if anything above throws, the destructor removes the partial
    // file.
    committed_ = true;
}

void removeOutput(const fs::path& path) {
    std::error_code ec;
    // symlink_status makes a link at the path be removed itself, never its target.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return;
    // A directory with an output's name is refused instead of being removed.
    if (!ec && status.type() == fs::file_type::directory)
        ec = std::make_error_code(std::errc::is_a_directory);
    if (!ec) fs::remove(path, ec);
    if (ec) throw OutputError("cannot remove '" + utf8Of(path) + "': " + ec.message());
}

void makeFolder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // An existing entry that is not a directory, such as a plain file named like the folder, ends
    // as not_a_directory.
    if (!ec && !fs::is_directory(path, ec) && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) throw OutputError("cannot make the folder '" + utf8Of(path) + "': " + ec.message());
}

// ---- Writers ------------------------------------------------------------------------------------

void writePly(const fs::path& path, const Eigen::MatrixXd& points, const ColourMatrix& colours,
              const Eigen::VectorXf& intensities, Coordinates coordinates,
              const ProgressFn& progress) {
    const Eigen::Index k = points.cols();
    // All containers must agree on K columns, with three rows for points and colours.
    if (points.rows() != 3 || colours.rows() != 3 || colours.cols() != k || intensities.size() != k)
        throw std::runtime_error("point containers disagree in size");
    const bool asFloat = coordinates == Coordinates::Float;
    const std::size_t coordinateBytes = asFloat ? sizeof(float) : sizeof(double);
    // Packed records with no padding: 3 x 8 + 3 + 4 = 31 bytes for doubles, 3 x 4 + 3 + 4 = 19 for
    // floats.
    const std::size_t recordBytes = 3 * coordinateBytes + 3 + sizeof(float);

    OutputFile out(path);
    std::ostringstream header;
    const char* type = asFloat ? "float" : "double";
    header << "ply\nformat binary_little_endian 1.0\ncomment written by korvel\n"
           << "element vertex " << k << "\n"
           << "property " << type << " x\nproperty " << type << " y\nproperty " << type
           << " z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
           << "property float intensity\nend_header\n";
    const std::string text = header.str();
    out.write(text.data(), text.size());

    // Records are packed; fill a block of them at a time.
    constexpr Eigen::Index kBlock = 1 << 15;
    // Sized for min(k, kBlock) records; with k = 0 the buffer is empty, the loop is skipped and
    // only the header is written.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<Eigen::Index>(k, kBlock)) *
                             recordBytes);
    for (Eigen::Index start = 0; start < k; start += kBlock) {
        const Eigen::Index n = std::min(kBlock, k - start);
        char* p = buffer.data();
        for (Eigen::Index i = start; i < start + n; ++i) {
            if (asFloat) {
                const float xyz[3] = {static_cast<float>(points(0, i)),
                                      static_cast<float>(points(1, i)),
                                      static_cast<float>(points(2, i))};
                std::memcpy(p, xyz, sizeof xyz);
            } else {
                // A column of the 3-row matrix is three contiguous doubles, copied as they are.
                std::memcpy(p, points.col(i).data(), 3 * sizeof(double));
            }
            p += 3 * coordinateBytes;
            // The column's first three bytes become the uchar red, green and blue properties.
            std::memcpy(p, colours.col(i).data(), 3);
            p += 3;
            const float intensity = intensities[i];
            std::memcpy(p, &intensity, sizeof intensity);
            p += sizeof intensity;
        }
        out.write(buffer.data(), static_cast<std::size_t>(n) * recordBytes);
        // After each block: with k = 100000 it reports 0.328, 0.655, 0.983, then 1.0.
        if (progress) progress(static_cast<double>(start + n) / static_cast<double>(k));
    }
    out.commit();
}

void writePose(const fs::path& path, const Eigen::MatrixXd& pose) {
    if (pose.rows() != 4 || pose.cols() != 4) throw std::runtime_error("pose is not 4 x 4");
    std::ostringstream text;
    // max_digits10 is enough digits for each double to read back to the same value.
    text << std::setprecision(std::numeric_limits<double>::max_digits10);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) text << (c ? " " : "") << pose(r, c);
        text << "\n";
    }
    writeText(path, text.str());
}

void writeText(const fs::path& path, const std::string& text) {
    OutputFile out(path);
    out.write(text.data(), text.size());
    out.commit();
}

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    OutputFile out(path);
    out.write(bytes.data(), bytes.size());
    out.commit();
}

bool hasPanorama(const tessyl::ZadImageEx<float>& panorama) {
    // A loose test; the panorama's shape is checked by panoramaOrigin before any use.
    return panorama.storage.data != nullptr && panorama.width > 0;
}

void writePanoramaPng(const fs::path& path, const tessyl::ZadImageEx<float>& panorama,
                      const ProgressFn& progress) {
    const float* first = panoramaOrigin(panorama);
    std::vector<std::uint8_t> row(3 * static_cast<std::size_t>(panorama.width));

    OutputFile out(path);
    PngState state;
    state.file = &out;
    bool ok = false;
    {
        // In its own scope so libpng's structures are destroyed before the commit or the throw.
        PngWriter writer(state);
        png_set_write_fn(writer.png, &state, pngWrite, pngFlush);
        ok = writePngRows(writer.png, writer.info, first, panorama.pitch, panorama.width,
                          panorama.height, row.data(), &progress);
    }
    if (!ok) {
        // A failed write is reported with OutputFile's errno; any other libpng failure with
        // libpng's message.
        if (out.failed()) throw out.error();
        throw OutputError("cannot write '" + utf8Of(path) + "': libpng: " + state.message);
    }
    out.commit();
}

std::vector<std::uint8_t> encodePanoramaPng(const tessyl::ZadImageEx<float>& panorama) {
    const float* first = panoramaOrigin(panorama);
    std::vector<std::uint8_t> row(3 * static_cast<std::size_t>(panorama.width));
    std::vector<std::uint8_t> png;
    PngState state;
    state.memory = &png;
    bool ok = false;
    {
        PngWriter writer(state);
        png_set_write_fn(writer.png, &state, pngWrite, pngFlush);
        // An empty function, so writePngRows gets a valid pointer and skips the calls.
        const ProgressFn none;
        ok = writePngRows(writer.png, writer.info, first, panorama.pitch, panorama.width,
                          panorama.height, row.data(), &none);
    }
    if (!ok)
        throw std::runtime_error(std::string("cannot encode the panorama: libpng: ") +
                                 state.message);
    return png;
}

PanoramaStats panoramaStats(const tessyl::ZadImageEx<float>& panorama) {
    PanoramaStats s;
    if (!hasPanorama(panorama)) return s;
    const float* first = panoramaOrigin(panorama);
    s.width = panorama.width;
    s.height = panorama.height;
    s.cells = static_cast<std::int64_t>(s.width) * s.height;
    for (std::int32_t y = 0; y < s.height; ++y) {
        const float* c = first + static_cast<std::int64_t>(y) * panorama.pitch;
        // A cell counts as painted when any channel differs from kUnpaintedValue; a NaN channel
        // compares unequal and so counts as painted.
        for (std::int32_t x = 0; x < s.width; ++x, c += 3)
            if (c[0] != kUnpaintedValue || c[1] != kUnpaintedValue || c[2] != kUnpaintedValue)
                ++s.painted;
    }
    return s;
}

CloudStats cloudStats(const Eigen::MatrixXd& points, const Eigen::VectorXf& intensities) {
    CloudStats s;
    s.points = points.cols();
    // One pass down the columns: a row-wise reduction strides through the whole matrix per row.
    if (s.points > 0 && points.rows() == 3) {
        const double* p = points.data();
        // Seeded with the first point; the pointer then steps three doubles per column of the
        // column-major matrix.
        double lo[3] = {p[0], p[1], p[2]}, hi[3] = {p[0], p[1], p[2]};
        for (Eigen::Index i = 1; i < s.points; ++i) {
            p += 3;
            for (int r = 0; r < 3; ++r) {
                lo[r] = std::min(lo[r], p[r]);
                hi[r] = std::max(hi[r], p[r]);
            }
        }
        s.min = Eigen::Vector3d(lo[0], lo[1], lo[2]);
        s.max = Eigen::Vector3d(hi[0], hi[1], hi[2]);
    }
    bool any = false;
    for (Eigen::Index i = 0; i < intensities.size(); ++i) {
        const float v = intensities[i];
        // NaN intensities are skipped; with none left, intensityMin and intensityMax keep their
        // defaults.
        if (std::isnan(v)) continue;
        s.intensityMin = any ? std::min(s.intensityMin, v) : v;
        s.intensityMax = any ? std::max(s.intensityMax, v) : v;
        any = true;
    }
    return s;
}

}  // namespace korvel::host
