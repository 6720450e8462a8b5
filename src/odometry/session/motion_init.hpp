#ifndef KELVARO_ODOMETRY_SESSION_MOTION_INIT_HPP
#define KELVARO_ODOMETRY_SESSION_MOTION_INIT_HPP

// How the device moves when the odometry starts. Before the filter starts, the
// session hands every IMU sample and the tracks of every frame to the motion
// initialiser, which first judges whether the device stands still (the IMU
// and the images both still) or moves. A still start is left to the gravity
// start of the VIO initialiser. For a moving start it finds the velocity and
// the gravity direction, and so for one camera the scale, from the first
// frames: a closed-form alignment of the feature bearings of a window of
// frames with the pre-integrated IMU (a fraction of a second with a stereo
// rig, one to two seconds with one camera). Used on the odometry processing
// thread only.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace kelvaro {
namespace tracker {
class FrameImpl;
struct Feature;
} // namespace tracker
namespace odometry {

class OpticalFlowPredictorCallbacks;
struct Parameters;

// Whether a window of IMU samples looks like a device at rest: every axis of
// the gyroscope and the accelerometer varies no more than a few times its
// white noise (with floors for quiet sensors), and the gyroscope's mean rate
// is small. A still IMU cannot tell rest from uniform motion; the images
// must agree.
class StillnessTest {
public:
    // Reads the noise densities and the stationarity test's level deviation.
    explicit StillnessTest(const Parameters &parameters);
    void addSample(double time, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer);
    // The samples span the window (a quarter of a second).
    bool hasWindow() const;
    // hasWindow() and within the limits.
    bool isStill() const;
    void clear();

private:
    struct Sample {
        double time;
        Eigen::Vector3d gyroscope;
        Eigen::Vector3d accelerometer;
    };
    double gyroscopeNoise;
    double accelerometerNoise;
    double accelerometerDeviationFloor;
    double gyroscopeMeanLimit;
    std::deque<Sample> samples;
};

enum class StartMotion : std::int32_t {
    UNDECIDED = 0, // too little data yet
    STILL = 1,     // at rest: gravity from the accelerometer, zero velocity
    MOVING = 2,    // moving; state() tells once the alignment succeeded
    UNALIGNED = 3, // moving, but no alignment succeeded in time: gravity start
};

// The aligned state of a moving start at a sample time. The heading is
// arbitrary (that of the gravity orientation); the position is zero.
struct MotionStartState {
    double time = 0;
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0); // (w, x, y, z), world to IMU
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();        // world, m/s
    double velocitySigma = 0;                                  // m/s, per axis
    double tiltSigma = 0;                                      // radians
};

class MotionInit {
public:
    virtual ~MotionInit();
    // Every synchronised sample before the filter starts, in time order.
    virtual void addImuSample(double time, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) = 0;
    // The tracks of the frame that rides on the sample of `time` (added with
    // addImuSample first) and the frame set's tracker frames, by camera index.
    virtual void addFrame(double time, const std::vector<tracker::Feature> &tracks,
        const std::vector<tracker::FrameImpl *> &frames) = 0;
    virtual StartMotion startMotion() const = 0;
    // The aligned state propagated to the newest sample; false unless the
    // start is MOVING and aligned.
    virtual bool state(MotionStartState &out) const = 0;
    // Rotation-only optical-flow prediction from the gyroscope, for tracking
    // the frames before the filter starts. Valid as long as the object.
    virtual const OpticalFlowPredictorCallbacks &flowPredictor() const = 0;
};

// `parameters` must outlive the object. A moving start seen through frames
// without tracks is started from gravity at once (UNALIGNED); with
// `waitForTracks` it stays undecided until frames with tracks let its
// motion be aligned.
std::unique_ptr<MotionInit> createMotionInit(const Parameters &parameters, bool waitForTracks = false);

} // namespace odometry
} // namespace kelvaro

#endif
