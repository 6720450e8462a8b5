/*
 * Builds the point data that goes with camera frames: clouds from lidar scans or depth frames,
 * world points from visual tracks, and depths for individual tracks. The handler picks the scan,
 * calibration or depth frame to use, and a debug publisher, when set, receives the clouds. Frame
 * lists, the lidar work list and the last depth cloud are members reused between calls, so two
 * threads must not use one handler at once. Projection and pixel sampling are free functions that
 * keep no state.
 */
#include "odometry/sensors/point_cloud_handler.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "odometry/sensors/lidar_point_cloud.hpp"
#include "odometry/sync/output.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/visual/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"
#include "util/point_colors.hpp"

namespace kelvaro {
namespace odometry {

PointCloudHandler::~PointCloudHandler() = default;

namespace {

// Zero channels give empty colours. In the three-channel case an incomplete last triple is
// ignored, so 7 bytes yield two colours.
util::PointColors colorsOf(const PointCloudData &cloud) {
    util::PointColors colors;
    if (cloud.colorChannels == 1) {
        for (std::uint8_t c : cloud.colors) colors.addGray(c);
    } else if (cloud.colorChannels == 3) {
        for (std::size_t i = 0; i + 2 < cloud.colors.size(); i += 3) colors.addRgb(&cloud.colors[i]);
    }
    return colors;
}

// Depth frames are wanted when either source of them is switched on: stereo
// depth computed from the frame set's images or the depth maps of
// (image, depth) pairs.
bool depthFramesEnabled(const Parameters &parameters) {
    return parameters.tracker.pointCloudFromFrames || parameters.tracker.pointCloudFromDepth;
}

// Keyframe depth clouds are coloured for the depth point clouds and for the
// dense reconstruction, whose vertex confidence and texture sources come
// only from coloured samples: without colours an RGB-D recording would mesh
// as if it had no colour image.
bool depthCloudColoursWanted(const Parameters &parameters) {
    return depthFramesEnabled(parameters) || parameters.slam.reconstructionEnabled;
}

// The frame whose depth frame holds the frame set's depth and the frame
// whose image goes with it: the second (image, depth) pair, else the first,
// else the first tracker frame for both.
struct DepthSource {
    const tracker::FrameImpl *depth = nullptr;
    const tracker::FrameImpl *image = nullptr;
};

// The pairs hold (image, depth) while the result lists depth first, hence the swapped order.
// Without a pair both pointers equal firstFrame, which may be null, so callers must check before
// using them.
DepthSource depthSourceOf(const tracker::FrameSet &frameSet, const tracker::FrameImpl *firstFrame) {
    if (frameSet.hasSecondDepthPair()) {
        const auto pair = frameSet.getSecondDepthPair();
        return {pair.second, pair.first};
    }
    if (frameSet.hasFirstDepthPair()) {
        const auto pair = frameSet.getFirstDepthPair();
        return {pair.second, pair.first};
    }
    return {firstFrame, firstFrame};
}

// A pixel as integers when it can be truncated to one; NaN or huge values
// would make the conversion undefined.
bool truncatedPixel(const Eigen::Vector2d &pixel, int &x, int &y) {
    constexpr double LIMIT = static_cast<double>(std::numeric_limits<int>::max());
    // The comparison is negated so that NaN, for which it is false, is rejected. Truncation drops
    // the fraction: 12.9 becomes 12.
    if (!(std::abs(pixel.x()) < LIMIT && std::abs(pixel.y()) < LIMIT)) return false;
    x = static_cast<int>(pixel.x());
    y = static_cast<int>(pixel.y());
    return true;
}

class PointCloudHandlerImpl : public PointCloudHandler {
public:
    explicit PointCloudHandlerImpl(const Parameters &parameters) : parameters(parameters) {}

