/*
 * Fills the gaps between back-end outputs by dead reckoning: IMU pairs are integrated from the
 * newest applied output to answer trigger requests, while a frame request is normally answered by
 * the back end's own output. IMU pairs, outputs, frame times and triggers are all queued under
 * stateMutex, and each arrival runs update(), which first rebases on outputs that are due and then
 * serves the triggers it can. Finished outputs leave in time order through publish() into a queue
 * with its own outputMutex, from which popOutput() reads. Frame and trigger requests are turned
 * away until a first output has been applied.
 */
#include "odometry/control/front_end.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <queue>
#include <vector>

#include "odometry/math/quaternion.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

FrontEnd::~FrontEnd() = default;

namespace {

// Far below real times, so std::max and the "older than" comparisons work on unset times without a
// special case.
constexpr double NO_TIME = -1e100;
// IMU pairs (and frame requests) this far behind the newest pair are no
// longer reached by any back-end output the control delivers; they are
// dropped instead of piling up while the back end reports no tracking.
constexpr double IDLE_IMU_HORIZON_SECONDS = 10.0;

// The default orientation is the zero quaternion, not identity. As a returned state it means "no
// state", and in Propagator::correction it means "no correction active".
struct State {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero(); // (w, x, y, z)
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // Expressed in the world frame: integrate() rotates the bias-free gyroscope rate by the
    // transposed rotation before storing it.
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
};

// A zero quaternion comes back unchanged instead of as 0/0, so it keeps its meaning as a marker.
Eigen::Vector4d normalizedIfPossible(const Eigen::Vector4d &q) {
    const double n2 = q.squaredNorm();
    return n2 > 0 ? Eigen::Vector4d(q / std::sqrt(n2)) : q;
}

// a - b; the rotation takes a's orientation to b's.
State stateDifference(const State &a, const State &b) {
    State d;
    d.time = 0;
    d.position = a.position - b.position;
    d.velocity = a.velocity - b.velocity;
    d.angularVelocity = a.angularVelocity - b.angularVelocity;
    d.acceleration = a.acceleration - b.acceleration;
    // With unit quaternions, conj(d) * b gives a again. correctedState() relies on this order:
    // applying the conjugate of the full correction to the new orientation returns the old one.
    d.orientation = normalizedIfPossible(quaternionMultiply(b.orientation, quaternionConjugate(a.orientation)));
    return d;
}

// Integrates IMU pairs forward from a base output. Pairs before `cursor` are already in `state`
// but are kept, because rebase() must replay those later than a new base. Pairs must be added in
// time order, since the loops stop at the first one that is too late.
class Propagator {
public:
    // The world z axis points up. At rest the rotated accelerometer reading is +g along z, and
    // adding this vector brings the acceleration to zero.
    explicit Propagator(double gravityMagnitude) : gravity(0, 0, -gravityMagnitude) {
        state.orientation = Eigen::Vector4d(1, 0, 0, 0);
    }

    void addSample(const ImuPair &sample) { samples.push_back(sample); }

