/*
 * Starts the filter from stereo by solving camera poses against points fixed in the world at a
 * reference frame. The object alternates between two states: while not collecting, each update
 * tries to make the current frame the reference; while collecting, it matches the tracks to the
 * reference points, solves for the pose and feeds the result to the filter. Losing too many points
 * or the reference frame itself leads back to choosing a new one. The track store must already
 * hold the current frame as its newest record, because only points and pixels at index 0 are used.
 */
#include "odometry/session/ekf_init.hpp"

#include <array>
#include <unordered_map>

#include <Eigen/Core>
#include <Eigen/LU>

#include "odometry/ekf/ekf.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/visual/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/find_pose.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

EkfInit::~EkfInit() = default;

namespace {

// Stereo points a frame needs to become the reference.
constexpr std::size_t MIN_REFERENCE_POINTS = 20;
// Fewest observations of reference points worth a pose solve attempt.
constexpr std::size_t MIN_OBSERVATIONS = 3;

// The world point is computed with the filter's pose at the time the reference was chosen and is
// not moved when that estimate changes later.
struct EkfInitReferencePoint {
    int trackId = -1;
    Eigen::Vector3d worldPoint = Eigen::Vector3d::Zero();
};

class EkfInitImplementation : public EkfInit {
public:
    explicit EkfInitImplementation(const Parameters &parameters)
        : poseSolver(util::FindPose::create(parameters, static_cast<int>(parameters.odometry.ekfInitMinMatches), false)),
          parameters(&parameters) {}

    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

    // A mono setup is recognised only inside the first update, so this stays false until update
    // has been called.
    bool isDone() const override {
        return noStereo || successfulUpdates >= parameters->odometry.cameraTrailLength / 2;
    }

    bool update(EKF &ekf, const TrackStore &trackStore, const tracker::Camera &camera,
        const std::vector<tracker::Feature> &tracks, const std::vector<tracker::FrameImpl *> &trackerFrames,
        const tracker::FrameSet &frameSet) override {
        // Whether a stereo pair exists is decided once, on the first frame set, and not looked at
        // again.
        if (firstCall) {
            firstCall = false;
            std::vector<tracker::FrameSet::CameraPair> pairs;
            frameSet.collectCameraPairs(trackerFrames, pairs);
            if (pairs.empty()) {
                noStereo = true;
                return true;
            }
        }
        if (trackerFrames.empty() || !trackerFrames[0]) return false;
        const Eigen::Matrix4d imuToCamera = trackerFrames[0]->getImuToCamera();

        if (!collecting) return chooseReference(ekf, trackStore, tracks, imuToCamera, frameSet);

        // Publishes the points gathered by the previous call, before the list is refilled for this
        // one.
        if (debugPublisher) debugPublisher->publishPoints(debugPoints);
        debugPoints.clear();
        observations.clear();
        cameraPoints.clear();
        for (const tracker::Feature &track : tracks) {
            const auto reference = referenceMap.find(track.id);
            if (reference == referenceMap.end()) continue;
            float pixel[2];
            std::size_t index = 0;
            int cameraIndex = -1;
            if (!trackStore.findObservation(track.id, pixel, index, cameraIndex)) continue;
            // Only a pixel from the newest frame's first camera belongs to the pose being solved;
            // an older or second-camera observation would describe another pose.
            if (index != 0 || cameraIndex != 0) continue;
            Eigen::Vector2d normalized;
            if (!tracker::Camera::normalizePixel(camera, Eigen::Vector2d(pixel[0], pixel[1]), normalized)) continue;
            Eigen::Vector3d point;
            if (!newestStoredPoint(trackStore, track.id, point)) continue;
            // Both lists are filled only after all checks have passed, so entry i of each belongs
            // to the same track.
            cameraPoints.push_back(point);
            util::sac::FeatureCorrespondence2D3D observation;
            observation.feature = normalized;
            observation.worldPoint = reference->second.worldPoint;
            observations.push_back(observation);
            if (debugPublisher) {
                for (int k = 0; k < 3; ++k) debugPoints.push_back(static_cast<float>(reference->second.worldPoint(k)));
            }
        }
        // Too few reference points are still visible. The next call looks for a new reference, and
        // the count of successful updates starts again from zero.
        if (observations.size() < MIN_OBSERVATIONS) {
            collecting = false;
            successfulUpdates = 0;
            return false;
        }

        const Eigen::Matrix4d guess = poseToWorldToCamera(ekf.position(), ekf.orientation(), imuToCamera);
        // A failed solve keeps the reference and the update count, so the next frame can try
        // again.
        if (!poseSolver->solve(observations, cameraPoints, guess, solved, false)) return false;

        // The reference may have left the trail since it was chosen. Without its present estimate
        // the solved motion cannot be placed in the world, so a new reference is needed; the
        // updates made so far still count.
        const int index = trackStore.frameIndexOf(referenceFrameNumber);
        if (index == -1) {
            collecting = false;
            return false;
        }
        // Track store index 0 is the newest frame, which the filter holds as its current pose,
        // slot -1; hence the shift by one. Using the present estimate carries over corrections
        // made since the reference was chosen. For plain shifts along x: chosen at 0, now
        // estimated at 0.1 and solved at 0.5, the current camera ends up at 0.6. If the estimate
        // had not changed, the solved pose would come out unaltered.
        const Eigen::Matrix4d referenceNow =
            poseToWorldToCamera(ekf.trailPosition(index - 1), ekf.trailOrientation(index - 1), imuToCamera);
        // Motion from the reference camera to the current one, applied to the
        // reference frame's present estimate: the current world-to-camera.
        const Eigen::Matrix4d current = solved.pose * referenceCameraToWorld * referenceNow;
        // A degenerate solve must not reach the filter.
        if (!current.allFinite()) return false;
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
        worldToCameraToPose(current, imuToCamera, position, orientation);
        if (!position.allFinite() || !orientation.allFinite()) return false;

        const double variance = parameters->odometry.ekfInitUpdateVariance;
        // Both updates apply to the current pose and share one variance.
        ekf.updatePosition(position, variance, -1);
        ekf.updateOrientation(orientation, variance, -1);

        if (debugPublisher) {
            const Eigen::Matrix4f cameraToWorld = invertPoseMatrix(current).cast<float>();
            std::array<float, 16> pose;
            // Eigen stores the matrix by columns, so elements 12 to 14 are the camera's position.
            for (int k = 0; k < 16; ++k) pose[k] = cameraToWorld.data()[k];
            debugPublisher->publishPose(pose);
        }
        ++successfulUpdates;
        return true;
    }

private:
    // The track's stereo point in the newest frame's first camera. Older
    // frames' points are in their own cameras and would not fit.
    static bool newestStoredPoint(const TrackStore &trackStore, int trackId, Eigen::Vector3d &point) {
        // The output point may have been written even when the result is false, so callers must
        // not use it then.
        std::size_t index = 0;
        int cameraIndex = -1;
        if (!trackStore.findStoredPoint(trackId, index, cameraIndex, point, 0, 1)) return false;
        return index == 0 && cameraIndex == 0 && point.allFinite();
    }

