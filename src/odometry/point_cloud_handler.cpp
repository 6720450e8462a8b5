/*
 * Turns lidar scans and feature tracks into point clouds and world points, and projects world
 * points back into camera images. The handler reads poses from the adapter and tracks from frame 0
 * of the track store, and converts between world and camera with the matrix of the frame
 * concerned. collectTrackPoints takes positions predicted by the adapter, whereas addDepthPoints
 * takes the inverse-depth point stored with the observation. The debug publisher and the flag for
 * bad lidar scans persist between calls. projectPointsToFrames and sampleImageColor need no
 * handler.
 */
#include "odometry/point_cloud_handler.hpp"

#include <cmath>

#include <opencv2/core.hpp>

#include "odometry/debug_publisher.hpp"
#include "odometry/ekf_vio_adapter.hpp"
#include "odometry/lidar_point_cloud.hpp"
#include "odometry/output.hpp"
#include "odometry/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"
#include "util/point_colors.hpp"

namespace kelvaro {
namespace odometry {

PointCloudHandler::~PointCloudHandler() = default;

namespace {

// Converts the flat colour bytes to the form the publisher takes. Channel counts other than 1 and
// 3 give an empty result, and an incomplete trailing triple is dropped: 7 bytes with 3 channels
// yield two colours.
util::PointColors colorsOf(const PointCloudData &cloud) {
    util::PointColors colors;
    if (cloud.colorChannels == 1) {
        for (std::uint8_t c : cloud.colors) colors.addGray(c);
    } else if (cloud.colorChannels == 3) {
        for (std::size_t i = 0; i + 2 < cloud.colors.size(); i += 3) colors.addRgb(&cloud.colors[i]);
    }
    return colors;
}

class PointCloudHandlerImpl : public PointCloudHandler {
public:
    explicit PointCloudHandlerImpl(const Parameters &parameters) : parameters(parameters) {}

    void buildLidarCloud(const VioAdapter &adapter, std::vector<std::shared_ptr<util::LidarSample>> &buffer,
        PointCloudData &cloud, int id, const Eigen::Matrix4d &worldToCamera) override {
        cloud.clear();
        // Just the last scan in the buffer is kept; older ones are discarded even if the checks
        // below then postpone the work.
        if (buffer.size() > 1) buffer.erase(buffer.begin(), buffer.end() - 1);
        if (buffer.empty()) return;
        const std::shared_ptr<util::LidarSample> &sample = buffer.front();
        // An empty slot or a scan without points waits for the next keyframe.
        if (!sample || sample->points.empty() || adapter.trailSize() == 0) return;
        const LidarCalibration *calibration = nullptr;
        for (const LidarCalibration &c : parameters.lidars) {
            if (c.model == sample->model) {
                calibration = &c;
                break;
            }
        }
        // throwErrorf must not return, because *calibration is dereferenced below. The scan stays
        // in the buffer in this case.
        if (!calibration) {
            util::throwErrorf(
                "Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.", sample->model);
        }
        warnAboutNonFinitePoints(*sample);
        buildLidarPointCloud(*sample, worldToCamera, cloud, *calibration, adapter, parameters, lidarWork);
        if (debugPublisher) debugPublisher->publishPointCloud(id, cloud, colorsOf(cloud), 1.0f);
        // sample is a reference into the buffer, so the erase has to follow its last use.
        buffer.erase(buffer.begin());
    }

    // Depth frames are produced by the image pipeline; until a frame set
    // carries them there is nothing to prepare.
    void prepareDepth(const tracker::FrameSet &, const std::vector<const tracker::FrameImpl *> &,
        const std::vector<tracker::Feature> &) override {}

