#include "odometry/session/tracking_quality.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <utility>

#include "odometry/math/pose.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/sync/back_end.hpp"
#include "parameters/parameters.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

const std::array<const char *, 8> trackingQualityFactorNames{{"Monitoring", "Visual updates", "Pose trail match",
    "Pose trail length", "Gravity direction", "Data gap", "Rejected tracks", "Stereo matches"}};

FloatRing::FloatRing(std::size_t capacity) {
    KELVARO_ASSERT(capacity > 0, 14);
    values.assign(capacity, 0.0f);
}

void FloatRing::push(float value) {
    values[next] = value;
    next = (next + 1) % values.size();
    if (filled < values.size()) ++filled;
}

float FloatRing::meanOfLast(std::size_t n) const {
    const std::size_t count = std::min(n, filled);
    if (count == 0) return 0.0f;
    float sum = 0.0f;
    std::size_t index = next;
    for (std::size_t i = 0; i < count; ++i) {
        index = index == 0 ? values.size() - 1 : index - 1;
        sum += values[index];
    }
    return sum / static_cast<float>(count);
}

void FloatRing::clear() {
    next = 0;
    filled = 0;
}

TrackingQualityEstimator::~TrackingQualityEstimator() = default;

namespace {

constexpr std::size_t RING_CAPACITY = 1000;
// Sustained visual rejection: the visual updates over this span rejected on
// average at least this share of their tracks, the newest one too, and they
// measured at least this many tracks together.
constexpr double REJECTION_WINDOW_SECONDS = 0.5;
constexpr double REJECTED_SHARE_LOST = 0.75;
constexpr std::int32_t REJECTION_MIN_TRACKS = 10;
// Updates that reject more than this share of their tracks (the window's
// mean) lower the rejected-tracks factor: a sound estimate rejects a few in a
// hundred, and an estimate that drifts slowly rejects a third and more for
// seconds before it rejects nearly all. Held there, the factor takes the
// status to LOST in about this time, and recovers at half that pace.
constexpr double REJECTED_SHARE_PENALISED = 0.3;
constexpr double REJECTION_PENALTY_SECONDS = 2.0;
constexpr double RADIANS_TO_DEGREES = 57.29577951308232;
// The cameras of a stereo pair disagree (one shows another time or another
// scene) when, over this span of frames, fewer than this share of the tracks
// that have a partner camera found their match in it, out of at least this
// many. A working pair matches most of them.
constexpr double STEREO_WINDOW_SECONDS = 0.5;
constexpr double STEREO_MATCHED_SHARE_MIN = 0.2;
constexpr std::size_t STEREO_MIN_TRACKS = 50;
// Images that stand still while the gyroscope's mean rate over this span
// exceeds this (rad/s) cannot be images of this device: a turn that fast
// moves every ray by far more than the stillness test allows.
constexpr double IMU_TURN_WINDOW_SECONDS = 0.25;
constexpr double IMU_TURN_RATE = 0.1;
// An estimate (re)started from the IMU alone reaches TRACKING only after
// this many consecutive visual updates accepted most of their tracks: the
// first update of a new estimate may still move it a lot.
constexpr int SUPPORTING_UPDATES = 3;
// An accelerometer reading beyond this (m/s^2, five times gravity) or a
// gyroscope reading beyond this (rad/s) is a jolt; a visual update that
// rejects nearly every track within this time of one suspects the jolt moved
// the estimate away from what the cameras see.
constexpr double JOLT_ACCELERATION = 49.0;
// So is a specific force below this (m/s^2, a fifth of gravity): free fall,
// or an accelerometer that drops out and reads zero.
constexpr double FREE_FALL_ACCELERATION = 2.0;
constexpr double JOLT_RATE = 10.0;
constexpr double JOLT_SECONDS = 0.25;
// The odometry status of an estimate held back until it is confirmed
// (reported as initialising).
constexpr std::int32_t HELD_STATUS = 1;

struct TrailPoseRecord {
    std::int32_t frameNumber = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
};

struct UpdateRejections {
    double time = 0.0;
    std::int32_t measured = 0;
    std::int32_t rejected = 0;
};

struct StreamClock {
    bool seen = false;
    double lastTime = 0.0;
};

struct StereoMatches {
    double time = 0.0;
    std::size_t paired = 0;  // tracks whose camera has a partner
    std::size_t matched = 0; // of them, seen in the partner too
};

struct GyroscopeReading {
    double time = 0.0;
    Eigen::Vector3d rate = Eigen::Vector3d::Zero();
};

// A non-negative real turned into a count; negative, NaN and huge values
// cannot reach an undefined conversion.
std::uint64_t truncateToCount(double value) {
    if (!(value >= 0.0)) return 0;
    if (value >= 1e18) return static_cast<std::uint64_t>(1e18);
    return static_cast<std::uint64_t>(value);
}

class TrackingQualityEstimatorImpl : public TrackingQualityEstimator {
public:
    enum State : std::int32_t { INIT = 0, TRACKING = 1, DEGRADED = 2, LOST = 3 };

