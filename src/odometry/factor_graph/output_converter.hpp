#ifndef KELVARO_SLAM_OUTPUT_CONVERTER_HPP
#define KELVARO_SLAM_OUTPUT_CONVERTER_HPP

// The odometry output of the factor-graph VIO side: pose, velocity and
// biases of the newest keyframe, a status, the pose trail of the other
// keyframes (newest first) and the points the newest keyframe observes.
// Keyframe poses hold IMU-to-map orientations; the output's orientation is
// their conjugate, in the odometry's (w, x, y, z) convention. Output vectors
// come from pools, so steady state allocates only when a vector grows.
//
// One thread: the VIO side's.

#include <memory>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {
class Output;
struct Parameters;
} // namespace odometry
namespace slam {
class Map;
struct KeyFrame;
} // namespace slam

namespace aft {

class KeyFrameCreator;
struct VioSample;

class OutputConverter {
public:
    // Values of Output::status written here.
    enum class Status : int { Uninitialized = 0, Tracking = 2, Lost = 3 };

    virtual ~OutputConverter() = default;
    virtual void reset(odometry::Output &output) = 0;
    virtual void convert(const slam::Map &map, const slam::KeyFrame &kf, const VioSample &sample, bool optimised,
        bool failed, odometry::Output &output) = 0;
    // kf's position and its orientation in the output convention (w, x, y, z).
    virtual void keyFramePose(const slam::KeyFrame &kf, Eigen::Vector3d &position, Eigen::Vector4d &orientation) = 0;
};

// The creator (not owned) gives the track of each map point.
std::unique_ptr<OutputConverter> makeOutputConverter(
    const odometry::Parameters &parameters, const KeyFrameCreator &keyFrameCreator);

} // namespace aft
} // namespace kelvaro

#endif
