#ifndef KELVARO_ODOMETRY_VISUAL_EKF_VIO_ADAPTER_HPP
#define KELVARO_ODOMETRY_VISUAL_EKF_VIO_ADAPTER_HPP

// One view of a running back end's poses, velocity and track points for the
// modules around it (tracker control, SLAM, sensor handlers). Trail indices:
// -1 is the current pose, 0, 1, ... the trail poses, newest first. Positions
// are world coordinates, orientations (w, x, y, z) rotating world vectors into
// the IMU frame. Used on the odometry processing thread only.

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

namespace kelvaro {
namespace tracker {
class FrameImpl;
}
namespace odometry {

class EKF;
class TrackStore;
struct Parameters;

// What the tracker's optical-flow prediction needs of a back end.
class OpticalFlowPredictorCallbacks {
public:
    virtual ~OpticalFlowPredictorCallbacks();
    virtual bool isActive() const = 0;
    // Camera-to-world pose of the camera with the given IMU-to-camera
    // transform, at the current pose and at trail pose 0.
    virtual Eigen::Matrix4d cameraPoseNow(const Eigen::Matrix4d &imuToCamera) const = 0;
    virtual Eigen::Matrix4d cameraPoseAtTrailStart(const Eigen::Matrix4d &imuToCamera) const = 0;
    // World point of a track: a stored stereo point or, when allowed, one
    // triangulated over the trail. minDepth, minDistance and maxDistance are
    // ignored when not positive (minDepth applies to triangulation only).
    virtual bool predictTrackPoint(int trackId, bool allowTriangulation, double minDepth, double minDistance,
        double maxDistance, Eigen::Vector3d &out) const = 0;

    Eigen::Matrix4d worldToCameraNow(const Eigen::Matrix4d &imuToCamera) const;
    Eigen::Matrix4d worldToCameraAtTrailStart(const Eigen::Matrix4d &imuToCamera) const;
    // The current IMU-to-world pose matrix.
    Eigen::Matrix4d currentPoseMatrix() const;
    // predictTrackPoint with the configured triangulation limits; trail
    // triangulation only for monocular setups and non-stereo callers.
    bool predictTrackPointWithLimits(
        int trackId, const Parameters &parameters, bool stereoCaller, Eigen::Vector3d &out) const;
};

class VioAdapter : public OpticalFlowPredictorCallbacks {
public:
    virtual Eigen::Vector3d velocity() const = 0;
    // Trail index of the frame nearest in time; with tolerance > 0 that
    // frame's time must also lie within the tolerance. Empty when none.
    virtual std::optional<int> findTrailPose(double t, double tolerance) const = 0;
    virtual int trailSize() const = 0;
    virtual Eigen::Vector3d position(int index) const = 0;
    virtual Eigen::Vector4d orientation(int index) const = 0;
    virtual double time(int index) const = 0;
    virtual double inputTime(int index) const = 0;
    virtual int frameNumber(int index) const = 0;

    // Shorthands used by the session's sensor handling.
    Eigen::Vector3d trailPosition(int index) const { return position(index); }
    Eigen::Vector4d trailOrientation(int index) const { return orientation(index); }
};

class EKFVioAdapter : public VioAdapter {
public:
    // Caches the trail camera poses of every camera that has a frame (entries
    // may be null); returns the number of frames. Call after the trail
    // changed and before the cached poses are used.
    virtual int updateTrailCameraPoses(const std::vector<const tracker::FrameImpl *> &frames) = 0;
    // The frames of the current frame set, by camera index; refreshes the
    // trail camera poses used by the track-point prediction.
    void setFrames(const std::vector<const tracker::FrameImpl *> &frames) { updateTrailCameraPoses(frames); }
};

// Neither pointer is owned; both must outlive the adapter.
std::unique_ptr<EKFVioAdapter> createEkfVioAdapter(EKF *ekf, TrackStore *trackStore, const Parameters &parameters);

// Predicts nothing: identity poses, no points, not active.
std::unique_ptr<OpticalFlowPredictorCallbacks> createDisabledOpticalFlowPredictor();

} // namespace odometry
} // namespace kelvaro

#endif
