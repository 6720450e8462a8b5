#include "odometry/session/session.hpp"

#include <sstream>

#include "odometry/sensors/barometer.hpp"
#include "odometry/sensors/velocity_generator.hpp"
#include "odometry/session/duplicate_frame_check.hpp"
#include "odometry/session/ekf_init.hpp"
#include "odometry/session/motion_init.hpp"
#include "odometry/session/session_core.hpp"
#include "odometry/session/slam_handler.hpp"
#include "odometry/session/tracking_quality.hpp"
#include "odometry/session/vio_init.hpp"
#include "odometry/session/zero_velocity_detector.hpp"
#include "odometry/sync/debug_api.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

SessionCore::SessionCore(const Parameters &parameters)
    : parameters(&parameters), pointCloudPool("session point cloud") {}

SessionCore::~SessionCore() = default;

namespace {

std::unique_ptr<EkfUpdateUncertainty> uncertaintyPerSecond(double variance) {
    return createEkfUpdateUncertainty(1.0, variance);
}

} // namespace

Session::Session(std::unique_ptr<SessionCore> &&coreIn, Barometer *barometer)
    : core(std::move(coreIn)),
      parameters(core->parameters),
      barometer(barometer),
      ekf(EKF::build(*parameters)),
      trackStore(*parameters),
      poseTrailPool("backend pose trail")
{
    const Parameters &p = *parameters;
    // The track store starts with its placeholder record (number 0, times 0).
    frameRate = util::FpsEstimator::create(p.tracker.cameraFps > 0 ? p.tracker.cameraFps : 30.0, 10);
    imuRate = util::FpsEstimator::create(100.0, 100);
    visualUpdate = VisualUpdate::build(p);
    if (p.odometry.useHeading) headingState = createHeadingState(p);
    trackerControl = createTrackerControl(p);
    vioAdapter = createEkfVioAdapter(ekf.get(), &trackStore, p);
    if (p.tracker.useDuplicateFrameCheck) duplicateFrameCheck = createDuplicateFrameCheck(p);
    if (p.odometry.imuStationarityTest) zeroVelocityDetector = std::make_unique<ZeroVelocityDetector>(p);
    // The take-off initialiser judges its own start.
    if (!p.odometry.useTakeOffInit) motionInit = createMotionInit(p);
    startStillness = std::make_unique<StillnessTest>(p);
    if (p.slam.useSlam) coordinateTransformer = std::make_unique<CoordinateTransformer>(p);
    pointCloudHandler = createPointCloudHandler(p);

    const double altitudeStd = p.odometry.altitudeUncertainty;
    const double speedStd = p.odometry.speedUncertainty;
    const double velocityStd = static_cast<double>(p.odometry.velocityUncertainty);
    altitudeUncertainty = uncertaintyPerSecond(0.1 * altitudeStd * altitudeStd);
    speedUncertainty = uncertaintyPerSecond(speedStd * speedStd);
    velocityUncertainty = uncertaintyPerSecond(velocityStd * velocityStd);
    magnetometerUncertainty = uncertaintyPerSecond(p.odometry.attitudeMagnetometerVariance);

    if (p.slam.useSlam) {
        slamHandler = createSlamHandler(core.get(), coordinateTransformer.get(), pointCloudHandler.get());
    }
    if (p.odometry.useEkfInit && p.tracker.useStereo) ekfInit = createEkfInit(p);
    if (p.odometry.useVelocityGenerator && !core->velocityGenerator) {
        core->velocityGenerator = createVelocityGenerator(p);
    }
    if (!core->trackingQuality) core->trackingQuality = createTrackingQualityEstimator(p);
    if (core->debugApi && core->debugApi->publisher()) distributeDebugPublisher(core->debugApi->publisher());
    if (!core->vioInit) {
        core->vioInit = createVioInit(p, nullptr, nullptr, true, false);
        if (core->debugApi) core->vioInit->setDebugPublisher(core->debugApi->publisher());
    }
}

Session::~Session() = default;

DebugPublisher *Session::debugPublisher() const {
    return core && core->debugApi ? core->debugApi->publisher() : nullptr;
}

void Session::distributeDebugPublisher(DebugPublisher *publisher) {
    pointCloudHandler->setDebugPublisher(publisher);
    if (ekfInit) ekfInit->setDebugPublisher(publisher);
    visualUpdate->setDebugPublisher(publisher);
    trackerControl->setDebugPublisher(publisher);
    if (core->trackingQuality) core->trackingQuality->setDebugPublisher(publisher);
}

void Session::connectDebugAPI(DebugAPI &debugApi) {
    core->debugApi = &debugApi;
    DebugPublisher *publisher = debugApi.publisher();
    if (!publisher) return;
    if (slamHandler) slamHandler->connectDebugApi(debugApi, 0, 0);
    distributeDebugPublisher(publisher);
}

