// The SLAM step of the EKF path (see sync_slam.hpp): keyframe creation,
// local-map tracking, loop closure, map optimisation, keyframe redundancy and
// culling, vertical re-alignment, the result and the debug publication.

#include "slam/step/sync_slam.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "parameters/parameter_validation.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/step/dense_reconstruction.hpp"
#include "slam/map/frame_set_access.hpp"
#include "slam/creation/keyframe_creator.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_culling.hpp"
#include "slam/map_files/map_saving.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/step/mapper.hpp"
#include "slam/optimization/pose_optimizer.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/step/sync_slam_base.hpp"
#include "slam/step/sync_slam_icp.hpp"
#include "slam/step/sync_slam_images.hpp"
#include "slam/step/sync_slam_markers.hpp"
#include "slam/step/sync_slam_publishing.hpp"
#include "slam/step/sync_slam_relocalization.hpp"
#include "tracker/descriptors.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

bool keyFrameIsRedundant(const Map &map, std::int32_t keyFrameId, bool lost, float maxDistance, float maxAngleDegrees) {
    if (!map.loopClosuresFrom(keyFrameId).empty()) return false;
    if (lost && !map.landmarkObservationsOf(keyFrameId).empty()) return false;
    const KeyFrame &keyFrame = map.keyFrame(keyFrameId, false);
    // The first keyframe anchored by an absolute pose stays: it ties the map
    // to the outside frame.
    const auto &priors = map.priors(keyFrameId);
    const auto hasAbsolute = [](const std::vector<KeyFramePrior> &list) {
        for (const KeyFramePrior &prior : list) {
            if (prior.kind == KeyFramePrior::Kind::AbsolutePose) return true;
        }
        return false;
    };
    if (keyFrame.previous && hasAbsolute(priors) && !hasAbsolute(map.priors(static_cast<int>(keyFrame.previous->id)))) {
        return false;
    }
    const float cosLimit = std::cos(maxAngleDegrees * static_cast<float>(M_PI) / 180.0f);
    const double maxSquared = static_cast<double>(maxDistance) * static_cast<double>(maxDistance);
    const Eigen::Vector3d axis = keyFrame.pose.rotationMatrix().col(2);
    for (const auto &entry : map.keyFrames()) {
        const KeyFrame &older = entry.second;
        if (older.id >= keyFrame.id) break;
        const Eigen::Vector3d olderAxis = older.pose.rotationMatrix().col(2);
        if (axis.dot(olderAxis) < static_cast<double>(cosLimit)) continue;
        if ((keyFrame.pose.translation() - older.pose.translation()).squaredNorm() < maxSquared) return true;
    }
    return false;
}

void warnMapReplaced(const odometry::ParametersSlam &sp, std::size_t dropped) {
    if (dropped == 0) return;
    std::string files;
    const auto name = [&files](const std::string &path) {
        if (path.empty()) return;
        files += (files.empty() ? "" : ", ") + path;
    };
    name(sp.mapSavePath);
    name(sp.trajectoryOutputFile);
    if (sp.reconstructionEnabled) name(sp.meshSavePath);
    util::warnf("SLAM started a new map after tracking was lost: the %zu keyframes mapped before are dropped%s%s%s",
        dropped, files.empty() ? "" : " (the files saved at the end, ", files.c_str(),
        files.empty() ? "" : ", hold the new map only)");
}

