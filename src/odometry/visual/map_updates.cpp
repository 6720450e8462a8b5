// VPS and SLAM-map corrections of the filter (see map_updates.hpp).

#include "odometry/visual/map_updates.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "odometry/ekf/ekf.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/sync/back_end.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// A VPS sample farther than this from every trail frame is too old to use.
constexpr double kVpsMaxFrameGap = 0.2;

// These values are compared with vioMapPointMode in applySlamMapUpdate. A setting without a branch
// there, such as 3, changes neither poses nor points and leaves just the covariance
// symmetrisation.
enum SlamMapMode : int {
    MAP_POINTS = 1,
    MAP_POINTS_JOINT = 2,
    FEATURE_REINIT = 4,
    KEYFRAME_POSES = 5,
    ICP_POSES = 6,
};

// One known world point measured over the selected frames: gated, then
// applied. Returns true when it reached the filter.
struct KnownPointMeasurement {
    // One entry for each view, as trail index and camera index. The measured vector must hold two
    // rows for each entry in the same order, because nothing else ties a measurement to its view.
    std::vector<SelectedFrame> selection;
    std::vector<Eigen::Vector2d> velocities;
    std::vector<TrailCameraPose> poses;
    TrackTriangulationResult point;
    Eigen::VectorXd measured;
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd predicted;

    // 0 used, 1 measurement failed, 2 rejected by the gate.
    int apply(EKF &ekf, const TrailFrames &frames, double gateNoise, double updateNoise) {
        // The object is reused from point to point while the number of views changes, so the zero
        // velocities are resized to the selection on each call.
        velocities.assign(selection.size(), Eigen::Vector2d::Zero());
        // The poses are taken from the filter as it stands now. A point applied earlier in the
        // same loop has already moved them, so they can't be computed once and kept for all
        // points.
        computeTrailCameraPoses(ekf, frames, selection, poses);
        // A known point: no derivatives by the state of its own.
        point.positionJacobians.clear();
        point.orientationJacobians.clear();
        const TrackMeasurementInput input{point, velocities, poses, selection, ekf.stateDimension(), 2, true, -1, false};
        if (buildTrackMeasurement(input, jacobian, predicted, ekf.stateIndex()) != MEASUREMENT_OK) return 1;
        // One NaN or infinity passed to the update would spread through the whole state and
        // covariance, so such a measurement ends here as failed.
        if (!jacobian.allFinite() || !predicted.allFinite() || !measured.allFinite()) return 1;
        // The gate has its own noise, separate from the noise of the update. The distinct return
        // value matters: the VPS loop rescales its gate on 2 but not on 1.
        if (ekf.mahalanobisTestTrack(jacobian, predicted, measured, gateNoise, -1.0) != 0) return 2;
        ekf.updateIsotropic(jacobian, predicted, measured, updateNoise);
        return 0;
    }
};

// Measurements here are in normalised image coordinates, so pixel noise settings are divided by
// this value: 2 pixels at a focal length of 500 become 0.004.
double meanFocalLength(const tracker::FrameImpl *frame) {
    if (!frame || !frame->camera) util::throwError("No frames to compute visual scaling factor.");
    return frame->camera->getFocalLength();
}

// An entry is null when that camera has no frame. The result is null if none has one, which the
// VPS update reports as NO_FRAME instead of throwing.
const tracker::FrameImpl *firstFrame(const TrailFrames &frames) {
    for (const tracker::FrameImpl *frame : frames) {
        if (frame) return frame;
    }
    return nullptr;
}

