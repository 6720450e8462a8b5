// The EKF session's SLAM handler (see slam_handler.hpp): keyframe candidates,
// their choice and delay, the SLAM input of a keyframe, and the results
// applied back to the odometry.

#include "odometry/session/slam_handler.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>

#include "odometry/ekf/coordinate_transformer.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/ekf_state_index.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/sensors/point_cloud_handler.hpp"
#include "odometry/session/session.hpp"
#include "odometry/session/slam_keyframe_geometry.hpp"
#include "odometry/sync/debug_api.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_update.hpp"
#include "parameters/parameter_validation.hpp"
#include "parameters/parameters.hpp"
#include "slam/step/async_slam.hpp"
#include "slam/map/debug_publisher.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/image.hpp"
#include "tracker/frame_set.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// The tracking status in which frames may become keyframes.
constexpr int kTracking = 2;
// Lidar scans kept for keyframes.
constexpr std::size_t kLidarBufferLimit = 15;
// Results that may wait while `slamMaxQueuedInputs` is 0: below the 100
// objects of the SLAM pools, so that a slow SLAM makes the odometry skip
// keyframes instead of exhausting a pool on the processing thread.
constexpr std::size_t kUnlimitedPendingResults = 90;
// Frame sets the rest of the pipeline holds besides the synchroniser's
// frame queue: the tracker's previous frames, the replay's processing queue,
// frames being converted, outputs being delivered.
constexpr std::size_t kOtherFrameSetsInFlight = 15;

// Turns tracked frames into SLAM inputs and brings the results back into the odometry. A frame
// passes through three containers: candidates, from which one of a group is chosen; delayed, where
// the choice waits for delayFrames; and pendingResults, where the running step's future waits.
// processFrame drives all of this on each call, in that order, so with no delay a frame can be
// chosen and sent within one call. Results come back by frame number: they move the
// map-to-odometry alignment in the shared transformer, refresh the map points and, if mapUpdates
// is set, correct the filter.
class SlamHandlerImpl : public SlamHandler {
public:
    // The parameters are held by reference and the other arguments as plain pointers, so what they
    // point to must outlive the handler. With useSlam off the constructor returns early and
    // service stays null, even if a service was given; the other methods take a null service to
    // mean that SLAM is off.
    SlamHandlerImpl(SessionCore *core, CoordinateTransformer *transformer, PointCloudHandler *pointCloudHandler,
        std::unique_ptr<slam::Slam> givenService)
        : parameters(*core->parameters), core(core), transformer(transformer), pointCloudHandler(pointCloudHandler),
          inputPool("SLAM input store") {
        everyFrameMode = parameters.slam.keyframeCandidateInterval == 0;
        if (!parameters.slam.useSlam) return;
        validateSlamConfiguration(parameters);
        mapUpdates = (parameters.slam.useSlamMapPointsInVio || parameters.slam.fixedMap) &&
            static_cast<int>(parameters.slam.vioMapPointMode) != 0;
        // Checked here rather than on the processing thread after the
        // update's work.
        if (mapUpdates && parameters.slam.maxMapPointUpdates < 1) {
            util::throwErrorf("maxMapPointUpdates must be at least 1 when SLAM map points correct the odometry "
                              "(useSlamMapPointsInVio or fixedMap), got %d",
                parameters.slam.maxMapPointUpdates);
        }
        slam::AsyncSlamOptions options;
        options.syncSlamFactory = core->syncSlamFactory;
        // The succession lives in the core, so a later handler on the same core picks up the
        // existing one. The member copy is kept because the destructor hands the publisher to it.
        // A given service gets no succession.
        if (!givenService) {
            if (!core->slamSuccession) core->slamSuccession = std::make_shared<slam::MapSuccession>(parameters);
            succession = core->slamSuccession;
            options.succession = succession;
        }
        service = givenService ? std::move(givenService)
                               : slam::makeAsyncSlam(parameters, core->outputProcessor, std::move(options));
    }

