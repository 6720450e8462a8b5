#ifndef KELVARO_ODOMETRY_POINT_CLOUD_HANDLER_HPP
#define KELVARO_ODOMETRY_POINT_CLOUD_HANDLER_HPP

// 3-D data that accompanies frames: depth for feature tracks and the points
// of tracks seen with depth. This version serves frame sets without depth
// input; depth and lidar clouds are not produced yet.

#include <memory>
#include <vector>

#include "tracker/track.hpp"

namespace kelvaro {
namespace tracker {
class FrameImpl;
class FrameSet;
} // namespace tracker
namespace odometry {

class DebugPublisher;
class TrackStore;
class VioAdapter;
struct Parameters;
struct PointFeature;

class PointCloudHandler {
public:
    virtual ~PointCloudHandler();
    // Makes sure the frame set's depth data exists before the tracks use it.
    virtual void prepareDepth(const tracker::FrameSet &frameSet, const std::vector<const tracker::FrameImpl *> &frames,
        const std::vector<tracker::Feature> &tracks) = 0;
    // Appends the world points of the newest frame's tracks that have depth.
    virtual void addDepthPoints(const VioAdapter &adapter, const TrackStore &trackStore,
        const std::vector<const tracker::FrameImpl *> &frames, const tracker::FrameSet &frameSet,
        std::vector<PointFeature> &points) = 0;
    // Not owned; null disconnects.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

std::unique_ptr<PointCloudHandler> createPointCloudHandler(const Parameters &parameters);

} // namespace odometry
} // namespace kelvaro

#endif
