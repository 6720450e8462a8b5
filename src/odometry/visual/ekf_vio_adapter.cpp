/*
 * Answers pose and track-point queries from the filter's trail and the track store. A track point
 * is first found in camera coordinates, either stored or triangulated between the ends of its
 * track, and then moved to world coordinates with cached camera poses. updateTrailCameraPoses
 * fills that cache, so it has to run after a trail change and before the next prediction. Store
 * frames count from the current pose as 0 but trail indices from -1, hence the shifts by one. A
 * second predictor answers the optical-flow queries with fixed values.
 */
#include "odometry/visual/ekf_vio_adapter.hpp"

#include <cmath>
#include <stdexcept>

#include "odometry/ekf/ekf.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/trail_camera_pose.hpp"
#include "odometry/visual/trail_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

OpticalFlowPredictorCallbacks::~OpticalFlowPredictorCallbacks() = default;

Eigen::Matrix4d OpticalFlowPredictorCallbacks::worldToCameraNow(const Eigen::Matrix4d &imuToCamera) const {
    return invertPoseMatrix(cameraPoseNow(imuToCamera));
}

Eigen::Matrix4d OpticalFlowPredictorCallbacks::worldToCameraAtTrailStart(const Eigen::Matrix4d &imuToCamera) const {
    return invertPoseMatrix(cameraPoseAtTrailStart(imuToCamera));
}

Eigen::Matrix4d OpticalFlowPredictorCallbacks::currentPoseMatrix() const {
    // With an identity transform the camera frame is the IMU frame, so the camera pose is the IMU
    // pose.
    return cameraPoseNow(Eigen::Matrix4d::Identity());
}

bool OpticalFlowPredictorCallbacks::predictTrackPointWithLimits(
    int trackId, const Parameters &parameters, bool stereoCaller, Eigen::Vector3d &out) const
{
    const bool allowTriangulation = !parameters.tracker.useStereo && !stereoCaller;
    // The minimum distance is passed twice: as minDepth it tests triangulated points, as
    // minDistance it tests stored ones as well.
    return predictTrackPoint(trackId, allowTriangulation, parameters.odometry.minTriangulationDistance,
        parameters.odometry.minTriangulationDistance, parameters.odometry.maxTriangulationDistance, out);
}

namespace {

// Camera-to-world matrix of a filter pose seen through imuToCamera.
Eigen::Matrix4d cameraToWorld(const Eigen::Vector3d &p, const Eigen::Vector4d &q, const Eigen::Matrix4d &imuToCamera) {
    return invertPoseMatrix(poseToWorldToCamera(p, q, imuToCamera));
}

class EKFVioAdapterImpl : public EKFVioAdapter {
public:
    EKFVioAdapterImpl(EKF *ekf, TrackStore *store) : ekf(ekf), store(store) {}

    bool isActive() const override { return true; }

    Eigen::Matrix4d cameraPoseNow(const Eigen::Matrix4d &imuToCamera) const override {
        return cameraToWorld(position(-1), orientation(-1), imuToCamera);
    }

    Eigen::Matrix4d cameraPoseAtTrailStart(const Eigen::Matrix4d &imuToCamera) const override {
        return cameraToWorld(position(0), orientation(0), imuToCamera);
    }

    bool predictTrackPoint(int trackId, bool allowTriangulation, double minDepth, double minDistance,
        double maxDistance, Eigen::Vector3d &out) const override
    {
        std::size_t frameIndex = 0;
        int camera = -1;
        Eigen::Vector3d point;
        if (store->findStoredPoint(trackId, frameIndex, camera, point, 0, 0)) {
            // A stored stereo point of the track, in its frame's camera.
        } else {
            std::size_t oldest = 0;
            Eigen::Vector2d newestPoint, oldestPoint;
            if (!allowTriangulation
                || !store->findTrackEnds(trackId, frameIndex, oldest, camera, newestPoint, oldestPoint)) {
                return false;
            }
            // at() throws std::out_of_range when the cache holds nothing for this camera or frame,
            // whereas a stored point in the same situation ends in the range checks below and
            // returns false.
            const std::vector<TrailCameraPose> &records = cache.at(static_cast<std::size_t>(camera));
            TrailViewPair pair{records.at(frameIndex), records.at(oldest)};
            // The newest view is the anchor: the point comes out in its camera, which is why
            // frameIndex and not oldest selects the record used at the end.
            pair.anchorPoint = newestPoint;
            pair.secondPoint = oldestPoint;
            if (!triangulateTrackFromTrail(pair, point, nullptr)) return false;
            if (!point.allFinite() || point.z() <= 0) return false;
            // A minDepth of zero or less never rejects, since a norm is not negative.
            if (point.norm() < minDepth) return false;
        }
        const double distance = point.norm();
        if (minDistance > 0 && distance < minDistance) return false;
        if (maxDistance > 0 && distance > maxDistance) return false;
        // A stored point may name a camera or frame that the cache does not hold, such as a camera
        // without a frame in the last update.
        if (camera < 0 || static_cast<std::size_t>(camera) >= cache.size()) return false;
        const std::vector<TrailCameraPose> &records = cache[static_cast<std::size_t>(camera)];
        if (frameIndex >= records.size()) return false;
        const TrailCameraPose &record = records[frameIndex];
        // Camera to world: the transpose undoes the rotation and the centre adds the offset. With
        // no rotation and a centre of (1, 0, 0), the point (0, 0, 4) becomes (1, 0, 4).
        out = record.centre + record.worldToCamera.transpose() * point;
        return true;
    }

