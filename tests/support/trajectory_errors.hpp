#ifndef KELVARO_TESTS_SUPPORT_TRAJECTORY_ERRORS_HPP
#define KELVARO_TESTS_SUPPORT_TRAJECTORY_ERRORS_HPP

// How the accuracy tests and benchmarks judge an estimated trajectory
// against the truth. An odometry with an IMU knows where down is, so its
// error is measured after an alignment that keeps gravity (a turn about the
// vertical and a translation): a tilted world then shows as position error
// instead of being rotated away, as a full rigid alignment would.

#include <cstddef>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace kelvaro {
namespace test {

// One output beside the true state at its time. Orientations are
// IMU-to-world rotations.
struct EstimateAndTruth {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time = 0;
    bool tracking = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();
    Eigen::Vector3d truePosition = Eigen::Vector3d::Zero();
    Eigen::Matrix3d trueImuToWorld = Eigen::Matrix3d::Identity();
};

using EstimatesAndTruth = std::vector<EstimateAndTruth, Eigen::aligned_allocator<EstimateAndTruth>>;

// The turn about world z and the translation that best map the estimated
// points onto the true ones (least squares). Needs at least two points.
Eigen::Matrix4d gravityKeepingAlignment(const std::vector<Eigen::Vector3d> &estimate,
    const std::vector<Eigen::Vector3d> &truth);

// Radians between the estimated and the true direction of gravity, seen
// from the IMU: independent of heading.
double tiltError(const Eigen::Matrix3d &imuToWorld, const Eigen::Matrix3d &trueImuToWorld);

struct TrajectoryErrors {
    std::size_t poses = 0;       // tracking poses judged
    double gravityKeepingAte = 0; // metres, RMS after gravityKeepingAlignment
    double rigidAte = 0;         // metres, RMS after rigidAlignment
    // The similarity alignment's scale (estimate to truth): 1 for a
    // trajectory of the true size.
    double scale = 1;
    double tiltRms = 0; // radians, over the tracking poses from `tiltFrom` on
    double tiltMax = 0;
    // Tracking poses farther than `farDistance` from the truth after the
    // gravity-keeping alignment: a status that claimed too much.
    std::size_t farTracking = 0;
};

// Judges the tracking poses (from `from` seconds on); with fewer than three
// every figure is 1e9 and `poses` tells how many there were.
TrajectoryErrors trajectoryErrors(const EstimatesAndTruth &poses, double from, double tiltFrom, double farDistance);

} // namespace test
} // namespace kelvaro

#endif