    // The cloud argument hides the member of the same name, so the last depth cloud is left alone.
    // A scan leaves the buffer only after a cloud was built from it; on an early return or an
    // exception the newest scan stays for a later call.
    void buildLidarCloud(const VioAdapter &adapter, std::vector<std::shared_ptr<util::LidarSample>> &buffer,
        PointCloudData &cloud, int id, const Eigen::Matrix4d &worldToCamera) override {
        cloud.clear();
        // Only the newest scan is used: of four waiting scans the first three are discarded.
        if (buffer.size() > 1) buffer.erase(buffer.begin(), buffer.end() - 1);
        if (buffer.empty()) return;
        const std::shared_ptr<util::LidarSample> &sample = buffer.front();
        // An empty slot or a scan without points waits for the next keyframe.
        if (!sample || sample->points.empty() || adapter.trailSize() == 0) return;
        const LidarCalibration *calibration = nullptr;
        // If several calibrations share the scan's model, the first one wins.
        for (const LidarCalibration &c : parameters.lidars) {
            if (c.model == sample->model) {
                calibration = &c;
                break;
            }
        }
        if (!calibration) {
            util::throwErrorf(
                "Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.", sample->model);
        }
        warnAboutNonFinitePoints(*sample);
        buildLidarPointCloud(*sample, worldToCamera, cloud, *calibration, adapter, parameters, lidarWork);
        if (debugPublisher) debugPublisher->publishPointCloud(id, cloud, colorsOf(cloud), 1.0f);
        // This must stay last: sample is a reference to this buffer element and dangles once it is
        // erased.
        buffer.erase(buffer.begin());
    }

    // Copies the depth frame's points, finds a colour for each by projecting it into the image,
    // and stores the colours both in the handler's cloud and in the cloud obtained from the depth
    // frame. When colours are wanted, frames must not be empty, since at(0) throws
    // std::out_of_range.
    void colourDepthCloud(
        const tracker::FrameSet &frameSet, const std::vector<const tracker::FrameImpl *> &frames) override {
        if (!depthCloudColoursWanted(parameters)) return;
        const tracker::FrameImpl *first = frames.at(0);
        frameSet.getTrackerFrames(frameList);
        const DepthSource source = depthSourceOf(frameSet, frameList.empty() ? nullptr : frameList.front());
        const std::shared_ptr<tracker::DepthFrame> depth = source.depth ? source.depth->depthFrame : nullptr;
        cloud.clear();
        cloud.colorChannels = 0;
        if (!depth || !depth->hasDepthBitmap()) {
            // A frame set without depth still publishes, with an empty cloud under its number.
            if (debugPublisher) debugPublisher->publishPointCloud(frameSet.number, cloud, util::PointColors(), 1.0f);
            return;
        }
        util::PointCloud &depthCloud = *depth->getPointCloud();
        cloud.positions = depthCloud.points;
        cloud.normals = depthCloud.normals;

        const util::Bitmap *image = nullptr;
        // The colour bitmap is preferred over the plain one. With neither, image stays null and
        // the points get zero colours.
        if (source.image) image = source.image->colorBitmap ? source.image->colorBitmap.get() : source.image->bitmap.get();
        const tracker::Camera *camera = first && first->camera ? first->camera.get() : nullptr;
        // Images with several channels store three bytes per point, while a grey or missing image
        // stores one. A fourth channel is read but not kept.
        const int channels = image && image->asMat().channels() > 1 ? 3 : 1;
        cloud.colors.reserve(cloud.positions.size() * static_cast<std::size_t>(channels));
        for (const Eigen::Vector3f &position : cloud.positions) {
            // Four bytes are needed because sampleImageColor writes a fourth one for four-channel
            // images.
            std::uint8_t color[4] = {0, 0, 0, 0};
            Eigen::Vector2d pixel;
            int x = 0, y = 0;
            // Outside the image the colour stays zero.
            if (image && camera && camera->rayToPixel(position.cast<double>(), pixel) && truncatedPixel(pixel, x, y)) {
                sampleImageColor(image->asMat(), x, y, color, false);
            }
            // Points without a pixel are appended too, so point k starts at byte k * channels:
            // with three channels point 5 starts at byte 15.
            cloud.colors.insert(cloud.colors.end(), color, color + channels);
        }
        cloud.colorChannels = channels;
        depthCloud.colors.clear();
        depthCloud.colors.channels = channels;
        depthCloud.colors.data = cloud.colors;
        if (debugPublisher) debugPublisher->publishPointCloud(frameSet.number, cloud, colorsOf(cloud), 1.0f);
    }

    void prepareDepth(const tracker::FrameSet &frameSet, const std::vector<const tracker::FrameImpl *> &,
        const std::vector<tracker::Feature> &) override {
        frameSet.getTrackerFrames(frameList);
        // Built on the first call and then kept. Only the frame set matters to this method; its
        // other arguments are ignored.
        if (!depthFactory) depthFactory = tracker::DepthFrameFactory::build(parameters);
        depthFactory->computeStereoDepth(frameList);
    }

