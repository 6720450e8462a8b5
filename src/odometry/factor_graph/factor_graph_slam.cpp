// The SLAM side of the factor-graph back end: one step per message, and the
// end-of-run work in the destructor.

#include "odometry/factor_graph/factor_graph_slam.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <unordered_set>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "odometry/factor_graph/absolute_pose_aligner.hpp"
#include "slam/step/debug_map_publishing.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/frame_set_access.hpp"
#include "odometry/factor_graph/factor_graph_vio.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_merge.hpp"
#include "slam/map_files/map_saving.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/optimization/optimized_calibration_validator.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "odometry/factor_graph/slam_map_culling.hpp"
#include "odometry/factor_graph/slam_response_computer.hpp"
#include "odometry/factor_graph/vio_keyframe_creator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/profiler.hpp"

namespace kelvaro {
namespace aft {
namespace {

// The debug image channel of the loop-closure matches.
constexpr int kLoopClosureImageChannel = 4;
// The local adjustment from which whole-map ones settle the scale (about 2 s
// into the map with the preset's exchange every 8 frames at 30 Hz).
constexpr std::uint64_t kFirstScaleSettling = 8;

class SyncSlamImpl : public SyncSlam, public SyncSlamBase {
public:
    SyncSlamImpl(const odometry::Parameters &parameters, slam::DebugPublisher *publisher)
        : SyncSlamBase(parameters, publisher, false) {
        deduplicator = slam::Deduplicator::create();
        loopClosureOptimizer = slam::makeLoopClosureOptimizer(*deduplicator, this->parameters, publisher);
        reRecognition = slam::ReRecognition::create(this->parameters, publisher);
        culling = makeSlamMapCulling(this->parameters, &shared);
        responseComputer = makeSlamResponseComputer(this->parameters);
    }

    ~SyncSlamImpl() override {
        if (!replaced) finishRun();
        reRecognitionResult = slam::ReRecognition::Result();
        responseComputer.reset();
        culling.reset();
        reRecognition.reset();
        loopClosureOptimizer.reset();
        deduplicator.reset();
        shared.clear();
    }

    void replaceByNewMap() override {
        if (replaced) return;
        replaced = true;
        slam::warnMapReplaced(*slamParameters, map->keyFrameCount());
    }

    void step(VioToSlamMessage &message, SlamToVioResponse &response) override {
        if (std::shared_ptr<util::Profiler> profiler = util::globalProfiler("SLAM")) profiler->nextFrame();
        response.failed = false;
        response.aligned = false;
        if (message.map) slam::addMissingFrom(*map, *message.map);
        const bool keyFrameFlag = message.frames && keyFrameCreator->processSlamKeyFrame(*map, *message.frames);

        shared = message.sharedVariables;
        if (!message.sharedVariables.empty() && !culling->cull(*map)) {
            response.failed = true;
            clearResponse(response);
            return;
        }

        // 0 would divide by zero: it means every step, like 1.
        const std::uint64_t period = std::max(1u, slamParameters->loopDetectionStepInterval);
        const bool loopStep = stepCount++ % period == 0;
        bool attempted = false;
        bool loopFound = false;
        slam::KeyFrame *loopKeyFrame = nullptr;
        if (loopStep && keyFrameFlag && map->keyFrameCount() > 0) {
            attempted = true;
            loopFound = tryLoopClosure(message, loopKeyFrame);
        }
        culling->cullMapPoints(*map, loopFound);

        alignToAbsolutePoses(response);

        if (loopFound || (loopStep && slamParameters->localBundleAdjustmentEnabled)) {
            adjust(loopFound ? loopKeyFrame : nullptr, response);
        }

        if (!message.sharedVariables.empty() && !response.failed) {
            computeResponseInto(*responseComputer, *map, message.sharedVariables, response);
            if (!response.failed) {
                shared.clear();
                shared.insert(response.sharedVariables.begin(), response.sharedVariables.end());
            }
        } else {
            clearResponse(response);
        }

        if (debugPublisher != nullptr && map->keyFrameCount() > 0) {
            const slam::KeyFrame &newest = map->keyFramesNewestFirst().begin()->second;
            slam::publishDebugMap(*debugPublisher, *map, newest, debugObservations, keyFrameCreator.get(),
                bundleAdjuster.get(), *slamParameters, &shared, reRecognition.get(),
                attempted ? &reRecognitionResult : nullptr, message.frames.get(), loopFound);
            culling->publishDebug(*debugPublisher);
        }
        if (attempted) reRecognitionResult = slam::ReRecognition::Result();
    }

private:
    // A response without content: the VIO side must not apply a former map.
    static void clearResponse(SlamToVioResponse &response) {
        response.sharedVariables.clear();
        response.hasPrior = false;
        if (response.map) response.map->clear();
    }

