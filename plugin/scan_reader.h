// Reading one scan through the scanner SDK into the host's containers.
#pragma once

#include <Eigen/Core>
#include <string>

#include "core/image/ZadImageEx.h"
#include "plugin/exports.h"

namespace korvel {

// What readZfs does; false only when the scan cannot be opened.
bool readScan(const std::string& path, Eigen::MatrixXd& points, ColourMatrix& colours,
              Eigen::VectorXf& intensities, Eigen::MatrixXd& pose,
              tessyl::ZadImageEx<float>& panorama);

}  // namespace korvel