    // Each track entry is considered only under its firstCamera, so it yields at most one point
    // even when several cameras see it. The trail camera poses are refreshed before the
    // empty-trail check, so that happens even when no points come out. World positions come from
    // the adapter's prediction, and tracks it cannot predict are left out.
    void collectTrackPoints(EKFVioAdapter &adapter, const TrackStore &trackStore,
        const std::vector<const tracker::FrameImpl *> &frames, std::vector<TrackPoint> &out) override {
        adapter.updateTrailCameraPoses(frames);
        out.clear();
        cameraIndices.clear();
        if (trackStore.trailSize() == 0) return;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const tracker::FrameImpl *frame = frames[i];
            if (!frame || !frame->camera) continue;
            const Eigen::Matrix4d w = adapter.worldToCameraNow(frame->getImuToCamera());
            for (const auto &entry : trackStore.frame(0).tracks) {
                const TrackObservation &observation = entry.second;
                if (observation.firstCamera != static_cast<int>(i)) continue;
                const Eigen::Vector2d pixel = observation.cameras[0].pixel;
                Eigen::Vector3d ray;
                // The ray itself is not used; the call only drops pixels the camera model cannot
                // turn into one.
                if (!frame->camera->pixelToRay(pixel, ray)) continue;
                Eigen::Vector3d world;
                if (!adapter.predictTrackPointWithLimits(entry.first, parameters, true, world)) continue;
                const Eigen::Vector3d inCamera = w.topLeftCorner<3, 3>() * world + w.block<3, 1>(0, 3);
                // With a precision of 0 this matches exact zeros only: a point at the camera
                // centre, which has no viewing direction.
                if (inCamera.isZero(0)) continue;
                TrackPoint point;
                point.trackId = entry.first;
                point.flag = 1;
                point.pixel[0] = static_cast<float>(pixel.x());
                point.pixel[1] = static_cast<float>(pixel.y());
                point.position = world;
                out.push_back(point);
                if (debugPublisher) cameraIndices.push_back(static_cast<int>(i));
            }
        }
    }

    // Sets the depth of tracks whose first camera is 0, with -1 meaning no depth; other tracks
    // keep theirs. Nothing changes when track depth is off, fewer than two frames are given or no
    // depth frame is found.
    void fillTrackDepths(const tracker::FrameSet &frameSet, const std::vector<const tracker::FrameImpl *> &frames,
        std::vector<tracker::Feature> &tracks) override {
        if (!parameters.odometry.useTrackDepth || frames.size() < 2 || !depthFramesEnabled(parameters)) return;
        // Runs before the depth frame is fetched and read below, because the stereo depth is
        // computed here.
        prepareDepth(frameSet, frames, tracks);
        const DepthSource source = depthSourceOf(frameSet, frames[0]);
        tracker::DepthFrame *depth = source.depth ? source.depth->depthFrame.get() : nullptr;
        if (!depth) return;
        for (tracker::Feature &track : tracks) {
            if (track.camera[0] != 0) continue;
            const float x = track.point[0].x, y = track.point[0].y;
            // A depth of 0 or NaN would pass later "has depth" checks and put
            // the point at the camera centre; both mean "no depth".
            float distance = -1.0f;
            if (std::isfinite(x) && std::isfinite(y)) distance = depth->getDistance(x, y);
            track.depth = std::isfinite(distance) && distance > 0 ? distance : -1.0f;
        }
    }

