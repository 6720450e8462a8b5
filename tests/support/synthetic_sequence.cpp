/*
 * Simulates a camera and IMU rig moving through a textured room. The constructor derives
 * trajectory, room, extrinsics and the whole IMU stream from the settings; images are rendered on
 * request from the same trajectory, so both sensors describe one motion. Playback merges samples
 * and frame numbers in time order, and the caller's frame callback renders and packs the frames it
 * wants. Noise is seeded from the settings, so a frame looks the same whenever it is rendered.
 */
#include "support/synthetic_sequence.hpp"

#include <cmath>
#include <cstdint>
#include <random>

#include <Eigen/Geometry>

#include "support/room_walk.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace test {
namespace {

std::vector<Eigen::Matrix4d> rigExtrinsics(const SequenceSettings &settings) {
    KELVARO_ASSERT(settings.cameraCount == 1 || settings.cameraCount == 2, 95051);
    std::vector<Eigen::Matrix4d> out;
    for (int c = 0; c < settings.cameraCount; ++c) {
        Eigen::Vector3d centre = settings.firstCameraCentre;
        centre.y() -= settings.baseline * c; // IMU -y is the camera's right
        Eigen::Matrix4d T = imuToCameraAt(centre);
        const double angle = settings.cameraMisalignment.norm();
        // The misalignment is a rotation vector: its length is the angle in radians and its
        // direction the axis. The test avoids dividing by zero when there is none.
        if (angle > 0) {
            const Eigen::Matrix3d turn = Eigen::AngleAxisd(angle, settings.cameraMisalignment / angle).toRotationMatrix();
            T.topLeftCorner<3, 3>() = turn * T.topLeftCorner<3, 3>();
            // Turning the rotation alone would move the camera, so the translation is recomputed
            // to keep T mapping `centre` to zero.
            T.block<3, 1>(0, 3) = -T.topLeftCorner<3, 3>() * centre;
        }
        out.push_back(T);
    }
    return out;
}

std::vector<std::shared_ptr<const tracker::Camera>> rigCameras(const SequenceSettings &settings) {
    std::vector<std::shared_ptr<const tracker::Camera>> out;
    for (int c = 0; c < settings.cameraCount; ++c) out.push_back(pinholeCamera(settings.intrinsics));
    return out;
}

// The middle of the room lowered by a tenth of its height: between floor 0 and ceiling 3 m, z is
// 1.5 - 0.3 = 1.2 m.
Eigen::Vector3d motionCentre(const RoomSettings &room) {
    return 0.5 * (room.minCorner + room.maxCorner)
        + Eigen::Vector3d(0, 0, -0.1 * (room.maxCorner.z() - room.minCorner.z()));
}

SmoothTrajectory sequenceTrajectory(const SequenceSettings &settings) {
    const Eigen::Vector3d centre = motionCentre(settings.room);
    switch (settings.motion) {
    case SequenceMotion::fastRotation:
        return SmoothTrajectory::fastRotation(centre);
    case SequenceMotion::fast:
        return SmoothTrajectory::fast(centre);
    case SequenceMotion::calibration:
        return SmoothTrajectory::calibrationSweep(centre, settings.targetDistance, settings.targetWander);
    case SequenceMotion::corridor:
        // The speed that covers the corridor's length in the sequence's duration.
        return SmoothTrajectory::corridorWalk(centre, settings.corridorLength / settings.duration);
    case SequenceMotion::loop:
        return SmoothTrajectory::loop(centre, settings.loopRadius, settings.loopPeriod);
    case SequenceMotion::roomLoop:
        return roomLoopWalk(centre, settings.loopPeriod);
    case SequenceMotion::handheld:
        break;
    }
    return SmoothTrajectory::handheld(centre);
}

// Where in its motion a moving start begins: 2 to 20 s into it, drawn from
// the seed so that every seed starts in another state.
double movingStartOffset(unsigned seed) {
    // A generator of its own, so the offset depends on the seed alone and not on how many other
    // draws were made.
    std::mt19937 rng(seed * 40503u + 11u);
    return std::uniform_real_distribution<double>(2.0, 20.0)(rng);
}

// The room, with the calibration board hung in front of the sweep's centre:
// its printed face towards world -x (where the rig looks from), the print's
// top up (world +z).
RoomSettings sequenceRoom(const SequenceSettings &settings) {
    RoomSettings room = settings.room;
    if (settings.motion == SequenceMotion::corridor) {
        // The walk starts at the room's motion centre and heads along +x.
        room.maxCorner.x() = motionCentre(settings.room).x() + settings.corridorLength + 5.0;
        return room;
    }
    if (settings.motion != SequenceMotion::calibration) return room;
    KELVARO_ASSERT(settings.target && settings.targetDistance > 0, 95055);
    // Refers to the caller's target, so placing it below changes that object, and sequences
    // sharing a target share its placement.
    CalibrationTarget &target = *settings.target;
    const Eigen::Vector3d right(0, -1, 0), up(0, 0, 1);
    Eigen::Matrix3d R;
    // Tags are read with pattern y up the print; the checkerboard's corner
    // rows run down it (the order the board finder reports them in).
    const bool yUp = target.settings.kind == TargetKind::aprilgrid;
    R.col(0) = right;
    R.col(1) = yUp ? up : Eigen::Vector3d(-up);
    // The cross product keeps R a proper rotation for either direction of y: the pattern's z is
    // world -x with y up and world +x with y down.
    R.col(2) = R.col(0).cross(R.col(1));
    const Eigen::Vector3d boardCentre = motionCentre(room) + Eigen::Vector3d(settings.targetDistance, 0, 0);
    const Eigen::Vector2d c = target.boardCentre();
    // place() gets the position of the pattern's origin, chosen so that the pattern point c lands
    // on boardCentre.
    target.place(R, boardCentre - R * Eigen::Vector3d(c.x(), c.y(), 0));
    room.target = settings.target;
    return room;
}

} // namespace