    ~SlamHandlerImpl() override {
        // The service stops first: its worker finishes the step under way
        // and leaves the queued inputs unprocessed. Pending results are then
        // dropped unread, so neither a broken promise nor a result that never
        // comes can hold up or escape the shutdown.
        service.reset();
        pendingResults.clear();
        // The service's step may outlive it (see MapSuccession), and with it
        // the publisher it reports to.
        if (succession) succession->keepPublisher(std::move(slamPublisher));
    }

    // Returns true if a SLAM result was applied during this call. keyFrameSent says only that the
    // frame became a candidate: it may still lose to another of its group or be dropped at
    // release. lostRequest is written only when a result reaches applyResult, so the caller has to
    // initialise it.
    bool processFrame(const Eigen::Vector3d &gyroscope, EKF &ekf, TrackStore &trackStore, EKFVioAdapter &adapter,
        const std::vector<VisualUpdateTrackResult> &, ExternalPoseState *externalPoseState, VisualUpdate &visualUpdate,
        int trackingStatus, std::shared_ptr<tracker::FrameSet> frameSet,
        const std::vector<std::shared_ptr<util::LidarSample>> &lidar, const std::vector<tracker::FrameImpl *> &frames,
        const TrackerControl::Output &trackerOutput, bool newTrailPose, bool &keyFrameSent,
        bool &lostRequest) override {
        std::vector<const tracker::FrameImpl *> constFrames(frames.begin(), frames.end());
        adapter.updateTrailCameraPoses(constFrames);
        bufferLidar(ekf, lidar);
        keyFrameSent = false;
        // Without SLAM the lidar and depth clouds are still built, straight from the current
        // filter pose, since no keyframe will carry them.
        if (!service) {
            if (!frames.empty() && frames.front() && frameSet) {
                pointCloudHandler->colourDepthCloud(*frameSet, constFrames);
                const Eigen::Matrix4d worldToCamera =
                    poseToWorldToCamera(ekf.position(), ekf.orientation(), frames.front()->getImuToCamera());
                pointCloudHandler->buildLidarCloud(adapter, lidarBuffer, ownCloud, frameSet->inputIndex, worldToCamera);
            }
            return false;
        }
        if (!frameSet || frames.empty() || !frames.front()) return false;
        const int frameNumber = frameSet->inputIndex;

        const bool eligible = frameSet->hasMultiCameraFrame() || hasReadyDepth(*frameSet) ||
            frameSet->hasDescriptors() || hasDirectImages(*frameSet);
        // This is never switched back: one frame without usable input puts the handler into
        // every-frame mode for the rest of its life. A group that was still filling is then chosen
        // from at once, because groupSize drops to 1.
        if (!eligible) everyFrameMode = true;
        if (everyFrameMode && frameSet->hasDescriptors()) std::fputs("Kelvaro WARN: Switching SLAM mode.\n", stderr);

        std::size_t groupSize = 1;
        bool due = true;
        if (!everyFrameMode) {
            groupSize = std::max<unsigned>(1, parameters.slam.keyframeCandidateWindow);
            const int interval = static_cast<int>(parameters.slam.keyframeCandidateInterval);
            // Half a window is taken off so that the group lies around the nominal interval. With
            // interval 10, window 4 and last choice 20, spacing is 10 - 2 = 8 and frames 28 to 31
            // compete, around frame 30. max() keeps spacing from going negative when the window is
            // wide. Before the first choice the threshold is 1, so frame 0 does not compete.
            const int spacing = std::max(0, interval - static_cast<int>(groupSize / 2));
            const int threshold = lastChosenKeyFrame < 0 ? 1 : lastChosenKeyFrame + spacing;
            due = frameNumber >= threshold && candidates.size() < groupSize;
        }
        const bool room = hasRoomForResults() && hasRoomForFrameSets(*frameSet);
        // A candidate needs its own trail pose, since the result is later matched to the trail by
        // frame number. The backlog is checked last, so the warning comes only for frames that
        // would have been taken, once per stretch of skipping.
        if (newTrailPose && due && trackingStatus == kTracking && eligible) {
            if (room) {
                skippingForBacklog = false;
                addCandidate(gyroscope, ekf, trackStore, adapter, externalPoseState, frameSet, frames, trackerOutput,
                    groupSize);
                keyFrameSent = true;
            } else if (!skippingForBacklog) {
                skippingForBacklog = true;
                util::warnf("SLAM is behind by %zu keyframes: skipping keyframe candidates until it catches up",
                    pendingResults.size());
            }
        }
        if (keyFrameSent) pointCloudHandler->colourDepthCloud(*frameSet, constFrames);

        // Choosing comes before releasing, so that with delayFrames 0 the keyframe goes to SLAM in
        // the same call. The check for an empty list also guards chooseCandidate, which indexes
        // into the list without testing it.
        if (!candidates.empty() && candidates.size() >= groupSize) chooseCandidate();
        releaseDelayed(ekf, trackStore, adapter, externalPoseState, frameNumber, trackingStatus, frames, constFrames);
        return collectResults(ekf, trackStore, visualUpdate, constFrames, frameNumber, lostRequest);
    }

