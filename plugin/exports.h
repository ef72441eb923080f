// The plug-in's exported entry points, undecorated, with C linkage. A host includes this header
// to call them through the addresses it looks up after loading the module.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/image/ZadImageEx.h"

#if defined(_WIN32)
#define KORVEL_EXPORT __declspec(dllexport)
#else
#define KORVEL_EXPORT __attribute__((visibility("default")))
#endif

namespace tessyl {
class LogSink;
}

namespace korvel {
using ColourMatrix = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic>;
// The plug-in interface version that version() reports.
inline constexpr int kInterfaceVersion = 8400;

// What readZfs raises when one of Eigen's size or index checks fails inside the module (a
// container of the wrong shape, an index out of range). Header-only, so a host catches it as
// a std::logic_error whatever it links.
class EigenCheckFailed : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};
}  // namespace korvel

extern "C" {
// Reads one scan into the caller's containers; false only when the scan cannot be opened.
// `reserved` is never read. Exceptions (allocation failures, container errors) reach the caller.
KORVEL_EXPORT bool readZfs(const std::string& path, const void* reserved, Eigen::MatrixXd& points,
                           korvel::ColourMatrix& colours, Eigen::VectorXf& intensities,
                           Eigen::MatrixXd& pose, tessyl::ZadImageEx<float>& panorama);
KORVEL_EXPORT int numOfScansZfs();
KORVEL_EXPORT tessyl::LogSink* setLogInstance(tessyl::LogSink* sink);
KORVEL_EXPORT int version();
KORVEL_EXPORT extern const std::int32_t NvOptimusEnablementCuda;
}

namespace korvel {
// Types of the entry points as a host resolves them.
using ReadZfsFn = decltype(&::readZfs);
using NumOfScansFn = decltype(&::numOfScansZfs);
using SetLogInstanceFn = decltype(&::setLogInstance);
using VersionFn = decltype(&::version);
}  // namespace korvel