    explicit TrackingQualityEstimatorImpl(const Parameters &parameters)
        : parameters(&parameters),
          visualUpdateRing(RING_CAPACITY),
          accelerometerRings{{FloatRing(RING_CAPACITY), FloatRing(RING_CAPACITY), FloatRing(RING_CAPACITY)}} {
        const auto &o = parameters.odometry;
        // Frames spanned by a full trail: the strided and the plain part,
        // without the feature-point and the decimated slots.
        const std::int64_t frames = static_cast<std::int64_t>(
            (o.trailStride - 1) * o.trailStridedSlots + o.cameraTrailLength - o.stateFeaturePointCount
            - o.trailLogarithmicSlots);
        expectedTrailFrames = static_cast<std::uint64_t>(frames);
        squaredSigmaLimit = o.globalPoseLostSigmas * o.globalPoseLostSigmas;
    }

    std::int32_t status() const override {
        switch (state) {
        case INIT:
            return 0;
        case TRACKING:
        case DEGRADED:
            return 2;
        case LOST:
            return 3;
        }
        invalidState();
    }

    // The data-gap factor charges an outage only when its stream resumes, and
    // visual updates that accept no track do not count as an outage at all:
    // the state alone would report TRACKING on the IMU alone for as long as
    // frames keep coming.
    std::int32_t reportedStatus() const override {
        const std::int32_t value = status();
        const auto &o = parameters->odometry;
        if (value != 2 || stationary) return value;
        // Right after a jolt the update rejected nearly every track: the
        // estimate may already be metres off, and only the next update can
        // tell. Held until it does, not claimed.
        if (disagreement.pending) return HELD_STATUS;
        if (!o.trackingStatusUseFrameGapCheck) return value;
        // Before the first accepted update the stretch runs from the first
        // status step: initialisation from the IMU alone may report tracking
        // for a moment, not for long.
        const double since = visualSupportSet ? visualSupportTime : firstStatusTime;
        // The gap whose charge alone takes the quality under the lost threshold.
        const double limit = o.trackingStatusFrameGapScale * (1.0 - o.trackingStatusLostThreshold);
        return lastStatusTime - since >= limit ? 3 : value;
    }

    bool isTracking() const override { return state == TRACKING; }
    bool isTrackingOrDegraded() const override { return state == TRACKING || state == DEGRADED; }

    float trackingQuality() override {
        if (state == LOST) return 0.0f;
        computeFactors();
        return stationary ? 1.0f : factorProduct();
    }

    void startMonitoring() override {
        monitoringPenalty = parameters->odometry.trackingStatusExtraPenalty;
        monitoringPenalty = clampPenalty(monitoringPenalty);
    }

    void addVisualUpdateResult(const std::array<std::int32_t, 2> &counts, double time, double frameRate) override {
        const auto &o = parameters->odometry;
        if (!visualClockSet) {
            visualClockSet = true;
            visualClockStart = time;
        }
        const double c = frameRate > 0.0 ? 2.0 / frameRate : 1.0;
        const double w = std::min(c, std::max(0.0, time - visualClockStart));
        if (counts[1] > 0) {
            visualSupportSet = true;
            visualSupportTime = time;
        }
        // An update supports the estimate when it accepted most of its tracks.
        if (counts[1] > 0 && 2 * static_cast<std::int64_t>(counts[1]) >= counts[0]) {
            ++supportingUpdates;
        } else {
            supportingUpdates = 0;
        }
        // An update that rejected nearly every track it measured right after
        // a jolt of the IMU, and the next one accepted none: the estimate runs
        // on the IMU alone after disagreeing with the cameras, as after a
        // shock or a corrupted IMU burst, which moves it metres within a frame. Waiting for the
        // sustained rejection would report it as tracking meanwhile. The
        // factor-graph window's tracks are checked against its output, not
        // gated by it: a window that runs away still agrees with a few, so
        // there the next update rejecting three quarters again is enough.
        if (disagreement.pending && time > disagreement.time) {
            disagreement.pending = false;
            const bool tracking = state == TRACKING || state == DEGRADED;
            const bool windowRejects = parameters->slam.useFactorGraphBackEnd && counts[0] >= REJECTION_MIN_TRACKS
                && counts[0] - counts[1] >= REJECTED_SHARE_LOST * counts[0];
            if (tracking && counts[1] == 0) {
                util::warnf("Visual updates rejected %d of %d tracks, and the next update accepted none: tracking lost",
                    disagreement.rejected, disagreement.measured);
                setLost(time);
            } else if (tracking && windowRejects) {
                util::warnf("Visual updates rejected %d of %d tracks, and the next update accepted only %d of %d: "
                            "tracking lost",
                    disagreement.rejected, disagreement.measured, counts[1], counts[0]);
                setLost(time);
            }
        }

        if (o.trackingStatusUseFeatureCheck && !parameters->slam.useFactorGraphBackEnd
            && (state != INIT || visualUpdatePenalty != 0.0)) {
            visualUpdateRing.push(static_cast<float>(counts[0] - counts[1]));
            // A non-positive frame interval counts as every frame.
            const double interval = o.visualUpdateFrameInterval > 0 ? o.visualUpdateFrameInterval : 1;
            std::uint64_t window = truncateToCount(frameRate / interval * o.trackingStatusFeatureWindowSeconds
                + o.trackingStatusFeatureWindowFrames);
            if (window == 0) window = 1;
            if (visualUpdateRing.count() >= window) {
                const float mean = visualUpdateRing.meanOfLast(window);
                const float threshold =
                    static_cast<float>((1.0 - o.trackingStatusFeatureDeficitFraction) * o.maxUpdateTracks);
                if (mean > threshold || counts[1] == 0) {
                    visualUpdatePenalty += w * o.trackingStatusFeaturePenaltyRate;
                } else {
                    visualUpdatePenalty -= 0.5 * w;
                }
                visualUpdatePenalty = clampPenalty(visualUpdatePenalty);
            }
        }
        if (o.trackingStatusUseFrameGapCheck) updateDataGap(1, time);
        monitoringPenalty = clampPenalty(monitoringPenalty - w);
    }

