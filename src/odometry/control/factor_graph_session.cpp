// The factor-graph session: tracker control, VIO adapter, external poses and
// tracking quality around the factor-graph VIO side.

#include "odometry/control/factor_graph_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/sensors/point_cloud_handler.hpp"
#include "odometry/session/imu_motion_agreement.hpp"
#include "odometry/session/motion_init.hpp"
#include "odometry/session/tilt_agreement.hpp"
#include "odometry/session/track_agreement.hpp"
#include "odometry/session/tracker_control.hpp"
#include "odometry/session/tracking_quality.hpp"
#include "odometry/session/vio_init.hpp"
#include "odometry/sync/debug_api.hpp"
#include "odometry/sync/output.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "odometry/visual/aft_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "odometry/factor_graph/factor_graph_vio.hpp"
#include "slam/step/async_slam.hpp"
#include "slam/step/sync_slam.hpp"
#include "odometry/factor_graph/vio_keyframe_creator.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/frame_set.hpp"
#include "util/error.hpp"
#include "util/fps_estimator.hpp"
#include "util/reading_jump.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// Quaternion components at or below this count as an unset orientation.
constexpr double kUnsetOrientation = 1e-12;
// Frame rate the tracking quality assumes.
constexpr double kDefaultFrameRate = 30.0;
constexpr int kTrackingStatus = 2;
// Reported as INIT: an estimate the session holds back until it is
// confirmed; unlike 0, the control does not take it for an initialisation
// that stalled.
constexpr int kHeldStatus = 1;
// A frame's absolute pose holds the window's keyframes about this long.
constexpr double kAbsolutePoseHoldSeconds = 1.0;

struct AftSessionCore {
    explicit AftSessionCore(const Parameters &parameters, api::OutputProcessor *outputProcessor)
        : parameters(parameters), outputProcessor(outputProcessor) {}

    Parameters parameters;
    // The SLAM maps of the successive sessions: only the last one writes
    // its files. After the parameters, which it reads.
    std::shared_ptr<slam::MapSuccession> slamSuccession;
    api::OutputProcessor *outputProcessor;
    DebugAPI *debugApi = nullptr;
    Eigen::Vector3d storedPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d storedOrientation = Eigen::Vector4d::Zero(); // (w, x, y, z)
    // The stored pose is only where a window started, not one it tracked.
    bool storedAtStartOnly = false;
    // The biases of the last output that tracked with its frame's tracks
    // agreeing, for a window started again: a start from zero biases takes
    // seconds to learn them again. Biases of outputs the tracks did not
    // check (a covered lens, the IMU alone) drift off and are not kept.
    bool hasSoundBiases = false;
    Eigen::Vector3d soundGyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d soundAccelerometerBias = Eigen::Vector3d::Zero();
    std::int32_t frameNumber = -1;
    std::size_t frameFeatureCount = 0;
    Output lastOutput;
    TrackerControl::Output trackerOutput;
    // One warning per session for external poses that ask to move the pose.
    bool externalPoseWarned = false;
    // The status of every session on this core, reset with each rebuild
    // as the EKF session's is: its warnings stay once per core.
    std::unique_ptr<TrackingQualityEstimator> trackingQuality;
};

class AftSession : public BackEnd {
public:
    explicit AftSession(std::unique_ptr<AftSessionCore> givenCore)
        : core(std::move(givenCore)), trackerControl(createTrackerControl(core->parameters)),
          vioAdapter(createAftVioAdapter()), pointCloudHandler(createPointCloudHandler(core->parameters)),
          imuMotionAgreement(core->parameters.odometry.gravityMagnitude) {
        if (core->parameters.slam.useSlam && !core->slamSuccession) {
            core->slamSuccession = std::make_shared<slam::MapSuccession>(core->parameters);
        }
        if (!core->trackingQuality) core->trackingQuality = createTrackingQualityEstimator(core->parameters);
        core->trackingQuality->reset();
        trackingQuality = core->trackingQuality.get();
        if (core->parameters.odometry.useExternalPose) {
            externalPoseState = createExternalPoseState(core->parameters, false);
        }
        // The window starts as the filter does: once gravity (and, for a
        // moving start, the velocity) is known. A pose stored by a former
        // session keeps its position and heading.
        const bool stored = core->storedOrientation.cwiseAbs().maxCoeff() > kUnsetOrientation;
        // A former session tracked and stored its pose: this one starts
        // again. One rebuilt before it ever tracked is a first start still.
        restarted = stored && !core->storedAtStartOnly;
        vioInit = createVioInit(core->parameters, stored ? &core->storedPosition : nullptr,
            stored ? &core->storedOrientation : nullptr, false, false);
        // Started again on frames without tracks (a covered lens), the
        // window would run on the IMU alone from a guessed velocity, and
        // mono tracks cannot mend its scale once the view returns: it
        // waits for the view and aligns its motion instead.
        if (!core->parameters.odometry.useTakeOffInit) motionInit = createMotionInit(core->parameters, restarted);
        if (core->debugApi != nullptr) connectParts(*core->debugApi);
    }

