// The session's per-sample step: initialisation gate, global poses, IMU
// prediction and the auxiliary measurement updates, then the frame step.

#include <cmath>
#include <optional>

#include "odometry/ekf/coordinate_transformer.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/sensors/velocity_generator.hpp"
#include "odometry/session/motion_init.hpp"
#include "odometry/session/session_core.hpp"
#include "odometry/session/slam_handler.hpp"
#include "odometry/session/tracking_quality.hpp"
#include "odometry/session/vio_init.hpp"
#include "odometry/session/zero_velocity_detector.hpp"
#include "odometry/sync/sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/frame_set.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

namespace {

// Gyroscope and accelerometer samples further apart than this are reported.
constexpr double MAX_IMU_PAIR_TIME_DIFFERENCE = 0.025;

bool hasOrientation(const slam::PoseSample &sample) { return !slam::poseSampleHasNoOrientation(sample); }

Eigen::Matrix3d rotationAboutZ(double angle) {
    Eigen::Matrix3d r;
    r << std::cos(angle), -std::sin(angle), 0, std::sin(angle), std::cos(angle), 0, 0, 0, 1;
    return r;
}

bool finitePose(const slam::PoseSample &pose) {
    return std::isfinite(pose.time) && pose.position.allFinite() && pose.positionCovariance.allFinite()
        && pose.orientation.allFinite() && std::isfinite(pose.orientationVariance);
}

// Auxiliary readings with non-finite values are dropped one by one, so that
// they never reach the filter state.
void dropNonFiniteReadings(SyncedSample &sample) {
    if (sample.hasHeading && !(std::isfinite(sample.heading.time) && std::isfinite(sample.heading.heading))) {
        sample.hasHeading = false;
    }
    if (sample.hasVelocity
        && !(std::isfinite(sample.velocity.time) && sample.velocity.velocity.allFinite()
            && sample.velocity.covariance.allFinite())) {
        sample.hasVelocity = false;
    }
    if (sample.hasSpeed
        && !(std::isfinite(sample.speed.time) && std::isfinite(sample.speed.speed)
            && std::isfinite(sample.speed.variance))) {
        sample.hasSpeed = false;
    }
    if (sample.hasCalibratedAltitude
        && !(std::isfinite(sample.calibratedAltitude.time) && std::isfinite(sample.calibratedAltitude.altitude))) {
        sample.hasCalibratedAltitude = false;
    }
    if (sample.hasMagnetometerResult
        && !(std::isfinite(sample.magnetometerResult.time) && sample.magnetometerResult.field.allFinite()
            && std::isfinite(sample.magnetometerResult.declinationDegrees))) {
        sample.hasMagnetometerResult = false;
    }
}

} // namespace

