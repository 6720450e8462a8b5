/*
 * Assembles the filter's first state from the latest sensor samples. The add and set methods store
 * their input and, where a take-off initialiser exists, most of them forward it; tryInitialize
 * then decides on each synchronised sample. While the take-off initialiser exists it alone
 * decides. Otherwise a held pose with orientation is tried first, then the aligned orientation of
 * a moving start, then the accelerometer's gravity direction, and the last two are turned about
 * the vertical by the heading sources. setStartMotion must run before tryInitialize for the same
 * sample, because a moving state is matched by its time.
 */
#include "odometry/session/vio_init.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/math/quaternion.hpp"
#include "odometry/session/takeoff_init.hpp"
#include "odometry/sync/back_end.hpp"
#include "parameters/parameter_validation.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

AccelerometerSmoother::~AccelerometerSmoother() = default;
VioInit::~VioInit() = default;

namespace {

constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;
// Velocity sigma of a start from an externally given pose.
constexpr double EXTERNAL_START_VELOCITY_SIGMA = 0.01;
// Velocity sigma of a moving start whose motion could not be aligned: it
// starts from zero velocity without trusting it.
constexpr double UNALIGNED_START_VELOCITY_SIGMA = 1.0;
// The window is pruned only past this many records, so pruning runs rarely.
constexpr std::size_t SMOOTHER_PRUNE_SIZE = 2000;

// Tells whether a position is configured: a list of any other length, including an empty one,
// counts as not set.
bool hasThreeValues(const std::vector<double> &values) { return values.size() == 3; }

// Counter-clockwise for a positive angle in radians: an angle of pi/2 takes (1, 0, 0) to (0, 1,
// 0).
Eigen::Matrix3d rotationAboutZ(double angle) {
    Eigen::Matrix3d r;
    r << std::cos(angle), -std::sin(angle), 0, std::sin(angle), std::cos(angle), 0, 0, 0, 1;
    return r;
}

// Keeps records in arrival order and selects the window at read time. Records older than the
// window may therefore stay in the list, which matters to hasEnoughData and to the fallback in
// windowSum.
class AccelerometerSmootherImpl : public AccelerometerSmoother {
public:
    AccelerometerSmootherImpl(double windowSeconds, double minSpanSeconds,
        const std::optional<Eigen::Vector3d> &fixedAcceleration)
        : windowSeconds(windowSeconds), minSpanSeconds(minSpanSeconds), fixedAcceleration(fixedAcceleration) {}

    // Assigning a fresh vector, unlike vector::clear, also gives up the grown storage.
    void clear() override { records = std::vector<Record>(); }

    // The span runs from the oldest record held, not from the start of the window, so it can
    // exceed the window until a prune. Directly after a prune the oldest record is less than
    // windowSeconds old.
    bool hasEnoughData(double time) const override {
        return !records.empty() && time - records.front().time >= minSpanSeconds;
    }

    void addSample(const SyncedSample &sample) override {
        records.push_back({sample.time, sample.accelerometer});
        if (records.size() <= SMOOTHER_PRUNE_SIZE) return;
        const std::size_t first = firstInWindow(sample.time);
        // With no record inside the window, first equals the record count and nothing is erased,
        // so pruning cannot empty the list.
        if (first > 0 && first < records.size()) records.erase(records.begin(), records.begin() + first);
    }

    // A sum serves as well as a mean because gravityOrientation uses only the direction. With no
    // records the result is zero, which gravityOrientation turns into an empty orientation and
    // tryInitialize into VIO_INIT_NEEDS_IMU.
    Eigen::Vector3d windowSum(double time, bool allowFixed) const override {
        if (fixedAcceleration && allowFixed) {
            const Eigen::Vector3d &a = *fixedAcceleration;
            util::warnf("%s: -initPoseAcceleration=[%.2f, %.2f, %.2f]", "VIO init", a.x(), a.y(), a.z());
            return a;
        }
        std::size_t first = firstInWindow(time);
        // When every record is older than the window, all of them are summed rather than none, so
        // old data still gives a direction.
        if (first >= records.size()) first = 0;
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (std::size_t i = first; i < records.size(); ++i) sum += records[i].accelerometer;
        return sum;
    }

private:
    struct Record {
        double time;
        Eigen::Vector3d accelerometer;
    };

