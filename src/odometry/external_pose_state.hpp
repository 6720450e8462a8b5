#ifndef KELVARO_ODOMETRY_EXTERNAL_POSE_STATE_HPP
#define KELVARO_ODOMETRY_EXTERNAL_POSE_STATE_HPP

// Fusion of global pose inputs (GNSS positions, external poses) into the
// estimator: each input becomes reset and update requests. Only the
// interface exists in this version; the factory returns no state.

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/back_end.hpp"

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
        double headingAngle = 0; // radians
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
    };

    virtual ~ExternalPoseState() = default;
    // For samples with an orientation.
    virtual Result addPoseSample(const slam::PoseSample &sample, const VioAdapter &adapter) = 0;
    // For samples without one.
    virtual Result addPositionSample(const slam::PoseSample &sample, const VioAdapter &adapter) = 0;
    virtual bool isAligned() const = 0;
    virtual void setAligned() = 0;
    virtual void reset() = 0;
    virtual std::optional<slam::PoseSample> popSamplesUntil(double time) = 0;
    virtual bool isRecentlyUpdated(double time) const = 0;
};

// Null in this version: there is no external pose fusion yet.
std::unique_ptr<ExternalPoseState> createExternalPoseState(const Parameters &parameters, bool startAligned);

} // namespace odometry
} // namespace kelvaro

#endif