    void addVisualUpdateRejections(std::int32_t measured, std::int32_t rejected, double time) override {
        // Only a tracking estimate can lose its tracking; initialisation has
        // its own checks. A penalty kept across a rebuild of the session
        // still follows the updates, as the visual-update penalty does: left
        // as it was, it could hold the new estimate under the tracking
        // threshold for good.
        const bool tracking = state == TRACKING || state == DEGRADED;
        // A disagreement waiting for the next update's verdict is kept: an
        // update that rejects every track it measures accepts none either.
        if (tracking && !disagreement.pending && joltSeen && time - joltTime <= JOLT_SECONDS
            && measured >= REJECTION_MIN_TRACKS && rejected >= REJECTED_SHARE_LOST * measured) {
            disagreement = {true, time, measured, rejected};
        }
        if (tracking != rejectionsWhileTracking) {
            rejections.clear();
            rejectionsWhileTracking = tracking;
        }
        if (!tracking && rejectionPenalty == 0.0) {
            rejections.clear();
            return;
        }
        // A gap in the updates counts as one window at most.
        const double dt = rejections.empty()
            ? 0.0
            : std::min(REJECTION_WINDOW_SECONDS, std::max(0.0, time - rejections.back().time));
        if (rejections.empty()) rejectionsSince = time;
        rejections.push_back({time, measured, rejected});
        // Frames far apart (a stream thinned by drops) would leave a window
        // a single update, too few tracks to judge: the update before the
        // newest stays while it is at most two windows old.
        while (rejections.front().time < time - REJECTION_WINDOW_SECONDS
            && !(rejections.size() == 2 && rejections.front().time >= time - 2 * REJECTION_WINDOW_SECONDS)) {
            rejections.pop_front();
        }
        // Each update weighs the same: one that fails visits more tracks
        // than one that succeeds, and must not outweigh it.
        std::int32_t windowMeasured = 0, windowRejected = 0, updates = 0;
        double shares = 0.0;
        for (const UpdateRejections &r : rejections) {
            if (r.measured <= 0) continue;
            windowMeasured += r.measured;
            windowRejected += r.rejected;
            shares += static_cast<double>(r.rejected) / r.measured;
            ++updates;
        }
        const double meanShare = updates > 0 ? shares / updates : 0.0;
        if (debugPublisher) publishRejections(time, measured, rejected, meanShare);
        if (parameters->odometry.trackingStatusUseFeatureCheck) {
            const double rate = parameters->odometry.trackingStatusMaxPenalty / REJECTION_PENALTY_SECONDS;
            if (windowMeasured >= REJECTION_MIN_TRACKS && meanShare > REJECTED_SHARE_PENALISED) {
                rejectionPenalty += dt * rate;
            } else {
                rejectionPenalty -= 0.5 * dt * rate;
            }
            rejectionPenalty = clampPenalty(rejectionPenalty);
        }
        if (!tracking || time - rejectionsSince < REJECTION_WINDOW_SECONDS) return;
        if (!(measured > 0 && rejected >= REJECTED_SHARE_LOST * measured)) return;
        if (windowMeasured < REJECTION_MIN_TRACKS || shares < REJECTED_SHARE_LOST * updates) return;
        util::warnf("Visual updates rejected %d of %d tracks in the last %.1f s: tracking lost", windowRejected,
            windowMeasured, REJECTION_WINDOW_SECONDS);
        setLost(time);
        rejections.clear();
    }

