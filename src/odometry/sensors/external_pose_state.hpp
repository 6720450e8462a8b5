#ifndef KELVARO_ODOMETRY_SENSORS_EXTERNAL_POSE_STATE_HPP
#define KELVARO_ODOMETRY_SENSORS_EXTERNAL_POSE_STATE_HPP

// Fusion of global pose inputs (GNSS positions, external poses) into the
// estimator: each input becomes reset and update requests that the back end
// applies to its pose at the input's time. The state never touches the filter
// itself. It also buffers the last inputs so that SLAM can turn one of them
// into an absolute prior per keyframe.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/sync/back_end.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace tracker {
class FrameImpl;
}
namespace odometry {

struct Parameters;
class VioAdapter;

// The prior handed to SLAM with a keyframe.
struct ExternalPosePrior {
    bool present = false;
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1); // (x, y, z, w)
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
};

struct ExternalPosePriorInput {
    slam::PoseSample sample;
    const VioAdapter *adapter = nullptr;
    std::vector<const tracker::FrameImpl *> trackerFrames;
    const Parameters *parameters = nullptr;
};

class ExternalPoseState {
public:
    // The requests of one input; all refer to the estimator's pose at `time`.
    struct Result {
        double time = -1.0;
        bool resetPosition = false;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        bool resetHorizontalPosition = false;
        Eigen::Vector2d horizontalPosition = Eigen::Vector2d::Zero();
        bool resetOrientation = false;
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0); // (w, x, y, z)
        bool rotateHeading = false;
        double headingAngle = 0; // radians, about the vertical axis
        bool updatePosition = false;
        Eigen::Vector3d updatePositionValue = Eigen::Vector3d::Zero();
        Eigen::Matrix3d updatePositionCovariance = Eigen::Matrix3d::Zero();
        bool horizontalUpdate = false;
        bool updateAltitude = false;
        double altitude = 0;
        double altitudeStandardDeviation = 0;
        bool updateOrientation = false;
        Eigen::Vector4d updateOrientationValue = Eigen::Vector4d(1, 0, 0, 0); // (w, x, y, z)
        double orientationVariance = 0;
        // Several inputs in a row disagreed with the estimate far beyond
        // their accuracies and agree with each other: the estimate is not
        // where they are. Nothing is applied; the odometry starts again.
        bool estimateDisagrees = false;

        bool any() const {
            return resetPosition || resetHorizontalPosition || resetOrientation || rotateHeading || updatePosition
                || updateAltitude || updateOrientation;
        }
    };

    virtual ~ExternalPoseState() = default;
    // For samples with an orientation.
    virtual Result addPoseSample(const slam::PoseSample &sample, const VioAdapter &adapter) = 0;
    // For samples without one.
    virtual Result addPositionSample(const slam::PoseSample &sample, const VioAdapter &adapter) = 0;
    virtual bool isAligned() const = 0;
    // Aligned by the inputs themselves, or one of them has agreed with the
    // estimate since: false for a state started aligned by something else
    // (a SLAM map) until an input agrees with it.
    virtual bool isConfirmedByInputs() const = 0;
    virtual void setAligned() = 0;
    virtual void reset() = 0;
    // Removes every buffered sample not after `time` and returns the last of
    // them.
    virtual std::optional<slam::PoseSample> popSamplesUntil(double time) = 0;
    // A position update happened less than 5 s before `time`.
    virtual bool isRecentlyUpdated(double time) const = 0;
    // Inputs dropped because they were older than the whole pose trail.
    virtual std::uint64_t staleSampleCount() const = 0;
    // Inputs dropped for non-finite values or negative variances.
    virtual std::uint64_t nonFiniteSampleCount() const = 0;
};

std::unique_ptr<ExternalPoseState> createExternalPoseState(const Parameters &parameters, bool startAligned);

// The estimator's pose at time x, blended between the trail poses around it.
// Fails when the trail is empty, x is after the newest state or before the
// whole trail. With `relativePose`, also the pose at x expressed in the
// newest state's IMU frame (inverse newest pose times the pose at x).
bool interpolateTrailPose(const VioAdapter &adapter, double x, double &referenceTime, util::SE3 *relativePose);

// The keyframe prior of one buffered input, referred to the newest state's
// time and the first camera; absent when the input cannot be placed on the
// trail. An empty tracker-frame list throws std::out_of_range.
ExternalPosePrior computeExternalPosePrior(const ExternalPosePriorInput &input);

} // namespace odometry
} // namespace kelvaro

#endif