    ~AftSession() override {
        externalPoseState.reset();
        pointCloudHandler.reset();
        vioAdapter.reset();
        trackerControl.reset();
        // A window that never started had no SLAM side: no map of it can
        // be saved, which the end tells when no other session made one.
        if (!engine && core && core->slamSuccession) core->slamSuccession->park(nullptr, false);
        engine.reset();
    }

    std::unique_ptr<AftSessionCore> releaseCore() { return std::move(core); }

    void connectDebugAPI(DebugAPI &debugApi) override {
        core->debugApi = &debugApi;
        connectParts(debugApi);
    }

    std::string debugString() const override {
        std::ostringstream text;
        const Output &last = core->lastOutput;
        if (last.status != 0) {
            text << "KFs " << (last.poseTrailSize() + 1) << ", MPs "
                 << (last.pointFeatures ? static_cast<long long>(last.pointFeatures->size()) : -1LL) << ", t "
                 << last.time << ", quality " << trackingQuality->statusText();
        } else {
            text << "UNINITIALIZED";
        }
        text << ", frame " << core->frameNumber << ", KPs " << core->frameFeatureCount;
        return text.str();
    }

    ProcessResult process(const SyncedSample &sample, const std::vector<slam::PoseSample> &poseSamples,
        const AhrsOutput *, const std::optional<util::GnssConverter> &, std::shared_ptr<const vps::AltitudeService>,
        Output &out) override {
        // As the filter's session: a non-finite reading would poison the
        // pre-integration of the whole window.
        if (!std::isfinite(sample.time) || !sample.gyroscope.allFinite() || !sample.accelerometer.allFinite()) {
            ++skippedSamples;
            util::warnf("Skipping an IMU sample with non-finite values (%llu so far).",
                static_cast<unsigned long long>(skippedSamples));
            return NO_OUTPUT;
        }
        // As the filter does: a sample from the past (a clock glitch) would
        // integrate backwards through the window's IMU terms.
        if (hasPreviousSampleTime && sample.time < previousSampleTime) {
            if (!droppingSamples) {
                util::warnf("Dropping IMU sample at %.6f s, earlier than the previous sample at %.6f s.", sample.time,
                    previousSampleTime);
            }
            droppingSamples = true;
            return NO_OUTPUT;
        }
        droppingSamples = false;
        previousSampleTime = sample.time;
        hasPreviousSampleTime = true;
        bufferExternalPoses(poseSamples);
        imuRate->addTime(sample.time);
        trackingQuality->addImuSample(imuRate->estimate(), sample);
        imuMotionAgreement.addAccelerometer(sample.time, sample.accelerometer);
        tiltAgreement.addGyroscope(sample.time, soundRate(sample.time, sample.gyroscope));

        // A frame set the tracker cannot use counts as an IMU sample: a
        // keyframe started for it could never be completed.
        const bool usableFrame = sample.frameSet != nullptr && sample.frameSet->hasAnyTrackerInput();
        if (!started && !tryStart(sample, usableFrame)) return NO_OUTPUT;
        if (!engine) {
            engine = slam::makeSyncVio(core->parameters, core->outputProcessor, core->debugApi, core->slamSuccession);
        }

        // A frame rides on the IMU pair nearest its time, up to half an IMU
        // interval away: its keyframe is placed at the frame's own time, the
        // pair's reading integrated up to it, as the filter's session does.
        const std::optional<double> atTime = hasEngineTime ? std::optional<double>(engineTime) : std::nullopt;
        const double time = usableFrame ? sampleStepTime(sample, atTime) : sample.time;
        aft::VioSample vioSample;
        vioSample.time = time;
        vioSample.hasFrame = usableFrame;
        for (int i = 0; i < 3; ++i) {
            vioSample.gyroscope[i] = static_cast<float>(sample.gyroscope[i]);
            vioSample.accelerometer[i] = static_cast<float>(sample.accelerometer[i]);
            vioSample.position[i] = core->storedPosition[i];
        }
        Eigen::Vector4d q = core->storedOrientation;
        if (q.cwiseAbs().maxCoeff() <= kUnsetOrientation) q = Eigen::Vector4d(1, 0, 0, 0);
        // The odometry's world-to-IMU (w, x, y, z) conjugated: IMU-to-world (x, y, z, w).
        vioSample.orientation = {static_cast<float>(-q(1)), static_cast<float>(-q(2)), static_cast<float>(-q(3)),
            static_cast<float>(q(0))};
        vioSample.gravityKnown = true;
        for (int i = 0; i < 3; ++i) vioSample.velocity[static_cast<std::size_t>(i)] = startVelocity[i];
        vioSample.velocityStd = startVelocityStd;
        if (restarted && core->hasSoundBiases) {
            vioSample.hasBiases = true;
            for (int i = 0; i < 3; ++i) {
                vioSample.gyroscopeBias[static_cast<std::size_t>(i)] = core->soundGyroscopeBias[i];
                vioSample.accelerometerBias[static_cast<std::size_t>(i)] = core->soundAccelerometerBias[i];
            }
        }
        Eigen::Vector3d predictedPosition;
        Eigen::Vector4d predictedOrientation;
        const bool accepted = engine->addVioSample(vioSample, predictedPosition, predictedOrientation);
        if (accepted) {
            engineTime = time;
            hasEngineTime = true;
        }
        if (!accepted || !usableFrame) return NO_OUTPUT;

        const std::shared_ptr<tracker::FrameSet> &frames = sample.frameSet;
        if (core->debugApi != nullptr && vioAdapter->isActive()) {
            if (DebugPublisher *publisher = core->debugApi->publisher()) {
                publisher->publishFrame(sample.time, *vioAdapter, *frames, nullptr);
            }
        }
        // The frame the start was found on has been tracked already.
        if (frames.get() != frameTrackedAtStart) {
            trackerControl->apply(*vioAdapter, frames, TrackerControl::Input(), core->trackerOutput);
        }
        frameTrackedAtStart = nullptr;
        frames->getTrackerFrames(trackerFrames);
        trailFrames.assign(trackerFrames.begin(), trackerFrames.end());
        pointCloudHandler->fillTrackDepths(*frames, trailFrames, core->trackerOutput.tracks);

        buildFrameRecord(frames);
        if (!engine->process(frameRecord, out)) return NO_OUTPUT;
        {
            // The SLAM side's answers move the window, and with it this
            // output, against the ones before it.
            Eigen::Matrix3d rotation;
            Eigen::Vector3d translation;
            if (engine->takeWindowMove(rotation, translation)) imuMotionAgreement.moveWorld(rotation, translation);
        }

        vioAdapter->setOutput(out);
        out.time = time;
        out.tag = static_cast<std::uint32_t>(std::max(0, frames->inputIndex));
        // The window's estimate judged by the tracks it did not measure
        // against itself: the rules of the EKF's visual updates.
        const TrackAgreement::Counts agreement = trackAgreement.check(out, core->trackerOutput, trackerFrames);
        // Keyframes held to absolute poses follow that source, noise and all:
        // their disagreement with the tracks is the source's jitter, not a
        // drift of the window.
        if (!(out.time <= absolutePosesHoldUntil)) {
            trackingQuality->addVisualUpdateRejections(agreement.measured, agreement.rejected, out.time);
        }
        trackingQuality->addVisualUpdateResult(
            {agreement.measured, agreement.measured - agreement.rejected}, out.time, kDefaultFrameRate);
        trackingQuality->updateStatus(core->trackerOutput, out.time);
        // Tracks without depth cannot tell a wrong scale; the accelerometer
        // can. Checked only then: a depth-checked estimate needs no more.
        const bool scaleUnseen = agreement.withDepth * 5 < agreement.measured;
        if (out.status == kTrackingStatus && scaleUnseen
            && !imuMotionAgreement.check(out.time, out.pose.position, out.pose.orientation,
                out.accelerometerAdditiveBias)) {
            trackingQuality->setLost(out.time);
        }
        // Nor can they tell, for a second or more, the velocity a knock of
        // the IMU gave the window: not claimed until the accelerometer has
        // judged the motion since, or tracks with depth have seen it.
        if (agreement.measured > 0 && !scaleUnseen) imuMotionAgreement.confirmKnock();
        const bool knockUnconfirmed = imuMotionAgreement.knockUnconfirmed();
        // Tracks cannot tell a window that turns its world as a whole; the
        // gyroscope can. Judged while nothing else has found the estimate
        // wanting: what happened before tracking resumed is not held
        // against it.
        const bool tiltHeld = tiltAgreement.check(out.time, out.pose.orientation, out.gyroscopeAdditiveBias);
        if (out.status == kTrackingStatus && trackingQuality->isTrackingOrDegraded() && !tiltHeld) {
            trackingQuality->setLost(out.time);
        }
        if (!trackingQuality->isTrackingOrDegraded()) tiltAgreement.restart();
        // A window started again with tracks that cannot see the scale may
        // have taken a wrong one from its start: it claims to track only
        // once the accelerometer has had the motion to confirm it. Started
        // in motion, that comes after the motion's alignment, later than the
        // control's patience with a start that reports nothing: held, not
        // stalled, or the window would be rebuilt before every confirmation.
        if (agreement.measured > 0 && !scaleUnseen) depthSeen = true;
        const bool scaleUnconfirmed = restarted && !depthSeen && !imuMotionAgreement.judged();
        if (out.status == kTrackingStatus) {
            out.status = trackingQuality->reportedStatus();
            if ((scaleUnconfirmed || knockUnconfirmed) && out.status == kTrackingStatus) out.status = kHeldStatus;
            out.trackingQuality = trackingQuality->trackingQuality();
            if (trackingQuality->isTracking() && !scaleUnconfirmed && !knockUnconfirmed) {
                core->storedPosition = out.pose.position;
                core->storedOrientation = out.pose.orientation;
                core->storedAtStartOnly = false;
                if (agreement.measured > 0 && 2 * agreement.rejected <= agreement.measured) {
                    core->hasSoundBiases = true;
                    core->soundGyroscopeBias = out.gyroscopeAdditiveBias;
                    core->soundAccelerometerBias = out.accelerometerAdditiveBias;
                }
            }
        }
        // A start again counts the control's patience from the rebuild, but
        // may have waited there for the view to return: its window's first
        // outputs, before its first adjustment, are held as long as the
        // control would give a window started at once.
        if (out.status == 0 && restarted && out.time <= windowStartTime + core->parameters.odometry.resetDelaySeconds) {
            out.status = kHeldStatus;
        }
        core->lastOutput = out;
        if (core->debugApi != nullptr) {
            if (DebugPublisher *publisher = core->debugApi->publisher()) {
                const Eigen::Vector3d &bias = out.accelerometerAdditiveBias;
                const Eigen::Vector3d &transform = out.accelerometerTransformBias;
                const Eigen::Vector4d &orientation = out.pose.orientation;
                publisher->publishImuSample(sample.time, {sample.gyroscope.x(), sample.gyroscope.y(), sample.gyroscope.z()},
                    {sample.accelerometer.x(), sample.accelerometer.y(), sample.accelerometer.z()},
                    {bias.x(), bias.y(), bias.z()}, {transform.x(), transform.y(), transform.z()},
                    {orientation(0), orientation(1), orientation(2), orientation(3)});
            }
            const Eigen::Vector3d &p = out.pose.position;
            const Eigen::Vector4d &o = out.pose.orientation;
            core->debugApi->publishPose(out.time, {p.x(), p.y(), p.z()}, {o(0), o(1), o(2), o(3)});
        }
        return OUTPUT;
    }

