/*
 * Builds the EKF back end of the odometry, rebuilds it after a restart, and carries its smaller
 * duties: debug output, status, restarting the initialisation and calibrating the barometer. The
 * constructor creates the filter, the track store and the helpers the parameters ask for, but
 * creates parts of the shared core just where the core lacks them, so their state passes from
 * session to session. Until the core's VIO initialiser reports that it is initialised, the
 * orientation comes from a stored start value, if there is one, instead of the filter. A rebuild
 * reads the old session's state first, then moves the core into a new session, adjusts or resets
 * what was inherited, and destroys the old session last.
 */
#include "odometry/session/session.hpp"

#include <array>
#include <sstream>

#include "odometry/math/quaternion.hpp"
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

// Defaulted here and not in the header, where the types held by unique_ptr are just
// forward-declared: destroying them needs their full definitions.
SessionCore::~SessionCore() = default;

namespace {

std::unique_ptr<EkfUpdateUncertainty> uncertaintyPerSecond(double variance) {
    return createEkfUpdateUncertainty(1.0, variance);
}

// Copies a fixed-size Eigen vector in index order, so a (w, x, y, z) quaternion keeps that order.
// The length is taken from the type, so a dynamically sized vector does not compile.
template <typename Vector> std::array<typename Vector::Scalar, Vector::RowsAtCompileTime> asArray(const Vector &v) {
    std::array<typename Vector::Scalar, Vector::RowsAtCompileTime> out;
    for (int i = 0; i < Vector::RowsAtCompileTime; ++i) out[static_cast<std::size_t>(i)] = v(i);
    return out;
}

} // namespace

// The initialisers read through the member `core`, because `coreIn` is empty once it has been
// moved from. `core` must therefore stay declared before `parameters` and the members built from
// it: C++ initialises in declaration order, whatever the order of this list.
Session::Session(std::unique_ptr<SessionCore> &&coreIn, Barometer *barometer, std::unique_ptr<slam::Slam> slamService)
    : core(std::move(coreIn)),
      parameters(core->parameters),
      barometer(barometer),
      ekf(EKF::build(*parameters)),
      trackStore(*parameters),
      poseTrailPool("backend pose trail"),
      imuMotionAgreement(core->parameters->odometry.gravityMagnitude)
{
    const Parameters &p = *parameters;
    // The track store starts with its placeholder record (number 0, times 0).
    frameRate = util::FpsEstimator::create(p.tracker.cameraFps > 0 ? p.tracker.cameraFps : 30.0, 10);
    imuRate = util::FpsEstimator::create(100.0, 100);
    visualUpdate = VisualUpdate::build(p);
    if (p.odometry.useHeading) headingState = createHeadingState(p);
    trackerControl = createTrackerControl(p, &core->featurelessCameras);
    vioAdapter = createEkfVioAdapter(ekf.get(), &trackStore, p);
    if (p.tracker.useDuplicateFrameCheck) duplicateFrameCheck = createDuplicateFrameCheck(p);
    if (p.odometry.imuStationarityTest) zeroVelocityDetector = std::make_unique<ZeroVelocityDetector>(p);
    // The take-off initialiser judges its own start.
    if (!p.odometry.useTakeOffInit) motionInit = createMotionInit(p);
    // Built in every session, also with the take-off initialiser, where `motionInit` stays null.
    startStillness = std::make_unique<StillnessTest>(p);
    if (p.slam.useSlam) coordinateTransformer = std::make_unique<CoordinateTransformer>(p);
    pointCloudHandler = createPointCloudHandler(p);

    const double altitudeStd = p.odometry.altitudeUncertainty;
    const double speedStd = p.odometry.speedUncertainty;
    const double velocityStd = static_cast<double>(p.odometry.velocityUncertainty);
    // The altitude variance is a tenth of the squared deviation, while speed and velocity use the
    // full square: a deviation of 2 gives 0.1 * 2 * 2 = 0.4 for altitude but 4 for speed. The
    // magnetometer parameter is already a variance and is not squared.
    altitudeUncertainty = uncertaintyPerSecond(0.1 * altitudeStd * altitudeStd);
    speedUncertainty = uncertaintyPerSecond(speedStd * speedStd);
    velocityUncertainty = uncertaintyPerSecond(velocityStd * velocityStd);
    magnetometerUncertainty = uncertaintyPerSecond(p.odometry.attitudeMagnetometerVariance);

    // The handler gets raw pointers to the transformer and the point cloud handler, so both must
    // exist by now. A service passed in without `useSlam` is dropped unused.
    if (p.slam.useSlam) {
        slamHandler = createSlamHandler(
            core.get(), coordinateTransformer.get(), pointCloudHandler.get(), std::move(slamService));
    }
    if (p.odometry.useEkfInit && p.tracker.useStereo) ekfInit = createEkfInit(p);
    // Global positions used horizontally only give no velocities. A rebuilt
    // session generates again even when its predecessor had stopped, but not
    // from the positions its predecessor was given.
    if (p.odometry.useVelocityGenerator && !p.odometry.gnssHorizontalOnly) {
        if (!core->velocityGenerator) core->velocityGenerator = createVelocityGenerator(p);
        core->velocityGenerator->setActive(true);
    }
    // An inherited estimator is kept with its state here; recreateSession resets it after
    // construction. It has to exist before the publisher is distributed below, or a first
    // session's estimator would be passed over.
    if (!core->trackingQuality) core->trackingQuality = createTrackingQualityEstimator(p);
    if (core->debugApi && core->debugApi->publisher()) distributeDebugPublisher(core->debugApi->publisher());
    // Just the first session of a core gets here, and it starts without a given pose. A rebuilt
    // one finds its predecessor's initialiser, which recreateSession then replaces or resets.
    if (!core->vioInit) {
        core->vioInit = createVioInit(p, nullptr, nullptr, true, false);
        if (core->debugApi) core->vioInit->setDebugPublisher(core->debugApi->publisher());
    }
}