    const std::vector<SlamMapPoint> &mapPoints() const override { return points; }
    const std::unordered_map<int, int> &mapPointIndex() const override { return trackIndex; }
    std::shared_ptr<const PointCloudData> slamPointCloud() const override { return pointCloud; }
    // This reflects the parameter alone, whether or not a service exists. The session reads it to
    // hold back its warning about GNSS positions that do not align the global frame.
    bool holdsTrackingForSlam() const override { return parameters.slam.useSlamMapPointsInVio; }
    // Tells whether the latest result that matched a trail frame was localized; results without a
    // match leave it as it was.
    bool resultFlag() const override { return resultSucceeded; }

    // The handler owns the publisher and the service gets a bare pointer to it, so the publisher
    // has to live at least as long as the service uses it. The destructor's order depends on this.
    void connectDebugApi(DebugAPI &debugApi, int first, int second) override {
        if (!service) return;
        slamPublisher = debugApi.slamDebugPublisher(1, first, second);
        service->setDebugPublisher(slamPublisher.get());
    }

private:
    // A frame competing within its group. The input is already filled with tracks and motion, but
    // its pose trail is added only at release.
    struct Candidate {
        int frameNumber;
        float score;
        std::shared_ptr<slam::Slam::Input> input;
    };
    struct Delayed {
        int frameNumber;
        std::shared_ptr<slam::Slam::Input> input;
    };
    struct PendingResult {
        int frameNumber;
        std::shared_ptr<slam::Slam::AsyncResult> handle;
        // Its frame set is let go once the step is done: a pooled input
        // keeps what it holds until it is taken again.
        std::shared_ptr<slam::Slam::Input> input;
    };
    // Links one keyframe of a result to the odometry: trailIndex is the track store's index, where
    // 0 is the current pose and k is trail slot k - 1, and entry is the position in
    // result.keyFrames.
    struct MatchedFrame {
        int trailIndex;
        std::size_t entry;
        int frameNumber;
    };

    // Pre-tracked features that came with depth.
    static bool hasReadyDepth(const tracker::FrameSet &frameSet) {
        if (!frameSet.images[0]) return false;
        const std::shared_ptr<tracker::DepthFrame> depth = frameSet.images[0]->getDepthFrame();
        return depth && depth->hasDepthBitmap();
    }

    // Images that the direct frame input handed over without copying them
    // into the tracker frames: SLAM reads them from the frame set's images.
    static bool hasDirectImages(const tracker::FrameSet &frameSet) {
        return frameSet.images[0] && frameSet.images[0]->hasBitmap();
    }

    // With a limit set, a new candidate is still taken when exactly that many results are waiting:
    // a limit of 3 passes with 0 to 3 pending and refuses at 4.
    bool hasRoomForResults() const {
        const unsigned limit = parameters.slam.slamMaxQueuedInputs;
        if (limit == 0) return pendingResults.size() < kUnlimitedPendingResults;
        return pendingResults.size() <= limit;
    }