namespace {

class SyncSlamImpl : public SyncSlam, public SyncSlamBase {
public:
    SyncSlamImpl(const odometry::Parameters &p, const Slam::Input &firstInput, api::OutputProcessor *outputProcessor,
        DebugPublisher *publisher)
        : SyncSlamBase("SLAM", p, publisher) {
        if (!firstInput.frameSet) util::throwError("SLAM needs a frame set in its first input");
        keyFrameCreator = KeyFrameCreator::create(&nextMapPointId, *firstInput.frameSet, parameters, publisher);
        poseOptimizer = makePoseOptimizer(parameters);
        deduplicator = Deduplicator::create();
        loopClosureOptimizer = makeLoopClosureOptimizer(*deduplicator, parameters, publisher);
        reRecognition = ReRecognition::create(parameters, publisher);
        mapCulling = MapCulling::create(*slamParameters);
        pointClouds = std::make_unique<SyncSlamIcp>(parameters);
        loadMapFile();
        std::vector<tracker::FrameImpl *> trackerFrames;
        firstInput.frameSet->getTrackerFrames(trackerFrames);
        if (!trackerFrames.empty() && trackerFrames[0]) primaryImuToCamera = trackerFrames[0]->getImuToCamera();
        mapLoaded = map->keyFrameCount() > 0;
        localization = SlamLocalization::create(
            *slamParameters, *reRecognition, *deduplicator, *loopClosureOptimizer, publisher, mapLoaded);
        markers = SlamMarkers::create(parameters, publisher);
        buildMapper(outputProcessor, *firstInput.frameSet);
    }

    // Never throws: a map or trajectory that cannot be written is reported
    // as one error line naming the path.
    ~SyncSlamImpl() override {
        if (!replaced) finish();
    }

    void followMapOf(SuccessiveMap &previous) override {
        auto *other = dynamic_cast<SyncSlamImpl *>(&previous);
        if (other && other->mapper && mapper) mapper->followMapOf(*other->mapper);
    }

    void replaceByNewMap() override {
        if (replaced) return;
        replaced = true;
        std::size_t dropped = 0;
        for (const auto &entry : map->keyFrames()) {
            if (entry.first >= loadedKeyFramesBelow) ++dropped;
        }
        // A loaded map is read again by the new one: only this session's
        // keyframes are lost.
        warnMapReplaced(*slamParameters, dropped);
    }

