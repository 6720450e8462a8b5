// The EKF session applying what the external pose state asks: the order of
// resets and updates on the pose at the input's time, and inputs older than
// the pose trail left alone.

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "odometry/math/quaternion.hpp"
#include "odometry/session/session_core.hpp"
#include "parameters/parameters.hpp"
#include "session_run.hpp"

namespace kelvaro {
namespace test {
namespace session_global_pose {

constexpr double STATE_TOLERANCE = 1e-6;

struct RunningSession {
    RunningSession() {
        parameters.tracker.useStereo = true;
        SequenceSettings settings;
        settings.duration = 1.0;
        sequence = std::make_unique<SyntheticSequence>(settings, parameters);
        backEnd = odometry::createSession(parameters, nullptr, nullptr);
        runSession(*backEnd, *sequence, parameters, sequence->frameCount());
        session = dynamic_cast<odometry::Session *>(backEnd.get());
    }

    odometry::Parameters parameters;
    std::unique_ptr<SyntheticSequence> sequence;
    std::unique_ptr<odometry::BackEnd> backEnd;
    odometry::Session *session = nullptr;
};

double angleBetween(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return 2 * std::acos(std::min(1.0, std::abs(a.normalized().dot(b.normalized()))));
}

TEST(SessionGlobalPose, ResetsComeBeforeUpdatesOnThePoseAtTheInputTime) {
    RunningSession run;
    ASSERT_NE(run.session, nullptr);
    const odometry::EKF &ekf = run.session->filter();
    const int slot = 2;
    const double time = ekf.trailTimestamp(slot);

    odometry::ExternalPoseState::Result r;
    r.time = time;
    r.resetPosition = true;
    r.position = Eigen::Vector3d(10, 20, 30);
    r.rotateHeading = true; // overwritten by the orientation reset
    r.headingAngle = 0.3;
    r.resetOrientation = true;
    r.orientation = Eigen::Vector4d(std::cos(0.4), 0, 0, std::sin(0.4));
    r.updateOrientation = true;
    r.updateOrientationValue = r.orientation;
    r.orientationVariance = 1e-4;
    const Eigen::Vector3d offsetToNewest = ekf.position() - ekf.trailPosition(slot);
    run.session->applyExternalPoseStateResult(r);

    EXPECT_LT((ekf.trailPosition(slot) - r.position).norm(), STATE_TOLERANCE);
    EXPECT_LT(angleBetween(ekf.trailOrientation(slot), r.orientation), 1e-4);
    // The whole trail moved with it: the newest pose keeps its distance.
    EXPECT_NEAR((ekf.position() - ekf.trailPosition(slot)).norm(), offsetToNewest.norm(), STATE_TOLERANCE);
}

// The heading angle of the external pose state is the estimator's direction
// of travel minus the inputs'; applying it must turn the estimated track onto
// the inputs' direction.
TEST(SessionGlobalPose, HeadingRotationTurnsTheTrackOntoTheInputDirection) {
    RunningSession run;
    ASSERT_NE(run.session, nullptr);
    const odometry::EKF &ekf = run.session->filter();
    const Eigen::Vector2d before = (ekf.trailPosition(0) - ekf.trailPosition(4)).head<2>();
    ASSERT_GT(before.norm(), 1e-3);
    // Inputs moving at 90 degrees to the left of the estimate.
    const Eigen::Vector2d inputDirection = Eigen::Rotation2Dd(M_PI / 2) * before;
    odometry::ExternalPoseState::Result r;
    r.time = ekf.trailTimestamp(0);
    r.rotateHeading = true;
    r.headingAngle = std::atan2(before.y(), before.x()) - std::atan2(inputDirection.y(), inputDirection.x());
    run.session->applyExternalPoseStateResult(r);
    const Eigen::Vector2d after = (ekf.trailPosition(0) - ekf.trailPosition(4)).head<2>();
    EXPECT_LT((after - inputDirection).norm(), 1e-9 + 1e-6 * before.norm());
}

TEST(SessionGlobalPose, InputsOlderThanTheTrailChangeNothing) {
    RunningSession run;
    ASSERT_NE(run.session, nullptr);
    const odometry::EKF &ekf = run.session->filter();
    const Eigen::Vector3d position = ekf.position();
    const Eigen::Vector4d orientation = ekf.orientation();
    const Eigen::Vector3d trailStart = ekf.trailPosition(0);

    odometry::ExternalPoseState::Result r;
    r.time = -5.0; // long before the first frame
    r.resetPosition = true;
    r.position = Eigen::Vector3d(100, 0, 0);
    r.updatePosition = true;
    r.updatePositionValue = Eigen::Vector3d(100, 0, 0);
    r.updatePositionCovariance = Eigen::Matrix3d::Identity();
    r.updateAltitude = true;
    r.altitude = 50;
    r.altitudeStandardDeviation = 0.1;
    run.session->applyExternalPoseStateResult(r);

    EXPECT_EQ(ekf.position(), position);
    EXPECT_EQ(ekf.orientation(), orientation);
    EXPECT_EQ(ekf.trailPosition(0), trailStart);
}

} // namespace session_global_pose
} // namespace test
} // namespace kelvaro
