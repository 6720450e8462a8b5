/*
 * Runs feature tracking on each frame set and judges from the tracks whether the view moved, stood
 * still or cannot be judged. apply() chooses between two trackers, building the one it lacks, and
 * hands it a predictor that uses the back end's poses and track points to guess where features
 * will land. Both paths end in finishFrame(), which turns tracks into viewing rays, compares them
 * with reference rays from an earlier frame and fills in the motion, stationary flag and frame
 * interval. The reference rays, times and warning runs persist between calls, so frames are
 * expected in time order.
 */
#include "odometry/session/tracker_control.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <Eigen/Core>

#include "odometry/math/pose.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/flow_predictor.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

TrackerControl::~TrackerControl() = default;

namespace {

using Ray = std::array<float, 3>;
using RayMap = std::unordered_map<int, Ray>;

// Applies the rotation and translation blocks only; the bottom row of the matrix is taken to be
// (0, 0, 0, 1).
Eigen::Vector3d transformPoint(const Eigen::Matrix4d &transform, const Eigen::Vector3d &point) {
    return transform.topLeftCorner<3, 3>() * point + transform.topRightCorner<3, 1>();
}

class TrackerControlImpl : public TrackerControl {
public:
    // A null tracker is built by apply() when first needed. The parameters and a given
    // `featureless` are held by pointer, not owned, so both must outlive this object. A caller's
    // `featureless` keeps its warning runs after this object is gone; with null, they live and die
    // with it.
    TrackerControlImpl(
        const Parameters &parameters, std::unique_ptr<tracker::Tracker> tracker, FeaturelessCameras *featureless)
        : parameters(&parameters), tracker(std::move(tracker)),
          featureless(featureless ? featureless : &ownFeatureless) {}

    void apply(const OpticalFlowPredictorCallbacks &callbacks, std::shared_ptr<tracker::FrameSet> frameSet,
        const Input &input, Output &output) override {
        KELVARO_ASSERT(frameSet != nullptr, 701);
        output.tracks.clear();
        // Raw pointers, refilled on every call and read only while apply() runs. Camera indices in
        // the tracks and overlap rectangles are positions in this list.
        frameSet->getTrackerFrames(trackerFrames);

        // The overlap rectangles are collected once and then reused, so later frame sets are
        // expected to have the same cameras in the same order. finishFrame() clears the flag, so a
        // call that throws before that point leaves the next one to collect them again.
        if (firstCall) {
            std::vector<tracker::FrameSet::CameraPair> pairs;
            frameSet->collectCameraPairs(trackerFrames, pairs);
            overlapRectangles.clear();
            for (const auto &pair : pairs) {
                tracker::OverlapRect rect;
                rect.firstFrameIndex = pair.firstIndex;
                rect.secondFrameIndex = pair.secondIndex;
                rect.x0 = pair.x0;
                rect.y0 = pair.y0;
                rect.x1 = pair.x1;
                rect.y1 = pair.y1;
                overlapRectangles.push_back(rect);
            }
        }

        // Captures `callbacks` and `input` by reference, so the predictor is valid only during
        // this call and a tracker must not keep it.
        const tracker::FlowPredictor predictor = [this, &callbacks, &input](
                                                     const std::vector<tracker::Feature::Point> &points,
                                                     const std::vector<int> &ids, const tracker::Frame &previous,
                                                     const tracker::Frame &current, int firstFlag, int secondFlag,
                                                     std::vector<tracker::Feature::Point> &predicted) {
            predict(callbacks, input, points, ids, previous, current, firstFlag != 0, secondFlag != 0, predicted);
        };

        const int descriptorKind = frameSet->getDescriptorKind();
        if (descriptorKind != 0) {
            // Built on the first frame set that has descriptors, with that set's kind; a different
            // non-zero kind later does not rebuild it.
            if (!descriptorTracker) {
                descriptorTracker =
                    tracker::DescriptorTracker::build(descriptorKind, true, overlapRectangles, *parameters);
                descriptorTracker->setDebugPublisher(debugPublisher);
            }
            descriptorResult.tracks.clear();
            descriptorTracker->track(
                trackerFrames, predictor, frameSet->number, descriptorResult, frameSet->visualization.get());
            output.tracks = descriptorResult.tracks;
            finishFrame(*frameSet, output);
            return;
        }

        std::array<Eigen::Matrix4d, 2> cameraPoses;
        const Eigen::Matrix4d *poses = nullptr;
        // The tracker's upright outlier check levels the cameras with the
        // back end's poses of the first camera.
        if (parameters->tracker.useStereoUpright2pRansac && !trackerFrames.empty() && trackerFrames[0]) {
            const Eigen::Matrix4d imuToCamera = trackerFrames[0]->getImuToCamera();
            // Order matters to the reader of `levellingRotations`: first the pose at the start of
            // the trail, then the current one. The array is declared outside this block because
            // the tracker reads it through `poses` in process(); a null `poses` means no
            // levelling.
            cameraPoses[0] = callbacks.cameraPoseAtTrailStart(imuToCamera);
            cameraPoses[1] = callbacks.cameraPoseNow(imuToCamera);
            poses = cameraPoses.data();
        }
        if (!tracker) {
            // Trackers are created late, so the publisher remembered by setDebugPublisher() is
            // passed on here.
            tracker = tracker::Tracker::build(*parameters);
            tracker->setDebugPublisher(debugPublisher);
        }
        tracker::Tracker::Input trackerInput;
        trackerInput.frameSet = frameSet;
        trackerInput.overlapRectangles = &overlapRectangles;
        trackerInput.predictor = &predictor;
        trackerInput.levellingRotations = poses;
        tracker->process(trackerInput, output.tracks);

        finishFrame(*frameSet, output);
    }

