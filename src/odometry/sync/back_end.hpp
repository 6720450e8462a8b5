#ifndef KELVARO_ODOMETRY_SYNC_BACK_END_HPP
#define KELVARO_ODOMETRY_SYNC_BACK_END_HPP

// The contract between the odometry control and its back ends: the records
// of one synchronised sample, the global pose samples and the back-end
// interface the control drives.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "slam/map/pose_sample.hpp"
#include "util/gnss_converter.hpp"

namespace kelvaro {
namespace tracker {
class FrameSet;
}
namespace util {
struct LidarSample;
}
namespace api {
// Passed through to the back ends untouched; may be null.
class OutputProcessor;
}
namespace vps {
class AltitudeService;
}

namespace odometry {

class DebugAPI;
class Output;
// Output of an attitude filter; never produced by this system.
struct AhrsOutput;

struct BarometerSample {
    double time = 0;
    double pressure = 0; // hPa
    bool hasTemperature = false;
    double temperature = 0; // K
};

struct AltitudeSample {
    double time = 0;
    float altitude = 0; // metres
    double variance = 0; // 0 or -1 when not given
};

struct MagnetometerSample {
    double time = 0;
    Eigen::Vector3d field = Eigen::Vector3d::Zero(); // magnetometer frame
    // The world field in force when the sample was added (ENU; zero: none).
    Eigen::Vector3d worldMagneticField = Eigen::Vector3d::Zero();
};

// A magnetometer sample prepared for the filter update.
struct MagnetometerRecord {
    double time = 0;
    Eigen::Vector3d field = Eigen::Vector3d::Zero(); // IMU frame
    double declinationDegrees = 0;
    Eigen::Vector3d worldMagneticField = Eigen::Vector3d::Zero();
};

struct HeadingSample {
    double time = 0;
    float heading = 0; // degrees
};

struct VelocitySample {
    double time = 0;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    // False for velocity inputs; true when made from global pose samples.
    bool generated = false;
};

struct SpeedSample {
    double time = 0;
    double speed = 0;
    double variance = 0;
};

// One visual positioning match: a camera ray and the world point it sees.
struct VpsPoint {
    std::array<double, 3> ray{{0, 0, 0}}; // camera frame; only rays with z > 0 are used
    std::array<double, 3> worldPoint{{0, 0, 0}};
    std::int32_t cameraIndex = 0;
    double variance = -1; // negative: none
};

// Visual positioning matches; no input of this system fills them yet.
struct VpsSample {
    double time = 0;
    std::vector<VpsPoint> points;
};

// One gyroscope sample with the accelerometer sample paired to it.
struct ImuPair {
    double time = 0; // gyroscope time
    double accelerometerTime = 0;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
};

// One IMU pair with everything that belongs to its moment.
struct SyncedSample {
    double time = 0;
    double accelerometerTime = 0;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();     // rad/s
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero(); // m/s^2
    std::shared_ptr<tracker::FrameSet> frameSet;
    bool hasBarometer = false;
    BarometerSample barometer;
    bool hasMagnetometer = false;
    MagnetometerSample magnetometer;
    bool hasAltitude = false;
    AltitudeSample altitude;
    bool hasHeading = false;
    HeadingSample heading;
    bool hasVelocity = false;
    VelocitySample velocity;
    bool hasSpeed = false;
    SpeedSample speed;
    bool hasVps = false;
    VpsSample vps;
    // Attached only to samples with a frame set.
    std::vector<std::shared_ptr<util::LidarSample>> lidarSamples;
    // Written during the control's step.
    bool hasCalibratedAltitude = false;
    AltitudeSample calibratedAltitude;
    bool hasMagnetometerResult = false;
    MagnetometerRecord magnetometerResult;
};

// What the control and the back ends share.
class BackEndBase {
public:
    virtual ~BackEndBase() = default;
    virtual void connectDebugAPI(DebugAPI &debugApi) = 0;
};

class BackEnd : public BackEndBase {
public:
    enum ProcessResult : int {
        NO_OUTPUT = 0,
        OUTPUT = 1,
        // Output written after a frame whose SLAM step reported a result.
        OUTPUT_AFTER_SLAM = 2,
    };

    // An externally given start pose.
    struct InitialPose {
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0); // (w, x, y, z)
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    };

    virtual std::string debugString() const = 0;
    // One synchronised sample. Outputs are written only for samples that
    // carry a frame set.
    virtual ProcessResult process(
        const SyncedSample &sample,
        const std::vector<slam::PoseSample> &poseSamples,
        const AhrsOutput *ahrsOutput,
        const std::optional<util::GnssConverter> &gnssConverter,
        std::shared_ptr<const vps::AltitudeService> altitudeService,
        Output &out) = 0;
    virtual bool isAwaitingInitialization() const = 0;
    virtual void initializeFromPose(const InitialPose &pose) = 0;
    // The back end's state at `time` (interpolated when asked).
    virtual void writeOutput(double time, Output &out, bool interpolate) = 0;
    // False when the last writeOutput could not place its time on the back
    // end's trajectory (older than the pose trail): that output is not to be
    // delivered.
    virtual bool lastOutputValid() const { return true; }
    virtual void restartInitialization(
        const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, bool aligned) = 0;
};

// Operations of the EKF session beyond the common back-end interface.
class EkfBackEnd : public BackEnd {
public:
    // Current camera-IMU time-shift estimate (seconds).
    virtual double timeShift() const = 0;
    // 0, 1 or 2: how far auxiliary sensors may be calibrated from the pose.
    virtual int trackingStatus() const = 0;
    virtual bool isGlobalFrameAligned() const = 0;
    // True when global pose samples are not to be given to the back end.
    virtual bool isExternalPoseActive() const = 0;
    virtual Eigen::Vector3d initializationState() const = 0;
    virtual Eigen::Vector4d currentOrientation() const = 0;
};

} // namespace odometry
} // namespace kelvaro

#endif