    // Every input waiting here holds its frame set, and with it one image of
    // each frame in each of the bounded pools the images come from (copies,
    // pyramids, depth). A SLAM that falls behind must make the odometry skip
    // candidates before such a pool runs out with the frames still coming
    // in: at most a pool's share per frame of the set, less what the rest of
    // the pipeline holds.
    bool hasRoomForFrameSets(const tracker::FrameSet &frameSet) const {
        const std::size_t images = std::max<std::size_t>(1, frameSet.frames.size());
        const std::size_t elsewhere = parameters.odometry.frameQueueSize + kOtherFrameSetsInFlight;
        const std::size_t share = util::POOL_CAPACITY / images;
        // Comparing before subtracting keeps the unsigned difference from wrapping around. With a
        // share of 50 and 25 frame sets elsewhere, 25 may wait here; with a share of 27 or less,
        // the floor of 2 applies, so that keyframes still get through on a small share.
        const std::size_t limit = share > elsewhere + 2 ? share - elsewhere : 2;
        return candidates.size() + delayed.size() + pendingResults.size() < limit;
    }

    // Keeps the scans that later keyframe clouds are built from. A negative slamLidarIndex accepts
    // every model, and null samples are skipped. Scans are removed from the front, by age and then
    // by count, which relies on them arriving in time order; a scan exactly as old as the limit
    // stays.
    void bufferLidar(const EKF &ekf, const std::vector<std::shared_ptr<util::LidarSample>> &lidar) {
        const int kind = parameters.odometry.slamLidarIndex;
        for (const auto &sample : lidar) {
            if (sample && (kind < 0 || sample->model == kind)) lidarBuffer.push_back(sample);
        }
        if (lidarBuffer.empty()) return;
        const int count = ekf.timestampCount();
        if (count >= 2) {
            const double oldest = ekf.trailTimestamp(count - 2);
            while (!lidarBuffer.empty() && oldest > lidarBuffer.front()->time) lidarBuffer.erase(lidarBuffer.begin());
        }
        while (lidarBuffer.size() > kLidarBufferLimit) lidarBuffer.erase(lidarBuffer.begin());
    }

    void addCandidate(const Eigen::Vector3d &gyroscope, const EKF &ekf, TrackStore &trackStore,
        const EKFVioAdapter &adapter, ExternalPoseState *externalPoseState,
        const std::shared_ptr<tracker::FrameSet> &frameSet, const std::vector<tracker::FrameImpl *> &frames,
        const TrackerControl::Output &trackerOutput, std::size_t groupSize) {
        // The input comes from a pool and may still hold an earlier keyframe's data, so the trail,
        // cloud and prior are cleared here, although send and attachSensorData fill them only at
        // release.
        std::shared_ptr<slam::Slam::Input> input = inputPool.next();
        input->poseTrail.clear();
        input->tracks = trackerOutput.tracks;
        input->frameSet = frameSet;
        input->frameNumber = frameSet->inputIndex;
        input->externalPoseActive = externalPoseState && externalPoseState->isAligned();
        input->hasPrior = false;
        input->hasAbsolutePose = false;
        input->pointCloud = util::PointCloud();
        const Eigen::Matrix4d &imuToCamera = frames.front()->getImuToCamera();
        input->motion = cameraMotion(gyroscope, ekf.gyroscopeBias(), ekf.orientation(), ekf.velocity(), imuToCamera);
        for (tracker::Feature &feature : input->tracks) {
            Eigen::Vector3d point;
            // A depth of -1 marks a track without an estimate. It is set before the checks, so
            // that each continue leaves it in place rather than a value brought along from the
            // tracker.
            feature.depth = -1;
            const int camera = feature.camera[0];
            if (camera < 0 || static_cast<std::size_t>(camera) >= frames.size() || !frames[camera]) continue;
            if (!adapter.predictTrackPointWithLimits(feature.id, parameters, false, point)) continue;
            const Eigen::Vector3d centre = adapter.cameraPoseNow(frames[camera]->getImuToCamera()).block<3, 1>(0, 3);
            // This is the straight-line distance from the camera centre, not the depth along the
            // optical axis: a point offset by (3, 0, 4) gets 5, not 4.
            feature.depth = static_cast<float>((point - centre).norm());
        }
        // Every candidate is registered, as it is not known yet which one will be chosen.
        // releaseDelayed drops the entries that are older than the keyframe it releases.
        trackStore.addKeptFrame(input->frameNumber);
        float score = 0;
        // A group of one has nothing to compare, so scoring is skipped and the score stays 0.
        if (groupSize > 1 && frames.front()->camera) score = keyframeScore(input->tracks, *frames.front()->camera, input->motion);
        // Braced initialisers are evaluated left to right, so the frame number is read before
        // input is moved from.
        candidates.push_back({input->frameNumber, score, std::move(input)});
    }

