#include "odometry/session/imu_motion_agreement.hpp"

#include <cmath>

#include <Eigen/Geometry>

namespace kelvaro {
namespace odometry {
namespace {

// The compared span and the age of the evidence kept.
constexpr double SPAN_SECONDS = 1.0;
constexpr double MEMORY_SECONDS = 2.0;
// A frame interval longer than this (or without IMU samples) starts over.
constexpr double MAX_FRAME_GAP = 0.2;
// The unexplained share of the velocity change (squared) beyond which the
// motion disagrees: a scale error of about 15 % or more.
constexpr double MAX_RESIDUAL_SHARE = 0.02;
// Velocity change (m/s) always allowed: noise, a small tilt error (0.5
// degrees gives about 0.02), and an accelerometer that sees little motion.
constexpr double RESIDUAL_FLOOR = 0.03;
// Evidence needed before judging, in seconds of frames.
constexpr double MIN_EVIDENCE_SECONDS = 1.0;
// A reading farther than this (m/s^2, twice gravity) from the last sound one,
// or a specific force under this (a fifth of gravity: free fall, or a sensor
// that reads zero), is a knock while it lasts at most KNOCK_SECONDS; longer,
// it is taken as motion. Sampled motion of a hand-held or vehicle-borne
// device does not change that much from one reading to the next.
constexpr double KNOCK_STEP = 19.6;
constexpr double KNOCK_FREE_FALL = 2.0;
constexpr double KNOCK_SECONDS = 0.1;

} // namespace

ImuMotionAgreement::ImuMotionAgreement(double gravity) : gravity(gravity) {}

void ImuMotionAgreement::addAccelerometer(double time, const Eigen::Vector3d &accelerometer) {
    if (!accelerometer.allFinite() || !std::isfinite(time)) return;
    // After a pause in the readings the last sound one says nothing.
    const bool fresh = hasSoundReading && time >= lastReadingTime && time - lastReadingTime <= MAX_FRAME_GAP;
    lastReadingTime = time;
    const bool off = (accelerometer - soundReading).norm() > KNOCK_STEP || accelerometer.norm() < KNOCK_FREE_FALL;
    if (knockActive) {
        knockActive = off && fresh && time - knockStart <= KNOCK_SECONDS;
    } else if (off && fresh) {
        knockActive = true;
        knockStart = time;
    }
    if (knockActive) {
        // Whatever was judged before says nothing of the motion since.
        knockPending = true;
        knockResidualSum = knockImuSum = knockWeightSum = 0;
        forceSum += soundReading;
    } else {
        soundReading = accelerometer;
        hasSoundReading = true;
        forceSum += accelerometer;
    }
    ++forceCount;
}

void ImuMotionAgreement::reset() {
    records.clear();
    forceSum.setZero();
    forceCount = 0;
    residualSum = imuSum = weightSum = 0;
    lastJudged = 0;
    hasJudged = false;
    hasSoundReading = false;
    knockActive = false;
    knockPending = false;
    knockRejectedLast = false;
    knockResidualSum = knockImuSum = knockWeightSum = 0;
}

bool ImuMotionAgreement::check(double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
    const Eigen::Vector3d &accelerometerBias) {
    knockRejectedLast = false;
    const bool continuous = !records.empty() && forceCount > 0 && time > records.back().time
        && time - records.back().time <= MAX_FRAME_GAP && position.allFinite() && orientation.allFinite();
    const Eigen::Vector3d meanForce = forceCount > 0 ? Eigen::Vector3d(forceSum / static_cast<double>(forceCount))
                                                     : Eigen::Vector3d::Zero();
    forceSum.setZero();
    forceCount = 0;
    if (!continuous) {
        records.clear();
        records.push_back({time, position, Eigen::Vector3d::Zero()});
        return agrees();
    }
    const Eigen::Quaterniond imuToWorld =
        Eigen::Quaterniond(orientation(0), orientation(1), orientation(2), orientation(3)).normalized().conjugate();
    Record record{time, position, imuToWorld * (meanForce - accelerometerBias) - Eigen::Vector3d(0, 0, gravity)};
    records.push_back(record);
    while (records.size() > 2 && records[1].time <= time - SPAN_SECONDS) records.pop_front();

    const double span = time - records.front().time;
    if (span >= 0.9 * SPAN_SECONDS) {
        // Displacement the accelerometer alone gives from the oldest record,
        // starting at rest, at the middle record and at the newest.
        const double middleTime = records.front().time + 0.5 * span;
        Eigen::Vector3d velocity = Eigen::Vector3d::Zero(), displacement = Eigen::Vector3d::Zero();
        Eigen::Vector3d middleDisplacement = Eigen::Vector3d::Zero(), middlePosition = records.front().position;
        double middleSpan = 0;
        for (std::size_t i = 1; i < records.size(); ++i) {
            const double dt = records[i].time - records[i - 1].time;
            displacement += velocity * dt + 0.5 * records[i].acceleration * dt * dt;
            velocity += records[i].acceleration * dt;
            if (middleSpan == 0 && records[i].time >= middleTime) {
                middleSpan = records[i].time - records.front().time;
                middleDisplacement = displacement;
                middlePosition = records[i].position;
            }
        }
        if (middleSpan > 0 && middleSpan < span) {
            const Eigen::Vector3d &first = records.front().position;
            const Eigen::Vector3d estimated = (position - first) / span - (middlePosition - first) / middleSpan;
            const Eigen::Vector3d integrated = displacement / span - middleDisplacement / middleSpan;
            // Each judgement counts for the frame interval it adds; the
            // evidence before it fades with the time since the last one,
            // however long the judging paused.
            const double weight = time - records[records.size() - 2].time;
            const double decay = hasJudged ? std::exp(-std::max(0.0, time - lastJudged) / MEMORY_SECONDS) : 0.0;
            residualSum = decay * residualSum + (estimated - integrated).squaredNorm() * weight;
            imuSum = decay * imuSum + integrated.squaredNorm() * weight;
            weightSum = decay * weightSum + weight;
            lastJudged = time;
            hasJudged = true;
            if (knockPending) {
                knockResidualSum += (estimated - integrated).squaredNorm() * weight;
                knockImuSum += integrated.squaredNorm() * weight;
                knockWeightSum += weight;
            }
        }
    }
    if (knockPending && knockWeightSum >= MIN_EVIDENCE_SECONDS * (1 - std::exp(-1.0))) {
        knockPending = false;
        if (!agree(knockResidualSum, knockImuSum, knockWeightSum)) {
            knockRejectedLast = true;
            return false;
        }
    }
    if (!judged()) return true;
    return agrees();
}

void ImuMotionAgreement::moveWorld(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    if (!rotation.allFinite() || !translation.allFinite()) return;
    const Eigen::Vector3d up(0, 0, gravity);
    for (Record &record : records) {
        record.position = rotation * record.position + translation;
        // The specific force turns with the world; gravity stays.
        record.acceleration = rotation * (record.acceleration + up) - up;
    }
}

bool ImuMotionAgreement::judged() const { return weightSum >= MIN_EVIDENCE_SECONDS * (1 - std::exp(-1.0)); }

bool ImuMotionAgreement::agrees() const { return agree(residualSum, imuSum, weightSum); }

bool ImuMotionAgreement::agree(double residual, double imu, double weight) {
    if (!(weight > 0)) return true;
    return residual <= MAX_RESIDUAL_SHARE * imu + RESIDUAL_FLOOR * RESIDUAL_FLOOR * weight;
}

} // namespace odometry
} // namespace kelvaro
