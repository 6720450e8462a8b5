// The factor-graph VIO side and the base it shares with the SLAM-side driver.

#include "odometry/factor_graph/factor_graph_vio.hpp"

#include <cmath>
#include <exception>
#include <iterator>
#include <map>
#include <unordered_map>
#include <vector>

#include "aft/noise_parameters.hpp"
#include "odometry/sync/debug_api.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "odometry/factor_graph/absolute_pose_aligner.hpp"
#include "slam/step/debug_map_publishing.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/optimization/optimized_calibration_validator.hpp"
#include "slam/step/async_slam.hpp"
#include "odometry/factor_graph/output_converter.hpp"
#include "odometry/factor_graph/vio_keyframe_creator.hpp"
#include "odometry/factor_graph/vio_map_culling.hpp"
#include "odometry/factor_graph/vio_slam_back_end.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {
namespace {

// Debug publisher channels of the two sides.
constexpr int kVioDebugChannel = 0;
constexpr int kSlamDebugChannel = 1;
// A keyframe draws at most a few thousand ids; the run stops well before the
// VIO side's ids could reach the SLAM side's range.
constexpr std::uint32_t kMapPointIdMargin = 1000000u;

const char *sideName(const odometry::Parameters &parameters, bool isVioSide) {
    if (parameters.verbosityLevel < 2) return nullptr;
    return isVioSide ? "VIO" : "SLAM";
}

} // namespace

odometry::Parameters vioSideParameters(const odometry::Parameters &parameters) {
    odometry::Parameters copy = parameters;
    odometry::ParametersSlam &slam = copy.slam;
    slam.localBundleAdjustmentKeyframes = static_cast<unsigned>(std::max(0, parameters.odometry.cameraTrailLength));
    // The window keeps `bundleAdjustmentMaxMapPoints` as configured: the
    // filter's triangulation budget (`maxTriangulatedTracks`, 10 by default)
    // starves a window of the map points that hold its scale and drift.
    // One Gauss-Newton-like step per frame, in double precision.
    slam.mapOptimizerIterations = 1u;
    slam.singlePrecisionSolver = false;
    slam.mapOptimizerInitialDamping = 1e-6f;
    slam.useOwnSolver = true;
    // The window weighs a reprojection against the IMU as the odometry's
    // visual noise says (its inertial terms are scaled to that balance), so
    // its Huber threshold counts in that noise too: in units of
    // slamVisualNoise (about 5 px) it acted only beyond some 160 of those
    // deviations, and badly tracked points bent the window's heading and
    // biases on fast motion. The same holds with a SLAM side: without it a
    // one-camera window there kept a scale some 20 % short.
    const float scale = slam::NoiseParameters(parameters).inertialScale;
    if (std::isfinite(scale) && scale > 0.0f) {
        slam.huberLossThreshold = parameters.slam.huberLossThreshold / scale;
    }
    return copy;
}

void checkMapPointIdRoom(std::uint32_t nextMapPointId) {
    if (nextMapPointId >= kSlamSideFirstMapPointId - kMapPointIdMargin) {
        util::throwErrorf("the VIO side ran out of map point ids (next %u); restart the session", nextMapPointId);
    }
}

SyncSlamBase::SyncSlamBase(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher, bool isVioSide)
    : slam::SyncSlamBase(sideName(parameters, isVioSide), parameters, debugPublisher) {
    nextMapPointId = 1;
    keyFrameCreator = makeKeyFrameCreator(&nextMapPointId, this->parameters, isVioSide, debugPublisher);
    if (this->parameters.slam.useAbsolutePosePrior) absolutePoseAligner = makeAbsolutePoseAligner(this->parameters);
    if (this->parameters.slam.useLandmarks) KELVARO_FAIL(83);
    if (!this->parameters.slam.mapLoadPath.empty()) KELVARO_FAIL(84);
    if (this->parameters.slam.icpEnabled) KELVARO_FAIL(85);
    if (!isVioSide) nextMapPointId = kSlamSideFirstMapPointId;
}

SyncSlamBase::~SyncSlamBase() {
    absolutePoseAligner.reset();
    keyFrameCreator.reset();
}

