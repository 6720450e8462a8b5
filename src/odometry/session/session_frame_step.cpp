// The session's frame step: tracking, pose-trail bookkeeping, the visual
// update and the frame's output.

#include <array>
#include <cstdint>

#include "odometry/session/duplicate_frame_check.hpp"
#include "odometry/session/ekf_init.hpp"
#include "odometry/session/session_core.hpp"
#include "odometry/session/slam_handler.hpp"
#include "odometry/session/tracking_quality.hpp"
#include "odometry/visual/frame_track_preparation.hpp"
#include "parameters/parameters.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/track.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

namespace {

// Counted as attempted and used for a frame whose stereo initialisation
// update succeeded, so that tracking quality sees a healthy frame.
constexpr std::int32_t EKF_INIT_UPDATE_COUNT = 5;

} // namespace

// Turns the visual update's solved tracks into output points. Points are appended, so whatever
// framePointFeatures already holds stays, and fillPointCloud later reads the list.
void Session::collectFramePoints() {
    for (const VisualUpdateTrackResult &result : visualUpdateResults) {
        if (result.status != TRACK_TRIANGULATED && result.status != TRACK_FEATURE_POINT
            && result.status != TRACK_MAP_POINT) {
            continue;
        }
        // A non-finite position would otherwise pass straight into the output point cloud.
        if (!result.point.allFinite()) continue;
        PointFeature feature;
        feature.id = result.trackId;
        feature.status = result.status;
        feature.pixelCoordinates = Eigen::Vector2f(result.x, result.y);
        feature.position = result.point;
        framePointFeatures.push_back(feature);
    }
}

// Runs after tracking, the visual update and the SLAM step, since it reads trackerOutput,
// trackerFrames and the handler's current map points. Without a SLAM handler there are no points
// to project and mapPointIds stays empty.
void Session::describeFrameForVisualization(FrameVisualization &record) {
    vioAdapter->setFrames(trailFrames);
    const std::vector<SlamMapPoint> &mapPoints = slamHandler ? slamHandler->mapPoints() : emptySlamPoints;
    visualizationPoints.clear();
    for (const SlamMapPoint &point : mapPoints) visualizationPoints.push_back(point.position);
    projectPointsToFrames(*vioAdapter, trailFrames, visualizationPoints, record.mapPointPixels);
    // A pooled frame set may bring last use's record: start the lists anew.
    record.mapPointIds.clear();
    record.frameBitmaps.clear();
    if (slamHandler) {
        const std::unordered_map<int, int> &trackMap = slamHandler->mapPointIndex();
        for (const tracker::Feature &track : trackerOutput.tracks) {
            const auto found = trackMap.find(track.id);
            // One entry is pushed per track, with -1 for a track that has no map point, so entry i
            // belongs to trackerOutput.tracks[i].
            record.mapPointIds.push_back(found == trackMap.end() ? -1 : found->second);
        }
    }
    if (debugPublisher()) {
        for (const tracker::FrameImpl *frame : trackerFrames) {
            // A missing camera frame still gets a null entry, which keeps the list in step with
            // trackerFrames.
            record.frameBitmaps.push_back(frame ? frame->bitmap : nullptr);
        }
    }
}