Session::~Session() = default;

// Null when the core has been taken by a successor, when no debug API is connected, or when the
// API has no publisher. The publishing methods ask again on each call and return early on null.
DebugPublisher *Session::debugPublisher() const {
    return core && core->debugApi ? core->debugApi->publisher() : nullptr;
}

// Tests just the parts that can be missing; the other three are created unconditionally in the
// constructor, which must have made them before it calls this.
void Session::distributeDebugPublisher(DebugPublisher *publisher) {
    pointCloudHandler->setDebugPublisher(publisher);
    if (ekfInit) ekfInit->setDebugPublisher(publisher);
    visualUpdate->setDebugPublisher(publisher);
    trackerControl->setDebugPublisher(publisher);
    if (core->trackingQuality) core->trackingQuality->setDebugPublisher(publisher);
}

void Session::publishUpdateTime(const char *channel, double time) const {
    DebugPublisher *publisher = debugPublisher();
    if (!publisher) return;
    const std::string name = channel;
    // The sink may keep the filler and call it later: it owns its copies.
    publisher->publishRecord([name, time](DebugPublisher::Output &record) {
        record.name = name;
        record.time = time;
    });
}

void Session::publishInputs(const SyncedSample &sample, const std::vector<slam::PoseSample> &poseSamples) const {
    DebugPublisher *publisher = debugPublisher();
    if (!publisher) return;
    // Position-only samples are left out, as their orientation field holds nothing to publish.
    for (const slam::PoseSample &pose : poseSamples) {
        if (!slam::poseSampleHasNoOrientation(pose)) {
            publisher->publishPoseSample(asArray(pose.position), asArray(pose.orientation));
        }
    }
    // The position sent along is the filter's at the time of this call, not at the time of the
    // velocity sample.
    if (sample.hasVelocity) {
        publisher->publishVelocitySample(
            sample.velocity.time, asArray(sample.velocity.velocity), asArray(ekf->position()));
    }
    if (sample.hasHeading) {
        const Eigen::Vector3f forward = parameters->imuForward.cast<float>();
        publisher->publishHeadingSample(sample.heading.time, sample.heading.heading, asArray(forward));
    }
}

void Session::publishImu(double time, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) const {
    DebugPublisher *publisher = debugPublisher();
    if (!publisher) return;
    const Eigen::Matrix3d rotation = quaternionToRotationMatrix(ekf->orientation());
    const Eigen::Vector3d correctedGyroscope = rotation * (gyroscope - ekf->gyroscopeBias());
    // The scale is applied per axis before the bias is subtracted, so the bias is in units of the
    // scaled reading. With a reading of 10, a scale of 1.02 and a bias of 0.1 the result is 10.2 -
    // 0.1 = 10.1; subtracting first would give 10.098.
    const Eigen::Vector3d correctedAccelerometer =
        rotation * (accelerometer.cwiseProduct(ekf->accelerometerTransform()) - ekf->accelerometerBias());
    publisher->publishImuSample(time, asArray(correctedGyroscope), asArray(correctedAccelerometer),
        asArray(ekf->accelerometerBias()), asArray(ekf->accelerometerTransform()), asArray(ekf->orientation()));
}