    // The scores are laid out in the order of the candidates, so the index of the best one serves
    // both lists. Clearing the list lets go of the losers' inputs. The winner's frame number, not
    // that of the group's last frame, sets where the next group starts.
    void chooseCandidate() {
        scores.clear();
        for (const Candidate &candidate : candidates) scores.push_back(candidate.score);
        const std::size_t best = bestKeyFrameCandidate(scores);
        delayed.push_back({candidates[best].frameNumber, candidates[best].input});
        lastChosenKeyFrame = candidates[best].frameNumber;
        candidates.clear();
    }

    // Keyframes wait in frame order, so the loop can stop at the first one that is too young. With
    // delayFrames 3, keyframe 20 is released at frame 23, by which time the trail also holds poses
    // from after it.
    void releaseDelayed(const EKF &ekf, TrackStore &trackStore, EKFVioAdapter &adapter,
        ExternalPoseState *externalPoseState, int frameNumber, int trackingStatus,
        const std::vector<tracker::FrameImpl *> &frames, const TrailFrames &constFrames) {
        const int delay = static_cast<int>(parameters.slam.delayFrames);
        while (!delayed.empty() && frameNumber - delayed.front().frameNumber >= delay) {
            Delayed keyFrame = std::move(delayed.front());
            delayed.pop_front();
            // This comes before the tracking check, so that the kept frames are also cleaned up
            // for a keyframe that is thrown away because tracking was lost while it waited.
            trackStore.dropKeptFramesBefore(keyFrame.frameNumber);
            if (trackingStatus != kTracking) continue;
            send(ekf, trackStore, frameNumber, keyFrame, frames);
            // The trail stays empty if the store has fewer than two frames or holds only frames
            // newer than the keyframe. Such a keyframe is dropped here, because attachSensorData
            // reads the front of the trail without a check.
            if (!keyFrame.input->poseTrail.empty()) {
                attachSensorData(*keyFrame.input, adapter, externalPoseState, constFrames);
                pendingResults.push_back({keyFrame.frameNumber, service->process(keyFrame.input), keyFrame.input});
            }
        }
    }

    // The keyframe's lidar cloud and external-pose prior, both at the time of
    // its newest trail pose.
    void attachSensorData(slam::Slam::Input &input, EKFVioAdapter &adapter, ExternalPoseState *externalPoseState,
        const TrailFrames &frames) {
        const slam::Slam::PoseTrailEntry &newest = input.poseTrail.front();
        input.pointCloud = util::PointCloud();
        if (!lidarBuffer.empty()) {
            adapter.updateTrailCameraPoses(frames);
            lidarCloud.clear();
            pointCloudHandler->buildLidarCloud(adapter, lidarBuffer, lidarCloud, newest.frameNumber, newest.worldToCamera);
            input.pointCloud.points = lidarCloud.positions;
            input.pointCloud.normals = lidarCloud.normals;
            // Zero channels go with an empty colour array, so that the count never promises data
            // that is not there.
            input.pointCloud.colors.channels = lidarCloud.colors.empty() ? 0 : lidarCloud.colorChannels;
            input.pointCloud.colors.data = lidarCloud.colors;
        }
        input.hasPrior = false;
        if (!externalPoseState) return;
        const std::optional<slam::PoseSample> sample = externalPoseState->popSamplesUntil(newest.time);
        if (!sample) return;
        ExternalPosePriorInput priorInput;
        priorInput.sample = *sample;
        priorInput.adapter = &adapter;
        priorInput.trackerFrames = frames;
        priorInput.parameters = &parameters;
        const ExternalPosePrior prior = computeExternalPosePrior(priorInput);
        if (!prior.present) return;
        input.hasPrior = true;
        input.prior.time = prior.time;
        input.prior.position = prior.position;
        input.prior.positionCovariance = prior.positionCovariance;
        input.prior.hasOrientation = prior.hasOrientation;
        // Eigen's constructor takes w first, while the prior stores it last: the identity (0, 0,
        // 0, 1) has to be passed as (1, 0, 0, 0).
        input.prior.orientation = Eigen::Quaterniond(
            prior.orientation(3), prior.orientation(0), prior.orientation(1), prior.orientation(2));
        input.prior.orientationCovariance = prior.orientationCovariance;
    }