    void collectTrackPoints(EKFVioAdapter &adapter, const TrackStore &trackStore,
        const std::vector<const tracker::FrameImpl *> &frames, std::vector<TrackPoint> &out) override {
        // Runs before the trail check, so the trail camera poses are refreshed even if no tracks
        // are collected.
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
                // A track is handled just in the pass of its first camera, which yields at most
                // one point per track and matches cameras[0] to the camera used below.
                if (observation.firstCamera != static_cast<int>(i)) continue;
                const Eigen::Vector2d pixel = observation.cameras[0].pixel;
                Eigen::Vector3d ray;
                // The ray is not needed further on; the call filters out pixels the camera model
                // cannot map.
                if (!frame->camera->pixelToRay(pixel, ray)) continue;
                Eigen::Vector3d world;
                if (!adapter.predictTrackPointWithLimits(entry.first, parameters, true, world)) continue;
                const Eigen::Vector3d inCamera = w.topLeftCorner<3, 3>() * world + w.block<3, 1>(0, 3);
                // Exact zero test: a point on the camera centre has no viewing direction.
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

    // Frame sets carry no depth frames yet: tracks keep the depth they have.
    void fillTrackDepths(const tracker::FrameSet &, const std::vector<const tracker::FrameImpl *> &,
        std::vector<tracker::Feature> &) override {}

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
            // The negated comparison also rejects NaN. Zero inverse depth has to go too, since it
            // would divide by zero below.
            if (observation.firstCamera != 0 || !(observation.point.z() > 0)) continue;
            const Eigen::Vector3d p = observation.point;
            // p holds x/depth, y/depth and 1/depth: (0.2, -0.1, 0.5) becomes (0.4, -0.2, 2.0), a
            // point at depth 2.
            const Eigen::Vector3d inCamera(p.x() / p.z(), p.y() / p.z(), 1.0 / p.z());
            PointFeature feature;
            feature.id = entry.first;
            feature.status = 1;
            feature.pixelCoordinates = observation.cameras[0].pixel.cast<float>();
            feature.position = cameraToWorld.topLeftCorner<3, 3>() * inCamera + cameraToWorld.block<3, 1>(0, 3);
            points.push_back(feature);
        }
    }

    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

private:
    // The cloud builder skips such points; say so once for each run of
    // scans that hold them.
    void warnAboutNonFinitePoints(const util::LidarSample &sample) {
        bool bad = false;
        for (const util::LidarSample::Point &p : sample.points) {
            if (p.valid && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(p.time)
                    && std::isfinite(p.intensity))) {
                bad = true;
                break;
            }
        }
        // inBadLidarRun still holds the previous scan's result here, so it is updated after the
        // test. Scans that are good, bad, bad, good, bad give two warnings.
        if (bad && !inBadLidarRun) util::warn("Ignoring lidar points with non-finite values");
        inBadLidarRun = bad;
    }

    // Held by reference, so the parameters passed to createPointCloudHandler must outlive the
    // handler.
    const Parameters &parameters;
    DebugPublisher *debugPublisher = nullptr;
    bool inBadLidarRun = false;
    std::vector<LidarWorkRecord> lidarWork;
    std::vector<int> cameraIndices;
};

} // namespace

std::unique_ptr<PointCloudHandler> createPointCloudHandler(const Parameters &parameters) {
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

// Each non-null frame gets one entry per input point, in input order, so out[i][k] belongs to
// points[k]; (-1, -1) marks a point the camera cannot map, or a frame without a camera.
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

// Copies one pixel and returns the channel count, or 0 with out untouched when (x, y) is outside
// the image. The bounds test comes first, so an empty image returns 0 whatever its type. out[3] is
// written for 4-channel images alone.
int sampleImageColor(const cv::Mat &image, int x, int y, std::uint8_t out[4], bool swapFirstAndThird) {
    if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) return 0;
    const int channels = image.channels();
    if (image.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4)) {
        util::throwError("invalid number of channels");
    }
    const std::uint8_t *pixel = image.ptr<std::uint8_t>(y) + static_cast<std::size_t>(x) * channels;
    if (channels == 1) {
        out[0] = out[1] = out[2] = pixel[0];
    } else {
        for (int c = 0; c < channels; ++c) out[c] = pixel[c];
    }
    // Switches between BGR and RGB order; grey pixels are unaffected because their three bytes are
    // equal.
    if (swapFirstAndThird) std::swap(out[0], out[2]);
    return channels;
}

} // namespace odometry
} // namespace kelvaro