    void updateStatus(const TrackerControl::Output &trackerOutput, double time) override {
        const auto &o = parameters->odometry;
        if (!minimumTimeSet) {
            minimumTrackingTime = time + o.trackingStatusInitSeconds;
            minimumTimeSet = true;
        }
        if (lostByGlobalPosition) {
            state = LOST;
            return;
        }
        checkStereoMatches(trackerOutput, time);
        // Still images while the IMU turns: the camera stream froze (or
        // shows something else). Neither stillness nor tracking is true.
        const bool frozen = trackerOutput.stationary && imuTurning();
        if (frozen) {
            if (!imagesFrozen && ++frozenEpisodes >= frozenWarnAt) {
                util::warnf("Images stand still while the IMU turns at %.2f rad/s: tracking lost (count %zu)",
                    meanGyroscopeRate().norm(), frozenEpisodes);
                frozenWarnAt *= 10;
            }
            imagesFrozen = true;
            setLost(time);
            stationary = false;
            lastStatusTime = time;
            return;
        }
        imagesFrozen = false;
        stationary = trackerOutput.stationary;
        if (stationary) {
            matchList.clear();
            currentTrail.clear();
            previousTrail.clear();
            visualUpdateRing.clear();
            visualUpdatePenalty = 0.0;
            poseTrailMatchPenalty = 0.0;
            poseTrailLengthPenalty = 0.0;
            gravityPenalty = 0.0;
            rejectionPenalty = 0.0;
            monitoringPenalty = 0.0;
            disagreement.pending = false;
            // Zero-velocity updates hold the estimate while the camera rests.
            visualSupportSet = true;
            visualSupportTime = time;
        }
        if (!firstStatusTimeSet) {
            firstStatusTimeSet = true;
            firstStatusTime = time;
        }
        lastStatusTime = time;
        computeFactors();
        const double q = stationary ? 1.0 : static_cast<double>(factorProduct());

        const double lostThreshold = o.trackingStatusLostThreshold;
        const double degradedThreshold = o.trackingStatusDegradedThreshold;
        const double initThreshold = o.trackingStatusTrackingThreshold;
        const State before = state;
        bool check = true;
        if (before != TRACKING) {
            const bool supported = supportingUpdates >= SUPPORTING_UPDATES || stationary
                || !o.trackingStatusUseFrameGapCheck;
            if (q >= initThreshold && time > minimumTrackingTime && supported) {
                state = TRACKING;
            } else {
                check = before == DEGRADED;
            }
        }
        if (check) {
            if (q < lostThreshold) {
                state = LOST;
            } else if (q < degradedThreshold) {
                state = (before == TRACKING || before == DEGRADED) ? DEGRADED : before;
            } else {
                state = TRACKING;
            }
        }

        if (debugPublisher) {
            debugPublisher->publishRecord([this, q, time](DebugPublisher::Output &out) {
                out.name = "tracking quality";
                out.time = time;
                out.values.clear();
                for (std::size_t i = 0; i < factors.size(); ++i) {
                    out.values.emplace_back(trackingQualityFactorNames[i], factors[i]);
                }
                out.values.emplace_back("quality", q);
            });
        }
    }

    void setLost(double time) override {
        state = LOST;
        minimumTimeSet = true;
        minimumTrackingTime = time + std::max(0.5f, parameters->odometry.trackingStatusInitSeconds);
    }

    void checkGlobalPosition(const Eigen::Vector3d &samplePosition, const Eigen::Matrix3d &sampleCovariance,
        const Eigen::Vector3d &filterPosition) override {
        const auto &o = parameters->odometry;
        const double distance = (filterPosition - samplePosition).norm();
        if (o.globalPoseLostMinDistance > 0.0 && distance < o.globalPoseLostMinDistance) return;
        const Eigen::Vector2d delta = (filterPosition - samplePosition).head<2>();
        const double a = sampleCovariance(0, 0);
        const double b = sampleCovariance(0, 1);
        const double c = sampleCovariance(1, 0);
        const double d = sampleCovariance(1, 1);
        const double determinant = a * d - b * c;
        // A sample without a usable horizontal covariance says nothing about
        // how far off the filter is; it must not declare tracking lost.
        if (!(determinant > 0.0) || !std::isfinite(determinant) || !delta.allFinite()) return;
        const double m =
            (delta.x() * (d * delta.x() - b * delta.y()) + delta.y() * (-c * delta.x() + a * delta.y())) / determinant;
        if (!(m >= squaredSigmaLimit)) return;
        util::warnf("Setting LOST tracking status due to distance of %.1f sigmas to global position (%.1fm).",
            std::sqrt(m), distance);
        lostByGlobalPosition = true;
    }