namespace {

class SyncVioImpl : public slam::SlamAft, public SyncSlamBase {
public:
    SyncVioImpl(const odometry::Parameters &parameters, void *context, std::unique_ptr<slam::DebugPublisher> publisher,
        std::unique_ptr<slam::DebugPublisher> slamPublisher, std::shared_ptr<slam::MapSuccession> givenSuccession)
        : SyncSlamBase(vioSideParameters(parameters), publisher.get(), true), ownedPublisher(std::move(publisher)),
          ownedSlamPublisher(std::move(slamPublisher)), succession(std::move(givenSuccession)),
          // The caller's settings: this side's copy widens the recent window.
          holdAnsweredKeyFrames(parameters.slam.useFullMarginalization
              && parameters.slam.localBundleAdjustmentKeyframes >= parameters.slam.keyframeCandidateInterval) {
        // The SLAM side works with the caller's settings, not this side's.
        if (parameters.slam.useSlam) {
            backEnd = makeBackEnd(parameters, context, ownedSlamPublisher.get(), succession);
        }
        culling = makeVioMapCulling(this->parameters, backEnd ? &backEnd->sharedVariables() : nullptr);
        outputConverter = makeOutputConverter(this->parameters, *keyFrameCreator);
    }

    ~SyncVioImpl() override {
        // The camera extrinsics refined over the run become the calibration
        // result (the SLAM side's job when there is one); a failure to write
        // it must not escape a destructor.
        const bool refinesCameras = slamParameters->optimizeCameraPosition || slamParameters->optimizeCameraOrientation;
        if (!backEnd && calibrationValidator && !parameters.calibrationJson.empty() && refinesCameras) {
            try {
                calibrationValidator->validate();
            } catch (const std::exception &error) {
                util::warnf("calibration result not written: %s", error.what());
            }
        }
        pendingSamples.clear();
        fixedKeyFrameIds.clear();
        outputConverter.reset();
        culling.reset();
        // Stops the SLAM side, which then finishes its run or, in a
        // succession, waits there with the publisher it reports to.
        backEnd.reset();
        if (succession) succession->keepPublisher(std::move(ownedSlamPublisher));
    }

    bool addVioSample(const VioSample &sample, Eigen::Vector3d &position, Eigen::Vector4d &orientation) override {
        keyFramePending = sample.hasFrame;
        current = sample;
        if (!keyFrameCreator->addVioSample(*map, current)) {
            keyFramePending = false;
            return false;
        }
        const slam::KeyFrame *pending = map->pendingKeyFrame();
        KELVARO_ASSERT(pending != nullptr, 161111);
        outputConverter->keyFramePose(*pending, position, orientation);
        return true;
    }

    bool process(slam::Slam::Input &input, odometry::Output &output) override {
        outputConverter->reset(output);
        if (!keyFramePending) return false;
        keyFramePending = false;
        const bool ok = frameStep(input);
        const slam::KeyFrame &newest = map->keyFramesNewestFirst().begin()->second;
        outputConverter->convert(*map, newest, current, optimised, !ok, output);
        if (debugPublisher != nullptr) {
            slam::publishDebugMap(*debugPublisher, *map, newest, debugObservations, keyFrameCreator.get(),
                bundleAdjuster.get(), *slamParameters, backEnd ? &backEnd->sharedVariables() : nullptr, nullptr,
                nullptr, input.frameSet.get());
        }
        return true;
    }

    std::uint32_t nextMapPointId() const override { return SyncSlamBase::nextMapPointId; }