    bool isAwaitingInitialization() const override { return false; }
    void initializeFromPose(const InitialPose &) override {}

    void writeOutput(double time, Output &, bool) override {
        util::warnf("ignoring trigger %g", time);
    }
    // A trigger is never answered on this back end: no pose is claimed for it.
    bool lastOutputValid() const override { return false; }

    void restartInitialization(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, bool) override {
        if (orientation.cwiseAbs().maxCoeff() > kUnsetOrientation) {
            core->storedPosition = position;
            core->storedOrientation = orientation;
            core->storedAtStartOnly = false;
            // A window not yet started starts from this position and heading.
            if (!started) {
                vioInit = createVioInit(core->parameters, &core->storedPosition, &core->storedOrientation, false, false);
                if (core->debugApi != nullptr) vioInit->setDebugPublisher(core->debugApi->publisher());
            }
        }
    }

private:
    // Before the window starts: the start's motion is judged from the IMU
    // and the tracks (tracked with a rotation-only prediction), and the
    // start is tried on every frame. True once it succeeded, with the start
    // pose stored; the sample that started it then opens the window.
    // External poses do not move the start: they are priors of the keyframes.
    bool tryStart(const SyncedSample &sample, bool usableFrame) {
        if (motionInit) {
            motionInit->addImuSample(sample.time, sample.gyroscope, sample.accelerometer);
            if (usableFrame) {
                sample.frameSet->getTrackerFrames(trackerFrames);
                trackerControl->apply(motionInit->flowPredictor(), sample.frameSet, TrackerControl::Input(),
                    core->trackerOutput);
                frameTrackedAtStart = sample.frameSet.get();
                motionInit->addFrame(sample.time, core->trackerOutput.tracks, trackerFrames);
                MotionStartState state;
                const bool aligned = motionInit->state(state);
                vioInit->setStartMotion(motionInit->startMotion(), aligned ? &state : nullptr);
            }
        }
        VioInitResult result;
        vioInit->tryInitialize(sample, result);
        if (!result.initialized || !usableFrame) {
            frameTrackedAtStart = nullptr;
            return false;
        }
        const VioInitPose &pose = result.pose;
        if (!pose.position.allFinite() || !pose.orientation.allFinite() || pose.orientation.squaredNorm() == 0
            || !pose.velocity.allFinite()) {
            util::throwError("VIO initialisation produced an invalid pose");
        }
        core->storedPosition = pose.position;
        core->storedOrientation = pose.orientation.normalized();
        if (!restarted) core->storedAtStartOnly = true;
        startVelocity = pose.hasVelocity ? pose.velocity : Eigen::Vector3d::Zero();
        // A start at rest keeps the configured uncertainty (deviation 0).
        startVelocityStd = pose.hasVelocity
            ? (pose.velocitySigma > 0 ? pose.velocitySigma : core->parameters.odometry.initialVelocityStd)
            : 0.0;
        motionInit.reset();
        started = true;
        windowStartTime = sample.time;
        return true;
    }