    void addPoseTrail(const std::vector<Output::PoseTrailPose> &poseTrail, double trailDuration, double frameRate,
        const tracker::FrameSet &frameSet) override {
        const auto &o = parameters->odometry;
        if (poseTrail.empty()) return;
        const double t0 = poseTrail[0].time;
        if (!trailClockSet) {
            trailClock = t0;
            trailClockSet = true;
        }
        const double dt = std::max(0.0, t0 - trailClock);
        trailClock = t0;

        if (o.trackingStatusUsePoseTrailCheck) computePoseTrailMatchQuality(poseTrail, dt, frameSet);

        if (o.trackingStatusUseUpdateCheck && trailDuration > 0.0 && frameRate > 0.0) {
            longestTrailDuration = std::max(longestTrailDuration, trailDuration);
            const double expected =
                std::min(longestTrailDuration, static_cast<double>(expectedTrailFrames) / frameRate);
            if (trailDuration <= expected * o.trackingStatusUpdateFraction) {
                poseTrailLengthPenalty += dt;
            } else {
                poseTrailLengthPenalty = 0.0;
            }
            poseTrailLengthPenalty = clampPenalty(poseTrailLengthPenalty);
        }

        if (o.trackingStatusUseGravityCheck) checkGravity(poseTrail[0].orientation, dt);
    }

    void addImuSample(double imuRate, const SyncedSample &sample) override {
        const auto &o = parameters->odometry;
        const double specificForce = sample.accelerometer.norm();
        if (specificForce > JOLT_ACCELERATION || specificForce < FREE_FALL_ACCELERATION
            || sample.gyroscope.norm() > JOLT_RATE) {
            joltSeen = true;
            joltTime = sample.time;
        }
        gyroscopeWindow.push_back({sample.time, sample.gyroscope});
        while (gyroscopeWindow.front().time < sample.time - IMU_TURN_WINDOW_SECONDS) gyroscopeWindow.pop_front();
        if (o.trackingStatusUseGravityCheck) {
            for (int i = 0; i < 3; ++i) accelerometerRings[i].push(static_cast<float>(sample.accelerometer(i)));
            gravityWindow = truncateToCount(imuRate * o.trackingStatusGravityWindowSeconds);
        }
        if (o.trackingStatusUseFrameGapCheck) updateDataGap(0, sample.time);
    }

    void resetPoseTrailMatch() override {
        matchList.clear();
        currentTrail.clear();
        previousTrail.clear();
        poseTrailMatchPenalty = 0.0;
    }

    std::string statusText() const override {
        switch (state) {
        case INIT:
            return "INIT";
        case TRACKING:
            return "";
        case DEGRADED:
            return "DEGRADED";
        case LOST:
            return "LOST";
        }
        invalidState();
    }

    void reset() override {
        const auto &o = parameters->odometry;
        state = INIT;
        minimumTimeSet = false;
        gravityWindow = 0;
        visualUpdateRing.clear();
        rejections.clear();
        for (auto &ring : accelerometerRings) ring.clear();
        lostByGlobalPosition = false;
        previousTrail.clear();
        longestTrailDuration = -std::numeric_limits<double>::infinity();
        visualClockSet = false;
        visualClockStart = 0.0;
        trailClockSet = false;
        trailClock = 0.0;
        streams[0] = StreamClock();
        streams[1] = StreamClock();
        stationary = false;
        visualSupportSet = false;
        supportingUpdates = 0;
        disagreement.pending = false;
        joltSeen = false;
        visualSupportTime = 0.0;
        firstStatusTimeSet = false;
        // Keep some of the trouble seen before the rebuild, but little enough
        // that the new session can reach TRACKING on its own.
        const double cap = static_cast<float>((1.0 - o.trackingStatusDegradedThreshold) * o.trackingStatusMaxPenalty)
            + o.trackingStatusResetMargin;
        for (double *penalty : {&visualUpdatePenalty, &poseTrailMatchPenalty, &poseTrailLengthPenalty, &gravityPenalty,
                 &rejectionPenalty, &stereoPenalty}) {
            *penalty = std::min(*penalty, cap);
        }
        dataGapFactor = std::max(dataGapFactor, o.trackingStatusDegradedThreshold);
    }

    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

private:
    [[noreturn]] void invalidState() const {
        char buffer[256];
        std::snprintf(buffer, sizeof(buffer), "invalid state %d", static_cast<int>(state));
        util::throwError(buffer);
    }

    double clampPenalty(double penalty) const {
        const double maximum = std::max(0.0, parameters->odometry.trackingStatusMaxPenalty);
        if (std::isnan(penalty)) return maximum;
        return std::min(maximum, std::max(0.0, penalty));
    }