    bool process(const Slam::Input &input, Slam::Result &result) override {
        if (input.poseTrail.empty()) KELVARO_FAIL(913);
        const odometry::ParametersSlam &sp = *slamParameters;
        clearResult(result);
        Slam::Result::KeyFrame &first = result.keyFrames.emplace_back();
        first.frameNumber = input.frameNumber;
        first.time = input.poseTrail.front().time;
        first.worldToCamera = input.poseTrail.front().worldToCamera;

        bool numericalError = false;
        if (input.externalPoseActive) bundleAdjuster->setExternallyAnchored();

        keyFrameCreator->createKeyFrame(*map, input, localization->lost());
        KeyFrame *current = map->pendingKeyFrame();
        if (!current) KELVARO_FAIL(914);
        KeyFrame *previous = current->previous;
        const std::int32_t currentId = static_cast<std::int32_t>(current->id);
        // Sightings go into the pending keyframe, where the landmark
        // localiser reads them.
        if (input.frameSet) markers->detect(*input.frameSet, *map);
        result.icpSucceeded = pointClouds->beginStep(*map, *current, previous, input);

        loopState.matchedKeyFrame = nullptr;
        loopFound = false;
        bool keep = true;
        bool tracked = true;
        bool relocalized = false;
        bool proximityFound = false;
        if (localization->lost()) {
            // A lost keyframe is placed in the map or dropped: nothing else
            // may be measured against an unknown pose.
            relocalized = placeLostKeyFrame(input, *current);
            if (!sp.useLandmarks) keep = tracked = relocalized;
        } else {
            bool found = false;
            const bool trackable = !input.externalPoseActive && !(mapLoaded && sp.fixedMap) && sp.loopClosureDetection;
            if (sp.useLandmarks) {
                if (trackable) {
                    found = localization->localizeWithLandmarks(*map, loopState);
                    if (!found && localization->landmarksGiveUp(*map)) {
                        // The map is beyond repair: start over with this input.
                        map->clear();
                        return process(input, result);
                    }
                }
            } else if (trackable) {
                found = loopFound = trackLoops(*current);
                if (!found) {
                    found = proximityFound = pointClouds->detectByProximity(*map, *current, *loopClosureOptimizer);
                }
            }
            if (!found && sp.localMapTrackingCheck) {
                // A registered keyframe keeps its place; only its pose is refined.
                if (result.icpSucceeded) {
                    tracked = poseOptimizer->optimize(*map, *current, true);
                } else {
                    tracked = localMapTracking(*current, false);
                    const cv::Mat image = debugImage(input);
                    publishStepImage(debugPublisher, DebugImageChannel::LocalMapTracking, image, [&] {
                        return drawLocalMapTracking(
                            *map, *current, *poseOptimizer, image, slamParameters->localMapTrackingMinPoints);
                    });
                }
            }
            if (localization->trackingDecided(tracked)) {
                // The loaded map was lost: this keyframe and the one before go.
                keep = false;
                if (previous) dropKeyFrame(currentId, *previous);
            }
        }

        if (!keep) {
            fillResult(*current, result, false, numericalError);
            finishStep(input, *current, false, result);
            return true;
        }
        KeyFrame &committed = map->commitPendingKeyFrame();
        if (!sp.fixedMap) {
            if (loopFound || proximityFound) pointClouds->afterClosure(*map);
            SyncSlamBase::MapOptimizationArgs args;
            // With a global adjustment after loop closure, the loop optimiser
            // leaves the map to it.
            if ((loopFound && sp.globalBundleAdjustmentAfterLoopClosure) ||
                (sp.globalBundleAdjustmentInterval > 0 &&
                    keyFramesSinceGlobalBa >= sp.globalBundleAdjustmentInterval)) {
                args.kind = MapOptimizationKind::Global;
                keyFramesSinceGlobalBa = 0;
            }
            if (optimizeMap(args) == BundleAdjuster::Status::NumericalFailure) {
                std::fputs("Kelvaro WARN: SLAM back-end: numerical error\n", stderr);
                numericalError = true;
            }
        }

        fillResult(committed, result, tracked, numericalError);

        bool jumped = loopFound || relocalized || proximityFound;
        if (previous) {
            const std::int32_t previousId = static_cast<std::int32_t>(previous->id);
            mapCulling->cullKeyFrame(*map, previousId);
            const bool lost = localization->lost();
            if (sp.fixedMap ||
                keyFrameIsRedundant(*map, previousId, lost, sp.keyframeMinDistance, sp.keyframeViewAngle)) {
                dropKeyFrame(currentId, *previous);
                jumped = true;
            } else {
                mapCulling->cullMap(*map);
                ++keyFramesSinceGlobalBa;
            }
        }
        if (!sp.fixedMap && !sp.useLandmarks && !sp.useAbsolutePosePrior) {
            const std::uint64_t before = alignmentSteps++;
            if (before <= sp.mapAlignmentKeyframes && alignMapVertical(*map, true, sp.mapAlignmentMinAngle)) {
                jumped = true;
            }
        }
        if (!input.externalPoseActive) {
            keyFrameCreator->updateVioToMapTransform(map->keyFrame(currentId, false).pose, jumped);
        }
        // Last of the map work: a frame set the mapper refuses fails the step
        // with the SLAM state complete.
        if (mapper && input.frameSet) mapper->addKeyFrame(*map, map->keyFrame(currentId, false), *input.frameSet);
        finishStep(input, map->keyFrame(currentId, false), true, result);
        return true;
    }

private:
    // The end of every step, also of one whose keyframe is dropped: the
    // publication shows the dropped keyframe, and the mapper gives its output.
    void finishStep(const Slam::Input &input, const KeyFrame &keyFrame, bool kept, Slam::Result &result) {
        keyFrameCreator->resetOdometryLink();
        result.mesh = denseReconstruction ? denseReconstruction->latestMesh() : nullptr;
        if (map->hasMotion(static_cast<std::int32_t>(keyFrame.id))) {
            const cv::Mat image = debugImage(input);
            publishStepImage(debugPublisher, DebugImageChannel::KeyFrameMotion, image,
                [&] { return drawKeyFrameMotion(*map, keyFrame, image); });
        }
        publishStep(keyFrame, input);
        if (!kept) map->discardPendingKeyFrame();
        if (mapper) {
            mapper->updateFromMap(*map);
            mapper->setMesh(result.mesh);
            mapper->triggerCallback(false);
        }
    }

