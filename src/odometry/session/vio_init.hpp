#ifndef KELVARO_ODOMETRY_SESSION_VIO_INIT_HPP
#define KELVARO_ODOMETRY_SESSION_VIO_INIT_HPP

// Decides when the EKF back end may start and with which initial state:
// position, orientation from the gravity direction and, when available, a
// heading, optionally a velocity, and whether heading and position are known
// in the global frame. It keeps the latest auxiliary samples (pose,
// magnetometer, heading, velocity) and a window of accelerometer samples and
// tries on every frame. Used on the odometry processing thread only.

#include <cstdint>
#include <memory>
#include <optional>

#include <Eigen/Core>

#include "odometry/session/motion_init.hpp"

namespace kelvaro {
namespace slam {
struct PoseSample;
}
namespace odometry {

class DebugPublisher;
struct Parameters;
struct SyncedSample;

// An initial state of the filter.
struct VioInitPose {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0); // (w, x, y, z)
    bool hasVelocity = false;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // -1: the filter's default velocity uncertainty.
    double velocitySigma = -1.0;
    bool headingKnown = false;
    bool fromExternalPose = false;
    // When the position is that of a held global pose sample: the sample's
    // time, which may be earlier than the start.
    std::optional<double> positionTime;
};

struct VioInitResult {
    bool initialized = false;
    VioInitPose pose;
};

// Why the last attempt did not initialise.
enum VioInitReadiness : std::int32_t {
    VIO_INIT_READY = 0,
    VIO_INIT_NEEDS_IMU = 1,
    VIO_INIT_NEEDS_VELOCITY = 2,
    VIO_INIT_NEEDS_POSE = 3,
    VIO_INIT_NEEDS_HEADING = 4,
    VIO_INIT_VELOCITY_TOO_SMALL = 5,
    VIO_INIT_NOT_TRIED = 6,
    // The start's motion is being judged, or a moving start being aligned.
    VIO_INIT_JUDGING_MOTION = 7,
    VIO_INIT_ALIGNING_MOTION = 8,
};

// Window of recent accelerometer samples whose sum gives the gravity
// direction at start-up.
class AccelerometerSmoother {
public:
    virtual ~AccelerometerSmoother();
    virtual void clear() = 0;
    // At least one sample, the oldest at least the minimum span before `time`.
    virtual bool hasEnoughData(double time) const = 0;
    virtual void addSample(const SyncedSample &sample) = 0;
    // Sum (not mean) of the samples within the window before `time`; the
    // configured fixed acceleration instead when there is one and
    // `allowFixed` is set.
    virtual Eigen::Vector3d windowSum(double time, bool allowFixed) const = 0;
};

// windowSeconds and minSpanSeconds as configured; a fixed acceleration
// replaces the measured one.
std::unique_ptr<AccelerometerSmoother> createAccelerometerSmoother(
    double windowSeconds, double minSpanSeconds, const std::optional<Eigen::Vector3d> &fixedAcceleration);

class VioInit {
public:
    virtual ~VioInit();
    // Not initialised again; forgets the velocity sample and the
    // accelerometer window.
    virtual void reset() = 0;
    virtual bool isInitialized() const = 0;
    virtual void addPoseSample(const slam::PoseSample &sample) = 0;
    virtual void addMagnetometerSample(double time, const Eigen::Vector3d &magnetometer, double declinationDegrees) = 0;
    virtual void addHeadingSample(double time, float headingDegrees) = 0;
    // Returns the sample's flag byte.
    virtual std::uint8_t addVelocitySample(
        double time, const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance, std::uint8_t flag) = 0;
    // The next result is marked as coming from an externally given pose.
    virtual void setFromExternalPose(bool fromExternalPose) = 0;
    // How the device moves at the start, as the motion initialiser judges it
    // (`state` is read at once and may be null). Once told, a start from
    // gravity waits for the judgement: still and unaligned starts take the
    // accelerometer's gravity direction, a moving one waits for its aligned
    // state and starts from it with its velocity. Never told: every start is
    // a start from the accelerometer's gravity direction at rest.
    virtual void setStartMotion(StartMotion motion, const MotionStartState *state) = 0;
    // 0 while not initialised (initialisation happens only on frames);
    // otherwise fills `result` and returns 1 (heading or position not known
    // globally), 2 (both known, no velocity) or 3 (both known, velocity).
    virtual std::int32_t tryInitialize(const SyncedSample &sample, VioInitResult &result) = 0;
    // A provisional pose to report before initialisation; false without one.
    virtual bool preInitializationPose(
        Eigen::Vector3d &position, Eigen::Vector4d &orientation, Eigen::Matrix3d &covariance) const = 0;
    // The last non-zero readiness code (VIO_INIT_NOT_TRIED before any try).
    virtual std::int32_t lastReadiness() const = 0;
    // Not owned; null disconnects.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

// The two pointers may be null; with both given, the initialiser may start
// from them (see the configured initialisation mode). With take-off mode and
// enableTakeOff the take-off initialiser decides when and from what to start.
// Throws when heading from velocity is configured without a forward axis.
std::unique_ptr<VioInit> createVioInit(const Parameters &parameters, const Eigen::Vector3d *initialPosition,
    const Eigen::Vector4d *initialOrientation, bool enableTakeOff, bool wasInitialized);

// The shortest-arc rotation taking (0, 0, 1) onto the accelerometer vector
// `a`, (w, x, y, z). Empty for a zero or non-finite vector.
std::optional<Eigen::Vector4d> gravityOrientation(const Eigen::Vector3d &a);

// Orientation q turned about the vertical axis by the configured heading
// sources (magnetometer sample, heading sample, fixed offset); the flag says
// whether a heading was applied.
struct HeadingRotation {
    Eigen::Vector4d orientation;
    bool headingKnown = false;
};
struct InitMagnetometerSample {
    double time = 0;
    Eigen::Vector3d magnetometer = Eigen::Vector3d::Zero();
    double declinationDegrees = 0;
};
struct InitHeadingSample {
    double time = 0;
    float headingDegrees = 0;
};
HeadingRotation initialHeadingRotation(const Eigen::Vector4d &q, const Parameters &parameters,
    const std::optional<InitHeadingSample> &heading, const std::optional<InitMagnetometerSample> &magnetometer);

} // namespace odometry
} // namespace kelvaro

#endif