// Sets frameSeesScale from the share of tracks with depth, then either settles the open doubts
// about scale or lets the accelerometer judge. It needs this frame's tracks with their depths
// filled in and the filter already updated.
void Session::checkScaleByImu(double t) {
    std::size_t tracked = 0, withDepth = 0;
    for (const tracker::Feature &track : trackerOutput.tracks) {
        if (!tracker::isTracked(track.status[0])) continue;
        ++tracked;
        // Depth comes from a measured value or from the same track being followed in a second
        // camera.
        if (track.depth > 0 || (track.camera[1] >= 0 && tracker::isTracked(track.status[1]))) ++withDepth;
    }
    // With nothing tracked, frameSeesScale keeps the previous frame's answer.
    if (tracked == 0) return;
    // True when at least a fifth of the tracks have depth. With 10 tracked, 2 with depth give 10
    // >= 10 and pass, while 1 gives 5 >= 10 and fails.
    frameSeesScale = withDepth * 5 >= tracked;
    if (frameSeesScale) {
        if (startedWithoutVelocity) scaleSeen = true;
        imuMotionAgreement.confirmKnock();
        return;
    }
    // One camera cannot correct reliably a velocity it was not given (a
    // start in motion) or one a knock of the IMU gave it: an estimate that
    // then moves unlike the accelerometer is lost. Judged on every frame,
    // so that the motion before a knock is there to compare with.
    TrackingQualityEstimator &quality = *core->trackingQuality;
    // The order of the operands matters: check() must run on each such frame while the status is
    // 2, even when neither doubt applies, so it stands before them. Moving it last would starve it
    // of the motion it compares with.
    if (quality.status() == 2
        && !imuMotionAgreement.check(t, ekf->position(), ekf->orientation(), ekf->accelerometerBias())
        && ((startedWithoutVelocity && !scaleSeen) || imuMotionAgreement.knockRejected())) {
        quality.setLost(t);
    }
}