    // While lost: relocalisation, or the landmark localiser in landmark mode.
    bool placeLostKeyFrame(const Slam::Input &input, KeyFrame &keyFrame) {
        if (slamParameters->useLandmarks) return localization->localizeWithLandmarks(*map, loopState);
        const Camera *camera = firstCamera();
        if (!camera) return false;
        return localization->relocalize(*map, *camera, loopState,
            [this](KeyFrame &pending) { return confirmRelocalization(pending); }, debugImage(input));
    }

    // With loop refinement by ICP, the clouds decide: the recognised pose is
    // only where the registration starts, and a placement the clouds do not
    // confirm is refused. Otherwise (or with no keyframe recognised) local-map
    // tracking with the relaxed minimum decides.
    bool confirmRelocalization(KeyFrame &pending) {
        if (!pointClouds->refinesLoops() || !loopState.matchedKeyFrame) return localMapTracking(pending, true);
        util::SE3 icpPose;
        if (!pointClouds->refineLoop(*map, *loopState.matchedKeyFrame, pending, loopState.pose, icpPose)) return false;
        pending.pose = icpPose;
        placeOwnMapPoints(pending);
        return true;
    }

    // The points only this keyframe sees follow its refined pose.
    void placeOwnMapPoints(const KeyFrame &keyFrame) {
        for (KeyFrameObservation &observation : map->observationsOf(static_cast<std::int32_t>(keyFrame.id))) {
            const std::int32_t pointId = static_cast<std::int32_t>(observation.mapPointId);
            if (map->observerCount(pointId) != 1) continue;
            Eigen::Vector3d position;
            if (computeMapPointFromDepth(observation, *map, keyFrame.pose, position)) {
                map->mapPoint(pointId).position = position;
            }
        }
    }

    cv::Mat debugImage(const Slam::Input &input) {
        if (!debugPublisher || !input.frameSet) return cv::Mat();
        const util::Bitmap *bitmap = frameBitmap(*input.frameSet, 0, trackerFrames);
        return bitmap ? bitmap->asMat() : cv::Mat();
    }

    // The newest keyframe against places mapped long before; an accepted
    // loop moves the chain of keyframes back to the older side and, with
    // `loopClosureLinks`, stays in the map as a constraint.
    bool trackLoops(KeyFrame &current) {
        const Camera *camera = firstCamera();
        if (!camera) return false;
        if (debugPublisher) debugPublisher->reportLoopClosureStage(LoopClosureStage::SearchStarted);
        reRecognition->matchMapPointsOutsideLocalMap(*map, current, *camera, false, true, loopState);
        if (loopState.matches.empty() || !loopState.matchedKeyFrame) return false;
        KeyFrame &older = *loopState.matchedKeyFrame;
        util::SE3 icpPose;
        const bool refined = pointClouds->refinesLoops();
        if (refined && !pointClouds->refineLoop(*map, older, current, loopState.pose, icpPose)) return false;
        const bool found = loopClosureOptimizer->optimizeLoop(*map, current, older, refined ? &icpPose : nullptr,
            loopState.matches, true,
            static_cast<int>(slamParameters->loopClosureMaxKeyframeGap), loopState.statistics);
        if (debugPublisher) {
            debugPublisher->reportLoopClosureStage(found ? LoopClosureStage::Accepted : LoopClosureStage::Rejected);
        }
        if (!found) return false;
        if (slamParameters->loopClosureLinks) {
            addLoopClosureConstraint(*map, current, static_cast<std::int32_t>(older.id),
                refined ? pointClouds->loopRelativePose() : older.pose.inverse() * current.pose,
                slamParameters->registrationLinkWeight);
        }
        return true;
    }

    const Camera *firstCamera() const {
        for (const auto &entry : map->cameras()) return &entry.second;
        return nullptr;
    }

