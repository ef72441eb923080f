// Eigen's size and index checks as the module compiles them: on in every build (this test runs
// in the optimised one, where NDEBUG is defined, as well) and raised as exceptions a host can
// catch instead of aborting its process.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <string>

#include "plugin/exports.h"

namespace {

TEST(EigenChecks, AnIndexOutOfRangeRaisesInsteadOfAborting) {
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(2, 3);
    const Eigen::Index row = m.rows();
    try {
        m(row, 0) = 1.0;
        FAIL() << "no exception";
    } catch (const korvel::EigenCheckFailed& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("[Korvel] Eigen check failed: ", 0), 0u) << text;
        EXPECT_NE(text.find("row < rows()"), std::string::npos) << text;
    }
    EXPECT_EQ(m.sum(), 0.0) << "nothing was written";
}

TEST(EigenChecks, MismatchedSizesAndNegativeSizesRaise) {
    Eigen::VectorXf v(4);
    const Eigen::VectorXf w(5);
    EXPECT_THROW(v += w, std::logic_error);
    Eigen::MatrixXd m;
    EXPECT_THROW(m.resize(-1, 2), korvel::EigenCheckFailed);
    EXPECT_THROW((void)v.segment(3, 2), korvel::EigenCheckFailed);
}

}  // namespace