// Tries the map points in random order until maxMapPointUpdates of them have reached the filter,
// so the limit doesn't favour points early in the result. The two modes differ in where the
// measured image positions come from: projection through the keyframe poses, or the observations
// stored in the keyframes.
int mapPointUpdates(EKF &ekf, const TrailFrames &frames, const slam::Slam::Result &result,
    const std::vector<SlamMatchedFrame> &matched, const Parameters &parameters, std::mt19937 &engine, int mode) {
    const odometry::ParametersSlam &s = parameters.slam;
    // Every view selected below is of camera 0, so its focal length is the one needed, and a null
    // first frame throws even if another camera has a frame.
    const double f = meanFocalLength(frames.empty() ? nullptr : frames.front());
    const double gateNoise = static_cast<double>(s.mapPointGateNoise) / f;
    const double updateNoise = static_cast<double>(s.mapPointUpdateNoise) / f;

    std::unordered_map<std::uint64_t, const SlamMatchedFrame *> byKeyFrame;
    // The map points into matched, which must stay unchanged while it is in use. If a keyframe
    // occurs twice, emplace keeps the first match.
    for (const SlamMatchedFrame &m : matched) byKeyFrame.emplace(m.keyFrame, &m);

    std::vector<std::size_t> order(result.mapPoints.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    shuffleWithEngine(order, engine);

    KnownPointMeasurement m;
    int updates = 0;
    bool warned = false;
    for (std::size_t index : order) {
        const slam::Slam::Result::MapPoint &mapPoint = result.mapPoints[index];
        m.selection.clear();
        m.point.point = mapPoint.position;
        if (mode == MAP_POINTS) {
            // The measurement is the point projected with SLAM's keyframe poses, while the
            // prediction uses the filter's poses, so the residual shows how far the two disagree.
            // Camera coordinates (1, 2, 4) give the measurement (0.25, 0.5).
            m.measured.resize(2 * static_cast<Eigen::Index>(matched.size()));
            bool inFront = true;
            for (std::size_t j = 0; j < matched.size() && inFront; ++j) {
                const Eigen::Matrix4d &k = result.keyFrames.at(matched[j].keyFrame).worldToCamera;
                const Eigen::Vector3d p = k.topLeftCorner<3, 3>() * mapPoint.position + k.topRightCorner<3, 1>();
                // Written as a negation so that a NaN depth is refused too. One bad keyframe drops
                // the whole point, because measured was sized for all matched frames.
                if (!(p.z() > 0)) {
                    inFront = false;
                    break;
                }
                m.selection.push_back({matched[j].trailIndex, 0});
                m.measured.segment<2>(2 * static_cast<Eigen::Index>(j)) = p.head<2>() / p.z();
            }
            if (!inFront) {
                // Nothing sensible can be measured behind a keyframe.
                if (!warned) util::warn("should not happen");
                // Limits the warning to one for each call, however many points fail.
                warned = true;
                continue;
            }
        } else {
            if (mapPoint.trackId >= 0) continue; // the track's own update covers it
            std::vector<Eigen::Vector2d> values;
            for (const slam::Slam::Result::ObservationReference &reference : mapPoint.observations) {
                const auto found = byKeyFrame.find(reference.keyFrameIndex);
                // Keyframes that have left the pose trail have no filter pose to correct, so their
                // observations are left out.
                if (found == byKeyFrame.end()) continue;
                const auto &observations = result.keyFrames.at(reference.keyFrameIndex).observations;
                if (reference.observationIndex >= observations.size()) continue;
                const slam::Slam::Result::Observation &o = observations[reference.observationIndex];
                m.selection.push_back({found->second->trailIndex, 0});
                values.emplace_back(o.x, o.y);
            }
            if (values.empty()) continue;
            // The size is known only after filtering: three observations with one unmatched
            // keyframe give four rows.
            m.measured.resize(2 * static_cast<Eigen::Index>(values.size()));
            for (std::size_t j = 0; j < values.size(); ++j) {
                m.measured.segment<2>(2 * static_cast<Eigen::Index>(j)) = values[j];
            }
        }
        if (m.selection.empty()) continue;
        // A failed or gated point doesn't count towards the limit, so the loop goes on to the next
        // one.
        if (m.apply(ekf, frames, gateNoise, updateNoise) != 0) continue;
        if (++updates >= s.maxMapPointUpdates) break;
    }
    return updates;
}

// Without any map-point update the trail pose of the first matched keyframe
// takes the keyframe's pose, keeping the filter's own heading.
void snapToKeyFrame(EKF &ekf, const TrailFrames &frames, const slam::Slam::Result &result,
    const std::vector<SlamMatchedFrame> &matched) {
    const SlamMatchedFrame &first = matched.at(0);
    const tracker::FrameImpl *frame0 = frames.at(0);
    if (!frame0) util::throwError("The SLAM map update needs the frame of camera 0");
    // The store counts the newest frame as 0, while the filter calls the current pose -1 and its
    // first trail pose 0. Trail index 3 is therefore slot 2.
    const int slot = first.trailIndex - 1;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    worldToCameraToPose(
        result.keyFrames.at(first.keyFrame).worldToCamera, frame0->getImuToCamera(), position, orientation);
    // The heading is read from the filter's present orientation, so this has to come before
    // setPose overwrites it.
    orientation = removeRelativeYaw(ekf.trailOrientation(slot), orientation);
    ekf.setPose(position, orientation, slot);
}

// Gives the filter target poses for the matched keyframes that keep SLAM's relative geometry but
// are placed in the filter's own world through the anchor. An offset between the two worlds thus
// doesn't pull on the trail.
void keyFramePosePriors(EKF &ekf, const TrailFrames &frames, const slam::Slam::Result &result,
    const std::vector<SlamMatchedFrame> &matched, const Parameters &parameters, int mode) {
    const odometry::ParametersSlam &s = parameters.slam;
    std::size_t count = matched.size();
    if (mode == ICP_POSES) {
        // ICP poses are used only when ICP is enabled and succeeded, and then only if the first
        // matches are keyframes 0 and 1 in that order.
        if (!s.icpEnabled || !result.icpSucceeded) return;
        count = std::min<std::size_t>(count, 2);
        for (std::size_t i = 0; i < count; ++i) {
            if (matched[i].keyFrame != i) return;
        }
    }
    // A single pose would be the anchor measured against itself, which carries no information.
    if (count < 2) return;
    const tracker::FrameImpl *frame0 = frames.at(0);
    if (!frame0) util::throwError("The SLAM map update needs the frame of camera 0");
    const Eigen::Matrix4d &imuToCamera = frame0->getImuToCamera();

    // The newest keyframe last: its filter pose anchors the others, which
    // keep their poses relative to it from SLAM.
    const SlamMatchedFrame &anchor = matched[count - 1];
    const int anchorSlot = anchor.trailIndex - 1;
    const Eigen::Matrix4d anchorWorldToCamera =
        poseToWorldToCamera(ekf.trailPosition(anchorSlot), ekf.trailOrientation(anchorSlot), imuToCamera);
    const Eigen::Matrix4d anchorKeyFrameInverse =
        invertPoseMatrix(result.keyFrames.at(anchor.keyFrame).worldToCamera);
    std::vector<TrailPoseMeasurement> poses(count);
    for (std::size_t i = count; i-- > 0;) {
        // Read from right to left: filter world to anchor camera, back to SLAM's world, then to
        // camera i. The anchor takes its filter pose directly, since a keyframe matrix times its
        // own inverse would only add rounding.
        const Eigen::Matrix4d w = i + 1 == count
            ? anchorWorldToCamera
            : Eigen::Matrix4d(result.keyFrames.at(matched[i].keyFrame).worldToCamera * anchorKeyFrameInverse *
                  anchorWorldToCamera);
        TrailPoseMeasurement &pose = poses[i];
        worldToCameraToPose(w, imuToCamera, pose.position, pose.orientation);
        pose.trailIndex = matched[i].trailIndex - 1;
    }
    const double variance = static_cast<double>(s.keyframePoseUpdateVariance);
    if (s.keyframePoseUpdateAbsolute) {
        ekf.updatePoseTrail(poses, variance, s.keyframePoseUpdateOrientation);
    } else {
        ekf.updatePoseTrailRelative(poses, variance, s.keyframePoseUpdateOrientation);
    }
}

} // namespace