BackEnd::ProcessResult Session::process(
    const SyncedSample &sampleIn,
    const std::vector<slam::PoseSample> &poseSamplesIn,
    const AhrsOutput *,
    const std::optional<util::GnssConverter> &gnss,
    std::shared_ptr<const vps::AltitudeService>,
    Output &out)
{
    const ParametersMain &p = parameters->odometry;
    out.globalStatus = 0;
    if (!std::isfinite(sampleIn.time) || !std::isfinite(sampleIn.accelerometerTime) || !sampleIn.gyroscope.allFinite()
        || !sampleIn.accelerometer.allFinite()) {
        ++skippedSamples;
        util::warnf("Skipping an IMU sample with non-finite values (%llu so far).",
            static_cast<unsigned long long>(skippedSamples));
        return NO_OUTPUT;
    }
    SyncedSample sample = sampleIn;
    dropNonFiniteReadings(sample);
    const double t = sample.time;
    std::vector<slam::PoseSample> validPoses;
    for (const slam::PoseSample &pose : poseSamplesIn) {
        if (finitePose(pose)) {
            inBadPoseRun = false;
            validPoses.push_back(pose);
            continue;
        }
        ++badPoseSamples;
        if (!inBadPoseRun) util::warn("Ignoring global pose input with non-finite values");
        inBadPoseRun = true;
    }
    const std::vector<slam::PoseSample> &poseSamples = validPoses;

    imuRate->addTime(t);
    core->trackingQuality->addImuSample(imuRate->estimate(), sample);
    imuMotionAgreement.addAccelerometer(sample.time, sample.accelerometer);
    if (sample.frameSet) {
        frameRate->addTime(sample.frameSet->inputTime);
        publishUpdateTime("frame", t);
    }

    if (core->velocityGenerator) {
        for (const slam::PoseSample &pose : poseSamples) core->velocityGenerator->addPoseSample(pose);
        core->velocityGenerator->generate(t, sample.hasVelocity, sample.velocity);
    }
    publishInputs(sample, poseSamples);

    const int gate = initializationStep(sample, poseSamples, gnss, out);
    if (gate == 0) return NO_OUTPUT;
    if (gate == 1) return OUTPUT;

    if (!poseSamples.empty() && !core->externalPoseState && (p.useGnss || p.useExternalPose)) {
        core->externalPoseState = createExternalPoseState(*parameters, globalFrameAligned);
    }
    // Global poses that agree with each other far from the estimate: it is
    // the estimate that is off; the odometry starts again from them.
    bool globalPosesDisagree = false;
    if (core->externalPoseState) {
        ExternalPoseState &state = *core->externalPoseState;
        for (const slam::PoseSample &pose : poseSamples) {
            const ExternalPoseState::Result result =
                hasOrientation(pose) ? state.addPoseSample(pose, *vioAdapter) : state.addPositionSample(pose, *vioAdapter);
            applyExternalPoseStateResult(result);
            if (result.estimateDisagrees && !globalPosesDisagree) {
                const std::optional<int> index = vioAdapter->findTrailPose(pose.time, 0);
                util::warnf("%s inputs in a row lie %.0f m from the estimate, far beyond their accuracy, and agree "
                            "with each other: the odometry starts again there",
                    pose.kind == 1 ? "External pose" : "GNSS",
                    index ? (pose.position - vioAdapter->position(*index)).norm() : 0.0);
                // The start that follows is from this pose, not from the one
                // the initialisation held before this session started.
                core->vioInit->addPoseSample(pose);
                globalPosesDisagree = true;
            }
            if (p.globalPoseLostSigmas > 0) {
                core->trackingQuality->checkGlobalPosition(pose.position, pose.positionCovariance, ekf->position());
            }
        }
        if (state.isAligned()) globalFrameAligned = true;
        // Aligned by something else (a SLAM map) and not yet by any input:
        // global outputs made from that frame through the fixes' origin lay
        // metres from the truth while the fixes were refused.
        globalOutputWithheld = state.isAligned() && !state.isConfirmedByInputs();
        if (state.isRecentlyUpdated(t)) out.globalStatus = 1;
        reportUnalignedGnss(poseSamples);
    }

    const double imuPairDifference = std::abs(t - sample.accelerometerTime);
    if (imuPairDifference > MAX_IMU_PAIR_TIME_DIFFERENCE) {
        util::warnf("Large acc-gyro timestamp difference: %.3f", imuPairDifference);
    }

    // The images of a frame are measured against the pose at their own time,
    // not at the IMU pair they came with: half an IMU interval of turning
    // moves the image by about a pixel at a brisk pace. The pair's reading
    // carries the prediction to the frame time; the next pair goes on from it.
    double now = 0.0;
    const double predictTime = sampleStepTime(sample, ekf->currentTime(now) ? std::optional<double>(now) : std::nullopt);
    ekf->predict(predictTime, sample.gyroscope, sample.accelerometer);
    ekf->normalizeQuaternions(true);

    if (sample.hasMagnetometerResult && globalFrameAligned) {
        const MagnetometerRecord &magnetometer = sample.magnetometerResult;
        const std::optional<int> index = vioAdapter->findTrailPose(magnetometer.time, 0);
        if (index) {
            ekf->updateMagnetometer(magnetometer.field, magnetometer.declinationDegrees,
                magnetometerUncertainty->variance(magnetometer.time), *index);
            publishUpdateTime("magnetometer", magnetometer.time);
        }
    }

    if (headingState && sample.hasHeading) {
        const std::optional<int> index = vioAdapter->findTrailPose(sample.heading.time, 0);
        if (index) {
            const HeadingState::Result result = headingState->process(sample.heading, ekf->trailOrientation(*index));
            if (result.valid) {
                if (result.resetOrientation) {
                    ekf->setPose(ekf->trailPosition(*index), result.orientation, *index);
                    core->trackingQuality->resetPoseTrailMatch();
                } else {
                    ekf->updateHeading(result.heading, result.variance, *index);
                }
                publishUpdateTime("heading", sample.heading.time);
            }
        }
    }

    if (sample.hasVelocity && globalFrameAligned) {
        const bool skip = p.velocityOnlyWhenVisualLost && core->trackingQuality->status() == 2;
        if (!skip) {
            const double u = velocityUncertainty->variance(sample.velocity.time);
            ekf->updateVelocity(sample.velocity.velocity, u * sample.velocity.covariance);
            velocityPseudoUpdatesEnabled = false;
            publishUpdateTime("velocity", sample.velocity.time);
        }
    }

    if (sample.hasSpeed && p.useSpeed) {
        double u = speedUncertainty->variance(sample.speed.time);
        if (sample.speed.variance > 0) u *= sample.speed.variance;
        ekf->updateSpeed(sample.speed.speed, u);
        publishUpdateTime("speed", sample.speed.time);
    }

    if (zeroVelocityDetector) {
        zeroVelocityDetector->addSample(sample.accelerometer);
        ekf->setStationary(zeroVelocityDetector->isStationary());
    }

    if (p.initialVelocityUpdates && velocityPseudoUpdatesEnabled) applyStartPseudoUpdates(sample);

    if (p.horizontalSpeedUpdate && ekf->horizontalSpeed() > p.horizontalSpeedUpdateThreshold) {
        ekf->updateHorizontalSpeed(p.horizontalSpeedUpdateValue, p.horizontalSpeedUpdateVariance);
    }

    if (p.useAltitude) {
        feedBarometerReference(sample, gnss);
        if (sample.hasCalibratedAltitude) processCalibratedAltitudeSample(sample.calibratedAltitude, gnss);
    }

    if (p.conditionOnLastPoseInterval > 0) {
        double now = 0.0;
        KELVARO_ASSERT(ekf->currentTime(now), 263);
        if (lastConditioningTime == 0.0 || now - lastConditioningTime >= p.conditionOnLastPoseInterval) {
            trackStore.clearFeatureSlots();
            ekf->conditionOnLastPose();
            lastConditioningTime = now;
        }
    }

    publishImu(t, sample.gyroscope, sample.accelerometer);
    framePointFeatures.clear();
    BackEnd::ProcessResult result = NO_OUTPUT;
    if (sample.frameSet && p.useVisualUpdate) {
        result = processFrame(sample, sample.gyroscope, sample.frameSet, sample.lidarSamples, gnss, out);
    }
    if (globalPosesDisagree) out.globalPosesDisagree = true;
    return result;
}