    void alignToAbsolutePoses(SlamToVioResponse &response) {
        if (!absolutePoseAligner || absolutePoseAligner->update(*map) != AbsolutePoseAligner::State::Aligned) return;
        const util::SE3 transform = absolutePoseAligner->transform();
        slam::transformMap(*map, transform);
        map->setAligned(true);
        response.aligned = true;
        response.alignment = transform;
        // At most once per run.
        absolutePoseAligner.reset();
    }

    // Kind 3 after a loop with a loop keyframe; else a local adjustment
    // (nothing without `localBundleAdjustmentEnabled`).
    // The map's vertical is not re-aligned with the VIO side's here, unlike
    // on the SLAM service path: the window holds the keyframes this side
    // answers with fixed, so after the first response its estimates follow
    // this map and carry no vertical of their own, and before it they hold
    // the start's unsettled one (degrees off on a moving start). Re-aligning
    // to them froze that tilt into the map and, through the shared
    // keyframes, into the odometry; the inertial terms of both sides keep
    // the vertical instead.
    void adjust(const slam::KeyFrame *loopKeyFrame, SlamToVioResponse &response) {
        MapOptimizationArgs args;
        if (loopKeyFrame != nullptr) {
            args.kind = MapOptimizationKind::LoopClosurePost;
            args.loopKeyFrameId = static_cast<std::int32_t>(loopKeyFrame->id);
        } else {
            args.kind = settlesScale() ? MapOptimizationKind::Global : MapOptimizationKind::Local;
        }
        // A whole-map adjustment settles the map's shape, and with it may
        // move the newest keyframes centimetres and degrees (a revisited
        // room's older part pulls the newer one). The window holds the
        // keyframes this side answers with and took that jump into its
        // estimate. The map frame is free up to a turn about the vertical and
        // a shift unless it is the absolute one, so the map goes back to
        // where the newest keyframe was.
        const bool keepsPlace = args.kind == MapOptimizationKind::Global && !map->isAligned() && map->keyFrameCount() > 0;
        std::int32_t newestId = -1;
        util::SE3 place;
        if (keepsPlace) {
            const auto &newest = *map->keyFramesNewestFirst().begin();
            newestId = static_cast<std::int32_t>(newest.first);
            place = newest.second.pose;
        }
        const auto status = optimizeMap(args);
        if (status == slam::OptimizationStatus::NumericalFailure) {
            response.failed = true;
        } else if (keepsPlace) {
            slam::restorePositionAndHeading(*map, newestId, place);
        }
    }

    // A local adjustment holds its fixed keyframes, so the map would keep the
    // scale the window had when the map began (one camera measures none, and
    // a moving start leaves it percents off) and the window, holding the
    // keyframes this side answers with, would take it over. The inertial
    // terms of the whole map tell the scale: the 8th, 16th, 32nd ... local
    // adjustment takes the whole map instead, at intervals that double so
    // that their cost stays a small share of a long run.
    bool settlesScale() {
        if (!slamParameters->localBundleAdjustmentEnabled) return false;
        const std::uint64_t n = ++localAdjustments;
        if (n < kFirstScaleSettling || (n & (n - 1)) != 0 || slamParameters->slamIgnoreImu) return false;
        for (const auto &entry : map->keyFrames()) {
            if (map->hasVelocityAndBiases(entry.first)) return true;
        }
        return false;
    }