    // Tries to make the current frame the reference. The map is rebuilt on each attempt, so points
    // from different frames never mix. The result is false even on success, because the filter has
    // not been updated.
    bool chooseReference(const EKF &ekf, const TrackStore &trackStore, const std::vector<tracker::Feature> &tracks,
        const Eigen::Matrix4d &imuToCamera, const tracker::FrameSet &frameSet) {
        referenceCameraToWorld = invertPoseMatrix(poseToWorldToCamera(ekf.position(), ekf.orientation(), imuToCamera));
        debugPoints.clear();
        referenceMap.clear();
        for (const tracker::Feature &track : tracks) {
            Eigen::Vector3d point;
            if (!newestStoredPoint(trackStore, track.id, point)) continue;
            // Rotates the point out of the camera and adds the camera's position: with an
            // unrotated camera at (1, 0, 0), the point (0, 0, 4) becomes (1, 0, 4).
            const Eigen::Vector3d world = referenceCameraToWorld.topLeftCorner<3, 3>() * point + referenceCameraToWorld.topRightCorner<3, 1>();
            referenceMap[track.id] = EkfInitReferencePoint{track.id, world};
        }
        if (referenceMap.size() >= MIN_REFERENCE_POINTS) {
            // The reference is found again by the number under which the
            // track store holds this frame (its newest record), whatever
            // numbering the session uses.
            referenceFrameNumber = trackStore.trailSize() > 0 ? trackStore.frameNumber(0) : frameSet.number;
            collecting = true;
        }
        return false;
    }

    std::unique_ptr<util::FindPose> poseSolver;
    const Parameters *parameters;
    DebugPublisher *debugPublisher = nullptr;
    bool collecting = false;
    bool firstCall = true;
    bool noStereo = false;
    int referenceFrameNumber = -1;
    Eigen::Matrix4d referenceCameraToWorld = Eigen::Matrix4d::Identity();
    int successfulUpdates = 0;
    std::vector<float> debugPoints;
    std::unordered_map<int, EkfInitReferencePoint> referenceMap;
    std::vector<util::sac::FeatureCorrespondence2D3D> observations;
    std::vector<Eigen::Vector3d> cameraPoints;
    // Holds a usable pose only after a successful solve in the same update.
    util::FindPose::Result solved;
};

} // namespace

std::unique_ptr<EkfInit> createEkfInit(const Parameters &parameters) {
    // Tested before the stereo input, so a setup with both switched off gets null and no error.
    if (!parameters.odometry.useStereoTriangulation) return nullptr;
    if (!parameters.tracker.useStereo) util::throwError("EkfInit requires -useStereo.");
    return std::make_unique<EkfInitImplementation>(parameters);
}

} // namespace odometry
} // namespace kelvaro