    bool takeWindowMove(Eigen::Matrix3d &rotation, Eigen::Vector3d &translation) override {
        if (!windowMoved) return false;
        windowMoved = false;
        rotation = windowMove.rotationMatrix();
        translation = windowMove.translation();
        return true;
    }

private:
    bool frameStep(slam::Slam::Input &input) {
        ++frameCounter;
        checkMapPointIdRoom(SyncSlamBase::nextMapPointId);
        keyFrameCreator->processKeyFrame(*map, input);
        map->commitPendingKeyFrame();

        // Every N-th frame waits for the SLAM side's answer to the last message.
        const bool blocking =
            backEnd && frameCounter % std::max<std::uint64_t>(1u, slamParameters->keyframeCandidateInterval) == 0;
        if (backEnd) {
            bool failed = false;
            keepOwnStates();
            if (backEnd->fetchResponses(*map, blocking, failed)) {
                selectAdjustedKeyFrames();
                culling->responseApplied(*map);
            }
            if (failed) return false;
        } else {
            collectAbsolutePoseSample(*map, input.hasAbsolutePose, input.absolutePose, pendingSamples, parameters);
            for (const auto &entry : pendingSamples) {
                if (map->findKeyFrame(entry.first, false) == nullptr) continue;
                map->addPrior(entry.first) = slam::makeKeyFramePriorKind1(entry.second);
            }
            pendingSamples.clear();
            if (absolutePoseAligner
                && absolutePoseAligner->update(*map) == AbsolutePoseAligner::State::Aligned) {
                slam::transformMap(*map, absolutePoseAligner->transform());
                map->setAligned(true);
                absolutePoseAligner.reset();
            }
        }

        if (!culling->cull(*map)) return false;

        bool adjusted = false;
        fixedKeyFrameIds.clear();
        // The keyframes the SLAM side moved stay as it set them.
        for (const std::int32_t id : slamAdjustedIds) {
            if (map->findKeyFrame(id, false) != nullptr) fixedKeyFrameIds.push_back(id);
        }
        MapOptimizationArgs args;
        args.kind = MapOptimizationKind::Vio;
        args.keyFrameIds = &fixedKeyFrameIds;
        const slam::OptimizationStatus status = optimizeMap(args);
        if (status == slam::OptimizationStatus::NumericalFailure) return false;
        adjusted = status == slam::OptimizationStatus::Optimized;
        if (!backEnd) {
            optimised = optimised || adjusted;
            return true;
        }
        collectAbsolutePoseSample(*map, input.hasAbsolutePose, input.absolutePose, pendingSamples, parameters);
        if (blocking) {
            const bool sent = backEnd->sendUpdates(*map, input.frameSet, pendingSamples);
            // The warm-up holds the first messages back on purpose; the
            // window's own adjustment stands meanwhile, as without a SLAM
            // side. Waiting for the first post instead reported nothing for
            // warm-up count x keyframe interval frames (4 s with 15 calls of
            // 8 frames at 30 Hz, longer with slower cameras), and the control
            // rebuilt the back end before it ever tracked.
            optimised = optimised || ((sent || backEnd->warmingUp()) && adjusted);
            if (sent) recordSentStates();
        }
        return true;
    }

    // A keyframe's state as this side last knew it.
    struct KeyFrameState {
        util::SE3 pose;
        bool hasVelocityAndBiases = false;
        slam::VelocityAndBiases velocityAndBiases;
    };

    KeyFrameState stateOf(std::int32_t id) const {
        KeyFrameState state;
        state.pose = map->keyFrame(id, false).pose;
        state.hasVelocityAndBiases = map->hasVelocityAndBiases(id);
        if (state.hasVelocityAndBiases) state.velocityAndBiases = map->velocityAndBiases(id);
        return state;
    }

    // The SLAM side keeps a keyframe as it first arrived until it adjusts
    // it; its state at the first send tells the two apart.
    void recordSentStates() {
        for (auto it = sentStates.begin(); it != sentStates.end();) {
            it = map->findKeyFrame(it->first, false) == nullptr ? sentStates.erase(it) : std::next(it);
        }
        for (const auto &entry : map->keyFrames()) {
            if (sentStates.count(entry.first) == 0) sentStates.emplace(entry.first, stateOf(entry.first));
        }
    }

    // Before a response overwrites them: this side's own estimates of the
    // keyframes it sent.
    void keepOwnStates() {
        ownStates.clear();
        for (const auto &entry : sentStates) {
            if (map->findKeyFrame(entry.first, false) != nullptr) ownStates.emplace(entry.first, stateOf(entry.first));
        }
    }

