#ifndef KELVARO_ODOMETRY_SESSION_TAKEOFF_INIT_HPP
#define KELVARO_ODOMETRY_SESSION_TAKEOFF_INIT_HPP

// Initialisation of a vehicle standing still before take-off: the filter
// starts only once a sustained share of recent frames shows image motion,
// from a state dead-reckoned over a short window of recent frames from rest
// at its oldest frame.

#include <memory>

#include <Eigen/Core>

namespace kelvaro {
namespace tracker {
class FrameSet;
class Tracker;
}
namespace odometry {

struct Parameters;
class DebugPublisher;

struct TakeOffInitResult {
    bool ok = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0); // (w, x, y, z)
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    bool headingKnown = false;
    bool positionKnown = false;
};

class TakeOffInit {
public:
    struct HeadingSample {
        double time = 0;
        float headingDegrees = 0;
    };

    virtual ~TakeOffInit() = default;
    virtual bool isReady() const = 0;
    virtual bool hasOrientation() const = 0;
    virtual bool hasPosition() const = 0;
    virtual void addImuSample(double time, const Eigen::Vector3d &accelerometer, const Eigen::Vector3d &gyroscope) = 0;
    virtual void addFrame(double time, std::shared_ptr<tracker::FrameSet> frameSet) = 0;
    virtual void addPoseSample(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
        const Eigen::Matrix3d &positionCovariance) = 0;
    virtual void addPositionSample(double time, const Eigen::Vector3d &position, const Eigen::Matrix3d &positionCovariance) = 0;
    virtual void addHeadingSample(const HeadingSample &sample) = 0;
    virtual void addMagnetometerSample(double time, const Eigen::Vector3d &magnetometer, double declinationDegrees) = 0;
    virtual TakeOffInitResult result() = 0;
    virtual bool preInitializationPose(
        Eigen::Vector3d &position, Eigen::Vector4d &orientation, Eigen::Matrix3d &positionCovariance) const = 0;
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

// requireGlobalPose: readiness also waits for a global position and heading.
// Zero-sized frame or IMU windows throw "Kelvaro error: x:14".
std::unique_ptr<TakeOffInit> createTakeOffInit(const Parameters &parameters, bool requireGlobalPose);

// The same around a given tracker instead of the built-in one.
std::unique_ptr<TakeOffInit> createTakeOffInit(
    const Parameters &parameters, bool requireGlobalPose, std::unique_ptr<tracker::Tracker> tracker);

} // namespace odometry
} // namespace kelvaro

#endif
