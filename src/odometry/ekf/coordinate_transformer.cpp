#include "odometry/ekf/coordinate_transformer.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "odometry/ekf/ekf.hpp"
#include "odometry/math/pose.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

CoordinateTransformer::CoordinateTransformer(const Parameters &parameters)
    : parameters(&parameters), poseTrailPool("coordinate transformer pose trail")
{
    ownParameters = std::make_unique<Parameters>(parameters);
    ownParameters->odometry.cameraTrailLength = 1;
    ekf = EKF::build(*ownParameters);
}

// The filter goes before the parameter copy it refers to.
CoordinateTransformer::~CoordinateTransformer() { ekf.reset(); }

namespace {

// The pace of the output correction: a floor speed, and a rate at which the
// remaining difference shrinks (per second), for its translation at the
// output's position and for its rotation. A 10 cm correction is through in
// about half a second, moving the output at most about 1 cm a frame; a jump
// of metres takes a few seconds.
constexpr double OUTPUT_CORRECTION_SPEED = 0.15;               // m/s
constexpr double OUTPUT_CORRECTION_TURN_RATE = 3.0 * M_PI / 180; // rad/s
constexpr double OUTPUT_CORRECTION_RATE = 1.5;                 // 1/s
// Longer gaps between outputs count as this long.
constexpr double OUTPUT_CORRECTION_MAX_STEP = 0.1; // seconds

Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &m) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = m.topLeftCorner<3, 3>().transpose();
    inverse.topRightCorner<3, 1>() = -m.topLeftCorner<3, 3>().transpose() * m.topRightCorner<3, 1>();
    return inverse;
}

} // namespace

void CoordinateTransformer::advanceOutput(const Eigen::Vector3d &position, double seconds) {
    // D takes the output's map frame to the newest one: a point q there moves
    // by (R_D - I) q + t_D. A fraction f of the way turns by f times D's
    // angle about the output's position q, which moves by f times its own
    // displacement.
    const Eigen::Matrix4d target = outputTarget();
    const Eigen::Matrix4d d = target * outputMapToOdometry;
    const Eigen::Vector3d q = outputOdometryToMap.topLeftCorner<3, 3>() * position + outputOdometryToMap.topRightCorner<3, 1>();
    const Eigen::AngleAxisd turn(Eigen::Matrix3d(d.topLeftCorner<3, 3>()));
    const Eigen::Vector3d displacement = d.topLeftCorner<3, 3>() * q + d.topRightCorner<3, 1>() - q;
    const double distance = displacement.norm(), angle = std::abs(turn.angle());
    if (distance < 1e-9 && angle < 1e-9) return;
    const double dt = std::clamp(seconds, 0.0, OUTPUT_CORRECTION_MAX_STEP);
    double f = 1.0;
    if (distance > 0) f = std::min(f, dt * (OUTPUT_CORRECTION_SPEED + OUTPUT_CORRECTION_RATE * distance) / distance);
    if (angle > 0) f = std::min(f, dt * (OUTPUT_CORRECTION_TURN_RATE + OUTPUT_CORRECTION_RATE * angle) / angle);
    if (f >= 1.0) {
        outputOdometryToMap = target;
        outputMapToOdometry = rigidInverse(target);
        return;
    }
    Eigen::Matrix4d partial = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d r = Eigen::AngleAxisd(f * turn.angle(), turn.axis()).toRotationMatrix();
    partial.topLeftCorner<3, 3>() = r;
    partial.topRightCorner<3, 1>() = q + f * displacement - r * q;
    outputOdometryToMap = partial * outputOdometryToMap;
    outputMapToOdometry = rigidInverse(outputOdometryToMap);
}

Eigen::Matrix4d CoordinateTransformer::outputTarget() const { return deliveredFromMap * odometryToMap; }

void CoordinateTransformer::snapOutput() {
    outputOdometryToMap = outputTarget();
    outputMapToOdometry = rigidInverse(outputOdometryToMap);
    // A move still to be settled changes the target at the next output.
    snapRequested = moveBeforeAlignmentPending;
}

void CoordinateTransformer::moveOdometryWorld(const Eigen::Matrix4d &move) {
    const Eigen::Matrix4d back = rigidInverse(move);
    if (mapToOdometry == Eigen::Matrix4d::Identity()) {
        // No alignment yet: the map may have begun before the move or may
        // begin after it; the first alignment tells.
        moveBeforeAlignment = move * moveBeforeAlignment;
        moveBeforeAlignmentPending = true;
        return;
    }
    mapToOdometry = move * mapToOdometry;
    odometryToMap = odometryToMap * back;
    deliveredFromMap = move * deliveredFromMap;
    outputOdometryToMap = move * outputOdometryToMap * back;
    outputMapToOdometry = rigidInverse(outputOdometryToMap);
}

void CoordinateTransformer::settleMoveBeforeAlignment(const Eigen::Vector3d &position) {
    if (!moveBeforeAlignmentPending || mapToOdometry == Eigen::Matrix4d::Identity()) return;
    moveBeforeAlignmentPending = false;
    // The map's coordinates of the filter's position: those of the world
    // before the move when the map began there, the moved ones when it began
    // after; a map of its own (loaded) is neither and keeps its frame.
    const Eigen::Vector3d inMap = (odometryToMap * position.homogeneous()).head<3>();
    const Eigen::Vector3d beforeMove = (rigidInverse(moveBeforeAlignment) * position.homogeneous()).head<3>();
    const double moved = (beforeMove - position).norm();
    if ((inMap - beforeMove).norm() < 0.5 * moved) deliveredFromMap = moveBeforeAlignment * deliveredFromMap;
    moveBeforeAlignment.setIdentity();
    if (snapRequested) snapOutput();
}

void CoordinateTransformer::sync(const EKF &sessionEkf, double time) {
    settleMoveBeforeAlignment(sessionEkf.position());
    advanceOutput(sessionEkf.position(), outputStarted ? time - lastOutputTime : 0.0);
    outputStarted = true;
    lastOutputTime = time;
    sessionEkf.inertialState(inertialMean, inertialCovariance);
    ekf->setInertialState(inertialMean, inertialCovariance);
    const Eigen::Matrix4d worldToCamera = poseToWorldToCamera(ekf->position(), ekf->orientation(), imuToCamera);
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    worldToCameraToPose(applyFrameTransform(worldToCamera), imuToCamera, position, orientation);
    ekf->setPose(position, orientation, -1);
}

Eigen::Matrix4d CoordinateTransformer::applyFrameTransform(const Eigen::Matrix4d &worldToCamera) const {
    return worldToCamera * outputMapToOdometry;
}

const Eigen::Matrix4d &CoordinateTransformer::cameraTransform() const {
    KELVARO_ASSERT(ready, 43);
    return imuToCamera;
}

void CoordinateTransformer::setImuToCamera(const Eigen::Matrix4d &transform) {
    imuToCamera = transform;
    ready = true;
}

void CoordinateTransformer::setCorrection(const Eigen::Matrix4d &mapToOdometryTransform) {
    mapToOdometry = mapToOdometryTransform;
    odometryToMap = invertPoseMatrix(mapToOdometryTransform);
    snapOutput();
}

} // namespace odometry
} // namespace kelvaro