    // Index of the first record younger than the window; the record count
    // when there is none.
    std::size_t firstInWindow(double time) const {
        // Relies on records being in time order, since everything after the first match counts as
        // inside. With a window of 1 s, time 10 and records at 8.5, 9.2 and 9.9, the ages are 1.5,
        // 0.8 and 0.1, so the index is 1.
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (time - records[i].time < windowSeconds) return i;
        }
        return records.size();
    }

    double windowSeconds;
    double minSpanSeconds;
    std::optional<Eigen::Vector3d> fixedAcceleration;
    std::vector<Record> records;
};

struct HeldVelocitySample {
    double time = 0;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    std::uint8_t flag = 0;
};

// Orientations here turn world vectors into the device frame, so the transposed matrix takes
// device vectors, such as the forward axis, into the world. Samples given as device-to-world are
// conjugated on entry.
class VioInitImplementation : public VioInit {
public:
    // Keeps a pointer to the parameters, which must outlive this object. wasInitialized says
    // whether a given start pose counts as known in the global frame; it does not mark this object
    // as initialised.
    VioInitImplementation(const Parameters &parameters, const Eigen::Vector3d *initialPosition,
        const Eigen::Vector4d *initialOrientation, bool enableTakeOff, bool wasInitialized)
        : parameters(&parameters), wasInitialized(wasInitialized) {
        const auto &o = parameters.odometry;
        accelerometers = createAccelerometerSmoother(o.vioInitAccelerationWindow, o.vioInitAccelerationMinSpan, {});
        // No configuration key asks for pose-input initialisation; only
        // waiting for a position (and a velocity) raises the mode.
        const bool poseInputInit = false;
        // Mode 0 waits for no global source, mode 1 can wait for a position and a heading, and
        // mode 2 also for a velocity. checkReadiness applies these waits only where the matching
        // sensor is enabled.
        if (o.vioInitWaitForVelocity) {
            initMode = 2;
        } else if (o.vioInitWaitForPosition || (poseInputInit && !o.headingAlignmentByMotion)) {
            initMode = 1;
        } else {
            initMode = 0;
        }
        if (initialPosition && initialOrientation) {
            // With take-off or heading alignment by motion the given pose is not stored; its
            // presence only raises the mode to 2. It is also ignored when the configuration
            // already asks to wait, so a stored start pose implies mode 0.
            if (o.useTakeOffInit || o.headingAlignmentByMotion) {
                initMode = 2;
            } else if (initMode == 0) {
                this->initialPosition = *initialPosition;
                this->initialOrientation = *initialOrientation;
            }
        }
        if (o.useTakeOffInit && enableTakeOff) takeOff = createTakeOffInit(parameters, initMode != 0);
        validateHeadingFromVelocity(parameters);
    }

    // The pose, magnetometer and heading samples and the given start pose survive, so the next
    // start can use them at once. The take-off initialiser is dropped and not rebuilt, so later
    // attempts take the ordinary path. Forgetting the start motion means a still start is assumed
    // until setStartMotion is called again.
    void reset() override {
        takeOff.reset();
        velocitySample.reset();
        accelerometers->clear();
        startMotion.reset();
        motionState.reset();
        initialized = false;
    }

    bool isInitialized() const override { return initialized; }

    void addPoseSample(const slam::PoseSample &sample) override {
        const bool positionOnly = slam::poseSampleHasNoOrientation(sample);
        // With external orientation disabled a full pose is dropped whole, including its position;
        // samples holding just a position are still accepted.
        if (!positionOnly && !parameters->odometry.useExternalPoseOrientation) return;
        poseSample = sample;
        if (!takeOff) return;
        if (positionOnly) {
            takeOff->addPositionSample(sample.time, sample.position, sample.positionCovariance);
        } else {
            takeOff->addPoseSample(
                sample.time, sample.position, quaternionConjugate(sample.orientation), sample.positionCovariance);
        }
    }

