#ifndef KELVARO_ODOMETRY_SESSION_SLAM_HANDLER_HPP
#define KELVARO_ODOMETRY_SESSION_SLAM_HANDLER_HPP

// The EKF session's link to the SLAM service: chooses keyframes among the
// tracked frames, holds each back for `delayFrames` frames, sends it with the
// filter's pose trail and uncertainties to the SLAM service, and applies the
// results that come back: the SLAM map's alignment with the odometry world
// and its map points in odometry coordinates.
//
// Threads: every call on the odometry processing thread; the service runs
// the SLAM steps on its own worker.

#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/session/tracker_control.hpp"
#include "odometry/visual/visual_update.hpp"
#include "slam/map/slam.hpp"

namespace kelvaro {

struct PointCloudData;

namespace tracker {
class FrameImpl;
class FrameSet;
}
namespace util {
struct LidarSample;
}
namespace odometry {

class CoordinateTransformer;
class DebugAPI;
class EKF;
class EKFVioAdapter;
class ExternalPoseState;
class PointCloudHandler;
class TrackStore;
struct SessionCore;

class SlamHandler {
public:
    // Hands the frame to SLAM and applies finished results; true when a
    // result was applied in this call.
    virtual bool processFrame(
        const Eigen::Vector3d &gyroscope,
        EKF &ekf,
        TrackStore &trackStore,
        EKFVioAdapter &adapter,
        const std::vector<VisualUpdateTrackResult> &frameResults,
        ExternalPoseState *externalPoseState,
        VisualUpdate &visualUpdate,
        int trackingStatus,
        std::shared_ptr<tracker::FrameSet> frameSet,
        const std::vector<std::shared_ptr<util::LidarSample>> &lidar,
        const std::vector<tracker::FrameImpl *> &frames,
        const TrackerControl::Output &trackerOutput,
        bool newTrailPose,
        bool &keepNextFrame,
        bool &lostRequest) = 0;
    virtual const std::vector<SlamMapPoint> &mapPoints() const = 0;
    virtual const std::unordered_map<int, int> &mapPointIndex() const = 0;
    virtual std::shared_ptr<const PointCloudData> slamPointCloud() const = 0;
    virtual bool holdsTrackingForSlam() const = 0;
    virtual bool resultFlag() const = 0;
    virtual void connectDebugApi(DebugAPI &debugApi, int first, int second) = 0;
    virtual ~SlamHandler() = default;
};

// With `useSlam`, builds the SLAM service (the given one when not null, for
// tests). Throws "Kelvaro error: Invalid SLAM config: ..." when the camera
// trail cannot hold a keyframe until its result is due.
std::unique_ptr<SlamHandler> createSlamHandler(SessionCore *core, CoordinateTransformer *transformer,
    PointCloudHandler *pointCloudHandler, std::unique_ptr<slam::Slam> service = nullptr);

} // namespace odometry
} // namespace kelvaro

#endif