    // Drops pairs older than `before` (integrating them first, so the state
    // stays the one the kept pairs continue).
    void dropOlderThan(double before) {
        std::size_t k = 0;
        while (k < samples.size() && samples[k].time < before) {
            if (initialized && k >= cursor) integrate(samples[k]);
            ++k;
        }
        if (k == 0) return;
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k));
        // The cursor is an index, so it moves with the erased front: cursor 5 with 3 pairs dropped
        // becomes 2. With cursor 2 and 5 dropped, the loop above integrated pairs 2 to 4, so the
        // next pair to integrate is at 0.
        cursor = cursor > k ? cursor - k : 0;
    }

    std::size_t sampleCount() const { return samples.size(); }

    // The corrected state at the last IMU pair at or before t; a zero
    // quaternion means no state.
    State stateAt(double t) {
        if (!initialized) return State();
        // The state only moves forward here, so a t it has already reached or passed gets the
        // state as it stands.
        if (state.time >= t) return correctedState();
        // With no pair left beyond the state, t is not covered yet and the caller gets the "no
        // state" value.
        if (cursor >= samples.size()) return State();
        // There is no interpolation between pairs: with pairs at 1.00, 1.01 and 1.02, a t of 1.015
        // gets the state at 1.01.
        while (cursor < samples.size() && samples[cursor].time <= t) {
            integrate(samples[cursor]);
            ++cursor;
        }
        return correctedState();
    }

    // Makes o the new base. Pairs up to o.time are used up, and later ones that the old state had
    // integrated are replayed from o, so the state returns to the time it had reached. The gap
    // between old and new estimate at that time can then be faded out over blendTime.
    void rebase(const Output &o, double blendTime, double maxJump) {
        std::size_t k = 0;
        while (k < samples.size() && samples[k].time <= o.time) {
            // The old state follows them; only a fully integrated stretch
            // counts as covered below.
            if (initialized && k >= cursor) integrate(samples[k]);
            ++k;
        }
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k));
        // The old state had not passed all pairs up to o.time, for example cursor 3 with k 5.
        // There is nothing later to replay, so o is taken over without blending.
        if (cursor < k) {
            cursor = 0;
            setFromOutput(o);
        } else {
            cursor -= k;
            // Must be read before setFromOutput(), which overwrites the state and clears the
            // correction. It includes what is left of an earlier blend, so a new blend starts from
            // what was last handed out.
            const State previous = correctedState();
            setFromOutput(o);
            // With cursor 8 and k 5, the three kept pairs are replayed here, which puts `previous`
            // and `current` at the same time and makes them comparable.
            for (std::size_t i = 0; i < cursor; ++i) integrate(samples[i]);
            if (blendTime > 0) {
                const State current = correctedState();
                const State difference = stateDifference(previous, current);
                // A negative maxJump means no limit. Otherwise squared distances are compared:
                // with a limit of 0.5, a position gap of 0.6 (0.36 against 0.25) is not blended
                // and the new pose applies at once. An adopted external pose also applies at once.
                if (!o.externalPoseAdopted && (maxJump < 0 || maxJump * maxJump > difference.position.squaredNorm())) {
                    correction = difference;
                    blendDuration = blendTime;
                    remainingBlend = blendTime;
                } else {
                    correction.orientation.setZero();
                }
            }
        }
        initialized = true;
    }