VpsUpdateResult applyVpsUpdate(EKF &ekf, const TrackStore &store, const TrailFrames &frames, const VpsSample &sample,
    const Parameters &parameters, std::mt19937 &engine) {
    const ParametersMain &o = parameters.odometry;
    const int closest = store.closestFrame(sample.time);
    const double age = store.frameTime(0) - sample.time;
    const double gap = std::abs(sample.time - store.frameTime(static_cast<std::size_t>(closest)));
    // Tested before the time gap, so an empty sample counts as USED however old it is.
    if (sample.points.empty()) {
        util::warnf("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).", age, gap);
        return VpsUpdateResult::USED;
    }
    // A sample at 10.00 s whose closest frame is at 10.25 s is refused; with a frame at 10.15 s it
    // passes.
    if (gap > kVpsMaxFrameGap) {
        util::warnf("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).", age, gap);
        return VpsUpdateResult::TOO_FAR;
    }
    const tracker::FrameImpl *frame = firstFrame(frames);
    if (!frame) return VpsUpdateResult::NO_FRAME;
    const double f = meanFocalLength(frame);

    const std::size_t n = sample.points.size();
    const double perStep = static_cast<double>(o.vpsNoiseScalingPoints);
    // Scales the noise with the square root of the sample size, so that a large sample weighs
    // about as much as perStep points would. With perStep 50, 200 points double the noise and 50
    // or fewer leave it alone; a setting of zero or less turns this off.
    const double inflation =
        perStep > 0 && static_cast<double>(n) > perStep ? std::sqrt(static_cast<double>(n) / perStep) : 1.0;
    // Not constant: every gate rejection multiplies it by the growth setting, and the new value
    // holds for the rest of this sample.
    double gateNoise = o.vpsOutlierThreshold / f;

    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    shuffleWithEngine(order, engine);

    KnownPointMeasurement m;
    int processed = 0;
    int used = 0;
    for (std::size_t index : order) {
        // Only points that got as far as apply are counted, so invalid ones don't use up the
        // budget.
        if (processed >= o.vpsMaxPoints) break;
        const VpsPoint &point = sample.points[index];
        if (point.cameraIndex < 0 || static_cast<std::size_t>(point.cameraIndex) >= frames.size()) {
            util::warnf("VPS per-sample camera index %d is not valid, skipping.", point.cameraIndex);
            continue;
        }
        // The depth has to be positive before the division below; the negated test also drops NaN.
        if (!frames[static_cast<std::size_t>(point.cameraIndex)] || !(point.ray[2] > 0)) continue;
        const Eigen::Vector3d worldPoint(point.worldPoint[0], point.worldPoint[1], point.worldPoint[2]);
        if (!worldPoint.allFinite() || !std::isfinite(point.ray[0]) || !std::isfinite(point.ray[1])) continue;
        m.selection.assign(1, {closest, static_cast<std::uint64_t>(point.cameraIndex)});
        m.measured.resize(2);
        // A ray (0.2, -0.1, 2) becomes the image point (0.1, -0.05), so rays needn't have unit
        // length.
        m.measured << point.ray[0] / point.ray[2], point.ray[1] / point.ray[2];
        m.point.point = worldPoint;
        // A negative variance means the point has none of its own and keeps the common noise. A
        // variance of 4 doubles the noise.
        const double s = point.variance < 0 ? 1.0 : std::sqrt(point.variance);
        ++processed;
        const int status = m.apply(ekf, frames, gateNoise, s * inflation * o.vpsPixelUncertainty / f);
        if (status == 2) gateNoise *= o.vpsOutlierThresholdGrowth;
        if (status == 0) ++used;
    }
    ekf.symmetrizeCovariance();
    return used > 0 ? VpsUpdateResult::USED : VpsUpdateResult::NONE_USED;
}

