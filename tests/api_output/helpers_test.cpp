#include <cmath>

#include <gtest/gtest.h>

#include "kelvaro/helpers.hpp"

namespace kelvaro {
namespace helpers_test {

constexpr double ANGLE_TOLERANCE_DEG = 1e-9;
constexpr double VALUE_TOLERANCE = 1e-12;

TEST(Helpers, CovarianceAndUncertainties) {
    const Matrix3x3 c = buildCovarianceMatrix(2, 3);
    const Matrix3x3 expected{{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
    EXPECT_EQ(expected, c);
    EXPECT_DOUBLE_EQ(3.0, getVerticalUncertainty(c));
    // Square root of the Frobenius norm of the 2x2 block, not the standard deviation.
    EXPECT_NEAR(2.0 * std::pow(2.0, 0.25), getHorizontalUncertainty(c), VALUE_TOLERANCE);
    const Matrix3x3 offDiagonal{{{1, 2, 9}, {3, 4, 9}, {9, 9, 9}}};
    EXPECT_NEAR(std::sqrt(std::sqrt(30.0)), getHorizontalUncertainty(offDiagonal), VALUE_TOLERANCE);
    Matrix3x3 negative{};
    negative[2][2] = -1;
    EXPECT_TRUE(std::isnan(getVerticalUncertainty(negative)));
}

TEST(Helpers, EulerToQuaternion) {
    const Quaternion identity = eulerToQuaternion(0, 0, 0);
    EXPECT_DOUBLE_EQ(0, identity.x);
    EXPECT_DOUBLE_EQ(0, identity.y);
    EXPECT_DOUBLE_EQ(0, identity.z);
    EXPECT_DOUBLE_EQ(1, identity.w);
    const Quaternion yaw90 = eulerToQuaternion(90, 0, 0);
    EXPECT_NEAR(0, yaw90.x, VALUE_TOLERANCE);
    EXPECT_NEAR(0, yaw90.y, VALUE_TOLERANCE);
    EXPECT_NEAR(std::sin(M_PI / 4), yaw90.z, VALUE_TOLERANCE);
    EXPECT_NEAR(std::cos(M_PI / 4), yaw90.w, VALUE_TOLERANCE);
    // The composition order: yaw about z, then pitch about the new y, then roll.
    const Quaternion pitch90 = eulerToQuaternion(0, 90, 0);
    EXPECT_NEAR(std::sin(M_PI / 4), pitch90.y, VALUE_TOLERANCE);
    const Quaternion q = eulerToQuaternion(90, 90, 0);
    // q_z(90) ⊗ q_y(90) = (-½, ½, ½, ½); the reverse order would give x = +½.
    const double h = 0.5;
    EXPECT_NEAR(-h, q.x, VALUE_TOLERANCE);
    EXPECT_NEAR(h, q.y, VALUE_TOLERANCE);
    EXPECT_NEAR(h, q.z, VALUE_TOLERANCE);
    EXPECT_NEAR(h, q.w, VALUE_TOLERANCE);
}

TEST(Helpers, EulerAnglesOfQuaternions) {
    struct Case {
        double yaw, pitch, roll;         // given to eulerToQuaternion
        double outYaw, outPitch, outRoll; // read back
    };
    const Case cases[] = {
        {30, 20, 10, 30, 20, 10},
        {0, 0, 0, 0, 0, 0},
        // The same rotation with the yaw folded into [0, 180].
        {-30, 20, 10, 150, 160, -170},
        {-90, 0, 0, 90, 180, 180},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.yaw << " " << c.pitch << " " << c.roll);
        const Quaternion q = eulerToQuaternion(c.yaw, c.pitch, c.roll);
        EXPECT_NEAR(c.outYaw, getQuaternionYaw(q), ANGLE_TOLERANCE_DEG);
        EXPECT_NEAR(c.outPitch, getQuaternionPitch(q), ANGLE_TOLERANCE_DEG);
        // ±180 are the same roll.
        const double roll = getQuaternionRoll(q);
        if (std::abs(std::abs(c.outRoll) - 180) < 1e-6) {
            EXPECT_NEAR(180, std::abs(roll), ANGLE_TOLERANCE_DEG);
        } else {
            EXPECT_NEAR(c.outRoll, roll, ANGLE_TOLERANCE_DEG);
        }
    }
    // A quaternion of any length gives the angles of its direction.
    Quaternion scaled = eulerToQuaternion(30, 20, 10);
    scaled.x *= 3;
    scaled.y *= 3;
    scaled.z *= 3;
    scaled.w *= 3;
    EXPECT_NEAR(30, getQuaternionYaw(scaled), ANGLE_TOLERANCE_DEG);
    EXPECT_NEAR(10, getQuaternionRoll(scaled), ANGLE_TOLERANCE_DEG);
}

TEST(Helpers, SdkVersion) { EXPECT_EQ("1.53.1", getSdkVersion()); }

} // namespace helpers_test
} // namespace kelvaro