private:
    bool correctionActive() const { return correction.orientation.squaredNorm() != 0.0; }

    void integrate(const ImuPair &sample) {
        const double dt = sample.time - state.time;
        state.time = sample.time;
        // A pair not later than the state adds no motion.
        if (dt <= 0) return;
        const Eigen::Vector3d w = sample.gyroscope - gyroscopeBias;
        const Eigen::Vector4d q = quaternionTransitionMatrix(w, dt) * state.orientation;
        // Uses the velocity from before this step, so the order of the updates matters: velocity 2
        // and dt 0.01 move the position by 0.02, whatever this pair's acceleration. The
        // acceleration below, in contrast, uses the orientation already turned by this pair.
        state.position += dt * state.velocity;
        const Eigen::Matrix3d rt = quaternionToRotationMatrix(q).transpose();
        state.acceleration = rt * (sample.accelerometer - accelerometerBias) + gravity;
        state.velocity += dt * state.acceleration;
        state.orientation = q;
        state.angularVelocity = rt * w;
        // The blend runs down in IMU time, not in calls. Clearing the orientation at the end makes
        // correctedState() return the plain state again.
        if (remainingBlend > 0) {
            remainingBlend -= dt;
            if (remainingBlend <= 0) {
                remainingBlend = 0;
                correction.orientation.setZero();
            }
        }
    }

    // Adds the remaining share c of the correction to the state: 1 right after a rebase, falling
    // to 0. The raw `state` is not changed, so integration continues from the back end's values
    // and not from the smoothed ones.
    State correctedState() const {
        if (!correctionActive()) return state;
        const double c = remainingBlend / blendDuration;
        State s = state;
        s.position += c * correction.position;
        s.velocity += c * correction.velocity;
        // Shorter-arc interpolation from the correction (c = 1) to identity.
        const Eigen::Vector4d identity(1, 0, 0, 0);
        // The scalar part is the dot product with identity, that is, the cosine of the angle
        // between the two quaternions.
        const double d = correction.orientation(0);
        double wc;
        double wi;
        // Close to identity sin(a) approaches 0 and would be divided by, so linear weights are
        // used.
        if (std::abs(d) >= 1.0 - 2.220446049250313e-16) {
            wc = c;
            wi = 1.0 - c;
        } else {
            const double a = std::acos(std::abs(d));
            // With an angle a of 60 degrees and c = 0.5, both weights are sin 30 / sin 60, about
            // 0.577.
            wc = std::sin(c * a) / std::sin(a);
            wi = std::sin((1.0 - c) * a) / std::sin(a);
        }
        // q and -q are the same rotation. Flipping the identity weight for a negative dot product
        // keeps the interpolation on the shorter way round.
        if (d < 0) wi = -wi;
        const Eigen::Vector4d qc = wc * correction.orientation + wi * identity;
        s.orientation = normalizedIfPossible(quaternionMultiply(quaternionConjugate(qc), state.orientation));
        // The rate is taken back to the IMU frame with the uncorrected orientation and then to the
        // world frame with the corrected one, so it matches the orientation in s.
        s.angularVelocity = quaternionToRotationMatrix(s.orientation).transpose()
            * quaternionToRotationMatrix(state.orientation) * state.angularVelocity;
        return s;
    }

    // Also takes over the biases, which apply to the pairs integrated from here on, and ends a
    // running correction.
    void setFromOutput(const Output &o) {
        state.time = o.time;
        state.position = o.pose.position;
        state.orientation = o.pose.orientation;
        state.velocity = o.velocity;
        state.angularVelocity = o.angularVelocity.cast<double>();
        state.acceleration = o.acceleration.cast<double>();
        accelerometerBias = o.accelerometerAdditiveBias;
        gyroscopeBias = o.gyroscopeAdditiveBias;
        correction.orientation.setZero();
    }

    std::deque<ImuPair> samples;
    // Index of the first pair not yet integrated into `state`.
    std::size_t cursor = 0;
    State state;
    State correction;
    // Starts non-zero and is only replaced by a positive blend time, so the division in
    // correctedState() is defined.
    double blendDuration = 1.0;
    double remainingBlend = 0;
    Eigen::Vector3d gravity;
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    bool initialized = false;
};

// Frames have two times: a frame at 5.00 with a time shift of 0.01 is propagated to 4.99 but
// leaves stamped 5.00. For triggers both are the same.
struct Request {
    double propagationTime;
    double outputTime;
    std::int32_t tag;
};

// std::priority_queue puts its greatest element on top; with this reversed comparison that is the
// earliest request.
struct LaterFirst {
    bool operator()(const Request &a, const Request &b) const { return a.propagationTime > b.propagationTime; }
};

// Triggers sit in a heap and are served as soon as the IMU data reaches them. Frames sit in a
// deque sorted by output time, because they wait for the back end and may be withdrawn from the
// middle.
class FrontEndImpl : public FrontEnd {
public:
    explicit FrontEndImpl(const Parameters &p) : parameters(p), propagator(p.odometry.gravityMagnitude) {}