    void publishStep(const KeyFrame &keyFrame, const Slam::Input &input) {
        if (debugPublisher) {
            SlamStepPublication step;
            step.keyFrame = &keyFrame;
            step.frameSet = input.frameSet.get();
            step.recognition = &loopState;
            step.loopFound = loopFound;
            step.bundleAdjuster = bundleAdjuster.get();
            step.poseOptimizer = poseOptimizer.get();
            step.keyFrameCreator = keyFrameCreator.get();
            step.reRecognition = reRecognition.get();
            step.debugObservations = &debugObservations;
            const SyncSlamIcp::StepRecord &icp = pointClouds->step();
            if (icp.consecutiveAttempted) {
                step.consecutiveIcp = {&icp.consecutive, icp.consecutivePoses[0], icp.consecutivePoses[1]};
            }
            if (icp.loopRefined) step.loopIcp = {&icp.loop, icp.loopPoses[0], icp.loopPoses[1]};
            if (icp.proximityTried && icp.proximityKeyFrameId >= 0) {
                step.proximityIcp = {&icp.proximity, icp.proximityPoses[0], icp.proximityPoses[1]};
            }
            if (!mapSearch) mapSearch = MapSearch::create();
            publishSlamStep(*debugPublisher, *map, *mapSearch, step);
        }
        loopState = ReRecognition::Result();
        loopFound = false;
    }

    static void clearResult(Slam::Result &result) {
        // Cleared, not released: a pooled result keeps its storage.
        result.mapPoints.clear();
        result.keyFrames.clear();
        result.mesh.reset();
        result.icpSucceeded = false;
        result.isLocalized = false;
        result.numericalFailure = false;
    }

    bool localMapTracking(KeyFrame &keyFrame, bool afterRelocalisation) {
        if (!poseOptimizer->optimize(*map, keyFrame, false)) return false;
        placeOwnMapPoints(keyFrame);
        std::uint32_t count = 0;
        for (const KeyFrameObservation &observation : map->observationsOf(static_cast<std::int32_t>(keyFrame.id))) {
            const std::int32_t pointId = static_cast<std::int32_t>(observation.mapPointId);
            if (map->observerCount(pointId) > 1 && map->hasDescriptors(pointId)) ++count;
        }
        const unsigned needed = afterRelocalisation ? slamParameters->relocalizationMinTrackedPoints
                                                    : slamParameters->localMapTrackingMinPoints;
        return count >= needed;
    }

    void dropKeyFrame(std::int32_t newestId, KeyFrame &older) {
        const std::int32_t olderId = static_cast<std::int32_t>(older.id);
        if (older.previous) {
            const std::int32_t beforeId = static_cast<std::int32_t>(older.previous->id);
            if (map->hasLink(beforeId, olderId) && map->hasLink(olderId, newestId)) {
                mergeConsecutiveKeyFrameLinks(beforeId, olderId, newestId, *map);
                return;
            }
        }
        map->removeKeyFrame(olderId, false);
    }

    void appendKeyFrameRecord(const KeyFrame &keyFrame, Slam::Result &result) {
        Slam::Result::KeyFrame &record = result.keyFrames.emplace_back();
        record.time = keyFrame.time;
        record.frameNumber = keyFrame.frameNumber;
        record.worldToCamera = keyFrame.pose.inverse().matrix();
        record.observations.clear();
    }

