#include "slam/map/map_transform.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"

namespace kelvaro {
namespace slam {

void transformMap(Map &map, const util::SE3 &transform) {
    const Eigen::Matrix3d rotation = transform.rotationMatrix();
    for (auto &entry : map.keyFrames()) {
        KeyFrame &keyFrame = entry.second;
        keyFrame.pose = (transform * keyFrame.pose).normalized();
        if (map.hasVelocityAndBiases(entry.first)) {
            VelocityAndBiases &state = map.velocityAndBiases(entry.first);
            state.velocity() = rotation * state.velocity();
        }
        // A start's velocity is a world-frame vector like the state's.
        if (KeyFramePrior *anchor = map.findPrior(entry.first, KeyFramePrior::Kind::Anchor)) {
            anchor->velocity = rotation * anchor->velocity;
        }
    }
    for (auto &entry : map.mapPoints()) entry.second.position = transform.transformPoint(entry.second.position);
}

bool restorePositionAndHeading(Map &map, std::int32_t id, const util::SE3 &place) {
    const KeyFrame *keyFrame = map.findKeyFrame(id, false);
    if (keyFrame == nullptr) return false;
    const util::SE3 &now = keyFrame->pose;
    if (!now.translation().allFinite() || !now.quaternion().coeffs().allFinite() ||
        !place.translation().allFinite() || !place.quaternion().coeffs().allFinite()) {
        return false;
    }
    // The turn about z nearest to the one between the two orientations.
    const Eigen::Matrix3d turn = place.rotationMatrix() * now.rotationMatrix().transpose();
    const double yaw = std::atan2(turn(1, 0) - turn(0, 1), turn(0, 0) + turn(1, 1));
    const Eigen::Quaterniond heading(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
    const Eigen::Vector3d shift = place.translation() - heading * now.translation();
    transformMap(map, util::SE3(shift, heading));
    return true;
}

namespace {

// The rotation C that carries the map frame onto the VIO frame at the newest
// keyframe: C R(map) = R(vio), so C = R(vio) R(map)ᵀ.
Eigen::Quaterniond newestKeyFrameEstimate(const KeyFrame &newest) {
    const Eigen::Matrix3d correction = newest.vioPose.rotationMatrix() * newest.pose.rotationMatrix().transpose();
    return Eigen::Quaterniond(correction);
}

// The shortest rotation that takes the VIO down direction, seen in the map
// frame and summed over the keyframes, onto the map's down direction.
bool allKeyFramesEstimate(const Map &map, Eigen::Quaterniond &estimate) {
    const Eigen::Vector3d down(0, 0, -1);
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const auto &entry : map.keyFrames()) {
        const KeyFrame &keyFrame = entry.second;
        sum += keyFrame.pose.rotationMatrix() * (keyFrame.vioPose.rotationMatrix().transpose() * down);
    }
    if (!(sum.squaredNorm() >= 1e-6)) return false;
    const Eigen::Vector3d scaled = sum / sum.cwiseAbs().maxCoeff();
    estimate = Eigen::Quaterniond::FromTwoVectors(scaled.normalized(), down);
    return true;
}

} // namespace

bool alignMapVertical(Map &map, bool newestOnly, double thresholdDegrees) {
    if (map.keyFrameCount() == 0) return false;
    Eigen::Quaterniond estimate;
    if (newestOnly) {
        estimate = newestKeyFrameEstimate(map.keyFramesNewestFirst().begin()->second);
    } else if (!allKeyFramesEstimate(map, estimate)) {
        return false;
    }
    // Only the rotation about a horizontal axis: the heading stays.
    estimate.z() = 0;
    // A non-finite estimate fails here too (the comparison is false for NaN).
    if (!(estimate.squaredNorm() >= 1e-6) || !estimate.coeffs().allFinite()) return false;
    estimate.normalize();
    const Eigen::Matrix3d rotation = estimate.toRotationMatrix();
    const double cosine = std::max(-1.0, std::min(1.0, (rotation.trace() - 1.0) / 2.0));
    const double angle = std::acos(cosine) * 180.0 / std::acos(-1.0);
    if (thresholdDegrees > angle) return false;
    transformMap(map, util::SE3(Eigen::Vector3d::Zero(), estimate));
    return true;
}

} // namespace slam
} // namespace kelvaro
