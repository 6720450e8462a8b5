/*
 * Estimates a starting pose and velocity for a device that first rests and then takes off, by dead
 * reckoning IMU data over a sliding window of camera frames. IMU samples feed short averaging
 * windows and, once a first frame exists, a preintegration that each accepted frame stores in its
 * record and restarts. The oldest record in the window supplies the accelerometer and gyroscope
 * biases and, when it has them, the reference heading and position. Replaying the records from
 * there gives the trail shown to the debug publisher and, once enough frames were seen moving, the
 * result. Position, heading and magnetometer samples are held until the next frame takes them up.
 */
#include "odometry/session/takeoff_init.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

#include "odometry/math/pose.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/session/tracker_control.hpp"
#include "odometry/session/vio_init.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/debug_publisher.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/tracker.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// Windows are allocated at construction; this bounds the allocation.
constexpr int MAX_WINDOW = 100000;

// Quaternions are stored scalar part first.
const Eigen::Vector4d IDENTITY_ROTATION(1, 0, 0, 0);

// Zero is stopped first because the ring wraps its index modulo the slot count, which would divide
// by zero. Negative values must be caught before the cast to an unsigned size would turn them into
// huge ones.
std::size_t checkedCapacity(int capacity, const char *key) {
    KELVARO_ASSERT(capacity != 0, 14);
    if (capacity < 0 || capacity > MAX_WINDOW) {
        util::throwErrorf("%s must be between 1 and %d (current value %d)", key, MAX_WINDOW, capacity);
    }
    return static_cast<std::size_t>(capacity);
}

// Fixed-capacity ring; once full, each push overwrites the oldest entry.
template <typename T> class Ring {
public:
    // All slots are filled up front, so pushing never allocates a slot; count tells how many hold
    // real entries.
    Ring(std::size_t capacity, const T &fresh) : slots(capacity, fresh) {}

    void push(const T &value) {
        slots[next] = value;
        next = (next + 1) % slots.size();
        if (count < slots.size()) ++count;
    }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    // i = 0 is the oldest entry.
    const T &at(std::size_t i) const {
        // Until the ring is full, the oldest entry sits in slot 0; afterwards it is the slot the
        // next push will overwrite. With capacity 3 and pushes A, B, C, D the slots hold D, B, C
        // and next is 1, so at(0) is B and at(2) is D.
        const std::size_t oldest = count < slots.size() ? 0 : next;
        return slots[(oldest + i) % slots.size()];
    }
    // Returns a copy, which stays unchanged when a later push overwrites the slot.
    T oldest() const { return at(0); }

private:
    std::vector<T> slots;
    std::size_t next = 0;
    std::size_t count = 0;
};

// An empty ring gives zero instead of dividing by a zero count.
Eigen::Vector3d mean(const Ring<Eigen::Vector3d> &ring) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    if (ring.empty()) return sum;
    for (std::size_t i = 0; i < ring.size(); ++i) sum += ring.at(i);
    return sum / static_cast<double>(ring.size());
}

// Orientation turns world vectors into the body frame; position and velocity are in world axes.
struct TakeOffPose {
    double time = 0;
    std::int32_t frameNumber = 0;
    Eigen::Vector4d orientation = IDENTITY_ROTATION;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
};

// The IMU motion accumulated between two frames, in the body frame at its
// start.
struct ImuPreintegration {
    double dt = 0;
    double t2 = 0; // sum of dt * elapsed time, about dt^2 / 2
    Eigen::Vector4d dq = IDENTITY_ROTATION;
    Eigen::Vector3d dv = Eigen::Vector3d::Zero();
    Eigen::Vector3d dp = Eigen::Vector3d::Zero();

    void reset() { *this = ImuPreintegration(); }

    // The order of the updates matters: dp and t2 advance with the dv and dt from before this
    // step, so both use the same summation. For a constant acceleration a without rotation, dp is
    // then exactly a * t2, and gravity cancels in compose up to rounding. Ten steps of 0.01 s give
    // t2 = 0.0045, not dt^2 / 2 = 0.005, so replacing t2 with the closed form would leave a drift
    // at rest.
    void integrate(double step, const Eigen::Vector3d &a, const Eigen::Vector3d &w) {
        const Eigen::Vector4d next = quaternionTransitionMatrix(w, step) * dq;
        const Eigen::Matrix3d r = quaternionToRotationMatrix(next);
        dp += step * dv;
        t2 += step * dt;
        // The attitude at the end of the step turns the acceleration back into the body frame at
        // the start of the interval, where dv is summed.
        dv += step * r.transpose() * a;
        dq = next;
        dt += step;
    }

