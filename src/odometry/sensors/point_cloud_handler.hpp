#ifndef KELVARO_ODOMETRY_SENSORS_POINT_CLOUD_HANDLER_HPP
#define KELVARO_ODOMETRY_SENSORS_POINT_CLOUD_HANDLER_HPP

// 3-D data that accompanies frames and keyframes: depth for feature tracks,
// the coloured cloud of a frame set with depth, the lidar cloud of a keyframe, the world points of the tracks seen in each
// camera and the projection of map points into the cameras. Runs on the
// odometry processing thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/track.hpp"

namespace cv {
class Mat;
}

namespace kelvaro {

// A dense or lidar point cloud.
struct PointCloudData {
    std::vector<Eigen::Vector3f> positions;
    std::vector<Eigen::Vector3f> normals; // empty or one per position
    std::int32_t colorChannels = 0;       // 1 grey, 3 colour, 0 none
    std::vector<std::uint8_t> colors;     // colorChannels bytes per position
    std::array<float, 3> extra = {{0, 0, 0}};

    void clear() {
        positions.clear();
        normals.clear();
        colors.clear();
    }
};

namespace tracker {
class FrameImpl;
class FrameSet;
} // namespace tracker
namespace util {
struct LidarSample;
}
namespace odometry {

class DebugPublisher;
class EKFVioAdapter;
class TrackStore;
class VioAdapter;
struct Parameters;
struct PointFeature;

// A track's world point as seen in one camera of the newest frame.
struct TrackPoint {
    std::int32_t trackId = 0;
    std::uint8_t flag = 1;
    float pixel[2] = {0, 0};
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

class PointCloudHandler {
public:
    virtual ~PointCloudHandler();
    // The keyframe's lidar cloud from the newest buffered scan; older scans
    // are dropped, the used one is removed. A scan without points stays
    // buffered and gives an empty cloud. A scan whose model has no
    // calibration throws "Missing `imuToLidar` matrix (kind %d). ...".
    virtual void buildLidarCloud(const VioAdapter &adapter, std::vector<std::shared_ptr<util::LidarSample>> &lidarBuffer,
        PointCloudData &cloud, int id, const Eigen::Matrix4d &worldToCamera) = 0;
    // The cloud of the frame set's depth frame (the second (image, depth) pair,
    // else the first, else the first tracker frame), coloured from the pair's
    // image as seen by the first frame's camera; the colours are also written
    // into the depth frame's own cloud. Points that do not project into the
    // image get zero colour. Without depth an empty cloud is published. Does
    // nothing unless depth point clouds or the dense reconstruction are
    // switched on; an empty frame list throws std::out_of_range.
    virtual void colourDepthCloud(
        const tracker::FrameSet &frameSet, const std::vector<const tracker::FrameImpl *> &frames) = 0;
    // Makes sure the frame set's depth frames exist (stereo depth of a
    // rectified pair is computed here) before anything reads them.
    virtual void prepareDepth(const tracker::FrameSet &frameSet, const std::vector<const tracker::FrameImpl *> &frames,
        const std::vector<tracker::Feature> &tracks) = 0;
    // World points of the newest trail frame's tracks, per camera.
    virtual void collectTrackPoints(EKFVioAdapter &adapter, const TrackStore &trackStore,
        const std::vector<const tracker::FrameImpl *> &frames, std::vector<TrackPoint> &out) = 0;
    // With track depths from depth frames switched on and at least two
    // frames: prepares the depth and sets the depth of every track seen first
    // in camera 0 to the distance at its pixel, -1 where there is none
    // (never 0 or a non-finite value). Other tracks keep their depth.
    virtual void fillTrackDepths(const tracker::FrameSet &frameSet,
        const std::vector<const tracker::FrameImpl *> &frames, std::vector<tracker::Feature> &tracks) = 0;
    // Appends the world points of the newest frame's tracks that have depth.
    virtual void addDepthPoints(const VioAdapter &adapter, const TrackStore &trackStore,
        const std::vector<const tracker::FrameImpl *> &frames, const tracker::FrameSet &frameSet,
        std::vector<PointFeature> &points) = 0;
    // Not owned; null disconnects.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

std::unique_ptr<PointCloudHandler> createPointCloudHandler(const Parameters &parameters);

// For each frame, the pixel of every point as two floats, (-1, -1) where the
// frame's camera cannot project it; frames that are absent get empty lists.
void projectPointsToFrames(const VioAdapter &adapter, const std::vector<const tracker::FrameImpl *> &frames,
    const std::vector<Eigen::Vector3d> &points, std::vector<std::vector<Eigen::Vector2f>> &out);

// The colour of an 8-bit image at (x, y): 0 outside the image, else the
// channel count written to `out` (grey repeated three times; 3 or 4 bytes as
// stored), first and third bytes exchanged when asked. Other channel counts
// throw "invalid number of channels".
int sampleImageColor(const cv::Mat &image, int x, int y, std::uint8_t out[4], bool swapFirstAndThird);

} // namespace odometry
} // namespace kelvaro

#endif
