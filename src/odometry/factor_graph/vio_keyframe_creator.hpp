#ifndef KELVARO_SLAM_VIO_KEYFRAME_CREATOR_HPP
#define KELVARO_SLAM_VIO_KEYFRAME_CREATOR_HPP

// The keyframes of the factor-graph back end: every VIO sample is
// pre-integrated from the newest keyframe; a sample with a frame starts a
// keyframe placed by that integration and linked to its predecessor by the
// interval's IMU factor, which the frame's cameras and map points complete.
// Keyframe poses are IMU-to-map (the conjugate of the odometry's orientation
// convention); keyframe and map-point ids start at 1 on the VIO side.
//
// One thread: the owner's (the odometry processing thread on the VIO side).

#include <array>
#include <cstdint>
#include <memory>

#include "slam/map/slam.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}
namespace slam {
class DebugPublisher;
class Map;
} // namespace slam

namespace aft {

// The VIO state of one odometry sample.
struct VioSample {
    double time = 0; // seconds
    bool hasFrame = false;
    std::array<float, 3> gyroscope{};     // rad/s, IMU frame
    std::array<float, 3> accelerometer{}; // m/s^2, IMU frame
    std::array<double, 3> position{};     // IMU in the VIO world
    // IMU-to-world, stored x, y, z, w: the conjugate of the odometry's
    // (world-to-IMU) orientation.
    std::array<float, 4> orientation{0, 0, 0, 1};
    // How the odometry started, read for the first keyframe only. With
    // gravityKnown the orientation's tilt is the start's estimate of gravity
    // and is kept; without it the first keyframe is levelled by this
    // sample's accelerometer reading. The velocity (world, m/s) and its
    // standard deviation (m/s) anchor the first keyframe; a deviation of 0
    // means a start at rest (zero velocity, the configured uncertainty).
    bool gravityKnown = false;
    std::array<double, 3> velocity{};
    double velocityStd = 0;
    // With hasBiases, the biases (IMU frame) the first keyframe starts from
    // (a start again keeps the former window's estimates; its prior stays
    // the configured one). Zero without; both zero when either is not
    // finite; each zero beyond kMaxStartBiasDeviations of its configured
    // initial deviation.
    bool hasBiases = false;
    std::array<double, 3> gyroscopeBias{};     // rad/s
    std::array<double, 3> accelerometerBias{}; // m/s^2
};

// Biases farther from zero than this many configured initial standard
// deviations are no estimate a window can have made soundly.
constexpr double kMaxStartBiasDeviations = 10.0;

class KeyFrameCreator {
public:
    virtual ~KeyFrameCreator() = default;
    // Propagates the IMU over the interval since the previous sample with
    // the mean of its two readings and, for a sample with a frame, starts the map's
    // pending keyframe; true when one was started. No keyframe when the
    // interval since the previous one added no IMU time.
    virtual bool addVioSample(slam::Map &map, const VioSample &sample) = 0;
    // Completes the pending keyframe with the frame: frame number, time,
    // cameras, map points from the tracks and, every keyframe interval, from
    // the frame's own key points.
    virtual void processKeyFrame(slam::Map &map, const slam::Slam::Input &input) = 0;
    // SLAM side: refreshes the map's cameras from the frame set and creates
    // map points for the newest keyframe from the frame's own key points;
    // true when some were matched or created.
    virtual bool processSlamKeyFrame(slam::Map &map, const tracker::FrameSet &frameSet) = 0;
    // The tracker track of a map point, or -1.
    virtual int trackOfMapPoint(int mapPointId) const = 0;
};

// The counter, parameters and publisher (may be null) must outlive it.
std::unique_ptr<KeyFrameCreator> makeKeyFrameCreator(std::uint32_t *nextMapPointId,
    const odometry::Parameters &parameters, bool vioSide, slam::DebugPublisher *debugPublisher);

// The first keyframe's orientation (IMU-to-world, x, y, z, w): level from
// the accelerometer reading, the heading of `sampleOrientation` (IMU-to-world).
Eigen::Quaterniond initialKeyFrameOrientation(
    const std::array<float, 3> &accelerometer, const Eigen::Quaterniond &sampleOrientation);

} // namespace aft
} // namespace kelvaro

#endif
