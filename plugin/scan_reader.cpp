#include "plugin/scan_reader.h"

#include <cstdint>
#include <utility>

#include "core/log/LogSink.h"
#include "plugin/reader_state.h"
#include "sdk/zfs/zfs.h"

namespace korvel {

namespace {

// One level-1 message on the active sink, built from the given pieces.
template <typename... Parts>
void logMessage(const Parts&... parts) {
    tessyl::LogSink* sink = tessyl::activeLogSink();
    sink->begin(1);
    (*sink << ... << parts);
    sink->end(true);
}

void readPose(const zfs::ZFSLinebyline& reader, Eigen::MatrixXd& pose) {
    if (!reader.trMatrix.HasTR()) return;
    pose.resize(4, 4);  // keeps the storage when it already holds 16 elements
    // The SDK writes row-major into our column-major storage; a transpose puts
    // element 4 r + c at pose(r, c).
    reader.trMatrix.GetTRMatrix4x4(pose.data());
    pose.transposeInPlace();
}

// The scan's colours projected into a W x floor(W/2) grid of float RGB, shared into `panorama`
// (dropping what it held). Cells no pixel maps onto keep 127.5; a cell hit twice keeps the
// colour of the pixel visited later, line by line.
void buildPanorama(zfs::ZFSLinebyline& reader, const zfs::ZFRf& colour, int lines, int pixels,
                   tessyl::ZadImageEx<float>& panorama) {
    const int width = ReaderState::imageWidth(reader);
    const auto height = static_cast<int>(width * 0.5);
    {
        tessyl::ZadImage<float> fresh(tessyl::DeviceType::CPU);
        fresh.init(tessyl::DeviceType::CPU, width, height, 1, 3, -1.0f, false);
        panorama = fresh;
    }
    panorama.fill(127.5f);

    // Written in place through the storage: no call into the container per pixel.
    float* const cells = static_cast<float*>(panorama.storage.data);
    const std::int64_t channels = panorama.channels;
    const std::int64_t pitch = panorama.pitch;
    const std::int64_t offset = panorama.offset;
    const auto columns = static_cast<unsigned>(panorama.width);
    const auto rows = static_cast<unsigned>(panorama.height);

    reader.SkipTo(0, false);
    for (int line = 0; line < lines; ++line) {
        for (int j = 0; j < pixels; ++j) {
            reader.Set(j, 0);
            std::pair<int, int> cell;
            if (!reader.physical2image({j, line}, cell)) continue;
            // A cell outside the grid (the SDK does not promise otherwise) has nowhere to go.
            if (static_cast<unsigned>(cell.first) >= columns ||
                static_cast<unsigned>(cell.second) >= rows) {
                continue;
            }
            const zfs::math::rgb c = colour.rgbrgb();
            float* const p = cells + channels * cell.first + pitch * cell.second + offset;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
        reader.NextLine(1);
    }
}

}  // namespace

bool readScan(const std::string& path, Eigen::MatrixXd& points, ColourMatrix& colours,
              Eigen::VectorXf& intensities, Eigen::MatrixXd& pose,
              tessyl::ZadImageEx<float>& panorama) {
    zf::FileName name;
    name.fromUtf8(path);

    zfs::zfserr_t code = zfs::ZFS_ERR_UNKNOWN;
    // Released on every way out, exceptions included.
    const zfs::ZFSLinebylinePtr reader(zfs::ZFSLinebyline::OpenLineByLine(name, 3072, &code));
    if (!reader) {
        logMessage("[Korvel] Unable to load '", path, "'!");
        logMessage("[Korvel] Error: ", zfs::ZFSErrorString(code));
        return false;
    }

    const zfs::way_t mode =
        zfs::WayCounting::DetectWayModeFromZFSHeader(reader->GetFirstZFSHeader());
    if (mode >= 0) reader->InitWay(mode, 0.0, true);

    readPose(*reader, pose);

    const zfs::ZFLineAccess& access = ReaderState::lineAccess(*reader);
    const int lo = access.rfMin;
    const int hi = access.rfMax;

    const zfs::ZFSFilter filter(reader->GetFirstZFSHeader());
    reader->FilterDefine(filter);

    zfs::ZFRf colour(reader->rfColor);
    colour.ShowMask(false);
    colour.ShowMinmax(false);

    const int pixels = ReaderState::pixelsPerLine(*reader);
    const int lines = reader->Lines();
    // 64-bit, so no grid size can wrap the count.
    const Eigen::Index worstCase = static_cast<Eigen::Index>(lines) * pixels;

    // Sized once for the whole grid, shrunk once at the end: nothing is allocated per point.
    points.resize(3, worstCase);
    colours.resize(3, worstCase);
    intensities.resize(worstCase);

    double* xyz = points.data();
    std::uint8_t* rgb = colours.data();
    float* intensity = intensities.data();
    Eigen::Index kept = 0;

    reader->SkipTo(0, false);
    for (int line = 0; line < lines; ++line) {
        (void)reader->Filter();
        for (int i = 0; i < pixels; ++i) {
            reader->Set(i, 0);
            if (!reader->IsSetMask(i) || !reader->IsSet(i)) continue;
            const int rf = reader->Rf(nullptr);
            if (rf < lo || rf > hi) continue;
            double* p = xyz + 3 * kept;
            reader->XYZ(p[0], p[1], p[2], nullptr);
            const double compensated = ReaderState::rfComp(*reader);
            const zfs::math::rgb c = colour.rgbrgb();
            std::uint8_t* q = rgb + 3 * kept;
            q[0] = c.r;
            q[1] = c.g;
            q[2] = c.b;
            // Only values above 1 are capped; negative ones and NaN pass as they are.
            intensity[kept] = static_cast<float>(1.0 < compensated ? 1.0 : compensated);
            ++kept;
        }
        reader->NextLine(1);
    }

    points.conservativeResize(3, kept);
    colours.conservativeResize(3, kept);
    intensities.conservativeResize(kept);

    if (reader->HasRGB()) {
        buildPanorama(*reader, colour, lines, pixels, panorama);
    } else {
        logMessage("[Korvel] Scan has no color!");
    }
    return true;
}

}  // namespace korvel