void Session::reportInitializationWait(double time, std::int32_t readiness) {
    const char *needed = nullptr;
    switch (readiness) {
    case VIO_INIT_NEEDS_VELOCITY: needed = "a velocity sample"; break;
    case VIO_INIT_NEEDS_POSE: needed = "a position sample (GNSS or external pose)"; break;
    case VIO_INIT_NEEDS_HEADING: needed = "a heading (heading, magnetometer or velocity input)"; break;
    case VIO_INIT_VELOCITY_TOO_SMALL: needed = "a velocity sample of at least 1 m/s"; break;
    default: break;
    }
    if (needed == nullptr) {
        initWaitSince.reset();
        return;
    }
    if (!initWaitSince) initWaitSince = time;
    constexpr double WARN_AFTER_SECONDS = 5.0;
    const double waited = time - *initWaitSince;
    if (initWaitReported || !(waited >= WARN_AFTER_SECONDS)) return;
    initWaitReported = true;
    util::warnf("VIO initialisation has waited %.1f s for %s: no pose is output until it arrives", waited, needed);
}

// GNSS positions give the global frame its origin and altitude but not its
// heading: without an orientation input, the heading alignment by motion or
// SLAM to place the world, no global output ever comes. Said once, so that
// a user feeding fixes alone learns why.
void Session::reportUnalignedGnss(const std::vector<slam::PoseSample> &poseSamples) {
    if (core->unalignedGnssReported || globalFrameAligned || parameters->odometry.headingAlignmentByMotion) return;
    if (slamHandler && slamHandler->holdsTrackingForSlam()) return;
    for (const slam::PoseSample &pose : poseSamples) {
        if (pose.kind != 0 || hasOrientation(pose)) continue;
        core->unalignedGnssReported = true;
        util::warn("GNSS positions without an orientation do not align the global frame: no global (WGS-84) "
                   "output until an orientation input aligns it, or set headingAlignmentByMotion to align it "
                   "from the travelled path");
        return;
    }
}

