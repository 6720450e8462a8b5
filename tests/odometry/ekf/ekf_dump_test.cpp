/*
 * Pins the one-line text that the filter prints for its state, comparing the whole string for a
 * new filter, then fragments after the mean, covariance, clock and stationary flag have been set
 * by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include "ekf_test_util.hpp"

namespace {

using namespace ekf_test;

TEST(EkfStateString, DefaultLayout) {
    auto ekf = EKF::build(Parameters());
    EXPECT_EQ("POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
              " BGA 0 0 0  [2.5], BAA 0 0 0  [25], BAT 1 1 1  [0.005], SFT 0  [0.005], t 0.000",
        ekf->stateString());
}

TEST(EkfStateString, ValuesMarkersAndOptionalBlocks) {
    auto ekf = EKF::build(parametersWith({true, false, false}, 1));
    ekf->setTime(10);
    ekf->predict(12.3456, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, GRAVITY));
    VectorXd x = ekf->meanRef();
    x.head<3>() << 1.23456, -0.5, 2;
    // Offset 16 follows position 3, velocity 3, orientation 4 and the two 3-value biases.
    x.segment<3>(16) << 0.001234, 0, 0; // BMA
    ekf->setMean(x);
    MatrixXd p = ekf->covarianceCopy();
    // The bracket holds the square root of the block's largest variance, here sqrt(4) = 2; a
    // single negative entry is enough to add the marker.
    p(3, 3) = 1;
    p(4, 4) = -1; // negative velocity variance
    p(5, 5) = 4;
    ekf->setCovariance(p);
    ekf->setStationary(true);
    const std::string text = ekf->stateString();
    EXPECT_EQ(0u, text.find("POS 1.23 -0.5 2 "));
    EXPECT_NE(std::string::npos, text.find(" [NEGATIVE VARIANCE]  [2], ORI"));
    // Without BAT and SFT the second line ends with BMA, then the time.
    EXPECT_NE(std::string::npos, text.find("], BMA 0.00123 0 0  ["));
    // Time is counted from the setTime value: 12.3456 - 10 = 2.3456, printed as 2.346.
    const std::string ending = "], t 2.346 [stat.]";
    ASSERT_GE(text.size(), ending.size());
    EXPECT_EQ(ending, text.substr(text.size() - ending.size()));

    // A largest variance below zero shows a not-a-number deviation.
    p = ekf->covarianceCopy();
    p.block<3, 3>(3, 3).diagonal().setConstant(-1);
    ekf->setCovariance(p);
    EXPECT_NE(std::string::npos, ekf->stateString().find("VEL 0 0 0  [NEGATIVE VARIANCE]  [nan], "));
}

} // namespace
