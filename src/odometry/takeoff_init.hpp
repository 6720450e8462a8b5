#ifndef KELVARO_ODOMETRY_TAKEOFF_INIT_HPP
#define KELVARO_ODOMETRY_TAKEOFF_INIT_HPP

// Initialisation of an aircraft standing still before take-off. Only the
// interface exists in this version: its setting is rejected when the
// odometry control is built.

#include <memory>

#include <Eigen/Core>

namespace kelvaro {
namespace tracker {
class FrameSet;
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

// Throws "Kelvaro error: useTakeOffInit is not available in this version".
std::unique_ptr<TakeOffInit> createTakeOffInit(const Parameters &parameters, bool requireGlobalPose);

} // namespace odometry
} // namespace kelvaro

#endif