std::string Session::debugString() const {
    std::ostringstream text;
    text << ekf->stateString();
    const std::size_t records = trackStore.trailSize();
    const double span = records > 0 ? trackStore.frameTime(0) - trackStore.frameTime(records - 1) : 0.0;
    text << ", trail len (s) " << span;
    const std::string status = core->trackingQuality->statusText();
    if (!status.empty()) text << ", " << status;
    return text.str();
}

double Session::timeShift() const { return ekf->timeShift(); }

Eigen::Vector4d Session::currentOrientation() const { return ekf->orientation(); }

int Session::trackingStatus() const {
    const TrackingQualityEstimator &quality = *core->trackingQuality;
    if (!globalFrameAligned || !quality.isTrackingOrDegraded()) return 2;
    if (!quality.isTracking()) return 1;
    const std::size_t full = static_cast<std::size_t>(parameters->odometry.cameraTrailLength) + 1;
    return trackStore.trailSize() >= full ? 0 : 1;
}

bool Session::isAwaitingInitialization() const { return !core->vioInit->isInitialized(); }

void Session::restartInitialization(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, bool aligned) {
    core->vioInit = createVioInit(*parameters, &position, &orientation, false, aligned);
    if (!parameters->odometry.useTakeOffInit) motionInit = createMotionInit(*parameters);
    lastGoodPosition = position;
    if (core->debugApi) core->vioInit->setDebugPublisher(core->debugApi->publisher());
}

void Session::initializeFromPose(const InitialPose &pose) {
    VioInit &vioInit = *core->vioInit;
    if (vioInit.isInitialized()) return;
    slam::PoseSample sample;
    sample.time = pose.time;
    sample.position = pose.position;
    sample.orientation = pose.orientation;
    sample.positionCovariance = Eigen::Matrix3d::Identity();
    vioInit.addPoseSample(sample);
    vioInit.addVelocitySample(pose.time, pose.velocity, Eigen::Matrix3d::Identity(), 0);
    vioInit.setFromExternalPose(true);
}

bool Session::isExternalPoseActive() const {
    return parameters->odometry.preferExternalPose && core->externalPoseState && core->externalPoseState->isAligned();
}

void Session::feedBarometerReference(const SyncedSample &sample, const std::optional<util::GnssConverter> &gnss) {
    if (!barometer) return;
    const ParametersMain &p = parameters->odometry;
    if (p.useTakeOffInit && !barometer->isCalibrated()) {
        const double z = ekf->position().z();
        if (!hasMinimumAltitude || z < minimumAltitude) {
            hasMinimumAltitude = true;
            minimumAltitude = z;
        }
        if (!(z >= minimumAltitude + p.takeOffCalibrationClimb)) return;
    }
    if (!sample.hasBarometer && !sample.hasAltitude) return;
    if (barometer->isCalibrated()) return;
    if (!p.useTakeOffInit && !p.barometerCalibrationFromVio) return;
    if (!core->trackingQuality->isTrackingOrDegraded()) return;
    const std::optional<int> index = vioAdapter->findTrailPose(sample.time, 1.0);
    if (!index) return;
    const Eigen::Vector3d position = vioAdapter->trailPosition(*index);
    const double altitude = gnss ? gnss->enuToWgs(position).altitude : position.z();
    barometer->calibrate(altitude, sample.time, -1.0);
}

std::unique_ptr<BackEnd> createSession(
    const Parameters &parameters, api::OutputProcessor *outputProcessor, Barometer *barometer)
{
    auto core = std::make_unique<SessionCore>(parameters);
    core->outputProcessor = outputProcessor;
    return std::make_unique<Session>(std::move(core), barometer);
}

std::unique_ptr<BackEnd> recreateSession(std::unique_ptr<BackEnd> old, Barometer *barometer, bool keepInitialization) {
    Session *previous = dynamic_cast<Session *>(old.get());
    if (!previous || !previous->sessionCore()) {
        util::throwError("recreateSession needs a session that still owns its core");
    }
    const Eigen::Vector3d position = previous->initializationState();
    const Eigen::Vector4d orientation = previous->currentOrientation();
    const bool wasAligned = previous->isGlobalFrameAligned();

    std::unique_ptr<SessionCore> core(previous->takeCore());
    const Parameters &parameters = *core->parameters;
    auto session = std::make_unique<Session>(std::move(core), barometer);
    SessionCore &shared = *const_cast<SessionCore *>(session->sessionCore());
    if (keepInitialization) {
        shared.vioInit = createVioInit(parameters, &position, &orientation, false, wasAligned);
        session->setLastGoodPosition(position);
        if (shared.debugApi) shared.vioInit->setDebugPublisher(shared.debugApi->publisher());
        session->setGlobalFrameAligned(wasAligned);
    } else if (shared.vioInit) {
        shared.vioInit->reset();
    }
    if (shared.externalPoseState) shared.externalPoseState->reset();
    if (shared.trackingQuality) shared.trackingQuality->reset();
    old.reset();
    return session;
}

} // namespace odometry
} // namespace kelvaro