void Session::publishOutput(const Output &out, bool withRates) const {
    DebugPublisher *publisher = debugPublisher();
    if (!publisher) return;
    if (withRates) publisher->publishOutputRates(asArray(out.angularVelocity), asArray(out.acceleration));
    publisher->publishOutputPose(out.pose.time, asArray(out.getPosition()), asArray(out.getOrientation()));
}

void Session::connectDebugAPI(DebugAPI &debugApi) {
    // Stored in the core even when there is no publisher yet, so that a rebuilt session finds the
    // API and distributes its publisher in the constructor.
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
    // Index 0 is the newest record and the last index the oldest: times 12.0 and 10.5 give a span
    // of 1.5 s. The test for zero matters because the count is unsigned and `records - 1` would
    // wrap.
    const double span = records > 0 ? trackStore.frameTime(0) - trackStore.frameTime(records - 1) : 0.0;
    text << ", trail len (s) " << span;
    const std::string status = core->trackingQuality->statusText();
    if (!status.empty()) text << ", " << status;
    return text.str();
}

double Session::timeShift() const { return ekf->timeShift(); }

// Before initialisation the filter does not yet hold the requested start orientation, so the
// stored one is returned. A second restart in that phase thus hands on the same orientation
// instead of the filter's unstarted one.
Eigen::Vector4d Session::currentOrientation() const {
    if (startOrientation && !core->vioInit->isInitialized()) return *startOrientation;
    return ekf->orientation();
}

// Returns 2 while the global frame is unaligned or the quality is neither tracking nor degraded, 1
// while degraded or while the trail is still filling, and 0 otherwise. With a `cameraTrailLength`
// of 20 the trail must hold 21 records: at 20 the result is still 1.
int Session::trackingStatus() const {
    const TrackingQualityEstimator &quality = *core->trackingQuality;
    if (!globalFrameAligned || !quality.isTrackingOrDegraded()) return 2;
    if (!quality.isTracking()) return 1;
    const std::size_t full = static_cast<std::size_t>(parameters->odometry.cameraTrailLength) + 1;
    return trackStore.trailSize() >= full ? 0 : 1;
}

bool Session::isAwaitingInitialization() const { return !core->vioInit->isInitialized(); }

// Starts the initialisation over from a given pose inside the same session; the filter and the
// track store are not touched here. The new motion initialiser does not wait for tracks, unlike
// the one recreateSession sets up. The wait timer and its reported flag are cleared so that the
// new wait is counted from its own beginning.
void Session::restartInitialization(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, bool aligned) {
    core->vioInit = createVioInit(*parameters, &position, &orientation, false, aligned);
    if (!parameters->odometry.useTakeOffInit) motionInit = createMotionInit(*parameters);
    initWaitSince.reset();
    initWaitReported = false;
    lastGoodPosition = position;
    startOrientation = orientation;
    if (core->debugApi) core->vioInit->setDebugPublisher(core->debugApi->publisher());
}

// Replaces the motion initialiser, so samples already given to the old one are lost; call it
// before feeding the session. Does nothing with the take-off initialiser.
void Session::waitForTracksToStart() {
    if (!parameters->odometry.useTakeOffInit) motionInit = createMotionInit(*parameters, true);
}

// Has no effect once the filter is initialised; setPose is the way to move a running one. The
// identity covariances stand for a deviation of 1 m and 1 m/s per axis.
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

void Session::setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int slot) {
    ekf->setPose(position, orientation, slot);
    core->trackingQuality->resetPoseTrailMatch();
}

void Session::updateDirection(
    double angleDegrees, const Eigen::Vector3d &direction, double variance, int slot, double gateScale) {
    ekf->updateDirection(angleDegrees, direction, variance, slot, gateScale, false);
}

void Session::updateHorizontalSpeed(double speed, double variance) { ekf->updateHorizontalSpeed(speed, variance); }

// Throws instead of returning false, so that a caller cannot take the lack of support for a
// rejected update.
bool Session::vpsVisualUpdate(const VpsSample &, const std::vector<const tracker::Frame *> &, FrameVisualization *) {
    util::throwError("VPS integration is not supported in this build");
}

void Session::markKeptFrame(int frameNumber, std::optional<int> oldestNeeded) {
    trackStore.addKeptFrame(frameNumber);
    if (oldestNeeded) trackStore.dropKeptFramesBefore(*oldestNeeded + 1);
}

void Session::addReferenceAltitude(double time, double altitude, double varianceScale) {
    if (barometer) barometer->calibrate(altitude, time, varianceScale);
}