    // Gravity is added here and not during integration, because its direction in the body frame
    // depends on the previous orientation, which may be revised between replays. With zero dt the
    // previous pose comes back with only its time and frame number replaced.
    TakeOffPose compose(const TakeOffPose &previous, double time, std::int32_t frameNumber,
        const Eigen::Vector3d &gravity) const {
        TakeOffPose pose;
        pose.orientation = quaternionMultiply(dq, previous.orientation);
        // dv and dp are expressed in the body frame at the start of the
        // interval, so they turn into world coordinates with the previous
        // orientation; the end orientation would tilt them by dq and leave
        // gravity uncancelled whenever the device tilts between frames.
        const Eigen::Matrix3d rt = quaternionToRotationMatrix(previous.orientation).transpose();
        pose.position = previous.position + dt * previous.velocity + rt * dp + t2 * gravity;
        pose.velocity = previous.velocity + rt * dv + dt * gravity;
        pose.time = time;
        pose.frameNumber = frameNumber;
        return pose;
    }
};

// What one frame leaves in the window: the sensor means at its time, the IMU motion since the
// frame before it, and the absolute samples that arrived in between. The stored position counts
// only when positionUpdated is set; otherwise it is an earlier value carried along.
struct TakeOffFrameRecord {
    double time = 0;
    std::int32_t frameNumber = 0;
    Eigen::Vector3d accelerometerMean = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeMean = Eigen::Vector3d::Zero();
    ImuPreintegration preintegration;
    Eigen::Vector4d orientation = IDENTITY_ROTATION;
    bool headingKnown = false;
    bool positionUpdated = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    bool moving = false;
};

// Read-only view of the replayed take-off poses for the debug publisher.
// Trail index i names pose i + 1, so -1 is the oldest pose.
class Visualizer : public VioAdapter {
public:
    explicit Visualizer(const std::vector<TakeOffPose> &poses) : poses(poses) {}