    // The gyroscope reading the tilt check integrates: a reading that jumps
    // off the last sound one by more than any turn does, for a moment (a
    // glitch or a knock), is replaced by that one. The window's IMU terms
    // let the tracks undo the turn such readings make; the check must not
    // then take the undoing for a tilting world.
    Eigen::Vector3d soundRate(double time, const Eigen::Vector3d &gyroscope) {
        rateJump.step(hasRateTime ? std::max(0.0, time - lastRateTime) : 0.0, gyroscope);
        lastRateTime = time;
        hasRateTime = true;
        return rateJump.soundReading();
    }

    void connectParts(DebugAPI &debugApi) {
        DebugPublisher *publisher = debugApi.publisher();
        pointCloudHandler->setDebugPublisher(publisher);
        trackerControl->setDebugPublisher(publisher);
        vioInit->setDebugPublisher(publisher);
    }

    // External poses stay buffered for the keyframes; this back end never
    // jumps its pose to them, so requests to reset or update it are dropped.
    void bufferExternalPoses(const std::vector<slam::PoseSample> &poseSamples) {
        if (!externalPoseState) return;
        for (const slam::PoseSample &pose : poseSamples) {
            const ExternalPoseState::Result result = externalPoseState->addPoseSample(pose, *vioAdapter);
            const bool moves = result.resetPosition || result.resetHorizontalPosition || result.resetOrientation
                || result.rotateHeading || result.updatePosition || result.updateAltitude || result.updateOrientation;
            if (moves && !core->externalPoseWarned) {
                core->externalPoseWarned = true;
                util::warn("the factor-graph back end keeps external poses for its keyframes and ignores their "
                           "reset and update requests");
            }
        }
    }