    void blacklistTrack(int trackId) override {
        if (tracker) tracker->removeTrack(trackId);
    }

    // With no reference the next motion test is undetermined, which restarts the stationary clock
    // and makes that frame's rays the new reference.
    void resetMotionReference() override { referenceRays.clear(); }

    void setDebugPublisher(DebugPublisher *publisher) override {
        debugPublisher = publisher;
        if (tracker) tracker->setDebugPublisher(publisher);
        if (descriptorTracker) descriptorTracker->setDebugPublisher(publisher);
    }

private:
    // Motion test, stationary flag and frame interval from the frame's tracks.
    void finishFrame(const tracker::FrameSet &frameSet, Output &output) {
        // The order of these steps matters: the motion test needs this frame's rays, and must run
        // before they replace the reference, or the frame would be compared with itself.
        updateCurrentRays(output.tracks);
        noteFeaturelessCameras(frameSet.time, output.tracks);

        const std::int32_t motion = motionTest();
        output.motion = motion;
        // An undetermined result counts as movement here, so losing the tracks cannot make the
        // vehicle look stationary. While the result is static the reference stays put: a slow
        // drift adds up against the same old rays until it passes the angle limit, instead of
        // vanishing in tiny frame-to-frame steps.
        if (motion != MOTION_STATIC) {
            lastMovementTime = frameSet.time;
            if (referenceRays.size() < currentRays.size()) referenceRays.resize(currentRays.size());
            for (std::size_t i = 0; i < currentRays.size(); ++i) {
                // A camera without rays in this frame keeps its older reference, so tracks that
                // return under the same id can still be matched.
                if (!currentRays[i].empty()) referenceRays[i] = currentRays[i];
            }
        }
        // Becomes true once the time since the last non-static frame reaches the limit: with a
        // limit of 0.5 s and movement last seen at 10.0 s, from 10.5 s on. The first frame has no
        // reference, so it replaces the infinite start value of `lastMovementTime`.
        output.stationary = frameSet.time - lastMovementTime >= parameters->odometry.visualStationaryTime;

        // Measured between input times, not the `time` used for the stationary clock; the first
        // frame has no predecessor and reports zero.
        output.frameInterval = firstCall ? 0.0 : frameSet.inputTime - previousInputTime;
        previousInputTime = frameSet.inputTime;
        firstCall = false;
    }