    // The newest keyframe against older parts of the map; true when a loop
    // was closed. `loopKeyFrame` is the older keyframe unless the match came
    // from the pose guess.
    bool tryLoopClosure(const VioToSlamMessage &message, slam::KeyFrame *&loopKeyFrame) {
        slam::KeyFrame &newest = map->keyFramesNewestFirst().begin()->second;
        if (map->cameraCount() == 0) return false;
        const slam::Camera &camera = map->cameras().begin()->second;
        reRecognitionResult.matches.clear();
        if (debugPublisher != nullptr) debugPublisher->reportLoopClosureStage(slam::LoopClosureStage::SearchStarted);
        reRecognition->matchMapPointsOutsideLocalMap(
            *map, newest, camera, true, slamParameters->loopClosureDetection, reRecognitionResult);
        if (reRecognitionResult.matches.empty()) return false;
        publishLoopImage(message);

        slam::KeyFrame *matched = reRecognitionResult.matchedKeyFrame == nullptr
            ? nullptr
            : map->findKeyFrame(static_cast<std::int32_t>(reRecognitionResult.matchedKeyFrame->id), false);
        if (matched == nullptr) {
            reRecognitionResult.matches.clear();
            return false;
        }
        const bool byPoseGuess = reRecognitionResult.foundByPoseGuess;
        const int maxIdGap = static_cast<int>(slamParameters->loopClosureMaxKeyframeGap)
            * static_cast<int>(slamParameters->keyframeCandidateInterval);
        const bool accepted = loopClosureOptimizer->optimizeLoop(*map, newest, *matched, nullptr,
            reRecognitionResult.matches, !byPoseGuess, maxIdGap, reRecognitionResult.statistics);
        if (debugPublisher != nullptr) {
            debugPublisher->reportLoopClosureStage(
                accepted ? slam::LoopClosureStage::Accepted : slam::LoopClosureStage::Rejected);
        }
        if (!accepted) {
            reRecognitionResult.matches.clear();
            return false;
        }
        loopKeyFrame = byPoseGuess ? nullptr : matched;
        return true;
    }

    void publishLoopImage(const VioToSlamMessage &message) {
        if (debugPublisher == nullptr || !message.frames) return;
        slam::TrackerFrames frames;
        const util::Bitmap *bitmap = slam::frameBitmap(*message.frames, 0, frames);
        if (bitmap == nullptr || !debugPublisher->isChannelEnabled(kLoopClosureImageChannel)) return;
        debugPublisher->publishChannelImage(kLoopClosureImageChannel, reRecognition->debugImage(bitmap->asMat()));
    }