int Session::initializationStep(
    const SyncedSample &sample,
    const std::vector<slam::PoseSample> &poseSamples,
    const std::optional<util::GnssConverter> &gnss,
    Output &out)
{
    VioInit &vioInit = *core->vioInit;
    if (vioInit.isInitialized()) return 2;
    for (const slam::PoseSample &pose : poseSamples) vioInit.addPoseSample(pose);
    if (sample.hasMagnetometerResult) {
        vioInit.addMagnetometerSample(sample.magnetometerResult.time, sample.magnetometerResult.field,
            sample.magnetometerResult.declinationDegrees);
    }
    if (sample.hasHeading) vioInit.addHeadingSample(sample.heading.time, sample.heading.heading);

    judgeStartMotion(sample);

    VioInitResult result;
    const int r = vioInit.tryInitialize(sample, result);
    reportInitializationWait(sample.time, result.initialized ? VIO_INIT_READY : vioInit.lastReadiness());
    // Tracks of a frame the filter did not start on are not used again.
    if (!result.initialized || !sample.frameSet) frameTrackedAtStart = nullptr;
    if (result.initialized) {
        // Zero-velocity pseudo-updates belong to a start at rest; a start
        // judged moving has its velocity already. A start from a held pose
        // comes before its motion is judged: held at rest, a device under
        // way (as after a restart on its first frame) lost its tracks and
        // its tilt a second later.
        const StartMotion start = motionInit ? motionInit->startMotion() : StartMotion::UNDECIDED;
        if (start == StartMotion::MOVING || start == StartMotion::UNALIGNED
            || (motionInit && start == StartMotion::UNDECIDED)) {
            velocityPseudoUpdatesEnabled = false;
        }
        startedWithoutVelocity = start == StartMotion::UNALIGNED;
        motionInit.reset();
        VioInitPose &pose = result.pose;
        if (!pose.position.allFinite() || !pose.orientation.allFinite() || pose.orientation.squaredNorm() == 0) {
            util::throwError("VIO initialisation produced an invalid pose");
        }
        // A held fix is as old as the interval between fixes: a device under
        // way has left it by the start. Placed there, the start would be off
        // by that distance until the next fix moved the whole track. A stale
        // fix is left as it is: the start velocity says nothing of a path
        // that long.
        if (pose.hasVelocity && pose.positionTime && pose.velocity.allFinite()) {
            const double age = sample.time - *pose.positionTime;
            if (age > 0.0 && age <= parameters->odometry.auxiliarySampleMaxAge) pose.position += age * pose.velocity;
        }
        if (pose.hasVelocity) {
            ekf->initialize(pose.position, pose.orientation, pose.velocity, pose.headingKnown, pose.velocitySigma);
        } else {
            ekf->initializePose(pose.position, pose.orientation, pose.headingKnown);
        }
        if (pose.fromExternalPose) {
            if (barometer) {
                barometer->reset();
                if (gnss) barometer->calibrate(gnss->enuToWgs(pose.position).altitude, sample.time, -1.0);
            }
            core->trackingQuality->startMonitoring();
        }
    }
    if (r != 0) {
        if (r == 2 || r == 3) {
            globalFrameAligned = true;
            if (core->externalPoseState) core->externalPoseState->setAligned();
        } else if (!result.pose.headingKnown) {
            // A restart that could not keep its heading (it is found again
            // from the travelled path) is not in the global frame, whatever
            // its predecessor was: global velocities would pull it askew.
            globalFrameAligned = false;
        }
        if (r == 3) velocityPseudoUpdatesEnabled = false;
        if (core->velocityGenerator && parameters->odometry.velocityGeneratorResetOnInit) {
            core->velocityGenerator->setEnabled(false);
        }
        return 2;
    }

    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    Eigen::Matrix3d covariance;
    if (!parameters->odometry.outputBeforeInit || !sample.frameSet
        || !vioInit.preInitializationPose(position, orientation, covariance)) {
        return 0;
    }
    core->trackingQuality->updateStatus(trackerOutput, sample.time);
    out.status = core->trackingQuality->status();
    out.trackingQuality = core->trackingQuality->trackingQuality();
    out.pose.frameNumber = sample.frameSet->number;
    if (gnss) {
        out.hasGnssConverter = true;
        out.gnssConverter = *gnss;
    }
    out.setPosition(position);
    out.setOrientation(orientation);
    out.setPositionCovariance(covariance);
    out.setVelocityCovariance(0.01 * Eigen::Matrix3d::Identity());
    out.status = 2;
    out.trackingQuality = 1.0f;
    out.globalOutputEnabled = gnss.has_value();
    if (DebugPublisher *publisher = debugPublisher()) {
        publisher->publishFrame(sample.time, *vioAdapter, *sample.frameSet, nullptr);
        publishOutput(out, false);
    }
    return 1;
}

