#include "tools/korvel/outputs.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace korvel::host {

namespace {

static_assert(std::endian::native == std::endian::little,
              "PLY output assumes a little-endian host");

constexpr std::size_t kRecordBytes = 3 * sizeof(double) + 3 + sizeof(float);

std::ofstream openForWrite(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create '" + utf8Of(path) + "'");
    return out;
}

void finish(std::ofstream& out, const std::filesystem::path& path) {
    out.flush();
    if (!out) throw std::runtime_error("failed writing '" + utf8Of(path) + "'");
}

// ---- PNG --------------------------------------------------------------------------------------

// What libpng's callbacks report back. Trivially destructible: libpng leaves a failed call by
// longjmp, which must skip no destructor.
struct PngState {
    std::FILE* file = nullptr;
    int writeErrno = 0;      // errno of a failed fwrite
    char message[200] = {};  // libpng's own message
};

void pngWrite(png_structp png, png_bytep data, std::size_t length) {
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, state->file) != length) {
        state->writeErrno = errno != 0 ? errno : EIO;
        png_error(png, "write failed");
    }
}

void pngFlush(png_structp) {}  // the file is flushed and closed once, at the end

void pngError(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

std::uint8_t toByte(float v) {
    if (!(v > 0.0f)) return 0;  // NaN too
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(std::lround(v));  // halves away from zero: 127.5 -> 128
}

// The whole PNG stream through libpng. Only trivially destructible objects live in this frame,
// as libpng leaves it by longjmp on failure; false then.
bool writePngRows(png_structp png, png_infop info, const float* first, std::int64_t pitch,
                  std::int32_t width, std::int32_t height, std::uint8_t* row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::int32_t y = 0; y < height; ++y) {
        const float* in = first + y * pitch;
        for (std::int64_t i = 0; i < 3 * static_cast<std::int64_t>(width); ++i)
            row[i] = toByte(in[i]);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}

// The panorama's first element, after the shape checks every reader of it makes.
const float* panoramaOrigin(const tessyl::ZadImageEx<float>& p) {
    if (p.deviceType != static_cast<std::int32_t>(tessyl::DeviceType::CPU) || p.channels != 3 ||
        p.slices < 1 || p.width < 1 || p.height < 1 || p.offset < 0 ||
        static_cast<std::int64_t>(p.pitch) < 3 * static_cast<std::int64_t>(p.width))
        throw std::runtime_error("the panorama is not a CPU image of three channels (" +
                                 std::to_string(p.width) + " x " + std::to_string(p.height) +
                                 " x " + std::to_string(p.channels) + ")");
    return static_cast<const float*>(p.storage.data) + p.offset;
}

}  // namespace

std::filesystem::path pathFromUtf8(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

void writePly(const std::filesystem::path& path, const Eigen::MatrixXd& points,
              const ColourMatrix& colours, const Eigen::VectorXf& intensities) {
    const Eigen::Index k = points.cols();
    if (points.rows() != 3 || colours.rows() != 3 || colours.cols() != k || intensities.size() != k)
        throw std::runtime_error("point containers disagree in size");

    std::ofstream out = openForWrite(path);
    out << "ply\nformat binary_little_endian 1.0\ncomment written by korvel\n"
        << "element vertex " << k << "\n"
        << "property double x\nproperty double y\nproperty double z\n"
        << "property uchar red\nproperty uchar green\nproperty uchar blue\n"
        << "property float intensity\nend_header\n";

    // Records are packed (31 bytes); fill a block of them at a time.
    constexpr Eigen::Index kBlock = 1 << 15;
    std::vector<char> buffer(static_cast<std::size_t>(std::min<Eigen::Index>(k, kBlock)) *
                             kRecordBytes);
    for (Eigen::Index start = 0; start < k; start += kBlock) {
        const Eigen::Index n = std::min(kBlock, k - start);
        char* p = buffer.data();
        for (Eigen::Index i = start; i < start + n; ++i) {
            std::memcpy(p, points.col(i).data(), 3 * sizeof(double));
            p += 3 * sizeof(double);
            std::memcpy(p, colours.col(i).data(), 3);
            p += 3;
            const float intensity = intensities[i];
            std::memcpy(p, &intensity, sizeof intensity);
            p += sizeof intensity;
        }
        out.write(buffer.data(),
                  static_cast<std::streamsize>(n * static_cast<Eigen::Index>(kRecordBytes)));
    }
    finish(out, path);
}

void writePose(const std::filesystem::path& path, const Eigen::MatrixXd& pose) {
    if (pose.rows() != 4 || pose.cols() != 4) throw std::runtime_error("pose is not 4 x 4");
    std::ofstream out = openForWrite(path);
    out << std::setprecision(std::numeric_limits<double>::max_digits10);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out << (c ? " " : "") << pose(r, c);
        out << "\n";
    }
    finish(out, path);
}

bool hasPanorama(const tessyl::ZadImageEx<float>& panorama) {
    return panorama.storage.data != nullptr && panorama.width > 0;
}

void writePanoramaPng(const std::filesystem::path& path,
                      const tessyl::ZadImageEx<float>& panorama) {
    const float* first = panoramaOrigin(panorama);
    std::vector<std::uint8_t> row(3 * static_cast<std::size_t>(panorama.width));

    PngState state;
#if defined(_WIN32)
    state.file = _wfopen(path.c_str(), L"wb");
#else
    state.file = std::fopen(path.c_str(), "wb");
#endif
    if (state.file == nullptr)
        throw std::runtime_error("cannot create '" + utf8Of(path) +
                                 "': " + std::generic_category().message(errno));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = info != nullptr;
    if (ok) {
        png_set_write_fn(png, &state, pngWrite, pngFlush);
        ok = writePngRows(png, info, first, panorama.pitch, panorama.width, panorama.height,
                          row.data());
    }
    png_destroy_write_struct(&png, &info);
    if (ok && std::fflush(state.file) != 0) {
        state.writeErrno = errno;
        ok = false;
    }
    if (std::fclose(state.file) != 0 && ok) {
        state.writeErrno = errno;
        ok = false;
    }
    if (!ok)
        throw std::runtime_error(
            "failed writing '" + utf8Of(path) + "': " +
            (state.writeErrno != 0
                 ? std::generic_category().message(state.writeErrno)
                 : std::string(state.message[0] ? state.message : "libpng failed")));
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
        for (std::int32_t x = 0; x < s.width; ++x, c += 3)
            if (c[0] != kUnpaintedValue || c[1] != kUnpaintedValue || c[2] != kUnpaintedValue)
                ++s.painted;
    }
    return s;
}

CloudStats cloudStats(const Eigen::MatrixXd& points, const Eigen::VectorXf& intensities) {
    CloudStats s;
    s.points = points.cols();
    if (s.points > 0) {
        s.min = points.rowwise().minCoeff();
        s.max = points.rowwise().maxCoeff();
    }
    bool any = false;
    for (Eigen::Index i = 0; i < intensities.size(); ++i) {
        const float v = intensities[i];
        if (std::isnan(v)) continue;
        s.intensityMin = any ? std::min(s.intensityMin, v) : v;
        s.intensityMax = any ? std::max(s.intensityMax, v) : v;
        any = true;
    }
    return s;
}

}  // namespace korvel::host