    float penaltyFactor(double penalty) const {
        const double maximum = parameters->odometry.trackingStatusMaxPenalty;
        // With no room for a penalty every penalty is 0: full quality.
        if (!(maximum > 0.0)) return 1.0f;
        return static_cast<float>(1.0 - penalty / maximum);
    }

    Eigen::Vector3d meanGyroscopeRate() const {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const GyroscopeReading &r : gyroscopeWindow) sum += r.rate;
        return gyroscopeWindow.empty() ? sum : sum / static_cast<double>(gyroscopeWindow.size());
    }

    bool imuTurning() const override {
        if (gyroscopeWindow.size() < 2) return false;
        if (gyroscopeWindow.back().time - gyroscopeWindow.front().time < 0.8 * IMU_TURN_WINDOW_SECONDS) return false;
        return meanGyroscopeRate().norm() > IMU_TURN_RATE;
    }

    // Counts the tracks of a frame that have a partner camera and those
    // matched in it; while the window's share stays low the stereo penalty
    // grows, so that the quality falls to LOST within about a window.
    void checkStereoMatches(const TrackerControl::Output &trackerOutput, double time) {
        StereoMatches frame;
        frame.time = time;
        for (const tracker::Feature &track : trackerOutput.tracks) {
            if (!tracker::isTracked(track.status[0]) || track.camera[1] < 0) continue;
            ++frame.paired;
            if (tracker::isTracked(track.status[1])) ++frame.matched;
        }
        const double dt = stereoWindow.empty() ? 0.0 : std::min(STEREO_WINDOW_SECONDS, std::max(0.0, time - stereoWindow.back().time));
        stereoWindow.push_back(frame);
        while (stereoWindow.front().time < time - STEREO_WINDOW_SECONDS) stereoWindow.pop_front();
        std::size_t paired = 0, matched = 0;
        for (const StereoMatches &f : stereoWindow) {
            paired += f.paired;
            matched += f.matched;
        }
        const bool spanned = time - stereoWindow.front().time >= 0.8 * STEREO_WINDOW_SECONDS;
        const double rate = parameters->odometry.trackingStatusMaxPenalty / STEREO_WINDOW_SECONDS;
        if (spanned && paired >= STEREO_MIN_TRACKS && matched < STEREO_MATCHED_SHARE_MIN * paired) {
            if (!stereoDisagreementWarned) {
                util::warnf("The stereo cameras disagree: %zu of %zu tracks found their match in the other camera "
                            "in %.1f s",
                    matched, paired, STEREO_WINDOW_SECONDS);
                stereoDisagreementWarned = true;
            }
            stereoPenalty = clampPenalty(stereoPenalty + dt * rate);
        } else {
            stereoPenalty = clampPenalty(stereoPenalty - dt * rate);
        }
    }

    void computeFactors() {
        const auto &o = parameters->odometry;
        factors[0] = penaltyFactor(monitoringPenalty);
        factors[1] = o.trackingStatusUseFeatureCheck ? penaltyFactor(visualUpdatePenalty) : 1.0f;
        factors[2] = o.trackingStatusUsePoseTrailCheck ? penaltyFactor(poseTrailMatchPenalty) : 1.0f;
        factors[3] = o.trackingStatusUseUpdateCheck ? penaltyFactor(poseTrailLengthPenalty) : 1.0f;
        factors[4] = o.trackingStatusUseGravityCheck ? penaltyFactor(gravityPenalty) : 1.0f;
        factors[5] = o.trackingStatusUseFrameGapCheck ? dataGapFactor : 1.0f;
        factors[6] = o.trackingStatusUseFeatureCheck ? penaltyFactor(rejectionPenalty) : 1.0f;
        factors[7] = penaltyFactor(stereoPenalty);
    }

    float factorProduct() const {
        float product = 1.0f;
        for (float factor : factors) product *= factor;
        return product;
    }

    void updateDataGap(int stream, double t) {
        const auto &o = parameters->odometry;
        StreamClock &clock = streams[stream];
        if (!clock.seen) {
            clock.seen = true;
            clock.lastTime = t;
        }
        const double gap = std::max(0.0, t - clock.lastTime);
        clock.lastTime = t;
        const float g = static_cast<float>(gap / o.trackingStatusFrameGapScale);
        float factor = dataGapFactor;
        if (g >= 0.3f) {
            factor -= g;
            // The other stream had the same outage; charge it once.
            StreamClock &other = streams[1 - stream];
            other.seen = true;
            other.lastTime = t;
        } else {
            factor += static_cast<float>(gap * 0.5 / o.trackingStatusFrameGapRecoverySeconds);
        }
        // 0 / 0 of a zero gap with zero-second settings changes nothing.
        if (std::isnan(factor)) return;
        dataGapFactor = std::min(1.0f, std::max(0.0f, factor));
    }

