#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/session/tilt_agreement.hpp"

namespace kelvaro {
namespace tilt_agreement_test {

// A device turning about all three axes, its gyroscope (with a bias the
// outputs know) at 200 Hz, outputs at 30 Hz between the readings, whose
// orientation is the true one turned in the world by an error.
struct TurningRun {
    const char *what;
    // The world error of the output orientation at time t (IMU-to-world,
    // applied on the left).
    std::function<Eigen::Matrix3d(double)> error;
    bool outputGap = false; // no outputs from 3.8 s to 4.3 s
    bool expectAgreement = true; // from 4 s on
};

Eigen::Vector3d turnRate(double t) { return Eigen::Vector3d(0.8 * std::sin(2 * t), 0.6 * std::cos(3 * t), std::sin(t)); }

Eigen::Matrix3d about(const Eigen::Vector3d &axis, double degrees) {
    return Eigen::AngleAxisd(degrees * M_PI / 180, axis.normalized()).toRotationMatrix();
}

TEST(TiltAgreement, AWorldThatTiltsBeyondTheGyroscopeDisagreesYawAndGapsDoNot) {
    const Eigen::Vector3d bias(0.01, -0.02, 0.015);
    const std::vector<TurningRun> runs = {
        {"true orientation", [](double) { return Eigen::Matrix3d::Identity(); }},
        {"a constant tilt error", [](double) { return about(Eigen::Vector3d(1, 1, 0), 2.0); }},
        {"the world tilting at 5 degrees/s from 4 s",
            [](double t) { return about(Eigen::Vector3d::UnitX(), 5.0 * std::max(0.0, t - 4)); }, false, false},
        {"a step of 4 degrees of tilt at 4 s",
            [](double t) { return about(Eigen::Vector3d(1, -1, 0), t >= 4 ? 4.0 : 0.0); }, false, false},
        {"the world turning about the vertical at 30 degrees/s",
            [](double t) { return about(Eigen::Vector3d::UnitZ(), 30.0 * t); }},
        {"a step of 4 degrees of tilt while no output came",
            [](double t) { return about(Eigen::Vector3d(1, -1, 0), t >= 4 ? 4.0 : 0.0); }, true},
    };
    for (const TurningRun &run : runs) {
        SCOPED_TRACE(run.what);
        odometry::TiltAgreement agreement;
        Eigen::Matrix3d truth = Eigen::Matrix3d::Identity();
        const double imuStep = 1.0 / 200, frameStep = 1.0 / 30, fine = 1.0 / 4000;
        double t = 0, nextImu = imuStep, nextFrame = 0.0013;
        bool agreedBefore = true, disagreedAfter = false, agreedAtEnd = false;
        while (t < 6.0) {
            // Integrated finely: the check's own integration is coarser.
            const Eigen::Vector3d angle = turnRate(t + 0.5 * fine) * fine;
            truth = truth * Eigen::AngleAxisd(angle.norm(), angle.normalized()).toRotationMatrix();
            t += fine;
            if (t + 1e-12 >= nextImu) {
                agreement.addGyroscope(nextImu, turnRate(nextImu) + bias);
                nextImu += imuStep;
            }
            if (t + 1e-12 < nextFrame) continue;
            const double time = nextFrame;
            nextFrame += frameStep;
            if (run.outputGap && time >= 3.8 && time < 4.3) continue;
            const Eigen::Quaterniond worldToImu(Eigen::Matrix3d(run.error(time) * truth).transpose());
            const bool agrees = agreement.check(
                time, Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z()), bias);
            if (time < 4) agreedBefore = agreedBefore && agrees;
            if (time >= 4) disagreedAfter = disagreedAfter || !agrees;
            agreedAtEnd = agrees;
        }
        EXPECT_TRUE(agreedBefore);
        EXPECT_EQ(disagreedAfter, !run.expectAgreement);
        // A step is forgotten after a second; a steady tilting is not.
        EXPECT_EQ(agreedAtEnd, run.expectAgreement || std::string(run.what).find("step") != std::string::npos);
    }
}

} // namespace tilt_agreement_test
} // namespace kelvaro