void Session::judgeStartMotion(const SyncedSample &sample) {
    if (!motionInit) return;
    motionInit->addImuSample(sample.time, sample.gyroscope, sample.accelerometer);
    const std::shared_ptr<tracker::FrameSet> &frames = sample.frameSet;
    if (!frames || !parameters->odometry.useVisualUpdate || !frames->hasAnyTrackerInput()) return;
    frames->getTrackerFrames(trackerFrames);
    trackerInput = TrackerControl::Input();
    trackerControl->apply(motionInit->flowPredictor(), frames, trackerInput, trackerOutput);
    frameTrackedAtStart = frames.get();
    motionInit->addFrame(sample.time, trackerOutput.tracks, trackerFrames);
    MotionStartState state;
    const bool aligned = motionInit->state(state);
    core->vioInit->setStartMotion(motionInit->startMotion(), aligned ? &state : nullptr);
}

void Session::applyStartPseudoUpdates(const SyncedSample &sample) {
    // Only while the device stays still: the IMU and the images both.
    startStillness->addSample(sample.time, sample.gyroscope, sample.accelerometer);
    const bool imuMoving = startStillness->hasWindow() && !startStillness->isStill();
    if (imuMoving || (sample.frameSet && trackerOutput.motion == TrackerControl::MOTION_MOVING)) {
        velocityPseudoUpdatesEnabled = false;
        return;
    }
    ekf->updateVelocityPseudoMeasurement();
}