// The builder takes the imuToCamera member, which must therefore be declared before it. The
// trajectory has to be fully adjusted before the IMU samples are generated, or images and samples
// would follow different motions.
SyntheticSequence::SyntheticSequence(const SequenceSettings &settings, const odometry::Parameters &parameters)
    : settings(settings),
      trajectory(sequenceTrajectory(settings)),
      room(sequenceRoom(settings)),
      imuToCamera(rigExtrinsics(settings)),
      builder(rigCameras(settings), imuToCamera) {
    KELVARO_ASSERT(settings.frameRate > 0 && settings.imuRate > 0 && settings.duration > 0, 95052);
    KELVARO_ASSERT(settings.duration * settings.frameRate < 1e6, 95053);
    KELVARO_ASSERT(settings.pace > 0 && settings.pace <= 10, 95056);
    trajectory.restDuration = settings.restDuration;
    trajectory.rampDuration = settings.rampDuration;
    trajectory.pace = settings.pace;
    // Overrides the rest and ramp copied just above, so the rig is already moving at time 0; a
    // negative motionStart asks for an offset drawn from the seed.
    if (settings.movingStart) {
        trajectory.restDuration = 0;
        trajectory.rampDuration = 0;
        trajectory.motionOffset =
            settings.motionStart >= 0 ? settings.motionStart : movingStartOffset(settings.seed);
    }
    frames = static_cast<int>(std::floor(settings.duration * settings.frameRate));
    if (settings.imuNoise) {
        noise = settings.imu;
        noise.drawInitialBiases(settings.gyroscopeBiasSize, settings.accelerometerBiasSize, settings.seed);
    }
    // Goes 0.1 s past the last frame, the same margin play() delivers. With 10 s at 20 Hz the last
    // of 200 frames is at 9.975 s, so samples reach 10.075 s.
    imuSamples = generateImu(trajectory, settings.imuRate, frameTime(frames - 1) + 0.1, noise, settings.seed,
        parameters.odometry.gravityMagnitude);
}

void SyntheticSequence::configureImu(odometry::Parameters &parameters) const {
    // The qualifier is needed because the member's name hides the free function. Without IMU noise
    // no biases were drawn, so their sizes are given as zero.
    test::configureImu(parameters, noise, settings.imuNoise ? settings.gyroscopeBiasSize : 0.0,
        settings.imuNoise ? settings.accelerometerBiasSize : 0.0);
}

