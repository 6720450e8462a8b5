#ifndef KELVARO_VIO_OUTPUT_HPP
#define KELVARO_VIO_OUTPUT_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelvaro/camera_pose.hpp"
#include "kelvaro/pose.hpp"
#include "kelvaro/types.hpp"

namespace kelvaro {

class GnssVioOutput;

enum class TrackingStatus : std::int32_t {
    INIT = 0,
    TRACKING = 1,
    LOST_TRACKING = 2,
};

// A sparse 3D feature point seen in the output's frame.
struct FeaturePoint {
    std::int64_t id = 0; // the same point keeps its id across frames
    PixelCoordinates pixelCoordinates;
    Vector3d position;   // world coordinates
    std::int32_t status = 0;
};

// One pose estimate of the device. Pose, velocity and acceleration refer to
// the output frame (the IMU frame moved by the calibration's imuToOutput).
// Outputs come from a bounded pool: release them when done.
class VioOutput {
public:
    TrackingStatus status = TrackingStatus::INIT;
    Pose pose;
    Vector3d velocity;        // world, m/s
    Vector3d angularVelocity; // world, rad/s
    Vector3d acceleration;    // world, m/s^2
    Matrix3x3 positionCovariance{};
    Matrix3x3 velocityCovariance{};
    std::vector<Pose> poseTrail; // smoothed earlier poses
    std::vector<FeaturePoint> featurePoints;
    std::int32_t tag = 0; // tag of the input this output was made at; -1 at IMU rate
    std::shared_ptr<const GnssVioOutput> globalPose; // only with GNSS fusion

    // The pose of camera `cameraIndex`; std::out_of_range for an index this
    // output has no camera for.
    virtual CameraPose getCameraPose(int cameraIndex) const;
    // One line of JSON text; empty for this base class.
    virtual std::string asJson() const;
    virtual ~VioOutput();
};

} // namespace kelvaro

#endif