bool Session::isExternalPoseActive() const {
    return parameters->odometry.preferExternalPose && core->externalPoseState && core->externalPoseState->isAligned();
}

// Calibrates the barometer from the odometry's own height, at most until it is calibrated. Each
// failed condition simply returns, and a later sample tries again.
void Session::feedBarometerReference(const SyncedSample &sample, const std::optional<util::GnssConverter> &gnss) {
    if (!barometer) return;
    const ParametersMain &p = parameters->odometry;
    if (p.useTakeOffInit && !barometer->isCalibrated()) {
        const double z = ekf->position().z();
        // The lowest height is tracked before the sample is checked for barometer data, so calls
        // without such data count too. With a minimum of -0.2 m and a required climb of 1.5 m,
        // calibration waits for a height of 1.3 m.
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
    // Uses the trail pose found for the sample's time and not the current filter height, so that
    // pressure and height belong to the same moment.
    const std::optional<int> index = vioAdapter->findTrailPose(sample.time, 1.0);
    if (!index) return;
    const Eigen::Vector3d position = vioAdapter->trailPosition(*index);
    // Without a GNSS converter the local z serves as the altitude, so the calibration is then
    // relative to the session's own origin.
    const double altitude = gnss ? gnss->enuToWgs(position).altitude : position.z();
    barometer->calibrate(altitude, sample.time, -1.0);
}

std::unique_ptr<BackEnd> createSession(const Parameters &parameters, api::OutputProcessor *outputProcessor,
    Barometer *barometer, slam::AsyncSlamOptions::SyncSlamFactory syncSlamFactory)
{
    auto core = std::make_unique<SessionCore>(parameters);
    // The core is filled in before the session is built, because the Session constructor already
    // hands it to the SLAM handler.
    core->outputProcessor = outputProcessor;
    core->syncSlamFactory = std::move(syncSlamFactory);
    return std::make_unique<Session>(std::move(core), barometer);
}

std::unique_ptr<BackEnd> createSession(const Parameters &parameters, api::OutputProcessor *outputProcessor,
    Barometer *barometer, std::unique_ptr<slam::Slam> slamService)
{
    auto core = std::make_unique<SessionCore>(parameters);
    core->outputProcessor = outputProcessor;
    return std::make_unique<Session>(std::move(core), barometer, std::move(slamService));
}

std::unique_ptr<BackEnd> recreateSession(std::unique_ptr<BackEnd> old, Barometer *barometer, bool keepInitialization) {
    // A null `old` also ends in the error below, since dynamic_cast of a null pointer gives null.
    Session *previous = dynamic_cast<Session *>(old.get());
    if (!previous || !previous->sessionCore()) {
        util::throwError("recreateSession needs a session that still owns its core");
    }
    // These must be read before takeCore: currentOrientation looks at the initialiser inside the
    // core.
    const Eigen::Vector3d position = previous->initializationState();
    const Eigen::Vector4d orientation = previous->currentOrientation();
    const bool wasAligned = previous->isGlobalFrameAligned();

    std::unique_ptr<SessionCore> core(previous->takeCore());
    // Refers to the parameters object itself, not to the core's pointer, so it stays valid after
    // the core is moved on the next line.
    const Parameters &parameters = *core->parameters;
    auto session = std::make_unique<Session>(std::move(core), barometer);
    // The accessor returns a const pointer, but the core was created non-const, so writing through
    // the cast is well defined.
    SessionCore &shared = *const_cast<SessionCore *>(session->sessionCore());
    if (keepInitialization) {
        shared.vioInit = createVioInit(parameters, &position, &orientation, false, wasAligned);
        session->setLastGoodPosition(position);
        session->setStartOrientation(orientation);
        // Rebuilt on frames without tracks (a covered rig), a filter started
        // from the walking device's mean force was tilted by degrees and
        // explained it with its accelerometer bias for seconds: it waits for
        // the view and aligns its motion, as the first start does.
        session->waitForTracksToStart();
        if (shared.debugApi) shared.vioInit->setDebugPublisher(shared.debugApi->publisher());
        session->setGlobalFrameAligned(wasAligned);
    } else if (shared.vioInit) {
        shared.vioInit->reset();
    }
    // Done in both cases: these two came over with their old state, which describes the run that
    // has just ended.
    if (shared.externalPoseState) shared.externalPoseState->reset();
    if (shared.trackingQuality) shared.trackingQuality->reset();
    // `previous` dangles from here on. The core already belongs to the new session, so it outlives
    // the old one's components that were given raw pointers to it.
    old.reset();
    return session;
}

} // namespace odometry
} // namespace kelvaro