int applySlamMapUpdate(EKF &ekf, TrackStore &store, const TrailFrames &frames, const slam::Slam::Result &result,
    const std::vector<SlamMatchedFrame> &matched, const Parameters &parameters, std::mt19937 &engine) {
    const odometry::ParametersSlam &s = parameters.slam;
    const int mode = static_cast<int>(s.vioMapPointMode);
    // The settings are checked when the odometry is built; this catches a
    // caller that bypassed that check.
    if (s.maxMapPointUpdates < 1) KELVARO_FAIL(1167);
    // snapToKeyFrame takes the first match unconditionally and relies on this test.
    if (matched.empty() || result.keyFrames.empty()) return 0;
    int updates = 0;
    if (mode == FEATURE_REINIT) {
        for (const slam::Slam::Result::MapPoint &point : result.mapPoints) {
            if (point.trackId < 0) continue;
            const int slot = store.assignFeatureSlot(point.trackId);
            // No slot could be given, so the remaining points are not tried. Slots already reset
            // keep their new points, and the return value stays 0 in this mode.
            if (slot == -1) break;
            ekf.resetFeaturePoint(slot, point.position);
        }
    } else if (mode == MAP_POINTS || mode == MAP_POINTS_JOINT) {
        updates = mapPointUpdates(ekf, frames, result, matched, parameters, engine, mode);
        if (updates == 0) snapToKeyFrame(ekf, frames, result, matched);
    } else if (mode == KEYFRAME_POSES || mode == ICP_POSES) {
        keyFramePosePriors(ekf, frames, result, matched, parameters, mode);
    }
    // Rounding in a series of updates can make the covariance slightly asymmetric, so it is evened
    // out once at the end.
    ekf.symmetrizeCovariance();
    return updates;
}

} // namespace odometry
} // namespace kelvaro