    void addMagnetometerSample(double time, const Eigen::Vector3d &magnetometer, double declinationDegrees) override {
        const auto &o = parameters->odometry;
        if (!o.useMagnetometer || !o.magnetometerInitHeading) return;
        magnetometerSample = InitMagnetometerSample{time, magnetometer, declinationDegrees};
        if (takeOff) takeOff->addMagnetometerSample(time, magnetometer, declinationDegrees);
    }

    // Unlike velocity samples, held heading and magnetometer samples are not checked for age: the
    // latest one stays in use until replaced.
    void addHeadingSample(double time, float headingDegrees) override {
        if (!parameters->odometry.useHeading) return;
        headingSample = InitHeadingSample{time, headingDegrees};
        if (takeOff) takeOff->addHeadingSample(TakeOffInit::HeadingSample{time, headingDegrees});
    }

    std::uint8_t addVelocitySample(double time, const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance,
        std::uint8_t flag) override {
        if (parameters->odometry.useVelocity) velocitySample = HeldVelocitySample{time, velocity, covariance, flag};
        return flag;
    }

    void setFromExternalPose(bool value) override { fromExternalPose = value; }

    void setStartMotion(StartMotion motion, const MotionStartState *state) override {
        startMotion = motion;
        if (state) {
            motionState = *state;
        } else {
            motionState.reset();
        }
    }

    // Every sample feeds the accelerometer window, but past the take-off branch a start is
    // attempted only when a frame set is present. Each refusal after that stores its reason in
    // readiness, which success leaves unchanged.
    std::int32_t tryInitialize(const SyncedSample &sample, VioInitResult &result) override {
        const auto &o = parameters->odometry;
        result.initialized = false;
        if (o.useVelocity && sample.hasVelocity) {
            const VelocitySample &v = sample.velocity;
            velocitySample = HeldVelocitySample{v.time, v.velocity, v.covariance, std::uint8_t(v.generated ? 1 : 0)};
        }
        if (takeOff) return tryTakeOff(sample, result);
        // Samples with non-finite accelerometer readings would poison the
        // gravity direction for the whole window.
        if (sample.accelerometer.allFinite()) accelerometers->addSample(sample);
        if (!sample.frameSet) return 0;
        // The absolute difference also drops a velocity dated too far after the frame. This runs
        // before the readiness checks, so a stale velocity counts as missing there.
        if (velocitySample && std::abs(velocitySample->time - sample.time) > o.auxiliarySampleMaxAge) {
            velocitySample.reset();
        }

        bool positionKnown = false;
        VioInitPose &pose = result.pose;
        // A full pose needs neither the accelerometer window nor the motion judgement. It is
        // passed over when mode 2 still lacks its velocity; the other branch then runs and
        // checkReadiness can report the missing velocity.
        if (poseSample && !slam::poseSampleHasNoOrientation(*poseSample)
            && !(initMode == 2 && o.useVelocity && !velocitySample)) {
            pose = VioInitPose();
            pose.position = poseSample->position;
            pose.orientation = quaternionConjugate(poseSample->orientation);
            pose.hasVelocity = false;
            pose.velocitySigma = -1.0;
            pose.headingKnown = true;
            pose.fromExternalPose = false;
            positionKnown = true;
        } else {
            // A moving start takes its orientation from the alignment of its
            // motion; the others the accelerometer's gravity direction.
            const MotionStartState *moving = nullptr;
            // An unset optional compares unequal to every enumerator, so when setStartMotion was
            // never called neither this test nor the next holds and the gravity start proceeds.
            if (startMotion == StartMotion::UNDECIDED) {
                readiness = VIO_INIT_JUDGING_MOTION;
                return 0;
            }
            if (startMotion == StartMotion::MOVING) {
                // The times must be exactly equal: a state aligned for an earlier frame would give
                // an orientation and velocity the device no longer has.
                if (!motionState || motionState->time != sample.time) {
                    readiness = VIO_INIT_ALIGNING_MOTION;
                    return 0;
                }
                moving = &*motionState;
            }
            const Eigen::Vector3d a = accelerometers->windowSum(sample.time, true);
            const std::optional<Eigen::Vector4d> q =
                moving ? std::optional<Eigen::Vector4d>(moving->orientation) : gravityOrientation(a);
            // Without a gravity direction there is no orientation to start
            // from: wait for more (valid) accelerometer data.
            if (!q) {
                readiness = VIO_INIT_NEEDS_IMU;
                return 0;
            }
            // A heading sample helps only if the forward axis has a usable horizontal direction
            // under q, the same 0.1 limit that initialHeadingRotation applies.
            const bool forwardOk = headingSample && imuForwardDirection(*q).has_value();
            const std::int32_t code = checkReadiness(sample, forwardOk);
            if (code != VIO_INIT_READY) {
                readiness = code;
                return 0;
            }
            positionKnown = buildInitialPose(*q, pose);
            if (moving) {
                // The heading sources turn the world about the vertical; the
                // velocity turns with it.
                const Eigen::Matrix3d turn =
                    quaternionToRotationMatrix(pose.orientation).transpose() * quaternionToRotationMatrix(*q);
                // The product goes from the old world to the device and on to the new world. If
                // initialHeadingRotation used an angle of 90 degrees, turn is a rotation by -90
                // degrees and a velocity of (1, 0, 0) becomes (0, -1, 0).
                pose.velocity = turn * moving->velocity;
                pose.hasVelocity = true;
                pose.velocitySigma = moving->velocitySigma;
            } else if (startMotion == StartMotion::UNALIGNED) {
                pose.hasVelocity = true;
                pose.velocity.setZero();
                pose.velocitySigma = UNALIGNED_START_VELOCITY_SIGMA;
            }
        }
        result.initialized = true;

        // A measured velocity has a world direction, which fits the state only once the heading is
        // known. Moving and unaligned starts already set hasVelocity and so keep their own
        // velocity and sigma.
        if (!pose.hasVelocity && pose.headingKnown && velocitySample) {
            pose.velocity = velocitySample->velocity;
            pose.hasVelocity = true;
        }
        pose.fromExternalPose = fromExternalPose;
        if (fromExternalPose) pose.velocitySigma = EXTERNAL_START_VELOCITY_SIGMA;

        initialized = true;
        accelerometers->clear();

        // Code 1 covers a missing heading or position even if a velocity is set. An unaligned
        // start with both known returns 3, because its zero velocity counts as a velocity.
        if (pose.headingKnown && positionKnown) return pose.hasVelocity ? 3 : 2;
        return 1;
    }