    // A camera whose images give the tracker nothing for a while (a covered
    // lens, a dark, overexposed or blank picture) costs tracking without any
    // other word: said once a run, at the 1st, 10th, 100th ... run.
    void noteFeaturelessCameras(double time, const std::vector<tracker::Feature> &tracks) {
        const std::size_t n = trackerFrames.size();
        std::vector<FeaturelessCameras::Run> &runs = featureless->runs;
        // Only ever grows, so runs already recorded keep their counts.
        if (runs.size() < n) runs.resize(n);
        // One pass over the tracks marks every camera that tracked something.
        camerasWithTracks.assign(n, false);
        std::vector<bool> &seen = camerasWithTracks;
        for (const tracker::Feature &track : tracks) {
            // A feature has up to two views, and either one is enough to show that its camera
            // still tracks something.
            for (int v = 0; v < 2; ++v) {
                const std::int32_t camera = track.camera[v];
                if (camera >= 0 && static_cast<std::size_t>(camera) < n && tracker::isTracked(track.status[v])) {
                    seen[camera] = true;
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            const tracker::FrameImpl *frame = trackerFrames[i];
            // Depth maps and frames without pixels have no features of their own.
            if (!frame || !frame->bitmap || frame->isDepthMap) continue;
            FeaturelessCameras::Run &run = runs[i];
            // One tracked feature ends the run: a negative `since` means no run is open, and
            // clearing `warned` lets the next run be counted. The total in `count` stays.
            if (seen[i]) {
                run.since = -1.0;
                run.warned = false;
                continue;
            }
            if (run.since < 0) run.since = time;
            // A run is counted once, when it has lasted a full second: one that opens at 5.0 s
            // counts at the first frame from 6.0 s on, and later frames of it stop here.
            if (run.warned || time - run.since < FEATURELESS_WARN_SECONDS) continue;
            run.warned = true;
            // Stripping factors of ten leaves 1 only for powers of ten: 100 becomes 10, then 1,
            // and is reported; 20 becomes 2 and 11 stays 11, so both are silent.
            std::size_t m = ++run.count;
            while (m % 10 == 0) m /= 10;
            if (m != 1) continue;
            util::warnf("Camera #%zu has given no feature to track since %.3f s: its images show nothing to follow (a "
                        "covered lens, a dark, overexposed or blank picture) (count %zu)",
                i, run.since, run.count);
        }
    }

    // Keeps the first view of each tracked feature as a ray in its camera's coordinates, by track
    // id. Turning the camera therefore changes the rays as well as moving it does. A track whose
    // pixel has no ray is left out and cannot count as matched.
    void updateCurrentRays(const std::vector<tracker::Feature> &tracks) {
        currentRays.resize(trackerFrames.size());
        for (RayMap &map : currentRays) map.clear();
        for (const tracker::Feature &track : tracks) {
            if (!tracker::isTracked(track.status[0])) continue;
            const int index = track.camera[0];
            if (index < 0 || static_cast<std::size_t>(index) >= trackerFrames.size()) {
                throw std::out_of_range("track camera index beyond the tracker frames");
            }
            const tracker::FrameImpl *frame = trackerFrames[index];
            if (!frame || !frame->camera) continue;
            Eigen::Vector3d ray;
            if (!frame->camera->pixelToRay(Eigen::Vector2d(track.point[0].x, track.point[0].y), ray)) continue;
            currentRays[index][track.id] =
                Ray{{static_cast<float>(ray.x()), static_cast<float>(ray.y()), static_cast<float>(ray.z())}};
        }
    }

    // Matches tracks by camera and id between this frame and the reference, and counts as still
    // those whose ray has turned by no more than the allowed angle. A larger dot product means a
    // smaller angle, hence the `>=`.
    std::int32_t motionTest() const {
        if (referenceRays.empty() || currentRays.empty()) return MOTION_UNDETERMINED;
        const float minDot = static_cast<float>(std::cos(parameters->tracker.visualStationarityMaxAngle * M_PI / 180.0));
        std::size_t matched = 0;
        std::size_t still = 0;
        const std::size_t cameras = std::min(referenceRays.size(), currentRays.size());
        for (std::size_t i = 0; i < cameras; ++i) {
            const RayMap &reference = referenceRays[i];
            for (const auto &entry : currentRays[i]) {
                const auto found = reference.find(entry.first);
                if (found == reference.end()) continue;
                ++matched;
                const Ray &a = entry.second;
                const Ray &b = found->second;
                if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] >= minDot) ++still;
            }
        }
        // The fraction is stored as a float; 0.15 of 200 must mean 30 tracks,
        // not 30.0000012.
        const double required = std::ceil(
            parameters->tracker.maxTracks * static_cast<double>(parameters->tracker.visualStationarityMinTrackRatio)
            - 1e-4);
        // With 200 tracks and a ratio of 0.15, 29 matches are too few to judge and 30 are enough.
        // The test for zero matches is still needed when the ratio is zero, since the next line
        // divides by `matched`.
        if (matched == 0 || required > static_cast<double>(matched)) return MOTION_UNDETERMINED;
        const double stillFraction = static_cast<double>(still) / static_cast<double>(matched);
        return stillFraction >= parameters->tracker.visualStationarityStillTrackRatio ? MOTION_STATIC : MOTION_MOVING;
    }