    // The final adjustment, then (unless it failed) the calibration check and
    // the files. Nothing escapes: this runs in the destructor.
    void finishRun() noexcept {
        const odometry::ParametersSlam &sp = *slamParameters;
        const bool refinesCameras = sp.optimizeCameraPosition || sp.optimizeCameraOrientation;
        const bool writesCalibration = calibrationValidator && !sp.calibrationResultPath.empty()
            && !parameters.calibrationJson.empty() && refinesCameras;
        try {
            if (sp.finalBundleAdjustment) {
                MapOptimizationArgs args;
                args.kind = MapOptimizationKind::Global;
                for (int i = 0; i < sp.finalBundleAdjustmentRounds; ++i) {
                    if (optimizeMap(args) == slam::OptimizationStatus::NumericalFailure) {
                        std::fprintf(stderr, "Kelvaro ERROR: final BA failed, skipping serialization\n");
                        util::logErrorf("the final bundle adjustment failed numerically in round %d of %d%s; %s", i + 1,
                            sp.finalBundleAdjustmentRounds, nonFiniteNote().c_str(),
                            unwrittenFiles(writesCalibration).c_str());
                        return;
                    }
                }
            }
        } catch (const std::exception &error) {
            util::logErrorf("final bundle adjustment failed, skipping serialization: %s%s; %s", error.what(),
                nonFiniteNote().c_str(), unwrittenFiles(writesCalibration).c_str());
            return;
        }
        if (writesCalibration) {
            attempt("calibration result", sp.calibrationResultPath, [&] { calibrationValidator->validate(); });
        }
        if (!sp.mapSavePath.empty()) {
            attempt("SLAM map", sp.mapSavePath, [&] { slam::saveMap(*map, sp.mapSavePath); });
        }
        if (!sp.trajectoryOutputFile.empty()) {
            attempt("keyframe trajectory", sp.trajectoryOutputFile, [&] {
                slam::saveKeyFramePosesJsonl(
                    *map, parameters.imuToOutput, Eigen::Matrix4d::Identity(), sp.trajectoryOutputFile);
            });
        }
    }

    // The files the end of the run would have written, for the error that
    // tells they were not.
    std::string unwrittenFiles(bool writesCalibration) const {
        const odometry::ParametersSlam &sp = *slamParameters;
        std::string files;
        auto add = [&files](const char *what, const std::string &path) {
            files += (files.empty() ? "not written: the " : ", the ") + std::string(what) + " to " + path;
        };
        if (writesCalibration) add("calibration result", sp.calibrationResultPath);
        if (!sp.mapSavePath.empty()) add("SLAM map", sp.mapSavePath);
        if (!sp.trajectoryOutputFile.empty()) add("keyframe trajectory", sp.trajectoryOutputFile);
        return files.empty() ? "no file was to be written" : files;
    }

    // " (keyframe N has a pose that is not a number)" for the first keyframe
    // or map point of the map holding a value no adjustment can solve with;
    // empty when none.
    std::string nonFiniteNote() const {
        for (const auto &entry : map->keyFrames()) {
            const util::SE3 &pose = entry.second.pose;
            if (!pose.translation().allFinite() || !pose.quaternion().coeffs().allFinite()) {
                return util::formatString(" (keyframe %d has a pose that is not a number)", entry.first);
            }
        }
        for (const auto &entry : map->mapPoints()) {
            if (!entry.second.position.allFinite()) {
                return util::formatString(" (map point %d has a position that is not a number)",
                    static_cast<int>(entry.first));
            }
        }
        return std::string();
    }

    template <typename Work> static void attempt(const char *what, const std::string &path, Work work) noexcept {
        try {
            work();
        } catch (const std::exception &error) {
            // One error line: the reason without the prefix of its own.
            const std::string reason = util::errorReason(error.what());
            util::logErrorf("could not write the %s to %s: %s", what, path.c_str(), reason.c_str());
        } catch (...) {
            util::logErrorf("could not write the %s to %s", what, path.c_str());
        }
    }

    std::unordered_set<slam::VariableId> shared;
    std::unique_ptr<slam::Deduplicator> deduplicator;
    std::unique_ptr<slam::LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<slam::ReRecognition> reRecognition;
    std::unique_ptr<SlamMapCulling> culling;
    std::unique_ptr<SlamResponseComputer> responseComputer;
    std::uint64_t stepCount = 0;
    std::uint64_t localAdjustments = 0;
    slam::ReRecognition::Result reRecognitionResult;
    // A newer map took over: the end of the run is its work.
    bool replaced = false;
};

} // namespace

std::unique_ptr<SyncSlam> makeSyncSlam(const odometry::Parameters &parameters, slam::DebugPublisher *publisher) {
    return std::make_unique<SyncSlamImpl>(parameters, publisher);
}

} // namespace aft
} // namespace kelvaro