void Session::applyExternalPoseStateResult(const ExternalPoseState::Result &r) {
    // A sample older than the whole trail has no pose to act on; applying it
    // to the newest trail pose would move the wrong pose.
    const std::optional<int> found = vioAdapter->findTrailPose(r.time, 0);
    const bool anything = r.resetPosition || r.resetHorizontalPosition || r.rotateHeading || r.resetOrientation
        || r.updatePosition || r.updateAltitude || r.updateOrientation;
    if (!anything) return;
    if (!found) return;
    const int i = *found;
    const bool moves = r.resetPosition || r.resetHorizontalPosition || r.rotateHeading || r.resetOrientation;
    // Every reset moves the whole filter world rigidly; the current pose
    // before and after the resets gives the move.
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    const Eigen::Matrix4d worldToImuBefore = poseToWorldToCamera(ekf->position(), ekf->orientation(), identity);
    if (r.resetPosition) ekf->setPose(r.position, ekf->trailOrientation(i), i);
    if (r.resetHorizontalPosition) {
        Eigen::Vector3d position = ekf->position();
        position.head<2>() = r.horizontalPosition;
        ekf->setPose(position, ekf->trailOrientation(i), i);
    }
    if (r.rotateHeading) {
        const Eigen::Matrix3d rotation = quaternionToRotationMatrix(ekf->trailOrientation(i)) * rotationAboutZ(r.headingAngle);
        ekf->setPose(ekf->trailPosition(i), rotationMatrixToQuaternion(rotation), i);
    }
    if (r.resetOrientation) ekf->setPose(ekf->trailPosition(i), r.orientation, i);
    if (moves && coordinateTransformer) {
        const Eigen::Matrix4d worldToImuAfter = poseToWorldToCamera(ekf->position(), ekf->orientation(), identity);
        coordinateTransformer->moveOdometryWorld(invertPoseMatrix(worldToImuAfter) * worldToImuBefore);
    }
    if (r.updatePosition) {
        if (r.horizontalUpdate && parameters->odometry.gnssHorizontalOnly) {
            ekf->updateHorizontalPosition(
                r.updatePositionValue.head<2>(), r.updatePositionCovariance.topLeftCorner<2, 2>(), i);
        } else {
            ekf->updatePosition(r.updatePositionValue, r.updatePositionCovariance, i);
        }
        publishUpdateTime("position", r.time);
    }
    if (r.updateAltitude) {
        ekf->updateAltitude(static_cast<float>(r.altitude), r.altitudeStandardDeviation, i);
        publishUpdateTime("altitude", r.time);
    }
    if (r.updateOrientation) {
        ekf->updateOrientation(r.updateOrientationValue, r.orientationVariance, i);
        publishUpdateTime("orientation", r.time);
    }
    if (moves) {
        core->trackingQuality->resetPoseTrailMatch();
        hasMinimumAltitude = false;
    }
}

void Session::processCalibratedAltitudeSample(const AltitudeSample &sample, const std::optional<util::GnssConverter> &gnss) {
    const std::optional<int> index = vioAdapter->findTrailPose(sample.time, 1.0);
    if (!index) return;
    double altitude = sample.altitude;
    if (parameters->odometry.altitudeInGnssFrame && gnss) {
        // Only the heading is missing before a heading alignment by motion;
        // the altitude through the GNSS frame is already right.
        if (!globalFrameAligned && !parameters->odometry.headingAlignmentByMotion) return;
        WgsCoordinates wgs = gnss->enuToWgs(vioAdapter->trailPosition(*index));
        wgs.altitude = sample.altitude;
        altitude = gnss->wgsToEnu(wgs).z();
    }
    const double sigma = std::sqrt(altitudeUncertainty->variance(sample.time));
    ekf->updateAltitude(static_cast<float>(altitude), sigma, *index);
    publishUpdateTime("altitude", sample.time);
}

} // namespace odometry
} // namespace kelvaro