    void fillResult(const KeyFrame &newest, Slam::Result &result, bool tracked, bool numericalError) {
        const odometry::ParametersSlam &sp = *slamParameters;
        result.numericalFailure = numericalError;
        // A loaded fixed map that lost track again is not claimed any more.
        result.isLocalized = sp.useLandmarks ? localization->landmarkLocalized()
                                             : localization->everLocalized() && !localization->lost();
        const std::int32_t newestId = static_cast<std::int32_t>(newest.id);
        if (sp.useAbsolutePosePrior && !sp.useLandmarks) {
            result.isLocalized = false;
            for (const KeyFramePrior &prior : map->priors(newestId)) {
                if (prior.kind != KeyFramePrior::Kind::AbsolutePose) continue;
                if (priorDistanceState == 0) {
                    priorStart = prior.position;
                    priorDistanceState = 1;
                } else if (priorDistanceState == 1 && (prior.position - priorStart).norm() > priorAnchorDistance) {
                    priorDistanceState = 2;
                }
                break;
            }
            result.isLocalized = priorDistanceState == 2;
        }
        auto appendMapPoint = [&](std::int32_t id, int track, const Eigen::Vector3d &position) {
            Slam::Result::MapPoint &record = result.mapPoints.emplace_back();
            record.id = id;
            record.trackId = track;
            record.position = position;
            record.observations.clear();
        };
        if (sp.slamResultAllMapPoints) {
            for (const auto &entry : map->mapPoints()) {
                const std::int32_t id = static_cast<std::int32_t>(entry.second.id);
                appendMapPoint(id, keyFrameCreator->trackOfMapPoint(id), entry.second.position);
            }
        }
        if (!tracked) {
            Slam::Result::KeyFrame &record = result.keyFrames.front();
            record.time = newest.time;
            record.frameNumber = newest.frameNumber;
            record.worldToCamera = newest.pose.inverse().matrix();
            return;
        }
        if (!sp.slamResultAllMapPoints) {
            for (const KeyFrameObservation &observation : map->observationsOf(newestId)) {
                const std::int32_t id = static_cast<std::int32_t>(observation.mapPointId);
                const int track = keyFrameCreator->trackOfMapPoint(id);
                // Reported only when it can matter to the odometry: confirmed
                // by a second view or tied to a track, and recognisable.
                if ((map->observerCount(id) > 1 || track != -1) && map->hasDescriptors(id)) {
                    appendMapPoint(id, track, map->mapPoint(id).position);
                }
            }
        }
        indexOfMapPoint.clear();
        for (std::size_t i = 0; i < result.mapPoints.size(); ++i) indexOfMapPoint[result.mapPoints[i].id] = i;
        result.keyFrames.clear();
        const KeyFrame *keyFrame = &newest;
        for (int n = 0; n < 5 && keyFrame; ++n, keyFrame = keyFrame->previous) {
            appendKeyFrameRecord(*keyFrame, result);
            const std::uint64_t recordIndex = result.keyFrames.size() - 1;
            Slam::Result::KeyFrame &record = result.keyFrames.back();
            const std::int32_t id = static_cast<std::int32_t>(keyFrame->id);
            for (std::size_t i = 0; i < result.mapPoints.size(); ++i) {
                const KeyFrameObservation *observation =
                    map->findObservation(id, result.mapPoints[i].id);
                if (!observation) continue;
                Slam::Result::Observation &entry = record.observations.emplace_back();
                entry.mapPointIndex = i;
                if (observation->pixels.empty()) continue;
                const PixelObservation &pixel = observation->pixels.front();
                if (!map->hasCamera(pixel.cameraId)) continue;
                const Camera &camera = map->camera(pixel.cameraId);
                Eigen::Vector2d normalized;
                if (!camera.model || !camera.model->unproject(Eigen::Vector2f(pixel.x, pixel.y), normalized)) continue;
                entry.x = static_cast<float>(normalized.x());
                entry.y = static_cast<float>(normalized.y());
                result.mapPoints[i].observations.push_back({recordIndex, record.observations.size() - 1});
            }
        }
    }

