#ifndef KELVARO_SLAM_POSE_SAMPLE_HPP
#define KELVARO_SLAM_POSE_SAMPLE_HPP

// A global pose input as the odometry back ends and SLAM take it: an external
// pose or a GNSS position in local coordinates.

#include <cstdint>

#include <Eigen/Core>

namespace kelvaro {
namespace slam {

// A global pose in local coordinates, as the back ends take it. An all-zero
// orientation means the sample carries a position only.
struct PoseSample {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero(); // (w, x, y, z)
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationVariance = 0;
    std::int32_t kind = 0; // 0 GNSS, 1 external pose
};

// A global pose input, local or WGS-84.
struct PoseSampleMaybeWgs : PoseSample {
    bool hasWgs = false;
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
};

inline bool poseSampleHasNoOrientation(const PoseSample &sample) {
    return sample.orientation(0) == 0.0 && sample.orientation(1) == 0.0 && sample.orientation(2) == 0.0
        && sample.orientation(3) == 0.0;
}

} // namespace slam
} // namespace kelvaro

#endif
