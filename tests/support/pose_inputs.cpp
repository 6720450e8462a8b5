/*
 * Feeds pose consumers with scripted data: a trail of past poses that can be queried by index or
 * time, and global samples derived from a local trajectory. push keeps the newest pose at index 0,
 * an order the time lookup relies on, so poses must be pushed in rising time. GlobalPoseStream
 * applies one yaw and offset to every sample.
 */
#include "support/pose_inputs.hpp"

#include <cmath>
#include <stdexcept>

#include "odometry/math/quaternion.hpp"
#include "odometry/sync/output.hpp"

namespace kelvaro {
namespace test {

void ScriptedPoseTrail::push(const Pose &pose) {
    trail.insert(trail.begin(), pose);
    state = pose;
}

// Index -1 means the current state, which stays readable even when the trail is empty.
const ScriptedPoseTrail::Pose &ScriptedPoseTrail::at(int index) const {
    if (index == -1) return state;
    if (index < 0 || index >= static_cast<int>(trail.size())) throw std::out_of_range("trail index");
    return trail[static_cast<std::size_t>(index)];
}

Eigen::Matrix4d ScriptedPoseTrail::cameraPoseNow(const Eigen::Matrix4d &imuToCamera) const {
    return odometry::poseToMatrix(state.position, state.orientation) * imuToCamera.inverse();
}

Eigen::Matrix4d ScriptedPoseTrail::cameraPoseAtTrailStart(const Eigen::Matrix4d &imuToCamera) const {
    const Pose &p = trail.empty() ? state : trail.front();
    return odometry::poseToMatrix(p.position, p.orientation) * imuToCamera.inverse();
}

std::optional<int> ScriptedPoseTrail::findTrailPose(double t, double tolerance) const {
    if (trail.empty() || t < trail.back().time) return std::nullopt;
    int best = 0;
    for (int i = 1; i < static_cast<int>(trail.size()); ++i) {
        if (std::abs(trail[i].time - t) < std::abs(trail[best].time - t)) best = i;
    }
    if (tolerance > 0 && !(std::abs(trail[best].time - t) <= tolerance)) return std::nullopt;
    return best;
}

Eigen::Matrix3d GlobalPoseStream::rotation() const {
    Eigen::Matrix3d r;
    r << std::cos(yaw), -std::sin(yaw), 0, std::sin(yaw), std::cos(yaw), 0, 0, 0, 1;
    return r;
}

Eigen::Vector3d GlobalPoseStream::globalPosition(const Eigen::Vector3d &localPosition) const {
    return rotation() * localPosition + offset;
}

slam::PoseSampleMaybeWgs GlobalPoseStream::sample(const TrajectoryState &state, std::mt19937 &random) const {
    slam::PoseSampleMaybeWgs s;
    s.time = state.time;
    s.kind = kind;
    s.position = globalPosition(state.position);
    // Without noise the generator is left untouched, so later draws do not shift.
    if (positionSigma > 0) {
        std::normal_distribution<double> noise(0.0, positionSigma);
        for (int i = 0; i < 3; ++i) s.position(i) += noise(random);
    }
    // The floor keeps the covariance invertible for noise-free samples: sigma 0 gives 0.0001,
    // sigma 0.1 gives 0.01.
    const double variance = std::max(1e-4, positionSigma * positionSigma);
    s.positionCovariance = variance * Eigen::Matrix3d::Identity();
    if (withOrientation) {
        // Inputs carry the IMU-to-world orientation (w, x, y, z).
        s.orientation = odometry::rotationMatrixToQuaternion(rotation() * state.imuToWorld);
        s.orientationVariance = 1.0;
    }
    return s;
}

} // namespace test
} // namespace kelvaro
