#ifndef KELVARO_ODOMETRY_SESSION_SESSION_CORE_HPP
#define KELVARO_ODOMETRY_SESSION_SESSION_CORE_HPP

// The EKF session's class, shared by its implementation files (construction,
// output writing, frame step and per-sample step). Not part of any public
// interface: the control sees the session as an `EkfBackEnd`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/ekf/coordinate_transformer.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/sensors/heading_state.hpp"
#include "odometry/sensors/point_cloud_handler.hpp"
#include "odometry/sensors/vps_handler.hpp"
#include "odometry/session/imu_motion_agreement.hpp"
#include "odometry/session/session.hpp"
#include "odometry/session/tracker_control.hpp"
#include "odometry/sync/back_end.hpp"
#include "odometry/sync/output.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "odometry/visual/track_store.hpp"
#include "odometry/visual/visual_update.hpp"
#include "util/fps_estimator.hpp"

namespace kelvaro {
namespace tracker {
class FrameImpl;
class FrameSet;
} // namespace tracker
namespace odometry {

class Barometer;
class DuplicateFrameCheck;
class EkfInit;
class MotionInit;
class StillnessTest;
class SlamHandler;
class ZeroVelocityDetector;

// Velocity, covariances, biases and pose from the filter; `poseTrail` is
// emptied and attached (the caller fills it with setPoseTrailPose); the
// angular velocity comes from the orientation change over the two newest
// trail frames of the track store (zero with fewer than two).
void fillOutputFromEkf(
    Output &output,
    const EKF &ekf,
    const TrackStore &trailFrames,
    std::shared_ptr<std::vector<Output::PoseTrailPose>> poseTrail);

class Session : public EkfBackEnd, public VpsHandler::Callbacks {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    // slamService: used by the SLAM handler instead of its own (a test
    // double); null for the real one.
    Session(std::unique_ptr<SessionCore> &&core, Barometer *barometer,
        std::unique_ptr<slam::Slam> slamService = nullptr);
    ~Session() override;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // BackEndBase / BackEnd
    void connectDebugAPI(DebugAPI &debugApi) override;
    std::string debugString() const override;
    ProcessResult process(
        const SyncedSample &sample,
        const std::vector<slam::PoseSample> &poseSamples,
        const AhrsOutput *ahrsOutput,
        const std::optional<util::GnssConverter> &gnss,
        std::shared_ptr<const vps::AltitudeService> altitudeService,
        Output &out) override;
    bool isAwaitingInitialization() const override;
    void initializeFromPose(const InitialPose &pose) override;
    void writeOutput(double time, Output &out, bool interpolate) override;
    void restartInitialization(
        const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, bool aligned) override;
    bool lastOutputValid() const override { return outputValid; }

    // EkfBackEnd
    double timeShift() const override;
    int trackingStatus() const override;
    bool isGlobalFrameAligned() const override { return globalFrameAligned; }
    bool isExternalPoseActive() const override;
    Eigen::Vector3d initializationState() const override { return lastGoodPosition; }
    Eigen::Vector4d currentOrientation() const override;

    // VpsHandler::Callbacks: the hooks a VPS handler would act through. No
    // handler exists in this build; a VPS visual update is refused.
    void setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int slot) override;
    void updateDirection(
        double angleDegrees, const Eigen::Vector3d &direction, double variance, int slot, double gateScale) override;
    void updateHorizontalSpeed(double speed, double variance) override;
    bool vpsVisualUpdate(const VpsSample &sample, const std::vector<const tracker::Frame *> &frames,
        FrameVisualization *visualization) override;
    void markKeptFrame(int frameNumber, std::optional<int> oldestNeeded) override;
    void addReferenceAltitude(double time, double altitude, double varianceScale) override;

    // Hands the barometer the odometry altitude of the sample's trail pose.
    void feedBarometerReference(const SyncedSample &sample, const std::optional<util::GnssConverter> &gnss);
    void applyExternalPoseStateResult(const ExternalPoseState::Result &result);
    void reportUnalignedGnss(const std::vector<slam::PoseSample> &poseSamples);
    void processCalibratedAltitudeSample(const AltitudeSample &sample, const std::optional<util::GnssConverter> &gnss);
    void fillPointCloud(std::vector<PointFeature> &cloud);