    bool preInitializationPose(
        Eigen::Vector3d &position, Eigen::Vector4d &orientation, Eigen::Matrix3d &covariance) const override {
        return takeOff && takeOff->preInitializationPose(position, orientation, covariance);
    }

    std::int32_t lastReadiness() const override { return readiness; }

    void setDebugPublisher(DebugPublisher *publisher) override {
        debugPublisher = publisher;
        if (takeOff) takeOff->setDebugPublisher(publisher);
    }

private:
    // The take-off initialiser decides; its state is complete, with velocity.
    std::int32_t tryTakeOff(const SyncedSample &sample, VioInitResult &result) {
        takeOff->addImuSample(sample.time, sample.accelerometer, sample.gyroscope);
        if (sample.frameSet) takeOff->addFrame(sample.time, sample.frameSet);
        const TakeOffInitResult r = takeOff->result();
        if (!r.ok) return 0;
        VioInitPose &pose = result.pose;
        pose = VioInitPose();
        pose.position = r.position;
        pose.orientation = r.orientation;
        pose.velocity = r.velocity;
        pose.hasVelocity = true;
        pose.velocitySigma = -1.0;
        pose.headingKnown = r.headingKnown;
        pose.fromExternalPose = false;
        result.initialized = true;
        initialized = true;
        accelerometers->clear();
        if (pose.headingKnown && r.positionKnown) return 3;
        return 1;
    }

    // The device's forward axis in world x-y, when it is not too vertical.
    std::optional<Eigen::Vector2d> imuForwardDirection(const Eigen::Vector4d &q) const {
        const Eigen::Vector3d f = quaternionToRotationMatrix(q).transpose() * parameters->imuForward;
        // For a unit forward axis, a horizontal part of 0.1 is about 5.7 degrees from vertical;
        // closer than that, its horizontal direction is mostly noise.
        if (f.head<2>().norm() < 0.1) return std::nullopt;
        return Eigen::Vector2d(f.x(), f.y());
    }