    static const tracker::FrameImpl *asFrameImpl(const tracker::Frame &frame) {
        return dynamic_cast<const tracker::FrameImpl *>(&frame);
    }

    // Expected pixels in `current` of the points of `previous`; one output
    // per input point, the input point itself whenever nothing better is
    // known.
    void predict(const OpticalFlowPredictorCallbacks &callbacks, const Input &input,
        const std::vector<tracker::Feature::Point> &points, const std::vector<int> &ids,
        const tracker::Frame &previousFrame, const tracker::Frame &currentFrame, bool firstFlag, bool secondFlag,
        std::vector<tracker::Feature::Point> &predicted) const {
        predicted.clear();
        predicted.reserve(points.size());
        const tracker::FrameImpl *previous = asFrameImpl(previousFrame);
        const tracker::FrameImpl *current = asFrameImpl(currentFrame);
        const bool active = callbacks.isActive();
        // The flags ask for poses at the start of the trail, which only an active back end can
        // supply. Without them, or without both camera models, the points are returned unmoved.
        if ((!active && (firstFlag || secondFlag)) || !previous || !current || !previous->camera
            || !current->camera) {
            predicted = points;
            return;
        }
        const double depth = input.groundDistance ? *input.groundDistance : parameters->tracker.assumedFeatureDepth;
        const tracker::Camera &previousCamera = *previous->camera;
        const tracker::Camera &currentCamera = *current->camera;

        Eigen::Matrix4d previousToWorld = Eigen::Matrix4d::Identity();
        Eigen::Matrix4d worldToCurrent = Eigen::Matrix4d::Identity();
        Eigen::Matrix4d previousToCurrent;
        // After the early return above a set flag implies an active back end, so this branch is
        // taken exactly when it is active.
        if (active || firstFlag || secondFlag) {
            const Eigen::Matrix4d previousImuToCamera = previous->getImuToCamera();
            const Eigen::Matrix4d currentImuToCamera = current->getImuToCamera();
            previousToWorld = firstFlag ? callbacks.cameraPoseAtTrailStart(previousImuToCamera)
                                        : callbacks.cameraPoseNow(previousImuToCamera);
            worldToCurrent = secondFlag ? callbacks.worldToCameraAtTrailStart(currentImuToCamera)
                                        : callbacks.worldToCameraNow(currentImuToCamera);
            previousToCurrent = worldToCurrent * previousToWorld;
        } else {
            // Without poses the IMU is taken not to have moved, leaving only the mounting of the
            // two cameras. The same camera with unchanged mounting gives the identity; for a
            // second camera 0.1 m to the side, a point 5 m straight ahead shifts by about 0.02
            // rad.
            previousToCurrent = current->getImuToCamera() * invertPoseMatrix(previous->getImuToCamera());
        }
        const bool usePoses = active || firstFlag || secondFlag;

        for (std::size_t i = 0; i < points.size(); ++i) {
            const tracker::Feature::Point &point = points[i];
            Eigen::Vector3d inCurrent;
            bool found = false;
            // The back end's own estimate of the track's position is preferred, but a known ground
            // distance overrides it and sends every point to the ray method below. `ids` may be
            // shorter than `points`.
            if (usePoses && !input.groundDistance && i < ids.size()) {
                Eigen::Vector3d world;
                if (callbacks.predictTrackPoint(ids[i], !parameters->tracker.useStereo,
                        parameters->odometry.minTriangulationDistance, 0.0, 0.0, world)) {
                    inCurrent = transformPoint(worldToCurrent, world);
                    found = true;
                }
            }
            if (!found) {
                Eigen::Vector3d ray;
                if (!previousCamera.pixelToRay(Eigen::Vector2d(point.x, point.y), ray)) {
                    predicted.push_back(point);
                    continue;
                }
                double distance = depth;
                if (usePoses && input.groundDistance) {
                    // Meet the ground plane `depth` below the previous camera.
                    const double vertical = (previousToWorld.topLeftCorner<3, 3>() * ray).z();
                    // Scales the ray so that it drops exactly `depth` in world z: with a depth of
                    // 10 and a vertical part of -0.5, the distance is 20 and the drop 10. A ray
                    // level with or above the horizon never meets the ground and keeps `depth` as
                    // its distance.
                    if (vertical < 0.0) distance = depth / -vertical;
                }
                inCurrent = transformPoint(previousToCurrent, ray * distance);
            }
            Eigen::Vector2d pixel;
            // A point that is not finite or does not project falls back to its input pixel;
            // something must be pushed in every case, because results are matched to inputs by
            // index.
            if (inCurrent.allFinite() && currentCamera.rayToPixel(inCurrent, pixel) && pixel.allFinite()) {
                predicted.push_back(tracker::Feature::Point{static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
            } else {
                predicted.push_back(point);
            }
        }
    }

    const Parameters *parameters;
    DebugPublisher *debugPublisher = nullptr;
    std::unique_ptr<tracker::Tracker> tracker;
    std::unique_ptr<tracker::DescriptorTracker> descriptorTracker;
    tracker::DescriptorTracker::Output descriptorResult;
    std::vector<tracker::OverlapRect> overlapRectangles;
    // Per camera, rays by track id from the latest non-static frame in which that camera had any.
    std::vector<RayMap> referenceRays;
    bool firstCall = true;
    double previousInputTime = 0.0;
    double lastMovementTime = std::numeric_limits<double>::infinity();
    std::vector<tracker::FrameImpl *> trackerFrames;
    std::vector<RayMap> currentRays;
    static constexpr double FEATURELESS_WARN_SECONDS = 1.0;
    FeaturelessCameras ownFeatureless;
    FeaturelessCameras *featureless;
    std::vector<bool> camerasWithTracks; // of the current frame, kept to reuse its storage
};

} // namespace

std::unique_ptr<TrackerControl> createTrackerControl(const Parameters &parameters, FeaturelessCameras *featureless) {
    return std::make_unique<TrackerControlImpl>(parameters, nullptr, featureless);
}

std::unique_ptr<TrackerControl> createTrackerControl(
    const Parameters &parameters, std::unique_ptr<tracker::Tracker> tracker) {
    // Null is refused here because the constructor would take it as a request to build the default
    // tracker later.
    KELVARO_ASSERT(tracker != nullptr, 702);
    return std::make_unique<TrackerControlImpl>(parameters, std::move(tracker), nullptr);
}

} // namespace odometry
} // namespace kelvaro