    void checkGravity(const Eigen::Vector4d &orientation, double dt) {
        const auto &o = parameters->odometry;
        if (accelerometerRings[0].count() == 0 || gravityWindow == 0) return;
        const Eigen::Vector3d mean(accelerometerRings[0].meanOfLast(gravityWindow),
            accelerometerRings[1].meanOfLast(gravityWindow), accelerometerRings[2].meanOfLast(gravityWindow));
        Eigen::Vector3d v = quaternionToRotationMatrix(orientation).transpose() * mean;
        // Without a direction there is nothing to compare; a zero vector
        // must not read as a 90-degree tilt.
        if (!(v.squaredNorm() > 0.0)) return;
        v.normalize();
        const double angle =
            std::acos(std::min(1.0, std::max(-1.0, v.z()))) * RADIANS_TO_DEGREES - o.trackingStatusGravityMaxAngle;
        if (!std::isfinite(angle)) return;
        gravityPenalty = clampPenalty(gravityPenalty + angle * o.trackingStatusGravityPenaltyRate * dt);
    }

    void computePoseTrailMatchQuality(
        const std::vector<Output::PoseTrailPose> &poseTrail, double dt, const tracker::FrameSet &frameSet) {
        const auto &o = parameters->odometry;
        if (poseTrail.size() < 2) return;
        matchList.clear();
        currentTrail.clear();

        const double newestTime = poseTrail[0].time;
        std::size_t j = 0;
        for (std::size_t k = poseTrail.size(); k-- > 0;) {
            const Output::PoseTrailPose &entry = poseTrail[k];
            if (newestTime - entry.time > o.trackingStatusPoseTrailWindowSeconds) continue;
            while (j < previousTrail.size() && previousTrail[j].frameNumber < entry.frameNumber) ++j;
            if (j >= previousTrail.size()) break;
            const TrailPoseRecord &record = previousTrail[j];
            if (record.frameNumber != entry.frameNumber) continue;
            PoseTrailMatchRecord match;
            match.currentPosition = entry.position;
            match.firstEstimatePosition = record.position;
            match.currentOrientation = entry.orientation;
            match.firstEstimateOrientation = record.orientation;
            matchList.push_back(match);
            currentTrail.push_back(record);
        }
        TrailPoseRecord newest;
        newest.frameNumber = poseTrail[0].frameNumber;
        newest.position = poseTrail[0].position;
        newest.orientation = poseTrail[0].orientation;
        currentTrail.push_back(newest);

        double pathLength = 0.0;
        for (std::size_t i = 1; i < matchList.size(); ++i) {
            pathLength += (matchList[i].currentPosition - matchList[i - 1].currentPosition).norm();
        }
        const double length = std::max(o.trackingStatusPoseTrailMinDistance, pathLength);

        const std::size_t n = matchList.size();
        if (n >= 2) {
            const double jump = (matchList[n - 1].firstEstimatePosition - matchList[n - 2].firstEstimatePosition).norm();
            // A jump of the first estimates means the pose was moved on
            // purpose (or the history is unusable): start the comparison over.
            if (jump / length >= o.trackingStatusPoseTrailResetJump) {
                resetPoseTrailMatch();
                std::swap(currentTrail, previousTrail);
                return;
            }
        }

        if (n >= 2 && length >= 0.001 && dt > 0.0) {
            const PoseTrailMatchRecord &anchor = matchList[n - 1];
            const Eigen::Vector4d q = removeRelativeYaw(anchor.currentOrientation, anchor.firstEstimateOrientation);
            const Eigen::Matrix3d m =
                quaternionToRotationMatrix(anchor.firstEstimateOrientation).transpose() * quaternionToRotationMatrix(q);
            const Eigen::Vector3d currentAnchor = anchor.currentPosition;
            const Eigen::Vector3d firstAnchor = anchor.firstEstimatePosition;
            Eigen::Vector3d accumulated = Eigen::Vector3d::Zero();
            double maxError = 0.0;
            for (std::size_t k = n; k-- > 0;) {
                PoseTrailMatchRecord &record = matchList[k];
                const Eigen::Vector3d v = m * (record.currentPosition - currentAnchor);
                const Eigen::Vector3d w = record.firstEstimatePosition - firstAnchor;
                const Eigen::Vector3d r = accumulated + v;
                const Eigen::Vector3d d = w - r;
                accumulated += d;
                maxError = std::max(maxError, d.norm() / length);
                record.currentPosition = r;
                record.firstEstimatePosition = w;
            }

            if (debugPublisher) publishMatch(frameSet, currentAnchor, maxError);

            if (maxError > o.trackingStatusPoseTrailMaxError) {
                poseTrailMatchPenalty += dt;
            } else {
                poseTrailMatchPenalty -= 0.1 * dt;
            }
            poseTrailMatchPenalty = clampPenalty(poseTrailMatchPenalty);
        }
        std::swap(currentTrail, previousTrail);
    }