    // Read-only views for tests and diagnostics.
    const EKF &filter() const { return *ekf; }
    const TrackStore &poseTrailStore() const { return trackStore; }
    // Trigger outputs dropped because their time was older than the trail.
    std::uint64_t droppedOutputCount() const { return droppedOutputs; }
    bool hasCoordinateTransformer() const { return coordinateTransformer != nullptr; }
    bool hasEkfInit() const { return ekfInit != nullptr; }
    const SessionCore *sessionCore() const { return core.get(); }
    SessionCore *takeCore() { return core.release(); }
    void setLastGoodPosition(const Eigen::Vector3d &p) { lastGoodPosition = p; }
    // The orientation a restarted session starts from; reported as its
    // current orientation until the filter starts, so that rebuilding a
    // session that has not started yet keeps it.
    void setStartOrientation(const Eigen::Vector4d &q) { startOrientation = q; }
    void setGlobalFrameAligned(bool aligned) { globalFrameAligned = aligned; }
    // A start again after tracking was lost waits for frames with tracks to
    // align its motion rather than starting blind.
    void waitForTracksToStart();

private:
    // 0: still initialising, no output; 1: initialisation output written;
    // 2: initialised, continue with the sample.
    // One warning when the initialisation has waited long for an input it
    // needs (a heading, a velocity, a position): a session that never
    // starts must not be silent.
    void reportInitializationWait(double time, std::int32_t readiness);
    int initializationStep(
        const SyncedSample &sample,
        const std::vector<slam::PoseSample> &poseSamples,
        const std::optional<util::GnssConverter> &gnss,
        Output &out);
    ProcessResult processFrame(
        const SyncedSample &sample,
        const Eigen::Vector3d &gyroscope,
        std::shared_ptr<tracker::FrameSet> frames,
        const std::vector<std::shared_ptr<util::LidarSample>> &lidar,
        const std::optional<util::GnssConverter> &gnss,
        Output &out);
    DebugPublisher *debugPublisher() const;
    void distributeDebugPublisher(DebugPublisher *publisher);
    // Debug records, each only while a publisher is connected: the time of
    // the last update of one kind ("frame", "position", "altitude",
    // "orientation", "heading", "magnetometer", "velocity", "speed"); the
    // global inputs of a sample; the bias-corrected IMU vectors; a finished
    // output's rates and pose.
    void publishUpdateTime(const char *channel, double time) const;
    void publishInputs(const SyncedSample &sample, const std::vector<slam::PoseSample> &poseSamples) const;
    void publishImu(double time, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer) const;
    void publishOutput(const Output &out, bool withRates) const;
    void collectFramePoints();
    // Before the filter starts: tracks the sample's frame for the motion
    // initialiser and tells the VIO initialiser its judgement.
    void judgeStartMotion(const SyncedSample &sample);
    // The zero-velocity pseudo-updates of a still start, while it stays still.
    void applyStartPseudoUpdates(const SyncedSample &sample);
    // Map-point pixels, map-point links and (with a debug publisher) the
    // frames' images, added to the frame set's visualisation record.
    void describeFrameForVisualization(FrameVisualization &record);
    // Judges the frame's estimate by the accelerometer when the frame's
    // tracks cannot see the scale and the start gave no velocity or the
    // IMU was knocked.
    void checkScaleByImu(double t);
    bool scaleUnconfirmed() const {
        return startedWithoutVelocity && !scaleSeen && !imuMotionAgreement.judged();
    }
    bool knockUnconfirmed() const { return !frameSeesScale && imuMotionAgreement.knockUnconfirmed(); }

