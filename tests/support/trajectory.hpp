#ifndef KELVARO_TESTS_SUPPORT_TRAJECTORY_HPP
#define KELVARO_TESTS_SUPPORT_TRAJECTORY_HPP

// A smooth 6-DoF trajectory with analytic derivatives: position and
// yaw-pitch-roll angles are sums of sinusoids, optionally held still for a
// while and then eased into motion so that velocity and acceleration stay
// continuous. World frame z up; the IMU frame x forward, z up.

#include <vector>

#include <Eigen/Core>

namespace kelvaro {
namespace test {

struct Sinusoid {
    double amplitude = 0; // metres or radians
    double frequency = 0; // Hz
    double phase = 0;     // radians
};

struct TrajectoryState {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();     // IMU in world
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();     // world
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero(); // world, without gravity
    Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero(); // IMU frame
};

struct SmoothTrajectory {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    std::vector<Sinusoid> axis[3]; // position x, y, z about `centre`
    std::vector<Sinusoid> yaw;     // about world z, then
    std::vector<Sinusoid> pitch;   // about the turned y, then
    std::vector<Sinusoid> roll;    // about the turned x
    // Added to the yaw: a steady turn, rad/s of the motion's clock.
    double yawRate = 0;
    // Added to the position: this velocity (m/s) times the motion's own
    // clock since its start (zero keeps the motion around `centre`).
    Eigen::Vector3d drift = Eigen::Vector3d::Zero();
    // Still for `restDuration` seconds, then easing into the motion over
    // `rampDuration` seconds (the motion's own clock starts at the rest's end).
    double restDuration = 0;
    double rampDuration = 1.0;
    // Seconds of the motion's own clock already run at the end of the rest:
    // with no rest and no ramp, a start in full motion.
    double motionOffset = 0;
    // The motion's own clock runs this many times faster than time once the
    // rest is over: the same path at `pace` times the speed (accelerations
    // pace squared).
    double pace = 1.0;

    TrajectoryState at(double time) const;

    // A hand-held walk around the middle of a room centred at `centre`:
    // about ±0.6 m sideways, ±0.2 m up and down, yaw ±1.1 rad, a few tenths of
    // a radian of pitch and roll, peak speed under 1 m/s.
    static SmoothTrajectory handheld(const Eigen::Vector3d &centre);

    // Quick turns in place: yaw swings of ±1.2 rad peaking near 2.6 rad/s,
    // pitch and roll of a few tenths of a radian at over 1 rad/s, and only
    // ±0.1 m of translation, so that rotation dominates the image motion.
    static SmoothTrajectory fastRotation(const Eigen::Vector3d &centre);

    // Fast hand-held motion: turns peaking near 3 rad/s together with about
    // ±1 m sideways at up to about 2 m/s and 4 m/s² of acceleration.
    static SmoothTrajectory fast(const Eigen::Vector3d &centre);

    // A walk around a circle of `radius` about `centre` looking outwards,
    // one turn per `period` seconds, bobbing a few centimetres and nodding
    // a few degrees once per turn: every state repeats exactly after a turn.
    static SmoothTrajectory loop(const Eigen::Vector3d &centre, double radius, double period);

    // A calibration sweep: the IMU (x forward) keeps looking at a board
    // `distance` metres ahead of `centre` along world +x while it moves
    // about ±0.6 distance sideways, ±0.4 distance up and down and ±0.15
    // distance to and fro, and rolls by up to ±0.5 rad, so that the board is
    // seen from up to about 35° off its normal and the IMU turns about every
    // axis. A `wander` (radians) turns the aim off the board by up to that
    // much sideways and three quarters of it up and down, so that the board
    // visits the image's edges and corners as a careful calibration does.
    static SmoothTrajectory calibrationSweep(const Eigen::Vector3d &centre, double distance, double wander = 0.0);

    // A walk from `start` along world +x at `speed` m/s, swaying ±0.3 m
    // sideways and ±5 cm up and down, looking ahead with ±0.25 rad of yaw.
    static SmoothTrajectory corridorWalk(const Eigen::Vector3d &start, double speed);
};

// The rigid transform [R | t] (no scale) that best maps the estimated points
// onto the true ones in the least-squares sense. Needs at least three points
// of each, equally many.
Eigen::Matrix4d rigidAlignment(const std::vector<Eigen::Vector3d> &estimate, const std::vector<Eigen::Vector3d> &truth);

// Root-mean-square distance between `estimate` and `truth` after the rigid
// transform (rotation and translation, no scale) that best maps the estimate
// onto the truth. Needs at least three points of each, equally many.
double alignedRmse(const std::vector<Eigen::Vector3d> &estimate, const std::vector<Eigen::Vector3d> &truth);

} // namespace test
} // namespace kelvaro

#endif