    void publishMatch(const tracker::FrameSet &frameSet, const Eigen::Vector3d &currentAnchor, double maxError) {
        frameSet.getTrackerFrames(trackerFrames);
        Eigen::Matrix4d cameraTransform = Eigen::Matrix4d::Identity();
        if (!trackerFrames.empty() && trackerFrames[0]) cameraTransform = trackerFrames[0]->getImuToCamera();
        for (PoseTrailMatchRecord &record : matchList) {
            record.currentPosition += currentAnchor;
            record.firstEstimatePosition += currentAnchor;
            record.cameraToWorld =
                poseToCameraMatrix(record.currentPosition, record.currentOrientation, cameraTransform).cast<float>();
        }
        const double time = trailClock;
        const std::size_t matched = matchList.size();
        debugPublisher->publishRecord([time, matched, maxError](DebugPublisher::Output &out) {
            out.name = "pose trail match";
            out.time = time;
            out.values.clear();
            out.values.emplace_back("matched frames", static_cast<double>(matched));
            out.values.emplace_back("max error", maxError);
        });
    }

    void publishRejections(double time, std::int32_t measured, std::int32_t rejected, double meanShare) {
        debugPublisher->publishRecord([time, measured, rejected, meanShare](DebugPublisher::Output &out) {
            out.name = "visual update rejections";
            out.time = time;
            out.values.clear();
            out.values.emplace_back("measured tracks", static_cast<double>(measured));
            out.values.emplace_back("rejected tracks", static_cast<double>(rejected));
            out.values.emplace_back("recent rejected share", meanShare);
        });
    }

    const Parameters *parameters;
    DebugPublisher *debugPublisher = nullptr;
    std::uint64_t expectedTrailFrames = 0;
    FloatRing visualUpdateRing;
    // Rejection counters of the visual updates of the last window, and the
    // time of the first update since the window was last emptied.
    std::deque<UpdateRejections> rejections;
    double rejectionsSince = 0.0;
    bool rejectionsWhileTracking = false; // the window's updates came while tracking
    std::array<FloatRing, 3> accelerometerRings;
    State state = INIT;
    std::vector<TrailPoseRecord> previousTrail;
    std::array<StreamClock, 2> streams{};
    std::uint64_t gravityWindow = 0;
    bool minimumTimeSet = false;
    double minimumTrackingTime = 0.0;
    bool stationary = false;
    float dataGapFactor = 1.0f;
    // Time of the newest visual update that accepted a track (or of a
    // stationary status step), and of the newest and the first status step.
    bool visualSupportSet = false;
    // Consecutive visual updates that accepted tracks.
    int supportingUpdates = 0;
    // The newest update that rejected nearly every track it measured while
    // tracking, until the next update has been judged.
    struct Disagreement {
        bool pending = false;
        double time = 0.0;
        std::int32_t measured = 0;
        std::int32_t rejected = 0;
    } disagreement;
    // The newest IMU sample that read a jolt.
    bool joltSeen = false;
    double joltTime = 0.0;
    double visualSupportTime = 0.0;
    double lastStatusTime = 0.0;
    bool firstStatusTimeSet = false;
    double firstStatusTime = 0.0;
    bool lostByGlobalPosition = false;
    double squaredSigmaLimit = 1.0;
    double longestTrailDuration = -std::numeric_limits<double>::infinity();
    bool visualClockSet = false;
    double visualClockStart = 0.0;
    bool trailClockSet = false;
    double trailClock = 0.0;
    double visualUpdatePenalty = 0.0;
    double poseTrailMatchPenalty = 0.0;
    double poseTrailLengthPenalty = 0.0;
    double gravityPenalty = 0.0;
    double rejectionPenalty = 0.0;
    double stereoPenalty = 0.0;
    double monitoringPenalty = 0.0;
    // Stereo matches of the frames of the last window; whether the cameras
    // were found to disagree (warned once per estimator).
    std::deque<StereoMatches> stereoWindow;
    bool stereoDisagreementWarned = false;
    // Gyroscope readings of the last turn window; whether the last status
    // step found the images frozen.
    std::deque<GyroscopeReading> gyroscopeWindow;
    bool imagesFrozen = false;
    // Stretches of frozen images so far; warned at the 1st, 10th, 100th ...
    std::size_t frozenEpisodes = 0;
    std::size_t frozenWarnAt = 1;
    std::vector<PoseTrailMatchRecord> matchList;
    std::vector<TrailPoseRecord> currentTrail;
    std::vector<tracker::FrameImpl *> trackerFrames;
    std::array<float, 8> factors{};
};

} // namespace

std::unique_ptr<TrackingQualityEstimator> createTrackingQualityEstimator(const Parameters &parameters) {
    return std::make_unique<TrackingQualityEstimatorImpl>(parameters);
}

} // namespace odometry
} // namespace kelvaro