// Tracks the frame, updates the filter, extends the trail, runs SLAM and then writes the output.
// Both the track store and the filter hold a trail, and each change to one must be matched in the
// other. Returns NO_OUTPUT for a frame that fails the duplicate check or has no tracker input.
BackEnd::ProcessResult Session::processFrame(
    const SyncedSample &sample,
    const Eigen::Vector3d &gyroscope,
    std::shared_ptr<tracker::FrameSet> frames,
    const std::vector<std::shared_ptr<util::LidarSample>> &lidar,
    const std::optional<util::GnssConverter> &gnss,
    Output &out)
{
    const ParametersMain &p = parameters->odometry;
    // The frame's poses are those of the filter's clock, which the prediction
    // took to the frame time.
    double t = sample.time;
    // The sample's own time stands only when the filter has no current time.
    double now = 0.0;
    if (ekf->currentTime(now)) t = now;

    // Slot 0 holds the frame being processed. It has no filter trail pose yet, which is why
    // writeOutput pairs store frame i + 1 with filter pose i.
    TrailFrame &placeholder = trackStore.frame(0);
    placeholder.frameNumber = frames->inputIndex;
    placeholder.time = t;
    placeholder.secondTime = frames->inputTime;
    if (DebugPublisher *publisher = debugPublisher()) publisher->publishFrame(t, *vioAdapter, *frames, nullptr);

    // These early returns come before lastFrameTime is set, so a refused frame does not shorten
    // the gap measured below.
    if (duplicateFrameCheck && !duplicateFrameCheck->check(frames, trackStore, *trackerControl)) return NO_OUTPUT;
    if (!frames->hasAnyTrackerInput()) return NO_OUTPUT;

    frames->getTrackerFrames(trackerFrames);
    trailFrames.assign(trackerFrames.begin(), trackerFrames.end());
    tracker::FrameImpl *firstFrame = trackerFrames.at(0);
    if (firstFrame && coordinateTransformer) coordinateTransformer->setImuToCamera(firstFrame->getImuToCamera());

    const double gap = parameters->tracker.maxFrameGap;
    // A limit of zero or less turns this off. With a limit of 0.5, frames at 10.0 and 10.6 prune
    // the tracks, while 10.0 and 10.4 do not.
    if (gap > 0 && hasLastFrameTime && frames->time - lastFrameTime > gap) trackStore.pruneTracks(false);
    lastFrameTime = frames->time;
    hasLastFrameTime = true;

    vioAdapter->setFrames(trailFrames);
    // The frame the filter started on was tracked already, before the start.
    if (frameTrackedAtStart != frames.get()) {
        trackerInput = TrackerControl::Input();
        trackerControl->apply(*vioAdapter, frames, trackerInput, trackerOutput);
    }
    // Valid for one frame only: a later frame set could have the same address and would then
    // wrongly skip tracking.
    frameTrackedAtStart = nullptr;
    // Must precede prepareFrameTracks and checkScaleByImu, which work on these tracks; the latter
    // reads their depth.
    pointCloudHandler->fillTrackDepths(*frames, trailFrames, trackerOutput.tracks);
    bool keepFrame = trackerOutput.motion != TrackerControl::MOTION_STATIC;

    const double interval = trackerOutput.frameInterval;
    TrackingQualityEstimator &quality = *core->trackingQuality;
    // Still images of a turning device are frozen, not a device at rest.
    if (p.visualStationarityUpdates && trackerOutput.stationary && interval > 0 && !quality.imuTurning()) {
        // Dividing by the interval keeps the total weight per second independent of frame rate: at
        // 0.05 s the variance is multiplied by 20, at 0.1 s by 10, with half as many updates.
        ekf->updateZeroVelocity(p.stationaryZeroVelocityVariance / interval);
        if (p.stationaryGyroBiasVariance > 0) ekf->updateGyroscopeBias(gyroscope, p.stationaryGyroBiasVariance / interval);
        ekf->normalizeQuaternions(false);
    }

    bool updateFrame = true;
    const int stride = p.visualUpdateFrameInterval > 0 ? p.visualUpdateFrameInterval : 1;
    // With a stride of 3, indices 0, 3 and 6 get a full update and those between do not. A trail
    // shorter than 2 overrides the stride.
    if (frames->inputIndex % stride != 0 && trackStore.trailSize() >= 2) {
        updateFrame = false;
        keepFrame = false;
    }
    // This can undo the stride's decision above: the frame is kept after all if SLAM asked for it
    // or the last counted update accepted no tracks.
    if (slamKeepFrameRequest || (!keepFrame && lastVisualUpdateCount == 0)) keepFrame = true;

    const std::size_t fullTrail = static_cast<std::size_t>(p.cameraTrailLength) + 1;
    // The visual work is skipped only when the filter reports rest and the trail is already full;
    // the extra one in fullTrail is slot 0.
    const bool visualBranch = !(ekf->isStationary() && trackStore.trailSize() >= fullTrail);
    bool augment = true;
    visualUpdateResults.clear();
    if (visualBranch) {
        // The previous frame was not worth keeping, so its entry is dropped from the store and its
        // pose replaced in the filter. Doing just one of the two would pair later frames with the
        // wrong poses.
        if (!keepFrame && trackStore.trailSize() >= 2) {
            trackStore.removeSecondFrame();
            ekf->replaceNewestTrailPose();
        }
        float focalLength = out.focalLength;
        prepareFrameTracks(trackStore, trackerOutput.tracks, focalLength, updateCandidates, trailFrames, *parameters,
            frames->visualization.get());
        out.focalLength = focalLength;

        std::array<std::int32_t, 2> counts{{0, 0}};
        bool updated = false;
        // Until the initialiser is done, its update takes the place of the ordinary visual update.
        if (ekfInit && !ekfInit->isDone() && firstFrame && firstFrame->camera) {
            const bool ok = ekfInit->update(*ekf, trackStore, *firstFrame->camera, trackerOutput.tracks, trackerFrames, *frames);
            // A failed update counts as 5 attempted and 0 used. On an update frame that sets
            // lastVisualUpdateCount to 0, so the next frame is kept.
            counts = {{EKF_INIT_UPDATE_COUNT, ok ? EKF_INIT_UPDATE_COUNT : 0}};
            updated = true;
        } else if (updateFrame || p.intermediateFrameUpdates) {
            visualUpdateCounters = VisualUpdateCounters();
            const std::vector<SlamMapPoint> &mapPoints = slamHandler ? slamHandler->mapPoints() : emptySlamPoints;
            const std::unordered_map<int, int> &trackMap = slamHandler ? slamHandler->mapPointIndex() : emptySlamTrackMap;
            visualUpdate->update(*ekf, trackStore, trailFrames, trackerOutput.tracks, mapPoints, trackMap,
                visualUpdateResults, updateFrame, quality.isTracking(), std::nullopt, updateCandidates,
                visualUpdateCounters, frames->visualization.get());
            for (std::int32_t id : visualUpdateCounters.blacklisted) trackerControl->blacklistTrack(id);
            collectFramePoints();
            counts = {{visualUpdateCounters.measured, visualUpdateCounters.accepted}};
            const VisualUpdateStatistics &statistics = visualUpdate->statistics();
            quality.addVisualUpdateRejections(statistics.latestMeasured(), statistics.latestRejected(), t);
            updated = true;
        }
        // Updates on in-between frames still correct the filter, but they count neither towards
        // quality nor towards the keep decision.
        if (updated && updateFrame) {
            lastVisualUpdateCount = counts[1];
            quality.addVisualUpdateResult(counts, t, frameRate->estimate());
        }
        if (p.frameTracksToPointCloud) {
            pointCloudHandler->addDepthPoints(*vioAdapter, trackStore, trailFrames, *frames, framePointFeatures);
        }
        quality.updateStatus(trackerOutput, t);
    } else {
        quality.updateStatus(trackerOutput, t);
        // At rest with a full trail, the trail grows only while a SLAM handler exists and its
        // result flag is unset.
        augment = slamHandler && !slamHandler->resultFlag();
    }
    if (augment) {
        const int dropped = trackStore.insertFrame(frames->inputIndex, t, frames->inputTime);
        // The store's index counts slot 0 and the filter's does not, so a dropped store index of 5
        // is pose 4 in the filter.
        ekf->augmentPoseTrail(dropped - 1);
        keepFrame = true;
    }

    // Placed before the output is written, so that a loss found here already shows in this frame's
    // status.
    checkScaleByImu(t);

    bool slamResult = false;
    if (slamHandler) {
        bool reset = false;
        slamResult = slamHandler->processFrame(gyroscope, *ekf, trackStore, *vioAdapter, visualUpdateResults,
            core->externalPoseState.get(), *visualUpdate, quality.status(), frames, lidar, trackerFrames, trackerOutput,
            keepFrame, slamKeepFrameRequest, reset);
        if (reset) quality.setLost(t);
        if (slamResult && slamHandler->resultFlag() && slamHandler->holdsTrackingForSlam()) globalFrameAligned = true;
    }

    if (frames->visualization) describeFrameForVisualization(*frames->visualization);

    out.hasAboveGroundLevel = false;
    writeOutput(t, out, false);
    out.pose.frameNumber = frames->number;
    if (gnss) {
        out.hasGnssConverter = true;
        out.gnssConverter = *gnss;
    }
    if (out.poseTrailSize() > 0 && out.poseTrail) {
        quality.addPoseTrail(*out.poseTrail, trackStore.trailDuration(), frameRate->estimate(), *frames);
    }
    // Set after writeOutput, which resets this flag to false.
    out.stationaryVisual = trackerOutput.stationary;
    out.stationaryImu = ekf->isStationary();
    // A restart must not begin from a pose whose scale is unconfirmed.
    if (quality.isTracking() && !scaleUnconfirmed() && !knockUnconfirmed()) lastGoodPosition = ekf->position();
    out.pointFeatures = core->pointCloudPool.next();
    fillPointCloud(*out.pointFeatures);
    if (slamHandler) out.pointCloud = slamHandler->slamPointCloud();
    publishOutput(out, true);
    return slamResult ? OUTPUT_AFTER_SLAM : OUTPUT;
}

} // namespace odometry
} // namespace kelvaro
