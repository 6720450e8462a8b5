#include "odometry/session/tilt_agreement.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

namespace kelvaro {
namespace odometry {
namespace {

// Unexplained tilt over this span (seconds) beyond this angle (radians,
// 3 degrees) is too much: a sound window, even while it corrects a moving
// start's tilt, stays within about 1 degree on the rendered walks and fast
// motion; a window turning its world passes 3 degrees within a second.
constexpr double TILT_SPAN_SECONDS = 1.0;
constexpr double MAX_UNEXPLAINED_TILT = 0.052;
// ... for this long (seconds) without a break: damaged images that throw the
// window about for a moment are left to the checks that name the damage.
constexpr double TILT_PERSISTENCE_SECONDS = 0.5;
// Outputs further apart than this (or without gyroscope readings between
// them) start the comparison over.
constexpr double MAX_TILT_OUTPUT_GAP = 0.2;

} // namespace

void TiltAgreement::addGyroscope(double time, const Eigen::Vector3d &gyroscope) {
    if (!std::isfinite(time) || !gyroscope.allFinite()) return;
    if (!readings.empty() && !(time > readings.back().time)) return;
    readings.push_back({time, gyroscope});
    // Without outputs nothing older is needed.
    while (readings.size() > 2 && readings.front().time < time - 2 * TILT_SPAN_SECONDS) readings.pop_front();
}

void TiltAgreement::restart() {
    changes.clear();
    sum.setZero();
    exceeding = false;
}

bool TiltAgreement::check(double time, const Eigen::Vector4d &orientation, const Eigen::Vector3d &gyroscopeBias) {
    const Eigen::Matrix3d imuToWorld = Eigen::Quaterniond(orientation(0), orientation(1), orientation(2), orientation(3))
                                           .normalized()
                                           .toRotationMatrix()
                                           .transpose();
    const bool usable = orientation.allFinite() && gyroscopeBias.allFinite() && std::isfinite(time);
    const bool continuous = usable && hasPrevious && time > previousTime && time - previousTime <= MAX_TILT_OUTPUT_GAP
        && readings.size() >= 2 && readings.front().time <= previousTime;
    if (continuous) {
        // The gyroscope's turn from the previous output's time to this one:
        // each reading's rate held from the reading before it, clipped to
        // the span, the last one held past the newest reading.
        Eigen::Matrix3d turn = Eigen::Matrix3d::Identity();
        for (std::size_t i = 1; i < readings.size(); ++i) {
            const double from = std::max(previousTime, readings[i - 1].time);
            const double to = i + 1 == readings.size() ? time : std::min(time, readings[i].time);
            if (!(to > from)) continue;
            const Eigen::Vector3d angle = (readings[i].rate - gyroscopeBias) * (to - from);
            const double a = angle.norm();
            if (a > 0) turn = turn * Eigen::AngleAxisd(a, angle / a).toRotationMatrix();
        }
        const Eigen::Matrix3d predicted = previousImuToWorld * turn;
        // The world rotation that takes the prediction to the estimate.
        const Eigen::AngleAxisd correction(imuToWorld * predicted.transpose());
        const Eigen::Vector3d vector = correction.angle() * correction.axis();
        changes.push_back({time, vector.head<2>()});
        sum += vector.head<2>();
    } else {
        restart();
    }
    while (!changes.empty() && changes.front().time <= time - TILT_SPAN_SECONDS) {
        sum -= changes.front().tilt;
        changes.pop_front();
    }
    // The reading at or before this output starts the next span.
    while (readings.size() >= 2 && readings[1].time <= time) readings.pop_front();
    hasPrevious = usable;
    previousTime = time;
    previousImuToWorld = imuToWorld;
    if (sum.norm() <= MAX_UNEXPLAINED_TILT) {
        exceeding = false;
        return true;
    }
    if (!exceeding) {
        exceeding = true;
        exceedingSince = time;
    }
    return time - exceedingSince < TILT_PERSISTENCE_SECONDS;
}

} // namespace odometry
} // namespace kelvaro