    void buildFrameRecord(const std::shared_ptr<tracker::FrameSet> &frames) {
        frameRecord.frameSet = frames;
        frameRecord.tracks = core->trackerOutput.tracks;
        frameRecord.frameNumber = frames->inputIndex;
        // A frame the tracks show at rest holds its keyframe's velocity at
        // zero, as the filter's zero-velocity update does; still images of a
        // turning device are frozen, not a device at rest.
        frameRecord.keyFrameCandidate = core->trackerOutput.stationary && core->trackerOutput.frameInterval > 0
            && !trackingQuality->imuTurning();
        frameRecord.hasAbsolutePose = false;
        core->frameNumber = frames->inputIndex;
        core->frameFeatureCount = core->trackerOutput.tracks.size();
        if (externalPoseState) {
            if (std::optional<slam::PoseSample> pose = externalPoseState->popSamplesUntil(frames->time)) {
                frameRecord.hasAbsolutePose = true;
                frameRecord.absolutePose = *pose;
                if (core->parameters.slam.useAbsolutePosePrior) absolutePosesHoldUntil = frames->time + kAbsolutePoseHoldSeconds;
            }
        }
    }

private:
    std::unique_ptr<AftSessionCore> core;
    std::unique_ptr<slam::SlamAft> engine;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<AftVioAdapter> vioAdapter;
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    std::unique_ptr<ExternalPoseState> externalPoseState;
    TrackingQualityEstimator *trackingQuality = nullptr;
    TrackAgreement trackAgreement;
    ImuMotionAgreement imuMotionAgreement;
    TiltAgreement tiltAgreement;
    // The gyroscope readings the tilt check was given, as the window's IMU
    // terms judge them.
    util::ReadingJump rateJump{util::MAX_GYROSCOPE_STEP};
    double lastRateTime = 0;
    bool hasRateTime = false;
    std::unique_ptr<util::FpsEstimator> imuRate = util::FpsEstimator::create(100.0, 100);
    std::unique_ptr<VioInit> vioInit;
    std::unique_ptr<MotionInit> motionInit;
    bool started = false;
    double windowStartTime = 0; // the sample that started the window
    bool restarted = false; // a former session ran before this one
    bool depthSeen = false;  // a frame's checked tracks had depth enough to see the scale
    std::uint64_t skippedSamples = 0;
    // The newest sample time taken, for refusing samples from the past.
    double previousSampleTime = 0;
    bool hasPreviousSampleTime = false;
    bool droppingSamples = false;
    // Until this time the window's keyframes are held to absolute poses.
    double absolutePosesHoldUntil = -std::numeric_limits<double>::infinity();
    // The time of the last sample the engine took.
    double engineTime = 0.0;
    bool hasEngineTime = false;
    const tracker::FrameSet *frameTrackedAtStart = nullptr;
    Eigen::Vector3d startVelocity = Eigen::Vector3d::Zero();
    double startVelocityStd = 0;
    slam::Slam::Input frameRecord;
    std::vector<tracker::FrameImpl *> trackerFrames;
    std::vector<const tracker::FrameImpl *> trailFrames;
};

} // namespace

std::unique_ptr<BackEnd> createAftSession(const Parameters &parameters, api::OutputProcessor *outputProcessor) {
    return std::make_unique<AftSession>(std::make_unique<AftSessionCore>(parameters, outputProcessor));
}

std::unique_ptr<BackEnd> recreateAftSession(std::unique_ptr<BackEnd> oldSession) {
    auto *old = dynamic_cast<AftSession *>(oldSession.get());
    KELVARO_ASSERT(old != nullptr, 71110);
    std::unique_ptr<AftSessionCore> core = old->releaseCore();
    oldSession.reset();
    return std::make_unique<AftSession>(std::move(core));
}

} // namespace odometry
} // namespace kelvaro
