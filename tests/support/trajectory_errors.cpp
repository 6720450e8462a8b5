/*
 * Scores estimated poses against the truth in position, tilt and scale. trajectoryErrors first
 * filters the poses into two parallel point lists, gathering tilt on the way, then fits those
 * lists three times: turning about the vertical only, fully rigid, and with a free scale. The two
 * position errors differ in that a tilted world raises the first, while the rigid fit can rotate
 * it away.
 */
#include "support/trajectory_errors.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "support/trajectory.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace test {

Eigen::Matrix4d gravityKeepingAlignment(const std::vector<Eigen::Vector3d> &estimate,
    const std::vector<Eigen::Vector3d> &truth) {
    KELVARO_ASSERT(estimate.size() == truth.size() && estimate.size() >= 2, 95121);
    const double n = static_cast<double>(estimate.size());
    Eigen::Vector3d pMean = Eigen::Vector3d::Zero(), qMean = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        pMean += estimate[i] / n;
        qMean += truth[i] / n;
    }
    // The yaw that maximises sum q·Rz(yaw) p over the centred horizontal parts.
    double s = 0, c = 0;
    // s and c are the summed sine and cosine parts of the turn from p to q, each pair weighted by
    // its horizontal distances from the means. A lone pair p = (1, 0), q = (0, 1) gives s = 1, c =
    // 0 and a yaw of 90°.
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        const Eigen::Vector3d p = estimate[i] - pMean, q = truth[i] - qMean;
        s += p.x() * q.y() - p.y() * q.x();
        c += p.x() * q.x() + p.y() * q.y();
    }
    const Eigen::Matrix3d R = Eigen::AngleAxisd(std::atan2(s, c), Eigen::Vector3d::UnitZ()).toRotationMatrix();
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.topRightCorner<3, 1>() = qMean - R * pMean;
    return T;
}

// World up is brought into each IMU frame, where a turn about world z cancels out. atan2 stays
// accurate for tiny angles, where an arc cosine of the dot product would lose digits.
double tiltError(const Eigen::Matrix3d &imuToWorld, const Eigen::Matrix3d &trueImuToWorld) {
    const Eigen::Vector3d up = imuToWorld.transpose() * Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d trueUp = trueImuToWorld.transpose() * Eigen::Vector3d::UnitZ();
    return std::atan2(up.cross(trueUp).norm(), up.dot(trueUp));
}

TrajectoryErrors trajectoryErrors(const EstimatesAndTruth &poses, double from, double tiltFrom, double farDistance) {
    TrajectoryErrors errors;
    std::vector<Eigen::Vector3d> estimate, truth;
    double tiltSquares = 0;
    std::size_t tilts = 0;
    for (const EstimateAndTruth &pose : poses) {
        if (!pose.tracking || pose.time < from) continue;
        estimate.push_back(pose.position);
        truth.push_back(pose.truePosition);
        // Poses between `from` and `tiltFrom` still count for the position figures, so this check
        // must follow the two push_back calls.
        if (pose.time < tiltFrom) continue;
        const double tilt = tiltError(pose.imuToWorld, pose.trueImuToWorld);
        tiltSquares += tilt * tilt;
        errors.tiltMax = std::max(errors.tiltMax, tilt);
        ++tilts;
    }
    errors.poses = estimate.size();
    // rigidAlignment needs three points. The huge values make an upper limit on the errors fail
    // instead of passing on no data; farTracking stays 0.
    if (estimate.size() < 3) {
        errors.gravityKeepingAte = errors.rigidAte = errors.scale = errors.tiltRms = errors.tiltMax = 1e9;
        return errors;
    }
    errors.tiltRms = tilts > 0 ? std::sqrt(tiltSquares / static_cast<double>(tilts)) : 0.0;
    const Eigen::Matrix4d T = gravityKeepingAlignment(estimate, truth);
    double squares = 0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        const double distance = (T.topLeftCorner<3, 3>() * estimate[i] + T.topRightCorner<3, 1>() - truth[i]).norm();
        squares += distance * distance;
        if (distance > farDistance) ++errors.farTracking;
    }
    errors.gravityKeepingAte = std::sqrt(squares / static_cast<double>(estimate.size()));
    errors.rigidAte = alignedRmse(estimate, truth);
    Eigen::Matrix3Xd a(3, estimate.size()), b(3, truth.size());
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        a.col(static_cast<Eigen::Index>(i)) = estimate[i];
        b.col(static_cast<Eigen::Index>(i)) = truth[i];
    }
    const Eigen::Matrix4d similarity = Eigen::umeyama(a, b, true);
    // The block is scale times rotation, and a rotation's columns have length 1, so one column's
    // norm is the scale. An estimate at half the true size gives 2.
    errors.scale = similarity.topLeftCorner<3, 3>().col(0).norm();
    return errors;
}

} // namespace test
} // namespace kelvaro