    // The order decides which reason is reported when several things are missing: accelerometer
    // data first, then pose, velocity and heading.
    std::int32_t checkReadiness(const SyncedSample &sample, bool forwardOk) const {
        const auto &o = parameters->odometry;
        if (!accelerometers->hasEnoughData(sample.time)) return VIO_INIT_NEEDS_IMU;
        if (o.headingFromVelocity) {
            if (!poseSample) return VIO_INIT_NEEDS_POSE;
            if (!velocitySample) return VIO_INIT_NEEDS_VELOCITY;
            // The direction of a slow velocity is a poor heading. The norm covers all three axes:
            // (0.6, 0.6, 0) has about 0.85 and is refused, while (1, 0.5, 0) has about 1.12 and
            // passes.
            if (velocitySample->velocity.norm() < 1.0) return VIO_INIT_VELOCITY_TOO_SMALL;
        }
        if (initMode != 0 && o.useGnss && !poseSample) return VIO_INIT_NEEDS_POSE;
        if (initMode == 2 && o.useVelocity && !velocitySample) return VIO_INIT_NEEDS_VELOCITY;
        if (initMode != 0) {
            // With the heading aligned by motion the travelled path gives the
            // heading once the filter runs: waiting for another source kept a
            // session restarted with positions-only fixes from ever starting.
            const bool hasHeadingSource = o.headingAlignmentByMotion
                || (o.useHeading && headingSample && forwardOk) || initialOrientation
                || (o.useMagnetometer && o.magnetometerInitHeading && magnetometerSample)
                || (o.useVelocity && o.headingFromVelocity && velocitySample);
            // A non-zero fixed offset is accepted as a heading in itself, matching
            // initialHeadingRotation, which applies it without any sample.
            if (!hasHeadingSource && o.headingOffsetDegrees == 0.0f) return VIO_INIT_NEEDS_HEADING;
        }
        return VIO_INIT_READY;
    }

    // Fills the pose from the gravity orientation q; returns whether the
    // position is known.
    bool buildInitialPose(const Eigen::Vector4d &q, VioInitPose &pose) const {
        const auto &o = parameters->odometry;
        pose = VioInitPose();
        bool positionKnown = false;
        if (o.headingFromVelocity && velocitySample && poseSample) {
            const Eigen::Vector3d &v = velocitySample->velocity;
            const Eigen::Vector3d f = quaternionToRotationMatrix(q).transpose() * parameters->imuForward;
            // Angle that turns the forward axis onto the direction of travel: forward at 30
            // degrees and velocity at 90 give 60. The rotation is transposed below because
            // orientations map world to device.
            const double angle = std::atan2(v.y(), v.x()) - std::atan2(f.y(), f.x());
            const Eigen::Vector4d y = rotationMatrixToQuaternion(rotationAboutZ(angle).transpose());
            pose.orientation = removeRelativeYaw(y, q);
            pose.headingKnown = true;
            pose.position = poseSample->position;
        } else {
            const HeadingRotation rotation = initialHeadingRotation(q, *parameters, headingSample, magnetometerSample);
            pose.orientation = rotation.orientation;
            pose.headingKnown = rotation.headingKnown;
        }
        if (poseSample) {
            pose.position = poseSample->position;
            pose.positionTime = poseSample->time;
            positionKnown = true;
        } else if (initialPosition) {
            // Positions are taken in rising priority: the given start position serves only without
            // a pose sample, and a configured position replaces either one.
            pose.position = *initialPosition;
            positionKnown = wasInitialized;
        }
        if (hasThreeValues(o.initialPosition)) {
            pose.position = Eigen::Vector3d(o.initialPosition[0], o.initialPosition[1], o.initialPosition[2]);
            // The configured position belongs to no sample, so the time of a held pose must not
            // stay attached to it.
            pose.positionTime.reset();
            positionKnown = true;
        }
        if (initialOrientation) {
            pose.orientation = removeRelativeYaw(*initialOrientation, pose.orientation);
            // Replaces the flag set above: with a given orientation the heading counts as known
            // only if wasInitialized, whichever heading source was applied before.
            pose.headingKnown = wasInitialized;
        }
        return positionKnown;
    }