// Frames sit in the middle of their period: at 20 Hz frame 0 is at 0.025 s, which leaves room for
// IMU samples before the first image.
double SyntheticSequence::frameTime(int k) const { return (k + 0.5) / settings.frameRate; }

void SyntheticSequence::cameraPose(int camera, double time, Eigen::Matrix3d &cameraToWorld,
    Eigen::Vector3d &centre) const {
    const TrajectoryState state = trajectory.at(time);
    const Eigen::Matrix4d &T = imuToCamera.at(static_cast<std::size_t>(camera));
    const Eigen::Matrix3d A = T.topLeftCorner<3, 3>();
    cameraToWorld = state.imuToWorld * A.transpose();
    // Inverts the extrinsic to get the camera centre in the IMU frame, then carries it into the
    // world.
    centre = state.position + state.imuToWorld * (-A.transpose() * T.topRightCorner<3, 1>());
}

std::vector<cv::Mat> SyntheticSequence::render(int k) const {
    std::vector<cv::Mat> images;
    for (int c = 0; c < settings.cameraCount; ++c) {
        Eigen::Matrix3d R;
        Eigen::Vector3d centre;
        cameraPose(c, frameTime(k), R, centre);
        cv::Mat image = room.render(settings.intrinsics, R, centre);
        addImageNoise(image, k, c);
        images.push_back(image);
    }
    return images;
}

void SyntheticSequence::addImageNoise(cv::Mat &image, int k, int camera) const {
    // Written as a negation so that NaN also leaves the image unchanged.
    if (!(settings.imageNoise > 0)) return;
    KELVARO_ASSERT(image.type() == CV_8UC1, 95054);
    cv::Mat noisy;
    // The sum is made in float so that negative noise survives; converting back rounds and clamps
    // to 0..255.
    image.convertTo(noisy, CV_32F);
    cv::Mat noise(image.size(), CV_32F);
    // Frame and camera are packed as k * 16 + camera, so frame 3 of camera 1 adds 49 and the
    // cameras of one frame get different noise.
    cv::RNG rng(static_cast<std::uint64_t>(settings.seed) * 1000003u + static_cast<std::uint64_t>(k) * 16u
        + static_cast<std::uint64_t>(camera));
    rng.fill(noise, cv::RNG::NORMAL, 0.0, settings.imageNoise);
    noisy += noise;
    noisy.convertTo(image, CV_8U);
}

std::shared_ptr<tracker::FrameSet> SyntheticSequence::frameSet(int k, const std::vector<cv::Mat> &images,
    const odometry::Parameters &parameters) {
    auto set = builder.build(images, frameTime(k), k, parameters);
    set->number = k;
    return set;
}

std::shared_ptr<tracker::FrameSet> SyntheticSequence::frameSet(int k, const odometry::Parameters &parameters) {
    return frameSet(k, render(k), parameters);
}

void SyntheticSequence::play(int frameLimit, const std::function<void(const ImuSample &)> &onImu,
    const std::function<void(int frame)> &onFrame) const {
    // A negative limit, or one beyond the sequence, means all frames.
    const int count = frameLimit < 0 || frameLimit > frames ? frames : frameLimit;
    const double end = count > 0 ? frameTime(count - 1) + 0.1 : 0.1;
    std::size_t i = 0;
    for (int k = 0; k < count; ++k) {
        // `i` carries on from frame to frame, so each sample is delivered once; a sample at
        // exactly the frame's time goes before the frame.
        for (; i < imuSamples.size() && imuSamples[i].time <= frameTime(k); ++i) onImu(imuSamples[i]);
        onFrame(k);
    }
    // Delivers the samples up to 0.1 s after the last frame played. With a limit of 10 at 20 Hz,
    // that frame is at 0.475 s and the samples stop at 0.575 s.
    for (; i < imuSamples.size() && imuSamples[i].time <= end; ++i) onImu(imuSamples[i]);
}

std::string SyntheticSequence::calibrationJson() const {
    // The cameras share one set of intrinsics, and the extrinsics are those used for rendering,
    // misalignment included.
    return pinholeCalibrationJson(
        std::vector<PinholeIntrinsics>(static_cast<std::size_t>(settings.cameraCount), settings.intrinsics),
        imuToCamera);
}

} // namespace test
} // namespace kelvaro