    // A loaded map is continued with fresh ids above its own.
    void loadMapFile() {
        const odometry::ParametersSlam &sp = *slamParameters;
        if (sp.mapLoadPath.empty()) return;
        odometry::validateMapLoadConfiguration(sp);
        MapLoadRequirements requirements;
        requirements.descriptorLength = createDescriptorProperties(sp)->descriptorSize();
        slam::loadMap(*map, sp.mapLoadPath, sp.mapLoadSkipVersionCheck, requirements);
        const bool hasMapPoints = !map->mapPoints().empty();
        const bool hasKeyFrames = map->keyFrameCount() > 0;
        if (hasMapPoints != hasKeyFrames) KELVARO_FAIL(845);
        std::int32_t largestMapPoint = 0, largestKeyFrame = 0;
        for (const auto &entry : map->mapPoints()) largestMapPoint = std::max(largestMapPoint, entry.first);
        for (const auto &entry : map->keyFrames()) largestKeyFrame = std::max(largestKeyFrame, entry.first);
        if (hasMapPoints) nextMapPointId = static_cast<std::uint32_t>(largestMapPoint) + 1;
        if (hasKeyFrames) {
            keyFrameCreator->setNextKeyFrameId(largestKeyFrame + 1);
            reRecognition->setLoadedKeyFramesBelow(largestKeyFrame + 1);
            loadedKeyFramesBelow = largestKeyFrame + 1;
        }
    }

    // The final adjustment, dropping the newest keyframes of the session
    // (their links are the least settled), then the map and the trajectory
    // files. Each file is
    // attempted on its own; nothing escapes the destructor.
    void saveFiles() noexcept {
        const odometry::ParametersSlam &sp = *slamParameters;
        // A loaded fixed map is saved as it was loaded: neither the final
        // adjustment nor the registration may move its keyframes.
        const bool fixedLoadedMap = mapLoaded && sp.fixedMap;
        const bool multiway =
            !fixedLoadedMap && pointClouds->registersAtShutdown(!sp.mapSavePath.empty() || mapper != nullptr);
        if (sp.mapSavePath.empty() && sp.trajectoryOutputFile.empty() && !multiway) return;
        const auto report = [](const char *what, const std::string &path, const std::exception_ptr &error) {
            const std::string message = util::errorReason(util::exceptionMessage(error));
            util::logErrorf("could not save the %s to %s: %s", what, path.c_str(), message.c_str());
        };
        try {
            const bool finalBa = sp.finalBundleAdjustment && !sp.mapSavePath.empty() && !fixedLoadedMap;
            SyncSlamBase::MapOptimizationArgs args;
            args.kind = MapOptimizationKind::Global;
            for (int i = 0; i < sp.finalBundleAdjustmentRounds && (finalBa || multiway); ++i) {
                if (multiway) pointClouds->registerMap(*map);
                if (finalBa) optimizeMap(args);
            }
            const std::size_t keyFramesBefore = map->keyFrameCount();
            for (unsigned i = 0; i < sp.finalKeyframesDropped && map->keyFrameCount() > 0; ++i) {
                std::int32_t newest = 0;
                for (const auto &entry : map->keyFrames()) newest = std::max(newest, entry.first);
                // Only this session's keyframes: a loaded map is saved whole,
                // or every session that saves it would wear it away.
                if (newest < loadedKeyFramesBelow) break;
                map->removeKeyFrame(newest, false);
            }
            // Still written, but not as if it held the session's map.
            if (keyFramesBefore > 0 && map->keyFrameCount() == 0 &&
                !(sp.mapSavePath.empty() && sp.trajectoryOutputFile.empty())) {
                const std::string separator = sp.mapSavePath.empty() || sp.trajectoryOutputFile.empty() ? "" : " and ";
                util::warnf("the SLAM map has no keyframe left: its %zu keyframes were all among the %u newest, "
                            "dropped at the end (finalKeyframesDropped); %s%s%s hold no keyframe",
                    keyFramesBefore, sp.finalKeyframesDropped, sp.mapSavePath.c_str(), separator.c_str(),
                    sp.trajectoryOutputFile.c_str());
            }
        } catch (...) {
            report("SLAM map", sp.mapSavePath.empty() ? sp.trajectoryOutputFile : sp.mapSavePath,
                std::current_exception());
            return;
        }
        if (!sp.mapSavePath.empty()) {
            try {
                slam::saveMap(*map, sp.mapSavePath);
            } catch (...) {
                report("SLAM map", sp.mapSavePath, std::current_exception());
            }
        }
        if (!sp.trajectoryOutputFile.empty()) {
            try {
                slam::saveKeyFramePosesJsonl(*map, parameters.imuToOutput, primaryImuToCamera, sp.trajectoryOutputFile);
            } catch (...) {
                report("keyframe trajectory", sp.trajectoryOutputFile, std::current_exception());
            }
        }
    }