    // The pose trail from the keyframe back, newest first, with each pose's
    // uncertainty relative to the next older one.
    void send(const EKF &ekf, const TrackStore &trackStore, int frameNumber, Delayed &keyFrame,
        const std::vector<tracker::FrameImpl *> &frames) {
        slam::Slam::Input &input = *keyFrame.input;
        input.poseTrail.clear();
        const int trailFrames = static_cast<int>(trackStore.trailSize());
        const EKFStateIndex &index = ekf.stateIndex();
        const Eigen::MatrixXd &covariance = ekf.covarianceRef();
        const Eigen::Matrix3d imuToCameraRotation = frames.front()->getImuToCamera().topLeftCorner<3, 3>();
        const int delay = static_cast<int>(parameters.slam.delayFrames);
        // j is the index in the track store and i = j - 1 the matching trail slot. A store of 5
        // frames gives at most 4 records.
        for (int i = 0; i + 1 < trailFrames; ++i) {
            const int j = i + 1;
            // With a delay, the trail has grown since the keyframe was chosen. Skipping the newer
            // frames makes the keyframe's own pose the first record, if it is still in the trail,
            // and the rest of the input relies on the first record being the newest.
            if (delay != 0 && trackStore.frameNumber(static_cast<std::size_t>(j)) > keyFrame.frameNumber) continue;
            if (!transformer->ready) KELVARO_FAIL(43);
            SlamTrailPose &record = input.poseTrail.emplace_back();
            // The newest record is read from the current filter pose and time, addressed as slot
            // -1, instead of from trail slot 0; its frame number is accordingly that of the
            // current frame.
            const int slot = i == 0 ? -1 : i;
            record.worldToCamera = poseToWorldToCamera(
                slot < 0 ? ekf.position() : ekf.trailPosition(slot),
                slot < 0 ? ekf.orientation() : ekf.trailOrientation(slot), transformer->cameraTransform());
            record.statistics.fill(0);
            // The statistics relate pose i to the older pose j. They stay zero for the last record
            // and wherever j lies beyond the camera poses in the state, so no covariance is read
            // outside their blocks.
            if (j != trailFrames - 1 && j < index.camPoseCount) {
                record.statistics = relativePoseUncertainty(
                    covariance, index.cam, i, j, imuToCameraRotation, ekf.trailOrientation(j));
            }
            record.time = ekf.trailTimestamp(slot);
            record.frameNumber = i == 0 ? frameNumber : trackStore.frameNumber(static_cast<std::size_t>(j));
        }
    }

    // Results are taken strictly from the front, so one that is ready waits behind an older one
    // that is not. Without polling, get() blocks once the frame is due: with delayFrames 2 and
    // waitForResultsFrames 3, the result of keyframe 20 is waited for at frame 25.
    bool collectResults(EKF &ekf, TrackStore &trackStore, VisualUpdate &visualUpdate, const TrailFrames &frames,
        int frameNumber, bool &lostRequest) {
        bool applied = false;
        const int due = static_cast<int>(parameters.slam.delayFrames + parameters.slam.waitForResultsFrames);
        while (!pendingResults.empty()) {
            PendingResult &oldest = pendingResults.front();
            std::future<std::shared_ptr<slam::Slam::Result>> &future = oldest.handle->future;
            // Polling takes what is ready; otherwise a result is waited for
            // once its frame is due, so that the run does not depend on the
            // speed of the SLAM worker.
            if (parameters.slam.slamLimitQueuedInputs) {
                if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
            } else if (frameNumber - oldest.frameNumber < due) {
                break;
            }
            // Only one result a frame; later ones of the same frame are
            // superseded by the next.
            PendingResult taken = std::move(oldest);
            // The entry leaves the queue before get(), which rethrows an exception from the SLAM
            // step; a failed step therefore leaves no spent future behind. From here on oldest
            // refers to a removed element, so taken is used.
            pendingResults.pop_front();
            std::shared_ptr<slam::Slam::Result> result = taken.handle->future.get();
            taken.handle.reset();
            taken.input->frameSet.reset();
            // A result that matches no trail frame returns false and lets the next one try. Once
            // one is applied, the others that are due are still taken off the queue but not used.
            if (!applied && applyResult(*result, ekf, trackStore, visualUpdate, frames, lostRequest)) applied = true;
        }
        return applied;
    }