    // Stereo and depth tracks of the newest frame carry a point in their
    // first camera (inverse-depth form); those become world points.
    void addDepthPoints(const VioAdapter &adapter, const TrackStore &trackStore,
        const std::vector<const tracker::FrameImpl *> &frames, const tracker::FrameSet &,
        std::vector<PointFeature> &points) override
    {
        if (trackStore.trailSize() == 0 || frames.empty() || !frames[0]) return;
        const Eigen::Matrix4d cameraToWorld = adapter.cameraPoseNow(frames[0]->getImuToCamera());
        for (const auto &entry : trackStore.frame(0).tracks) {
            const TrackObservation &observation = entry.second;
            // The test on z is negated so that NaN is rejected along with zero and negative
            // values, none of which give a usable depth.
            if (observation.firstCamera != 0 || !(observation.point.z() > 0)) continue;
            const Eigen::Vector3d p = observation.point;
            // The stored form is (X/Z, Y/Z, 1/Z): a stored (0.2, -0.1, 0.5) has depth 1 / 0.5 = 2
            // and becomes the point (0.4, -0.2, 2).
            const Eigen::Vector3d inCamera(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
            PointFeature feature;
            feature.id = entry.first;
            feature.status = 1;
            feature.pixelCoordinates = observation.cameras[0].pixel.cast<float>();
            feature.position = cameraToWorld.topLeftCorner<3, 3>() * inCamera + cameraToWorld.block<3, 1>(0, 3);
            // Points are appended to what the caller already has; unlike collectTrackPoints, this
            // method does not clear its output.
            points.push_back(feature);
        }
    }

    // The publisher is not owned, so it must outlive its use here; null switches publishing off.
    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

private:
    // The cloud builder skips such points; say so once for each run of
    // scans that hold them.
    void warnAboutNonFinitePoints(const util::LidarSample &sample) {
        bool bad = false;
        for (const util::LidarSample::Point &p : sample.points) {
            // Points already marked invalid do not count, whatever values they hold.
            if (p.valid && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(p.time)
                    && std::isfinite(p.intensity))) {
                bad = true;
                break;
            }
        }
        // For scans that are bad, bad, good, bad, the warning appears at the first and the fourth.
        if (bad && !inBadLidarRun) util::warn("Ignoring lidar points with non-finite values");
        inBadLidarRun = bad;
    }

    // Held by reference, so the parameters must outlive the handler.
    const Parameters &parameters;
    std::unique_ptr<tracker::DepthFrameFactory> depthFactory; // created on first use
    DebugPublisher *debugPublisher = nullptr;
    PointCloudData cloud; // the last depth cloud built
    // Borrowed pointers, fetched from the frame set again before each use and not to be relied on
    // between calls.
    std::vector<tracker::FrameImpl *> frameList;
    bool inBadLidarRun = false;
    std::vector<LidarWorkRecord> lidarWork;
    std::vector<int> cameraIndices;
};

} // namespace

std::unique_ptr<PointCloudHandler> createPointCloudHandler(const Parameters &parameters) {
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

// For a frame that is present, out[i][k] belongs to points[k]. A point that cannot be projected,
// or whose pixel is not finite, gets (-1, -1) instead of being left out, which keeps the indices
// matched. Pixels are not compared with the image size here.
void projectPointsToFrames(const VioAdapter &adapter, const std::vector<const tracker::FrameImpl *> &frames,
    const std::vector<Eigen::Vector3d> &points, std::vector<std::vector<Eigen::Vector2f>> &out) {
    out.resize(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const tracker::FrameImpl *frame = frames[i];
        if (!frame) continue;
        out[i].clear();
        const Eigen::Matrix4d w = adapter.worldToCameraNow(frame->getImuToCamera());
        for (const Eigen::Vector3d &point : points) {
            Eigen::Vector2d pixel;
            const Eigen::Vector3d ray = w.topLeftCorner<3, 3>() * point + w.block<3, 1>(0, 3);
            if (frame->camera && frame->camera->rayToPixel(ray, pixel) && pixel.allFinite()) {
                out[i].emplace_back(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
            } else {
                out[i].emplace_back(-1.0f, -1.0f);
            }
        }
    }
}

// Returns the image's channel count, or 0 with out untouched when the pixel lies outside. The
// bounds are tested first, so an unsupported format throws only for a pixel inside the image.
// out[3] is written only for four-channel images.
int sampleImageColor(const cv::Mat &image, int x, int y, std::uint8_t out[4], bool swapFirstAndThird) {
    if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) return 0;
    const int channels = image.channels();
    if (image.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4)) {
        util::throwError("invalid number of channels");
    }
    // ptr(y) accounts for padding between rows; within a row, x = 10 with three channels starts at
    // byte 30.
    const std::uint8_t *pixel = image.ptr<std::uint8_t>(y) + static_cast<std::size_t>(x) * channels;
    if (channels == 1) {
        out[0] = out[1] = out[2] = pixel[0];
    } else {
        for (int c = 0; c < channels; ++c) out[c] = pixel[c];
    }
    // Exchanges the outer channels, as between BGR and RGB order: (10, 20, 30) becomes (30, 20,
    // 10). Grey values are equal, so they do not change.
    if (swapFirstAndThird) std::swap(out[0], out[2]);
    return channels;
}

} // namespace odometry
} // namespace kelvaro