    // Only when the user registered a mapper callback or the dense
    // reconstruction needs its outputs: the mapper copies every keyframe's
    // images, which nobody else needs.
    void buildMapper(api::OutputProcessor *outputProcessor, const tracker::FrameSet &firstFrameSet) {
        denseReconstruction = reconstruction::createAsyncReconstruction(*slamParameters);
        Mapper::InternalCallback feed;
        if (denseReconstruction) {
            feed = [this](std::shared_ptr<mapping::MapperOutput> output) {
                feedReconstruction(*denseReconstruction, *output, *slamParameters);
            };
        }
        if (outputProcessor && (feed || Mapper::hasUserCallback(*outputProcessor))) {
            mapper = Mapper::create(*outputProcessor, std::move(feed), firstFrameSet);
        }
    }

    // At shutdown, after the files (the final adjustment and the dropped
    // keyframes are part of the final map): the final map goes to the mapper
    // callback before the session is gone; a destructor must not throw, so a
    // failure is only reported.
    void sendFinalMap() noexcept {
        if (!mapper) return;
        try {
            mapper->updateFromMap(*map);
            mapper->triggerCallback(true);
            mapper->waitForCallback();
        } catch (const std::exception &e) {
            util::logErrorf("SLAM final map output failed: %s", e.what());
        } catch (...) {
            util::logError("SLAM final map output failed.");
        }
    }

    // The reconstruction goes last: it finishes the final map's batch and
    // writes the mesh file.
    void finish() noexcept {
        saveFiles();
        sendFinalMap();
        denseReconstruction.reset();
    }

    // Metres an absolute-pose prior must move before the map counts as
    // anchored (no configuration key of its own).
    static constexpr double priorAnchorDistance = 30.0;

    std::uint32_t nextMapPointId = 1;
    // A newer map took over: nothing is saved or reported as final.
    bool replaced = false;
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    std::unique_ptr<PoseOptimizer> poseOptimizer;
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<ReRecognition> reRecognition;
    std::unique_ptr<MapCulling> mapCulling;
    std::unique_ptr<SyncSlamIcp> pointClouds;
    ReRecognition::Result loopState;
    bool loopFound = false;
    std::unique_ptr<reconstruction::Reconstruction> denseReconstruction;
    std::unique_ptr<Mapper> mapper;
    // The first tracker camera's IMU-to-camera transform of the first input:
    // the trajectory file gives IMU (then output) poses from camera poses.
    Eigen::Matrix4d primaryImuToCamera = Eigen::Matrix4d::Identity();
    bool mapLoaded = false;
    // Keyframe ids below this came from the loaded map (0: none loaded).
    std::int32_t loadedKeyFramesBelow = 0;
    std::unique_ptr<SlamLocalization> localization;
    std::unique_ptr<SlamMarkers> markers;
    std::unique_ptr<MapSearch> mapSearch; // for the debug publication
    TrackerFrames trackerFrames;
    Eigen::Vector3d priorStart = Eigen::Vector3d::Zero();
    int priorDistanceState = 0;
    std::uint64_t alignmentSteps = 0;
    std::uint32_t keyFramesSinceGlobalBa = 0;
    std::unordered_map<std::int32_t, std::size_t> indexOfMapPoint;
};

} // namespace

std::unique_ptr<SyncSlam> SyncSlam::create(const odometry::Parameters &parameters, const Slam::Input &firstInput,
    api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher) {
    return std::unique_ptr<SyncSlam>(new SyncSlamImpl(parameters, firstInput, outputProcessor, debugPublisher));
}

} // namespace slam
} // namespace kelvaro