    // A keyframe the SLAM side handed back as it was sent carries nothing
    // new: holding that first estimate fixed would pin the window's tilt
    // and drift to it. It gets this side's newer estimate back and stays
    // free; only keyframes the SLAM side moved (a loop, its own adjustment,
    // an alignment) are held. Not so when the answers come with dense
    // priors that reach back to the previous exchange: the window then
    // keeps nothing older than the prior's keyframes and has no gravity or
    // gauge term of its own, and the prior holds no more than the SLAM
    // side's recent keyframes. With every keyframe free, the window turned
    // as a whole, its accelerometer bias taking up the tilt (degrees within
    // a second on fast motion, its tracks agreeing all along); the keyframe
    // the SLAM side answered with is held as it set it, at the prior's own
    // linearisation point. A prior that covers the newest keyframe alone
    // (a recent window shorter than the exchange interval, warned about)
    // leaves nothing else of the past: holding that keyframe's first
    // estimate, biases included, made the window fail over and over.
    void selectAdjustedKeyFrames() {
        slamAdjustedIds.clear();
        std::int32_t newestMovedId = -1;
        util::SE3 newestMove;
        const bool holdAll = holdAnsweredKeyFrames;
        for (const slam::VariableId &variable : backEnd->updatedKeyFrames()) {
            const std::int32_t id = variable.id;
            if (map->findKeyFrame(id, false) == nullptr) continue;
            const auto sent = sentStates.find(id);
            const auto own = ownStates.find(id);
            if (holdAll || sent == sentStates.end() || own == ownStates.end() || !sameState(stateOf(id), sent->second)) {
                slamAdjustedIds.push_back(id);
                if (own != ownStates.end() && id > newestMovedId) {
                    newestMovedId = id;
                    newestMove = map->keyFrame(id, false).pose * own->second.pose.inverse();
                }
                continue;
            }
            map->keyFrame(id, false).pose = own->second.pose;
            if (own->second.hasVelocityAndBiases && map->hasVelocityAndBiases(id)) {
                map->velocityAndBiases(id) = own->second.velocityAndBiases;
            }
        }
        if (newestMovedId >= 0) {
            windowMove = windowMoved ? newestMove * windowMove : newestMove;
            windowMoved = true;
        }
    }

    static bool sameState(const KeyFrameState &a, const KeyFrameState &b) {
        return a.pose.translation() == b.pose.translation()
            && a.pose.quaternion().coeffs() == b.pose.quaternion().coeffs()
            && a.hasVelocityAndBiases == b.hasVelocityAndBiases
            && (!a.hasVelocityAndBiases || a.velocityAndBiases.values == b.velocityAndBiases.values);
    }

    std::unique_ptr<slam::DebugPublisher> ownedPublisher;
    std::unique_ptr<slam::DebugPublisher> ownedSlamPublisher;
    std::shared_ptr<slam::MapSuccession> succession;
    std::unique_ptr<SlamBackEnd> backEnd;
    // See selectAdjustedKeyFrames.
    const bool holdAnsweredKeyFrames;
    std::uint64_t frameCounter = 0;
    bool optimised = false;
    bool keyFramePending = false;
    VioSample current;
    std::unique_ptr<VioMapCulling> culling;
    std::unique_ptr<OutputConverter> outputConverter;
    std::vector<std::int32_t> fixedKeyFrameIds;
    std::unordered_map<std::int32_t, slam::AbsolutePoseSample> pendingSamples;
    // The SLAM side's: each keyframe's state when it was first sent; the
    // window's own states before a response; the keyframes the last applied
    // response moved.
    std::map<std::int32_t, KeyFrameState> sentStates;
    std::map<std::int32_t, KeyFrameState> ownStates;
    std::vector<std::int32_t> slamAdjustedIds;
    // The answers' move of the window not yet taken (takeWindowMove).
    util::SE3 windowMove;
    bool windowMoved = false;
};

} // namespace
} // namespace aft

namespace slam {

std::unique_ptr<SlamAft> makeSyncVio(const odometry::Parameters &parameters, void *context,
    odometry::DebugAPI *debugApi, std::shared_ptr<MapSuccession> succession) {
    std::unique_ptr<DebugPublisher> publisher;
    std::unique_ptr<DebugPublisher> slamPublisher;
    if (debugApi != nullptr) {
        publisher = debugApi->slamDebugPublisher(1, aft::kVioDebugChannel, 0);
        if (parameters.slam.useSlam) slamPublisher = debugApi->slamDebugPublisher(1, aft::kSlamDebugChannel, 0);
    }
    return std::make_unique<aft::SyncVioImpl>(
        parameters, context, std::move(publisher), std::move(slamPublisher), std::move(succession));
}

} // namespace slam
} // namespace kelvaro
