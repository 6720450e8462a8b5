#ifndef KELVARO_TRACKER_DEBUG_PUBLISHER_HPP
#define KELVARO_TRACKER_DEBUG_PUBLISHER_HPP

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tracker/track.hpp"

namespace kelvaro {

class VioOutput;
struct PointCloudData;

namespace util {
class PointColors;
}
namespace tracker {
class FrameSet;
}

namespace odometry {

class VioAdapter;

// The odometry's debug output, connected through its debug interface. The
// system has no implementation of it; every operation but the track list
// does nothing unless a connected sink overrides it, and nothing is ever
// read back, so the odometry runs identically with or without a sink.
class DebugPublisher {
public:
    // A named debug record: values with their labels and a time.
    struct Output {
        std::string name;
        double time = 0;
        std::vector<std::pair<std::string, double>> values;
    };
    using OutputFiller = std::function<void(Output &)>;

    virtual ~DebugPublisher() = default;
    // The trackers hand their track lists here when `publishTracks` is set.
    virtual void publishTracks(const std::vector<tracker::Feature> &tracks) = 0;

    // Barometer records, update records of the EKF session, tracking-quality
    // factors: the sink calls `fill` when it wants the record.
    virtual void publishRecord(const OutputFiller &fill) { (void)fill; }
    virtual void publishPointCloud(
        int id, const PointCloudData &cloud, const util::PointColors &colors, float scale) {
        (void)id, (void)cloud, (void)colors, (void)scale;
    }
    virtual void publishMagnetometer(
        double time, const std::array<float, 3> &measured, const std::array<float, 3> &expected) {
        (void)time, (void)measured, (void)expected;
    }
    // A processed frame with the back end's view of its poses; `extra` is
    // passed empty by the take-off initialiser.
    virtual void publishFrame(
        double time,
        const VioAdapter &adapter,
        const tracker::FrameSet &frameSet,
        std::shared_ptr<const void> extra) {
        (void)time, (void)adapter, (void)frameSet, (void)extra;
    }
    // An IMU sample with the output's accelerometer biases and orientation.
    virtual void publishImuSample(
        double time,
        const std::array<double, 3> &gyroscope,
        const std::array<double, 3> &accelerometer,
        const std::array<double, 3> &accelerometerBias,
        const std::array<double, 3> &accelerometerTransform,
        const std::array<double, 4> &orientation) {
        (void)time, (void)gyroscope, (void)accelerometer, (void)accelerometerBias,
            (void)accelerometerTransform, (void)orientation;
    }
    // Every public output, after it was recorded and handed to the output
    // processor, on the thread that converted it.
    virtual void publishVioOutput(std::shared_ptr<const VioOutput> output) { (void)output; }
    virtual void publishOutputPose(
        double time, const std::array<double, 3> &position, const std::array<double, 4> &orientation) {
        (void)time, (void)position, (void)orientation;
    }
    // The output's angular velocity (rad/s) and acceleration (m/s^2), world
    // coordinates.
    virtual void publishOutputRates(const std::array<float, 3> &angularVelocity, const std::array<float, 3> &acceleration) {
        (void)angularVelocity, (void)acceleration;
    }
    // Global pose inputs as the EKF session receives them: a pose sample with
    // an orientation (w, x, y, z), a velocity sample with the filter's
    // position, a heading (degrees) with the calibration's forward axis.
    virtual void publishPoseSample(const std::array<double, 3> &position, const std::array<double, 4> &orientation) {
        (void)position, (void)orientation;
    }
    virtual void publishVelocitySample(
        double time, const std::array<double, 3> &velocity, const std::array<double, 3> &filterPosition) {
        (void)time, (void)velocity, (void)filterPosition;
    }
    virtual void publishHeadingSample(double time, float headingDegrees, const std::array<float, 3> &imuForward) {
        (void)time, (void)headingDegrees, (void)imuForward;
    }
    // Three floats per point.
    virtual void publishPoints(const std::vector<float> &points) { (void)points; }
    // A 4x4 pose, column by column.
    virtual void publishPose(const std::array<float, 16> &pose) { (void)pose; }
    // A new SLAM point cloud.
    virtual void publishSlamPointCloud(std::shared_ptr<const PointCloudData> cloud) { (void)cloud; }
    // The SLAM-map pose priors of one visual update: one preparation call,
    // then each computed keyframe pose (position, orientation (w, x, y, z)).
    virtual void prepareSlamPosePriors() {}
    virtual void publishSlamPosePrior(const std::array<float, 3> &position, const std::array<float, 4> &orientation) {
        (void)position, (void)orientation;
    }
};

} // namespace odometry
} // namespace kelvaro

#endif
