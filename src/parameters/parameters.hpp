#ifndef KELVARO_PARAMETERS_PARAMETERS_HPP
#define KELVARO_PARAMETERS_PARAMETERS_HPP

// The one configuration record. Its three blocks are generated from the
// parameter definition tables under codegen/: each table line declares one
// field with its default, and the same lines build the setter's key table, so
// fields, defaults, key order and digests cannot drift apart.

#include <iosfwd>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace kelvaro {
namespace odometry {

#define KELVARO_PARAMETER(type, name, ...) type name = __VA_ARGS__;
#define KELVARO_ENUM_PARAMETER(name, defaultValue, ...) int name = defaultValue;
#define KELVARO_DEPRECATED_PARAMETER(name)

// Odometry, input, recording and output settings.
struct ParametersMain {
#include "codegen/parameter_definitions_main.inc"
};

// Feature detection and tracking, camera input and visualisation settings.
struct ParametersTracker {
#include "codegen/parameter_definitions_tracker.inc"
};

// SLAM settings.
struct ParametersSlam {
#include "codegen/parameter_definitions_slam.inc"
};

#undef KELVARO_PARAMETER
#undef KELVARO_ENUM_PARAMETER
#undef KELVARO_DEPRECATED_PARAMETER

struct LidarCalibration {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    int model = 0;
    Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
};

struct Parameters {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    // Head: filled from the camera calibration, never by a parameter key.
    int verbosityLevel = 1;
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    Eigen::Matrix3d imuToMagnetometer = Eigen::Matrix3d::Identity();
    Eigen::Vector3d imuToGnss = Eigen::Vector3d::Zero();
    Eigen::Vector3d imuForward = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerAdditiveBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeAdditiveBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d magnetometerAdditiveBias = Eigen::Vector3d::Zero();
    std::vector<LidarCalibration, Eigen::aligned_allocator<LidarCalibration>> lidars;
    std::string calibrationJson;

    ParametersMain odometry;
    ParametersTracker tracker;
    ParametersSlam slam;

    // Kind 0 is GNSS; any other kind is an external pose.
    double maxGlobalPoseUncertainty(int kind) const;
    double globalPositionUncertaintyScale(int kind) const;
    double globalOrientationUncertaintyScale(int kind) const;

    // Apply one whole configuration text: presets, keys, then the check that
    // every key was recognised ("invalid parameter(s): ...").
    void setFromJson(std::istream &stream);
    void setFromYaml(std::istream &stream);
};

} // namespace odometry
} // namespace kelvaro

#endif