    bool applyResult(const slam::Slam::Result &result, EKF &ekf, TrackStore &trackStore, VisualUpdate &visualUpdate,
        const TrailFrames &frames, bool &lostRequest) {
        lostRequest = result.numericalFailure;
        matchedFrames.clear();
        matchedFrameNumbers.clear();
        for (std::size_t k = 0; k < result.keyFrames.size(); ++k) {
            const int trailIndex = trackStore.frameIndexOf(result.keyFrames[k].frameNumber);
            if (trailIndex < 0) continue;
            matchedFrames.push_back({trailIndex, k, result.keyFrames[k].frameNumber});
            matchedFrameNumbers.push_back(result.keyFrames[k].frameNumber);
        }
        // Without a common frame there is nothing to align by. Returning here leaves the
        // alignment, the localized flag and the previous map points untouched.
        if (matchedFrames.empty()) return false;
        // The first result placed in the map: no output was in its frame yet.
        const bool enteredMap = result.isLocalized && !resultSucceeded;
        // enteredMap must be worked out before this assignment. The flag follows each matched
        // result, so the first localized one after a spell without localization counts as an entry
        // again.
        resultSucceeded = result.isLocalized;

        // Align with the SLAM pose of the same keyframe the trail pose is of.
        const MatchedFrame &match = matchedFrames.front();
        const int slot = match.trailIndex - 1;
        const Eigen::Matrix4d w = poseToWorldToCamera(slot < 0 ? ekf.position() : ekf.trailPosition(slot),
            slot < 0 ? ekf.orientation() : ekf.trailOrientation(slot), transformer->cameraTransform());
        updateAlignment(w, result.keyFrames[match.entry].worldToCamera);
        // This has to follow updateAlignment, so that the output snaps to the new alignment and
        // not to the previous one.
        if (enteredMap) transformer->snapOutput();

        if (mapUpdates) {
            // The filter measures in its own world: the map and its
            // keyframes are carried over by the alignment first.
            toOdometry(result, odometryResult);
            slamMatches.clear();
            for (const MatchedFrame &m : matchedFrames) slamMatches.push_back({m.trailIndex, m.entry, m.frameNumber});
            visualUpdate.slamMapUpdate(ekf, trackStore, frames, odometryResult, slamMatches);
            trackStore.setSlamFrames(matchedFrameNumbers);
        }

        trackIndex.clear();
        points.clear();
        for (const slam::Slam::Result::MapPoint &point : result.mapPoints) {
            // The index is noted before the point is appended, so size() is the position it is
            // about to take. Track ids 7, -1 and 9 give 7 -> 0 and 9 -> 2: the untracked point is
            // listed but cannot be looked up. If a track id repeats, the last point wins.
            if (point.trackId >= 0) trackIndex[point.trackId] = static_cast<int>(points.size());
            SlamMapPoint &converted = points.emplace_back();
            converted.id = point.id;
            converted.trackId = point.trackId;
            // Converted from the SLAM result itself, because odometryResult is filled only when
            // mapUpdates is set.
            converted.position = (transformer->mapToOdometry * point.position.homogeneous()).head<3>();
        }
        return true;
    }

