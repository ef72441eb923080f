/*
 * Defines the module's C-linkage entry points as thin forwards to korvel and tessyl functions,
 * plus the exported flag that a hybrid-graphics driver reads.
 */
#include "plugin/exports.h"

#include "core/log/LogSink.h"
#include "plugin/scan_reader.h"

extern "C" {

// Read by the hybrid-graphics driver: run this process's CUDA work on the discrete GPU.
KORVEL_EXPORT extern const std::int32_t NvOptimusEnablementCuda = 1;

// The reserved pointer is ignored; the result and any exception come straight from readScan.
KORVEL_EXPORT bool readZfs(const std::string& path, const void* /*reserved*/,
                           Eigen::MatrixXd& points, korvel::ColourMatrix& colours,
                           Eigen::VectorXf& intensities, Eigen::MatrixXd& pose,
                           tessyl::ZadImageEx<float>& panorama) {
    return korvel::readScan(path, points, colours, intensities, pose, panorama);
}

KORVEL_EXPORT int numOfScansZfs() {
    return 1;
}

KORVEL_EXPORT tessyl::LogSink* setLogInstance(tessyl::LogSink* sink) {
    return tessyl::setLogInstance(sink);
}

KORVEL_EXPORT int version() {
    return korvel::kInterfaceVersion;
}
}