    bool isActive() const override { return !poses.empty(); }
    Eigen::Matrix4d cameraPoseNow(const Eigen::Matrix4d &imuToCamera) const override {
        return invertPoseMatrix(poseToWorldToCamera(position(-1), orientation(-1), imuToCamera));
    }
    Eigen::Matrix4d cameraPoseAtTrailStart(const Eigen::Matrix4d &imuToCamera) const override {
        return invertPoseMatrix(poseToWorldToCamera(position(0), orientation(0), imuToCamera));
    }
    bool predictTrackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override {
        KELVARO_FAIL(133);
    }
    Eigen::Vector3d velocity() const override {
        return poses.empty() ? Eigen::Vector3d::Zero() : poses.back().velocity;
    }
    // Searches for the pose nearest in time, including index -1; on a tie the lower index wins. A
    // tolerance of zero or less sets no limit. With poses at 1.0, 1.1 and 1.2 s, a query for 1.12
    // s finds index 0, and a tolerance of 0.01 turns that into no match.
    std::optional<int> findTrailPose(double t, double tolerance) const override {
        std::optional<int> best;
        double bestDistance = 0;
        for (int i = -1; i < trailSize(); ++i) {
            const double distance = std::abs(time(i) - t);
            if (!best || distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        if (best && tolerance > 0 && !(bestDistance <= tolerance)) return std::nullopt;
        return best;
    }
    // One less than the number of poses, since the pose at index -1 is not counted in the trail.
    int trailSize() const override { return poses.empty() ? 0 : static_cast<int>(poses.size()) - 1; }
    Eigen::Vector3d position(int i) const override {
        return poses.empty() ? Eigen::Vector3d::Zero() : entry(i).position;
    }
    Eigen::Vector4d orientation(int i) const override { return poses.empty() ? IDENTITY_ROTATION : entry(i).orientation; }
    double time(int i) const override { return poses.empty() ? -1.0 : entry(i).time; }
    double inputTime(int) const override { KELVARO_FAIL(159); }
    int frameNumber(int i) const override { return poses.empty() ? 0 : entry(i).frameNumber; }

private:
    const TakeOffPose &entry(int i) const {
        // An index below -1 wraps to a very large unsigned value, so the single comparison below
        // catches both ends of the range.
        const auto k = static_cast<std::size_t>(static_cast<unsigned>(i + 1));
        if (k >= poses.size()) throw std::out_of_range("invalid vector subscript");
        return poses[k];
    }

    // Refers to the owner's list, so it follows each replay without copying; the owner must
    // outlive this view.
    const std::vector<TakeOffPose> &poses;
};

// The tracker reads its stationarity limits from the general tracker keys, so the take-off values
// are put there in a private copy, leaving the caller's parameters untouched.
Parameters takeOffParameters(const Parameters &parameters) {
    Parameters copy = parameters;
    copy.tracker.visualStationarityMaxAngle = parameters.odometry.takeOffStationarityMaxAngle;
    copy.tracker.visualStationarityStillTrackRatio = static_cast<float>(parameters.odometry.takeOffStillTrackRatio);
    return copy;
}

class TakeOffInitImpl : public TakeOffInit {
public:
    // The parameters member is initialised before trackerControl, which is built from that
    // adjusted copy and not from the argument p. Gravity points down the world z axis.
    TakeOffInitImpl(const Parameters &p, bool requireGlobalPose, std::unique_ptr<tracker::Tracker> tracker)
        : parameters(takeOffParameters(p)),
          gravity(0, 0, -p.odometry.gravityMagnitude),
          requireGlobalPose(requireGlobalPose),
          requirePosition(p.odometry.gnssHorizontalOnly && poseInputInit(p)),
          trackerControl(tracker ? createTrackerControl(parameters, std::move(tracker)) : createTrackerControl(parameters)),
          predictor(createDisabledOpticalFlowPredictor()),
          accelerometers(checkedCapacity(p.odometry.takeOffHistoryLength, "takeOffHistoryLength"), Eigen::Vector3d::Zero()),
          gyroscopes(checkedCapacity(p.odometry.takeOffHistoryLength, "takeOffHistoryLength"), Eigen::Vector3d::Zero()),
          frames(checkedCapacity(p.odometry.takeOffFrameWindow, "takeOffFrameWindow"), TakeOffFrameRecord()),
          visualizer(poses) {
        // The frame window was range-checked while the rings were built, so the cast is sound
        // here. A replay adds at most one pose per window slot, so the list does not need to grow.
        poses.reserve(static_cast<std::size_t>(p.odometry.takeOffFrameWindow));
    }

    bool isReady() const override { return ready; }
    bool hasOrientation() const override { return referenceOrientation.has_value(); }
    bool hasPosition() const override { return referencePosition.has_value(); }

    // Each finite sample enters the averaging windows, but integration starts only after the first
    // frame; before that just the time is kept, so that the first step has a start. A sample that
    // does not advance the time still counts in the means but is not integrated, and lastImuTime
    // stays as it was.
    void addImuSample(double t, const Eigen::Vector3d &a, const Eigen::Vector3d &g) override {
        // Non-finite readings would poison the window means for its length.
        if (!std::isfinite(t) || !a.allFinite() || !g.allFinite()) return;
        accelerometers.push(a);
        gyroscopes.push(g);
        if (frames.empty()) {
            lastImuTime = t;
            return;
        }
        const double dt = t - lastImuTime;
        if (!(dt > 0)) return;
        preintegration.integrate(dt, a - accelerometerBias, g - gyroscopeBias);
        lastImuTime = t;
    }

    // A frame is ignored until an IMU sample has arrived, because tilt and biases need an
    // accelerometer mean. The debug publisher runs before the tracker and the replay, so it shows
    // the trail as the previous frame left it.
    void addFrame(double t, std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (accelerometers.empty() || !frameSet) return;
        const Eigen::Vector3d accelerometerMean = mean(accelerometers);
        if (debugPublisher) debugPublisher->publishFrame(t, visualizer, *frameSet, nullptr);
        trackerControl->apply(*predictor, frameSet, trackerInput, trackerOutput);

        std::size_t moving = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) moving += frames.at(i).moving ? 1 : 0;
        // Divides by the full window length and not by the frames held so far, so a partly filled
        // window counts its empty places as not moving: 4 moving frames in a window of 10 give
        // 0.4. The current frame is pushed later and counts from the next call on.
        const float fraction = static_cast<float>(moving) / static_cast<float>(parameters.odometry.takeOffFrameWindow);
        if (static_cast<double>(fraction) >= static_cast<double>(parameters.odometry.takeOffMovingFraction)
            && (hasPosition() || !requirePosition) && ((hasPosition() && hasOrientation()) || !requireGlobalPose)) {
            // Nothing clears this again, so a later still period does not withdraw readiness.
            ready = true;
        }

        Eigen::Vector4d orientation;
        bool headingKnown;
        // A full orientation sample takes precedence. Without one, tilt comes from the mean
        // accelerometer direction, or identity when none can be derived, and heading from the
        // heading or magnetometer sample if present.
        if (orientationSample) {
            orientation = *orientationSample;
            headingKnown = true;
        } else {
            const Eigen::Vector4d tilt = gravityOrientation(accelerometerMean).value_or(IDENTITY_ROTATION);
            const HeadingRotation rotation = initialHeadingRotation(tilt, parameters, headingSample, magnetometerSample);
            orientation = rotation.orientation;
            headingKnown = rotation.headingKnown;
        }

        TakeOffFrameRecord record;
        record.time = t;
        record.frameNumber = frameSet->number;
        record.accelerometerMean = accelerometerMean;
        record.gyroscopeMean = mean(gyroscopes);
        // Copied before the reset below, so the record keeps the motion that led up to this frame.
        record.preintegration = preintegration;
        record.orientation = orientation;
        record.headingKnown = headingKnown;
        record.positionUpdated = latestPositionUpdated;
        record.position = latestPosition;
        record.moving = trackerOutput.motion == TrackerControl::MOTION_MOVING;
        frames.push(record);

        // Each sample serves a single frame; left in place, it would mark later frames as having a
        // known heading or a fresh position.
        orientationSample.reset();
        magnetometerSample.reset();
        headingSample.reset();
        latestPositionUpdated = false;

        // Read after the push, so in a full window this is the frame that has just become the
        // oldest. The references move along with the window, and keep their last value when that
        // frame brought no heading or position.
        const TakeOffFrameRecord oldest = frames.oldest();
        if (oldest.headingKnown) referenceOrientation = oldest.orientation;
        if (oldest.positionUpdated) referencePosition = oldest.position;
        // At rest the accelerometer reads the opposite of gravity in body axes, so adding gravity
        // turned into those axes leaves the bias. Held level with a mean of (0, 0, 9.9) and a
        // gravity magnitude of 9.8, the bias is (0, 0, 0.1). The gyroscope mean is taken as bias
        // directly, since a resting device does not turn.
        accelerometerBias = oldest.accelerometerMean + quaternionToRotationMatrix(oldest.orientation) * gravity;
        gyroscopeBias = oldest.gyroscopeMean;
        preintegration.reset();
        // Called for its rebuilt pose list; the returned pose is not needed here.
        replay(preintegration);
    }

    // The orientation waits for the next frame, but the first one also becomes the reference at
    // once, so hasOrientation turns true without waiting for a frame.
    void addPoseSample(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
        const Eigen::Matrix3d &positionCovariance) override {
        addPositionSample(time, position, positionCovariance);
        orientationSample = orientation;
        if (!referenceOrientation) referenceOrientation = orientation;
    }

    void addPositionSample(double, const Eigen::Vector3d &position, const Eigen::Matrix3d &positionCovariance) override {
        latestPosition = position;
        latestPositionUpdated = true;
        // Only the first position sets the reference directly, together with its covariance. Later
        // ones reach it through addFrame, when the frame that recorded them becomes the oldest in
        // the window.
        if (!referencePosition) {
            referencePosition = position;
            firstPositionCovariance = positionCovariance;
        }
    }

    void addHeadingSample(const HeadingSample &sample) override {
        headingSample = InitHeadingSample{sample.time, sample.headingDegrees};
    }

    void addMagnetometerSample(double time, const Eigen::Vector3d &magnetometer, double declinationDegrees) override {
        magnetometerSample = InitMagnetometerSample{time, magnetometer, declinationDegrees};
    }

    // Readiness is set only in addFrame, which then pushes its frame, so the replay has at least
    // one record to start from. Before that the orientation is all zeros, which is not a valid
    // rotation, and callers must not use it as one.
    TakeOffInitResult result() override {
        TakeOffInitResult r;
        if (!ready) {
            r.orientation.setZero();
            return r;
        }
        // Includes the IMU motion since the newest frame, so the pose belongs to the last
        // integrated sample and not to the last frame.
        const TakeOffPose pose = replay(preintegration);
        r.ok = true;
        r.position = pose.position;
        r.orientation = pose.orientation;
        r.velocity = pose.velocity;
        r.headingKnown = hasOrientation();
        r.positionKnown = hasPosition();
        return r;
    }

    // Writes whichever parts are known and leaves the other outputs untouched, so the caller must
    // initialise them; true means that both position and orientation were written.
    bool preInitializationPose(
        Eigen::Vector3d &position, Eigen::Vector4d &orientation, Eigen::Matrix3d &positionCovariance) const override {
        if (referencePosition) {
            position = *referencePosition;
            positionCovariance = firstPositionCovariance;
        }
        if (referenceOrientation) orientation = *referenceOrientation;
        return referencePosition && referenceOrientation;
    }

    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

private:
    static bool poseInputInit(const Parameters &) {
        // No configuration key asks for pose-input initialisation (see VIO
        // initialisation), so a position is never required by it.
        return false;
    }

    // Dead-reckons the frame window from rest at its oldest frame, then the
    // IMU since the newest frame; rebuilds the pose list.
    TakeOffPose replay(const ImuPreintegration &sinceNewest) {
        const TakeOffFrameRecord oldest = frames.oldest();
        TakeOffPose pose;
        pose.orientation = referenceOrientation ? removeRelativeYaw(*referenceOrientation, oldest.orientation)
                                                : oldest.orientation;
        pose.position = referencePosition.value_or(Eigen::Vector3d::Zero());
        poses.clear();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const TakeOffFrameRecord &record = frames.at(i);
            pose = record.preintegration.compose(pose, record.time, record.frameNumber, gravity);
            poses.push_back(pose);
        }
        // Time and frame number are passed as 0 because this last pose belongs to no frame; it is
        // returned without joining the pose list.
        return sinceNewest.compose(pose, 0.0, 0, gravity);
    }