    void addImuSample(const ImuPair &sample) override {
        std::lock_guard<std::mutex> lock(stateMutex);
        latestImuTime = std::max(latestImuTime, sample.time);
        propagator.addSample(sample);
        // Waiting outputs still need the pairs after their own time for the replay, so dropping
        // happens only when none is waiting.
        if (pendingOutputs.empty()) {
            const double horizon = latestImuTime - IDLE_IMU_HORIZON_SECONDS;
            propagator.dropOlderThan(horizon);
            while (!frameRequests.empty() && frameRequests.front().outputTime < horizon) frameRequests.pop_front();
        }
        update();
    }

    // The output is only queued here; update() applies it once the IMU data is far enough past it.
    void addVioOutput(const Output &output) override {
        std::lock_guard<std::mutex> lock(stateMutex);
        pendingOutputs.push_back(output);
        update();
    }

    // Replaces the queued outputs by a copy of the last published one with status 3. New frames
    // and triggers are refused until another output is applied. If nothing has been published yet,
    // it does nothing.
    void resetVioOutput() override {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!hasLastEmitted) return;
        running = false;
        std::lock_guard<std::mutex> outputLock(outputMutex);
        outputs.clear();
        outputs.push_back(lastEmitted);
        outputs.back().status = 3;
    }

    void setTimeShift(double seconds) override {
        std::lock_guard<std::mutex> lock(stateMutex);
        timeShift = seconds;
    }

    void addFrameTime(double t, std::int32_t tag) override {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!running) return;
        // Outputs leave in time order: a frame that comes after an output of
        // a later time has been handed out can have no output of its own.
        if (t < lastEmittedTime) {
            ++lateFrameCount;
            // The threshold grows tenfold with each warning, so the 1st, 10th and 100th late frame
            // are logged and a steady stream does not flood the log.
            if (lateFrameCount >= lateFrameWarnAt) {
                util::warnf("No output for frame %d at %.6f s: outputs up to %.6f s have been given out already "
                            "(late frames %zu).",
                    static_cast<int>(tag), t, lastEmittedTime, static_cast<std::size_t>(lateFrameCount));
                lateFrameWarnAt *= 10;
            }
            return;
        }
        // Served when the back end reports on this frame: the frame output is
        // then the back end's own, not a dead-reckoned guess of it. Later
        // requests wait for it.
        const Request request{t - timeShift, t, tag};
        // Keeps the deque sorted even when frames arrive out of order; the serving code looks at
        // the front only.
        frameRequests.insert(std::upper_bound(frameRequests.begin(), frameRequests.end(), request,
                                 [](const Request &a, const Request &b) { return a.outputTime < b.outputTime; }),
            request);
        update();
    }

    void skipFrameTime(double t) override {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (auto it = frameRequests.begin(); it != frameRequests.end(); ++it) {
            // Exact comparison, so the caller must pass the same value it gave to addFrameTime().
            if (it->outputTime == t) {
                frameRequests.erase(it);
                // Removing the first frame may release triggers that were held back behind it.
                update();
                return;
            }
        }
    }

    void addTrigger(double t, std::int32_t tag) override {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!running) return;
        latestRequestTime = std::max(latestRequestTime, t);
        requests.push({t, t, tag});
        update();
    }

    // Takes only outputMutex, so a reader does not wait for an integration in progress.
    bool popOutput(Output &output) override {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (outputs.empty()) return false;
        output = std::move(outputs.front());
        outputs.pop_front();
        return true;
    }

    std::size_t bufferedImuSamples() override {
        std::lock_guard<std::mutex> lock(stateMutex);
        return propagator.sampleCount();
    }

