/*
 * Builds the message eigen_assert raises, for example "[Korvel] Eigen check failed: i < n
 * (a.cpp:12)" for that condition, file and line.
 */
#include "plugin/eigen_checks.h"

#include <stdexcept>
#include <string>

#include "plugin/exports.h"

namespace korvel {

void eigenCheckFailed(const char* condition, const char* file, int line) {
    throw EigenCheckFailed("[Korvel] Eigen check failed: " + std::string(condition) + " (" + file +
                           ":" + std::to_string(line) + ")");
}

}  // namespace korvel
