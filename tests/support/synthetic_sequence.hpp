#ifndef KELVARO_TESTS_SUPPORT_SYNTHETIC_SEQUENCE_HPP
#define KELVARO_TESTS_SUPPORT_SYNTHETIC_SEQUENCE_HPP

// A complete synthetic recording: a mono or stereo pinhole rig carried along
// a smooth trajectory through a textured room, with IMU samples derived from
// the same trajectory and frames rendered on demand. Everything is
// deterministic for given settings.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "support/camera_rig.hpp"
#include "support/imu_generator.hpp"
#include "support/room_scene.hpp"
#include "support/trajectory.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace test {

enum class SequenceMotion {
    handheld,     // SmoothTrajectory::handheld
    fastRotation, // SmoothTrajectory::fastRotation
    fast,         // SmoothTrajectory::fast
    calibration,  // SmoothTrajectory::calibrationSweep in front of `SequenceSettings::target`
    corridor,     // SmoothTrajectory::corridorWalk down a corridor of `SequenceSettings::corridorLength`
    loop,         // SmoothTrajectory::loop of `SequenceSettings::loopRadius`, one turn per `loopPeriod`
    roomLoop,     // roomLoopWalk (support/room_walk.hpp), one lap per `loopPeriod`
};

struct SequenceSettings {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    int cameraCount = 2;
    double duration = 30.0;    // seconds of frames
    double restDuration = 0.0; // seconds held still at the start
    double rampDuration = 1.0; // seconds easing into motion after the rest
    // In full motion from the first sample on (no rest, no ramp), at a point
    // of the motion drawn from the seed.
    bool movingStart = false;
    // Seconds into the motion at which a moving start begins; negative: drawn
    // from the seed. Two sequences of one motion started apart see the same
    // room from places a known transform apart.
    double motionStart = -1.0;
    double frameRate = 30.0;   // Hz
    double imuRate = 200.0;    // Hz
    // The motion's speed: the same path this many times faster.
    double pace = 1.0;
    double baseline = 0.1;     // metres; camera 1 sits this far to the right of camera 0
    // Optical centre of camera 0 in the IMU frame.
    Eigen::Vector3d firstCameraCentre = Eigen::Vector3d(0.04, 0.05, 0.01);
    // Rotation vector (radians, camera frame) turning every camera off the
    // exact axis permutation from the IMU, about its optical centre, as a
    // real mount is; zero: the exact permutation.
    Eigen::Vector3d cameraMisalignment = Eigen::Vector3d::Zero();
    PinholeIntrinsics intrinsics;
    RoomSettings room;
    // The simulated IMU: white noise and bias walk densities (a typical
    // datasheet's), and initial biases drawn from the seed, each axis uniform
    // in ± the size. imuNoise false gives an exact IMU.
    ImuNoise imu = ImuNoise::datasheet();
    double gyroscopeBiasSize = 0.006;    // rad/s
    double accelerometerBiasSize = 0.06; // m/s²
    bool imuNoise = true;
    // Grey-level standard deviation of per-pixel sensor noise; without it a
    // still camera delivers bit-identical images, which the odometry rightly
    // takes for repeated frames.
    double imageNoise = 1.0;
    unsigned seed = 7;
    SequenceMotion motion = SequenceMotion::handheld;
    // Calibration motion: the board the rig looks at. The sequence hangs it
    // `targetDistance` metres ahead of the motion's centre (world +x),
    // facing the rig with its top up, and adds it to the room.
    std::shared_ptr<CalibrationTarget> target;
    double targetDistance = 0.6;
    // Corridor motion: metres walked along world +x over `duration`; the room
    // becomes a corridor as wide and high as `room`, 5 m longer than the walk.
    double corridorLength = 60.0;
    // Loop motion: a circle about the motion's centre, facing out.
    double loopRadius = 1.2;
    double loopPeriod = 12.0;
    // Radians by which the aim wanders off the board, sideways and (three
    // quarters of it) up and down, so that the board crosses the image.
    double targetWander = 0.0;
};

class SyntheticSequence {
public:
    using ImuList = std::vector<ImuSample, Eigen::aligned_allocator<ImuSample>>;

    // Gravity comes from `parameters`; the IMU's noise and biases from the
    // settings only (configureImu tells a filter about them).
    SyntheticSequence(const SequenceSettings &settings, const odometry::Parameters &parameters);

    // The IMU figures in effect (zero when imuNoise is off), biases drawn.
    const ImuNoise &imuNoise() const { return noise; }
    // configureImu with this sequence's IMU.
    void configureImu(odometry::Parameters &parameters) const;

    int frameCount() const { return frames; }
    // Frame k is taken half a frame interval after k / frameRate.
    double frameTime(int k) const;
    TrajectoryState truth(double time) const { return trajectory.at(time); }
    const ImuList &imu() const { return imuSamples; }

    // World pose of camera c at a time: camera-to-world rotation and centre.
    void cameraPose(int camera, double time, Eigen::Matrix3d &cameraToWorld, Eigen::Vector3d &centre) const;
    // The images of frame k, one per camera (the same images on every call).
    std::vector<cv::Mat> render(int k) const;
    // Adds the configured sensor noise of camera c at frame k to an 8-bit
    // image in place (the same noise on every call).
    void addImageNoise(cv::Mat &image, int k, int camera) const;
    // Frame set k of the given images (or rendered now), frame number k.
    std::shared_ptr<tracker::FrameSet> frameSet(int k, const std::vector<cv::Mat> &images,
        const odometry::Parameters &parameters);
    std::shared_ptr<tracker::FrameSet> frameSet(int k, const odometry::Parameters &parameters);

    // Feeds the first `frameLimit` frames (all when negative) and the IMU
    // samples up to the last of them plus 0.1 s, merged in time order; a
    // frame follows the IMU samples at or before its time.
    void play(int frameLimit, const std::function<void(const ImuSample &)> &onImu,
        const std::function<void(int frame)> &onFrame) const;

    std::string calibrationJson() const;

    const SequenceSettings settings;
    SmoothTrajectory trajectory;
    RoomScene room;
    std::vector<Eigen::Matrix4d> imuToCamera;
    FrameSetBuilder builder;

private:
    int frames = 0;
    ImuNoise noise;
    ImuList imuSamples;
};

} // namespace test
} // namespace kelvaro

#endif