    // Carries a result from the map frame into the odometry frame. The out object is reused from
    // one result to the next, so a field that is not assigned here would keep its earlier value.
    void toOdometry(const slam::Slam::Result &result, slam::Slam::Result &out) const {
        const Eigen::Matrix4d &mapToOdometry = transformer->mapToOdometry;
        const Eigen::Matrix4d &odometryToMap = transformer->odometryToMap;
        out.isLocalized = result.isLocalized;
        out.numericalFailure = result.numericalFailure;
        out.icpSucceeded = result.icpSucceeded;
        out.mapPoints = result.mapPoints;
        for (slam::Slam::Result::MapPoint &point : out.mapPoints) {
            point.position = (mapToOdometry * point.position.homogeneous()).head<3>();
        }
        out.keyFrames = result.keyFrames;
        for (slam::Slam::Result::KeyFrame &keyFrame : out.keyFrames) {
            // The pose takes world points to the camera, so the change of world goes on the right:
            // odometry to map first, then map to camera.
            keyFrame.worldToCamera = keyFrame.worldToCamera * odometryToMap;
        }
    }

    // Odometry-from-SLAM T' = W^-1 S; replaced only when it moves the origin
    // by more than the update distance.
    void updateAlignment(const Eigen::Matrix4d &w, const Eigen::Matrix4d &s) {
        const Eigen::Matrix4d candidate = w.inverse() * s;
        const Eigen::Matrix4d candidateInverse = s.inverse() * w;
        const Eigen::Vector4d origin = candidate.col(3);
        const double distance = parameters.odometry.coordinateTransformUpdateDistance;
        // The new origin is taken into the map by the old and the new alignment and the results
        // are compared. From an identity alignment to one shifted by (3, 4, 0), the squared
        // difference is 25: an update distance of 4 replaces it, 5 does not. A pure rotation about
        // the map origin gives no difference there and is not picked up.
        if ((transformer->odometryToMap * origin - candidateInverse * origin).head<3>().squaredNorm() >
            distance * distance) {
            // Both matrices change together, as other code uses one as the inverse of the other.
            transformer->mapToOdometry = candidate;
            transformer->odometryToMap = candidateInverse;
        }
    }

    const Parameters &parameters;
    SessionCore *core;
    CoordinateTransformer *transformer;
    PointCloudHandler *pointCloudHandler;
    // Declared before the containers that hold its inputs, so it is destroyed after them.
    util::Allocator<slam::Slam::Input> inputPool;
    std::unique_ptr<slam::DebugPublisher> slamPublisher;
    std::shared_ptr<slam::MapSuccession> succession;
    std::unique_ptr<slam::Slam> service;
    bool everyFrameMode = false;
    bool skippingForBacklog = false;
    int lastChosenKeyFrame = -1;
    // trackIndex holds positions in this vector, so the two are rebuilt together in applyResult.
    std::vector<SlamMapPoint> points;
    std::unordered_map<int, int> trackIndex{8};
    std::shared_ptr<const PointCloudData> pointCloud;
    std::deque<Delayed> delayed;
    std::vector<Candidate> candidates;
    std::vector<float> scores;
    std::deque<PendingResult> pendingResults;
    bool resultSucceeded = false;
    bool mapUpdates = false;
    slam::Slam::Result odometryResult;
    std::vector<SlamMatchedFrame> slamMatches;
    // Filled only when there is no SLAM service; keyframe clouds are built in lidarCloud instead.
    PointCloudData ownCloud;
    PointCloudData lidarCloud;
    std::vector<MatchedFrame> matchedFrames;
    std::vector<int> matchedFrameNumbers;
    std::vector<std::shared_ptr<util::LidarSample>> lidarBuffer;
};

} // namespace

std::unique_ptr<SlamHandler> createSlamHandler(SessionCore *core, CoordinateTransformer *transformer,
    PointCloudHandler *pointCloudHandler, std::unique_ptr<slam::Slam> service) {
    // The pointers are checked before construction, because the constructor dereferences
    // core->parameters already in its initialiser list. A null service is allowed: the handler
    // then makes its own if useSlam is on.
    if (!core || !core->parameters || !transformer || !pointCloudHandler) KELVARO_FAIL(205);
    return std::unique_ptr<SlamHandler>(new SlamHandlerImpl(core, transformer, pointCloudHandler, std::move(service)));
}

} // namespace odometry
} // namespace kelvaro