    Eigen::Vector3d velocity() const override { return ekf->velocity(); }

    std::optional<int> findTrailPose(double t, double tolerance) const override {
        const std::optional<int> frame = store->closestFrameWithin(t);
        if (!frame) return std::nullopt;
        // Store frame 0 is the current pose and becomes -1; frame 1 becomes trail pose 0.
        const int index = *frame - 1;
        if (tolerance > 0) {
            double trailTime = 0.0;
            try {
                trailTime = ekf->trailTimestamp(index);
            } catch (const std::out_of_range &) {
                // The filter holds no time for that slot yet (fresh trail).
                return std::nullopt;
            }
            // The negated comparison also rejects a NaN time difference.
            if (!(std::abs(t - trailTime) <= tolerance)) return std::nullopt;
        }
        return index;
    }

    // The current pose is not counted: a store of 6 frames gives 5 trail poses, indices 0 to 4.
    int trailSize() const override { return static_cast<int>(store->trailSize()) - 1; }
    Eigen::Vector3d position(int index) const override { return ekf->trailPosition(index); }
    Eigen::Vector4d orientation(int index) const override { return ekf->trailOrientation(index); }
    double time(int index) const override { return ekf->trailTimestamp(index); }
    double inputTime(int index) const override { return store->frameSecondTime(static_cast<std::size_t>(index + 1)); }
    int frameNumber(int index) const override { return store->frameNumber(static_cast<std::size_t>(index + 1)); }

    int updateTrailCameraPoses(const std::vector<const tracker::FrameImpl *> &frames) override {
        cache.resize(frames.size());
        for (std::size_t k = 0; k < frames.size(); ++k) {
            // Cleared even for a camera without a frame, so that no poses of an earlier trail
            // remain; stored points of that camera are then refused.
            cache[k].clear();
            if (!frames[k]) continue;
            store->listFrames(selection, k);
            computeTrailCameraPoses(*ekf, frames, selection, cache[k]);
        }
        return static_cast<int>(frames.size());
    }

private:
    EKF *ekf;
    TrackStore *store;
    std::vector<SelectedFrame> selection;
    // Per camera, the trail camera records of every trail frame (0 = current pose).
    std::vector<std::vector<TrailCameraPose>> cache;
};

// Needs no back end; predictTrackPoint leaves its output point untouched.
class DisabledOpticalFlowPredictor : public OpticalFlowPredictorCallbacks {
public:
    bool isActive() const override { return false; }
    Eigen::Matrix4d cameraPoseNow(const Eigen::Matrix4d &) const override { return Eigen::Matrix4d::Identity(); }
    Eigen::Matrix4d cameraPoseAtTrailStart(const Eigen::Matrix4d &) const override {
        return Eigen::Matrix4d::Identity();
    }
    bool predictTrackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override { return false; }
};

} // namespace

std::unique_ptr<EKFVioAdapter> createEkfVioAdapter(EKF *ekf, TrackStore *trackStore, const Parameters &) {
    // Checked once here, because the adapter's methods dereference both pointers without a test.
    KELVARO_ASSERT(ekf && trackStore, 1109);
    return std::make_unique<EKFVioAdapterImpl>(ekf, trackStore);
}

std::unique_ptr<OpticalFlowPredictorCallbacks> createDisabledOpticalFlowPredictor() {
    return std::make_unique<DisabledOpticalFlowPredictor>();
}

} // namespace odometry
} // namespace kelvaro
