#ifndef KELVARO_SLAM_FACTOR_GRAPH_VIO_HPP
#define KELVARO_SLAM_FACTOR_GRAPH_VIO_HPP

// The VIO side of the factor-graph back end: a sliding window of keyframes,
// one per frame, placed by IMU pre-integration and linked by IMU factors,
// with map points from the tracks, adjusted by a VIO bundle adjustment on
// every frame and cut back to `cameraTrailLength` keyframes by merging IMU
// links and marginalising the oldest keyframe into a dense prior. Absolute
// pose samples become keyframe priors, and the map is aligned to them once.
//
// The base shared by the factor-graph drivers keeps the map-point id
// counter, the keyframe creator and the optional absolute pose aligner, and
// refuses what the factor-graph path does not support.
//
// Threads: everything runs on the caller's thread (the odometry processing
// thread); nothing is locked.

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "slam/map/slam.hpp"
#include "slam/step/sync_slam_base.hpp"

namespace kelvaro {
namespace odometry {
class DebugAPI;
class Output;
struct Parameters;
} // namespace odometry

namespace aft {

class AbsolutePoseAligner;
class KeyFrameCreator;
struct VioSample;

// Map-point ids of the SLAM side start here; the VIO side's stay below.
constexpr std::uint32_t kSlamSideFirstMapPointId = 1000000000u;

// The VIO side's own copy of the settings: the caller's, with the window's
// size, solver and robust loss set for this side.
odometry::Parameters vioSideParameters(const odometry::Parameters &parameters);

// Throws before the VIO side's map-point ids could run into the SLAM side's
// range: ids drawn for tracks that make no point use it up on long runs.
void checkMapPointIdRoom(std::uint32_t nextMapPointId);

class SyncSlamBase : public slam::SyncSlamBase {
public:
    ~SyncSlamBase() override;

protected:
    // Refuses `useLandmarks` ("Kelvaro error: x:83"), a non-empty
    // `mapLoadPath` (x:84) and `icpEnabled` (x:85).
    SyncSlamBase(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher, bool isVioSide);

    std::uint32_t nextMapPointId = 1;
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<AbsolutePoseAligner> absolutePoseAligner;
};

} // namespace aft

namespace slam {

class MapSuccession;

class SlamAft {
public:
    virtual ~SlamAft() = default;
    // Completes the keyframe that the last addVioSample started with the
    // frame's tracker data, runs the window's work and fills the output
    // (status 3 when that work failed). False when no keyframe is pending.
    virtual bool process(Slam::Input &input, odometry::Output &output) = 0;
    // Propagates the IMU; for a sample with a frame starts a keyframe and
    // returns true with its predicted pose: position, and orientation
    // (w, x, y, z) in the odometry's convention.
    virtual bool addVioSample(const aft::VioSample &sample, Eigen::Vector3d &position, Eigen::Vector4d &orientation) = 0;
    // The id the next map point of this side gets.
    virtual std::uint32_t nextMapPointId() const = 0;
    // Once after the SLAM side's answers moved the window since the last
    // call: the rigid move they gave it (world to world, the newest moved
    // keyframe's), so that what was judged on the outputs before can be
    // carried along.
    virtual bool takeWindowMove(Eigen::Matrix3d &rotation, Eigen::Vector3d &translation) = 0;
};

// With `useSlam` the SLAM side runs behind the window (its back end gets
// `context`); the debug API may be null. The succession, shared by the
// windows of one odometry, lets the map of a window started again after a
// tracking loss replace the former one (see makeBackEnd); without one each
// SLAM side finishes its own run.
std::unique_ptr<SlamAft> makeSyncVio(const odometry::Parameters &parameters, void *context,
    odometry::DebugAPI *debugApi, std::shared_ptr<MapSuccession> succession = nullptr);

} // namespace slam
} // namespace kelvaro

#endif