    const Parameters parameters;
    const Eigen::Vector3d gravity;
    bool ready = false;
    const bool requireGlobalPose;
    const bool requirePosition;
    std::unique_ptr<TrackerControl> trackerControl;
    std::unique_ptr<OpticalFlowPredictorCallbacks> predictor;
    Ring<Eigen::Vector3d> accelerometers;
    Ring<Eigen::Vector3d> gyroscopes;
    Ring<TakeOffFrameRecord> frames;
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    double lastImuTime = -1.0;
    std::optional<InitMagnetometerSample> magnetometerSample;
    std::optional<InitHeadingSample> headingSample;
    std::optional<Eigen::Vector4d> orientationSample;
    bool latestPositionUpdated = false;
    Eigen::Vector3d latestPosition = Eigen::Vector3d::Zero();
    std::optional<Eigen::Vector3d> referencePosition;
    std::optional<Eigen::Vector4d> referenceOrientation;
    Eigen::Matrix3d firstPositionCovariance = Eigen::Matrix3d::Zero();
    DebugPublisher *debugPublisher = nullptr;
    std::vector<TakeOffPose> poses;
    // Declared after poses, which it refers to.
    Visualizer visualizer;
    ImuPreintegration preintegration;
    TrackerControl::Input trackerInput;
    TrackerControl::Output trackerOutput;
};

} // namespace

// The null tracker makes the constructor choose the createTrackerControl overload that takes
// parameters alone.
std::unique_ptr<TakeOffInit> createTakeOffInit(const Parameters &parameters, bool requireGlobalPose) {
    return std::make_unique<TakeOffInitImpl>(parameters, requireGlobalPose, nullptr);
}

std::unique_ptr<TakeOffInit> createTakeOffInit(
    const Parameters &parameters, bool requireGlobalPose, std::unique_ptr<tracker::Tracker> tracker) {
    return std::make_unique<TakeOffInitImpl>(parameters, requireGlobalPose, std::move(tracker));
}

} // namespace odometry
} // namespace kelvaro
