#ifndef KELVARO_ODOMETRY_SESSION_SLAM_HANDLER_HPP
#define KELVARO_ODOMETRY_SESSION_SLAM_HANDLER_HPP

// The EKF session's link to the SLAM service. Only the interface exists in
// this version: `useSlam` is rejected when the odometry control is built.

#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/session/tracker_control.hpp"
#include "odometry/visual/visual_update.hpp"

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

// Throws "Kelvaro error: useSlam is not available in this version".
std::unique_ptr<SlamHandler> createSlamHandler(
    SessionCore *core, CoordinateTransformer *transformer, PointCloudHandler *pointCloudHandler);

} // namespace odometry
} // namespace kelvaro

#endif
