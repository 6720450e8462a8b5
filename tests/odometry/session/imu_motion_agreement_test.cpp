#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/session/imu_motion_agreement.hpp"

namespace kelvaro {
namespace imu_motion_agreement_test {

// A hand-held sway (about 1.6 and 0.5 m/s^2) with a yaw swing, its IMU at
// 200 Hz and outputs at 30 Hz whose positions are scaled (a wrong scale)
// and whose orientation may carry a tilt error.
struct SwayRun {
    double scale = 1;
    double tiltDegrees = 0;
    bool still = false;
    double gapFrom = -1; // no IMU samples for 0.5 s from here
    // The local gravity, which the IMU reads and the check is told.
    double gravity = 9.819;
    // No output is judged for 5 s from here (the back end not tracking);
    // the scale is true again afterwards.
    double pauseFrom = -1;
    // The accelerometer reads 30 m/s^2 more on x for 0.05 s from here (a
    // knock the estimate rides out).
    double knockAt = -1;
    // From here the estimate's world is turned about the vertical and
    // shifted as a whole (as an answer of the SLAM side moves the window),
    // and the check is told so.
    double movedAt = -1;
};

Eigen::Vector3d positionAt(const SwayRun &run, double t) {
    if (run.still) return Eigen::Vector3d(1, 2, 0.5);
    return Eigen::Vector3d(0.1 * std::sin(4 * t), 0.5 * std::sin(t), 0.05 * std::sin(2 * t));
}

Eigen::Vector3d accelerationAt(const SwayRun &run, double t) {
    if (run.still) return Eigen::Vector3d::Zero();
    return Eigen::Vector3d(-1.6 * std::sin(4 * t), -0.5 * std::sin(t), -0.2 * std::sin(2 * t));
}

Eigen::Quaterniond imuToWorldAt(double t) { return Eigen::Quaterniond(Eigen::AngleAxisd(0.3 * std::sin(t), Eigen::Vector3d::UnitZ())); }

constexpr double kPauseSeconds = 5.0;
// After a pause the first judgement needs about a second of outputs.
constexpr double kJudgedAfterPause = 1.0;

// The share of judged outputs the check lets through: after the first 3 s,
// or, with a pause, from a second after it.
double agreeingShare(const SwayRun &run) {
    odometry::ImuMotionAgreement agreement(run.gravity);
    const double imuStep = 1.0 / 200, frameStep = 1.0 / 30, duration = 12;
    const Eigen::Quaterniond tilt(Eigen::AngleAxisd(run.tiltDegrees * M_PI / 180, Eigen::Vector3d::UnitX()));
    double nextFrame = frameStep;
    int judged = 0, agreed = 0;
    const Eigen::Matrix3d moveRotation = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector3d moveTranslation(0.3, -0.2, 0.05);
    bool moved = false;
    for (double t = imuStep; t < duration; t += imuStep) {
        const bool gap = run.gapFrom >= 0 && t >= run.gapFrom && t < run.gapFrom + 0.5;
        if (!gap) {
            Eigen::Vector3d force =
                imuToWorldAt(t).conjugate() * (accelerationAt(run, t) + Eigen::Vector3d(0, 0, run.gravity));
            if (run.knockAt >= 0 && t >= run.knockAt && t < run.knockAt + 0.05) force.x() += 30.0;
            agreement.addAccelerometer(t, force);
        }
        if (t + 1e-9 < nextFrame) continue;
        nextFrame += frameStep;
        const bool paused = run.pauseFrom >= 0 && t >= run.pauseFrom;
        if (paused && t < run.pauseFrom + kPauseSeconds) continue;
        const double scale = paused ? 1.0 : run.scale;
        if (run.movedAt >= 0 && t >= run.movedAt && !moved) {
            agreement.moveWorld(moveRotation, moveTranslation);
            moved = true;
        }
        const Eigen::Matrix3d world = moved ? moveRotation : Eigen::Matrix3d::Identity();
        const Eigen::Vector3d shift = moved ? moveTranslation : Eigen::Vector3d::Zero();
        const Eigen::Quaterniond worldToImu = (Eigen::Quaterniond(world) * tilt * imuToWorldAt(t)).conjugate();
        const bool ok = agreement.check(t, world * (scale * positionAt(run, t)) + shift,
            Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z()), Eigen::Vector3d::Zero());
        const double judgedFrom = run.pauseFrom >= 0 ? run.pauseFrom + kPauseSeconds + kJudgedAfterPause : 3.0;
        if (t >= judgedFrom) {
            ++judged;
            agreed += ok;
        }
    }
    return static_cast<double>(agreed) / judged;
}

TEST(ImuMotionAgreement, WrongScaleDisagreesTrueMotionAgrees) {
    struct Case {
        const char *name;
        SwayRun run;
        bool agrees;
    };
    const Case cases[] = {
        {"true motion", {}, true},
        {"a tilt error of half a degree", {1, 0.5, false, -1}, true},
        // Positions that do not follow the orientation: the output drifts.
        {"a tilt error of two degrees", {1, 2.0, false, -1}, false},
        {"an IMU gap", {1, 0, false, 5.0}, true},
        {"standing still at a wrong scale", {0.003, 0, true, -1}, true},
        {"scale 0.003", {0.003, 0, false, -1}, false},
        {"scale 0.7", {0.7, 0, false, -1}, false},
        {"scale 1.5", {1.5, 0, false, -1}, false},
        // Gravity is the configured one: a high-latitude or a low one.
        {"true motion under gravity 9.83", {1, 0, false, -1, 9.83}, true},
        {"true motion under gravity 9.6", {1, 0, false, -1, 9.6}, true},
        {"standing still under gravity 9.6", {1, 0, true, -1, 9.6}, true},
        {"scale 0.7 under gravity 9.6", {0.7, 0, false, -1, 9.6}, false},
        // A wrong scale judged long ago is forgotten once the judging has
        // paused for longer than the evidence is kept.
        {"true motion after a pause that followed scale 0.7", {0.7, 0, false, -1, 9.819, 4.0}, true},
        // The knocked readings are not the device's motion: an estimate that
        // did not follow them is not held against them.
        {"true motion through a knock", {1, 0, false, -1, 9.819, -1, 5.0}, true},
        // A move of the whole world is no motion of the device.
        {"true motion in a world moved as a whole", {1, 0, false, -1, 9.819, -1, -1, 5.0}, true},
        {"scale 0.7 in a world moved as a whole", {0.7, 0, false, -1, 9.819, -1, -1, 5.0}, false},
    };
    for (const Case &c : cases) {
        const double share = agreeingShare(c.run);
        if (c.agrees) {
            EXPECT_EQ(share, 1.0) << c.name;
        } else {
            EXPECT_LT(share, 0.1) << c.name;
        }
    }
}

} // namespace imu_motion_agreement_test
} // namespace kelvaro