    std::int32_t readiness = VIO_INIT_NOT_TRIED;
    const Parameters *parameters;
    std::unique_ptr<AccelerometerSmoother> accelerometers;
    std::optional<slam::PoseSample> poseSample;
    std::optional<HeldVelocitySample> velocitySample;
    std::optional<InitMagnetometerSample> magnetometerSample;
    std::optional<InitHeadingSample> headingSample;
    bool initialized = false;
    std::optional<Eigen::Vector3d> initialPosition;
    std::optional<Eigen::Vector4d> initialOrientation;
    bool wasInitialized;
    std::int32_t initMode = 0;
    bool fromExternalPose = false;
    // Unset: no motion initialiser judges the start (a still start assumed).
    std::optional<StartMotion> startMotion;
    std::optional<MotionStartState> motionState;
    DebugPublisher *debugPublisher = nullptr;
    std::unique_ptr<TakeOffInit> takeOff;
};

} // namespace

std::unique_ptr<AccelerometerSmoother> createAccelerometerSmoother(
    double windowSeconds, double minSpanSeconds, const std::optional<Eigen::Vector3d> &fixedAcceleration) {
    return std::make_unique<AccelerometerSmootherImpl>(windowSeconds, minSpanSeconds, fixedAcceleration);
}

std::unique_ptr<VioInit> createVioInit(const Parameters &parameters, const Eigen::Vector3d *initialPosition,
    const Eigen::Vector4d *initialOrientation, bool enableTakeOff, bool wasInitialized) {
    return std::make_unique<VioInitImplementation>(
        parameters, initialPosition, initialOrientation, enableTakeOff, wasInitialized);
}

// The shortest arc has its axis in the horizontal plane, so the z component is zero and the
// heading is arbitrary until a heading source turns it. For a = (0, 9.81, 0) the result is about
// (0.707, -0.707, 0, 0); the length of a has no influence.
std::optional<Eigen::Vector4d> gravityOrientation(const Eigen::Vector3d &a) {
    if (!a.allFinite() || !(a.squaredNorm() > 0.0)) return std::nullopt;
    const Eigen::Quaterniond q = Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), a);
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// A magnetometer sample takes precedence over a heading sample, and the fixed offset is added to
// either or used alone. The angle may leave the range of +/-180 degrees, which does no harm
// because it enters only through sine and cosine.
HeadingRotation initialHeadingRotation(const Eigen::Vector4d &q, const Parameters &parameters,
    const std::optional<InitHeadingSample> &heading, const std::optional<InitMagnetometerSample> &magnetometer) {
    const double offset = parameters.odometry.headingOffsetDegrees * DEGREES_TO_RADIANS;
    const bool offsetSet = parameters.odometry.headingOffsetDegrees != 0.0f;
    const Eigen::Matrix3d r = quaternionToRotationMatrix(q);
    double angle = 0.0;
    if (magnetometer) {
        const Eigen::Vector3d h = r.transpose() * magnetometer->magnetometer;
        angle = std::atan2(h.y(), h.x()) - headingToMathAngle(magnetometer->declinationDegrees) + offset;
    } else if (heading) {
        const Eigen::Vector3d f = r.transpose() * parameters.imuForward;
        if (f.head<2>().norm() >= 0.1) {
            // The forward axis ends at its old angle minus this one. With forward at 90 degrees, a
            // target of 30 and no offset, the angle is 60 and forward lands on 30; an offset of 10
            // makes it 70 and forward lands on 20.
            angle = std::atan2(f.y(), f.x()) - headingToMathAngle(heading->headingDegrees) + offset;
        } else if (offsetSet) {
            angle = offset;
        } else {
            return {q, false};
        }
    } else if (offsetSet) {
        angle = offset;
    } else {
        return {q, false};
    }
    // Multiplying on the right turns the world about its vertical before r applies. The vertical
    // is unchanged by that turn, so the gravity direction found from the accelerometer is kept.
    return {rotationMatrixToQuaternion(r * rotationAboutZ(angle)), true};
}

} // namespace odometry
} // namespace kelvaro