private:
    void update() {
        const double delay = parameters.odometry.frontEndDelaySeconds;
        // With a delay of 0.05, an output at 2.00 is applied once an IMU pair later than 2.05 has
        // arrived.
        while (!pendingOutputs.empty() && latestImuTime - delay > pendingOutputs.front().time) {
            applyVioOutput(pendingOutputs.front());
            pendingOutputs.pop_front();
        }
        if (!running) return;
        if (requests.empty()) {
            // The result is not needed. The call moves the state up to the latest trigger time,
            // which leaves less to integrate for the next trigger.
            propagator.stateAt(latestRequestTime);
            return;
        }
        // Every request the IMU data covers, up to the first pending frame,
        // whose output comes from the back end and must leave first.
        while (!requests.empty()) {
            const Request r = requests.top();
            if (r.outputTime < lastEmittedTime) {
                util::warn("unexpected trigger time, discarding");
                requests.pop();
                continue;
            }
            // With a frame waiting at 3.00, a trigger at 2.98 is served, while those at 3.00 and
            // 3.01 stay queued; otherwise the frame's output would leave out of order.
            if (!frameRequests.empty() && r.outputTime >= frameRequests.front().outputTime) break;
            // A failure here means the IMU data does not reach the trigger yet. It stays queued
            // and is tried again on the next update.
            if (!emitRequestOutput(r)) break;
        }
    }

    // Serves everything due up to o from the old base, then rebases. The order is fixed: rebase()
    // erases the pairs up to o.time, and emitPropagated() fills its outputs from lastApplied,
    // which must still be the old output.
    void applyVioOutput(const Output &o) {
        // After a reset the old base no longer counts, so requests before o are dropped; the frame
        // at o.time itself stays.
        const double referenceTime = running ? lastApplied.time : o.time;
        while (!requests.empty() && requests.top().propagationTime < referenceTime) requests.pop();
        while (!frameRequests.empty() && frameRequests.front().outputTime < referenceTime) frameRequests.pop_front();

        // Requests before o, served from the old base in time order; the
        // frame of o gets o itself.
        for (;;) {
            // Triggers must lie strictly before o, but frames may coincide with it. With o at
            // 3.00, frames at 2.95 and 3.00 and triggers at 2.97 and 3.00, the order is 2.95,
            // 2.97, then the frame at 3.00; the trigger at 3.00 is left for the new base.
            const bool trigger = !requests.empty() && requests.top().propagationTime < o.time;
            const bool frame = !frameRequests.empty() && frameRequests.front().outputTime <= o.time;
            if (!trigger && !frame) break;
            if (frame && (!trigger || frameRequests.front().outputTime <= requests.top().outputTime)) {
                serveFrameRequest(o);
                continue;
            }
            const Request r = requests.top();
            if (r.outputTime < lastEmittedTime) {
                util::warn("unexpected trigger time, discarding");
                requests.pop();
            } else if (!emitRequestOutput(r)) {
                util::warnf("discarding trigger %.6f", r.propagationTime);
                // The trigger has to be removed even though it failed, or this loop would not end.
                requests.pop();
            }
        }

        double blendTime = 0;
        const float factor = parameters.odometry.frontEndSmoothingTime;
        // Blending makes sense only after a dead-reckoned output has been given out;
        // lastServedTime is negative until then. The test on factor also guards the division.
        if (parameters.odometry.frontEndSmoothing && lastServedTime >= 0 && factor > 0) {
            // Outputs 0.1 apart with a factor of 2 give a blend of 0.05, so a factor above 1
            // finishes the blend before the next output's time.
            blendTime = (o.time - lastApplied.time) / factor;
        }
        propagator.rebase(o, blendTime, parameters.odometry.frontEndSmoothingMaxSpeed);
        lastApplied = o;
        running = true;
    }

    // The earliest frame request, at or before o: the frame of o gets o
    // itself; an older frame whose own output never came is dead-reckoned
    // from the old base.
    void serveFrameRequest(const Output &o) {
        const Request r = frameRequests.front();
        frameRequests.pop_front();
        // Exact comparison: o counts as this frame's output only if it carries the very same time.
        if (r.outputTime == o.time) {
            Output out = o;
            out.tag = static_cast<std::uint32_t>(r.tag);
            out.time = r.outputTime;
            publish(std::move(out));
            return;
        }
        if (!running || !emitPropagated(r)) util::warnf("discarding trigger %.6f", r.propagationTime);
    }

    // Serves the earliest queued request (r) when the propagation reaches it.
    bool emitRequestOutput(const Request &r) {
        if (!emitPropagated(r)) return false;
        requests.pop();
        return true;
    }

    bool emitPropagated(const Request &r) {
        const State s = propagator.stateAt(r.propagationTime);
        // Fails for the "no state" value and for times beyond the newest IMU pair, where the state
        // would be too old. Written as !(x > 0), the test also rejects NaN.
        if (!(s.orientation.squaredNorm() > 0) || r.propagationTime > latestImuTime) return false;
        // Everything not overwritten below is carried over from the base output.
        Output out = lastApplied;
        out.pose.position = s.position;
        out.pose.orientation = s.orientation;
        out.velocity = s.velocity;
        out.angularVelocity = s.angularVelocity.cast<float>();
        out.acceleration = s.acceleration.cast<float>();
        out.tag = static_cast<std::uint32_t>(r.tag);
        lastServedTime = r.propagationTime;
        out.time = r.outputTime;
        if (parameters.odometry.outputAtImuTimes && out.poseTrail && !out.poseTrail->empty()) {
            double t0 = out.time + timeShift;
            // The newest trail entry must not become older than the one after it: with entry 1 at
            // 4.00 and a computed 3.99, t0 becomes 4.00.
            if (out.poseTrail->size() >= 2) t0 = std::max(t0, (*out.poseTrail)[1].time);
            // The trail is shared with the base output and with outputs
            // already handed out: change a copy.
            out.poseTrail = std::make_shared<std::vector<Output::PoseTrailPose>>(*out.poseTrail);
            out.replacePoseTrailPose(0, t0, out.pose.position, out.pose.orientation);
        }
        if (out.pointFeatures) {
            // The list is shared with the base output, so the pixel coordinates are overwritten in
            // a copy.
            auto features = std::make_shared<std::vector<PointFeature>>(*out.pointFeatures);
            for (PointFeature &f : *features) f.pixelCoordinates = Eigen::Vector2f(-1, -1);
            out.pointFeatures = std::move(features);
        }
        publish(std::move(out));
        return true;
    }

    // The caller holds stateMutex, and outputMutex is taken second, as in resetVioOutput().
    // Keeping this order avoids a deadlock.
    void publish(Output &&out) {
        lastEmittedTime = out.time;
        std::lock_guard<std::mutex> outputLock(outputMutex);
        outputs.push_back(std::move(out));
        // Copied from the queue because `out` has been moved from by now.
        lastEmitted = outputs.back();
        hasLastEmitted = true;
    }

    const Parameters parameters;
    Propagator propagator;
    std::priority_queue<Request, std::vector<Request>, LaterFirst> requests;
    std::deque<Request> frameRequests;
    double latestImuTime = NO_TIME;
    double latestRequestTime = NO_TIME;
    // Time of the last dead-reckoned output; the back end's own frame outputs do not change it.
    double lastServedTime = NO_TIME;
    // Output time of the newest output queued; no output may be older.
    double lastEmittedTime = NO_TIME;
    std::uint64_t lateFrameCount = 0;
    std::uint64_t lateFrameWarnAt = 1;
    // Subtracted from frame times when they are added, so a change does not affect frames already
    // queued.
    double timeShift = 0;
    Output lastApplied;
    // Guarded by outputMutex; the other changing members are guarded by stateMutex.
    std::deque<Output> outputs;
    std::deque<Output> pendingOutputs;
    bool hasLastEmitted = false;
    Output lastEmitted;
    bool running = false;
    std::mutex stateMutex;
    std::mutex outputMutex;
};

} // namespace

std::unique_ptr<FrontEnd> createFrontEnd(const Parameters &parameters) {
    return std::make_unique<FrontEndImpl>(parameters);
}

} // namespace odometry
} // namespace kelvaro