    std::unique_ptr<SessionCore> core;
    const Parameters *parameters;
    Barometer *barometer;
    std::unique_ptr<EKF> ekf;
    TrackStore trackStore;
    std::unique_ptr<util::FpsEstimator> frameRate;
    std::unique_ptr<util::FpsEstimator> imuRate;
    std::unique_ptr<SlamHandler> slamHandler;
    std::unique_ptr<VisualUpdate> visualUpdate;
    std::unique_ptr<EkfInit> ekfInit;
    std::unique_ptr<HeadingState> headingState;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<EKFVioAdapter> vioAdapter;
    std::unique_ptr<DuplicateFrameCheck> duplicateFrameCheck;
    std::unique_ptr<ZeroVelocityDetector> zeroVelocityDetector;
    std::unique_ptr<MotionInit> motionInit;
    // Fed while the start's zero-velocity pseudo-updates run.
    std::unique_ptr<StillnessTest> startStillness;
    // The frame set tracked by judgeStartMotion, whose tracks the frame step
    // then uses instead of tracking it again.
    const tracker::FrameSet *frameTrackedAtStart = nullptr;
    std::unique_ptr<CoordinateTransformer> coordinateTransformer;
    std::unique_ptr<PointCloudHandler> pointCloudHandler;
    util::Allocator<std::vector<Output::PoseTrailPose>> poseTrailPool;
    std::unique_ptr<EkfUpdateUncertainty> altitudeUncertainty;
    std::unique_ptr<EkfUpdateUncertainty> speedUncertainty;
    std::unique_ptr<EkfUpdateUncertainty> velocityUncertainty;
    std::unique_ptr<EkfUpdateUncertainty> magnetometerUncertainty;

    Eigen::Vector3d lastGoodPosition = Eigen::Vector3d::Zero();
    std::optional<Eigen::Vector4d> startOrientation;
    // Tracks without depth (one camera) cannot tell a wrong scale or
    // velocity; the accelerometer can. A filter started in motion without
    // its velocity (the motion could not be aligned) claims to track only
    // once the accelerometer has confirmed the estimate's motion, unless
    // tracks with depth have seen the scale since.
    ImuMotionAgreement imuMotionAgreement;
    bool startedWithoutVelocity = false;
    bool scaleSeen = false;
    // The newest frame's tracks had depth enough to see the scale.
    bool frameSeesScale = true;
    // Since when the initialisation waits for an input other than the IMU,
    // and whether the user was told (once per initialisation).
    std::optional<double> initWaitSince;
    bool initWaitReported = false;
    double lastConditioningTime = 0.0;
    int lastVisualUpdateCount = 0;
    bool hasMinimumAltitude = false;
    double minimumAltitude = 0.0;
    bool hasLastFrameTime = false;
    double lastFrameTime = 0.0;
    std::vector<PointFeature> framePointFeatures;
    bool slamKeepFrameRequest = false;
    bool globalFrameAligned = false;
    // Global outputs are withheld: the frame was aligned by something other
    // than the GNSS or external pose inputs, which have not confirmed it.
    // Set by the per-sample step, read by every output.
    bool globalOutputWithheld = false;
    bool velocityPseudoUpdatesEnabled = true;
    bool outputValid = true;
    std::uint64_t droppedOutputs = 0;
    std::uint64_t skippedSamples = 0;
    // Global pose inputs refused for non-finite values; one warning per run.
    std::uint64_t badPoseSamples = 0;
    bool inBadPoseRun = false;

    // Frame-step working data, kept between frames to reuse storage.
    std::vector<std::size_t> updateCandidates;
    TrackerControl::Input trackerInput;
    TrackerControl::Output trackerOutput;
    VisualUpdateCounters visualUpdateCounters;
    std::vector<VisualUpdateTrackResult> visualUpdateResults;
    std::vector<tracker::FrameImpl *> trackerFrames;
    TrailFrames trailFrames;
    std::vector<SlamMapPoint> emptySlamPoints;
    std::vector<Eigen::Vector3d> visualizationPoints;
    std::unordered_map<int, int> emptySlamTrackMap;
};

} // namespace odometry
} // namespace kelvaro

#endif
