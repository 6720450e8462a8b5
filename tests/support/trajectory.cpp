/*
 * Turns a time into an exact pose with its velocity, acceleration and body rate, and measures how
 * well estimated points fit true ones. SmoothTrajectory::at sends time through motionClock, which
 * handles rest, ramp, pace and offset, then feeds that clock to evaluateSum for each axis and
 * angle and joins the results by the chain rule. The factory functions fill in only the path;
 * rest, ramp and pace keep their defaults until the caller sets them.
 */
#include "support/trajectory.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "util/error.hpp"
#include "util/geometry.hpp"

namespace kelvaro {
namespace test {
namespace {

// Value and first two derivatives of a sum of sinusoids at tau.
void evaluateSum(const std::vector<Sinusoid> &terms, double tau, double &value, double &rate, double &second) {
    // An empty list gives zeros, so an axis or angle without terms adds nothing.
    value = rate = second = 0;
    for (const Sinusoid &s : terms) {
        const double w = 2 * M_PI * s.frequency;
        const double angle = w * tau + s.phase;
        value += s.amplitude * std::sin(angle);
        rate += s.amplitude * w * std::cos(angle);
        second -= s.amplitude * w * w * std::sin(angle);
    }
}

// The motion clock tau = g(t) with g, g' and g'' continuous: the offset during
// the rest, g' easing from 0 to 1 with the smoothstep 3x² - 2x³ over the ramp.
void motionClock(const SmoothTrajectory &trajectory, double t, double &g, double &dg, double &ddg) {
    const double start = trajectory.restDuration;
    const double ramp = trajectory.rampDuration;
    // Without a ramp the instant t == start belongs to the last branch, so a trajectory with
    // neither rest nor ramp is already at full speed at t = 0.
    if (t <= start && !(ramp <= 0 && t == start)) {
        g = dg = ddg = 0;
    } else if (ramp > 0 && t < start + ramp) {
        const double x = (t - start) / ramp;
        // The integral of dg below, so position and velocity agree. With a 1 s ramp, x = 0.5 gives
        // g = 0.125 - 0.03125 = 0.09375, dg = 0.5 and ddg = 1.5.
        g = ramp * (x * x * x - 0.5 * x * x * x * x);
        dg = 3 * x * x - 2 * x * x * x;
        ddg = (6 * x - 6 * x * x) / ramp;
    } else {
        // The ramp advances the clock by half its length, and going on from there keeps g
        // continuous. With 1 s of rest and 1 s of ramp, t = 3 gives 0.5 + 1 = 1.5.
        g = 0.5 * std::max(ramp, 0.0) + (t - start - std::max(ramp, 0.0));
        dg = 1;
        ddg = 0;
    }
    g *= trajectory.pace;
    dg *= trajectory.pace;
    ddg *= trajectory.pace;
    // Added after the pace, so the offset is not scaled by it, and also during the rest, so the
    // still pose is the one the motion starts from.
    g += trajectory.motionOffset;
}

} // namespace

TrajectoryState SmoothTrajectory::at(double time) const {
    double g, dg, ddg;
    motionClock(*this, time, g, dg, ddg);
    TrajectoryState state;
    state.time = time;
    for (int i = 0; i < 3; ++i) {
        double value, rate, second;
        evaluateSum(axis[i], g, value, rate, second);
        // Taking the offset out again makes the drift start from zero, while the sinusoids do
        // start at the offset.
        state.position(i) = centre(i) + value + drift(i) * (g - motionOffset);
        state.velocity(i) = rate * dg + drift(i) * dg;
        // Chain rule for f(g(t)): f'' g'² + f' g''. After the ramp ddg is 0 and dg is the pace, so
        // twice the pace means four times the acceleration.
        state.acceleration(i) = second * dg * dg + rate * ddg + drift(i) * ddg;
    }
    double psi, dpsi, theta, dtheta, phi, dphi, unused;
    evaluateSum(yaw, g, psi, dpsi, unused);
    evaluateSum(pitch, g, theta, dtheta, unused);
    evaluateSum(roll, g, phi, dphi, unused);
    psi += yawRate * g;
    // Must come before the scaling by dg, or the steady turn would go on during the rest.
    dpsi += yawRate;
    dpsi *= dg;
    dtheta *= dg;
    dphi *= dg;
    const Eigen::Matrix3d Rz = Eigen::AngleAxisd(psi, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d Ry = Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Matrix3d Rx = Eigen::AngleAxisd(phi, Eigen::Vector3d::UnitX()).toRotationMatrix();
    state.imuToWorld = Rz * Ry * Rx;
    // R^T dR/dt for R = Rz Ry Rx, as a vector in the IMU frame.
    state.angularVelocity = (Ry * Rx).transpose() * Eigen::Vector3d::UnitZ() * dpsi
        + Rx.transpose() * Eigen::Vector3d::UnitY() * dtheta + Eigen::Vector3d::UnitX() * dphi;
    return state;
}

SmoothTrajectory SmoothTrajectory::handheld(const Eigen::Vector3d &centre) {
    SmoothTrajectory t;
    t.centre = centre;
    t.axis[0] = {{0.45, 0.11, 0.0}, {0.15, 0.37, 1.0}};
    t.axis[1] = {{0.40, 0.13, 0.5}, {0.12, 0.41, 2.0}};
    t.axis[2] = {{0.15, 0.17, 1.3}, {0.05, 0.53, 0.0}};
    t.yaw = {{0.9, 0.05, 0.0}, {0.2, 0.23, 0.4}};
    t.pitch = {{0.12, 0.19, 0.7}, {0.04, 0.47, 0.1}};
    t.roll = {{0.10, 0.29, 0.2}, {0.03, 0.61, 1.1}};
    return t;
}

SmoothTrajectory SmoothTrajectory::fastRotation(const Eigen::Vector3d &centre) {
    SmoothTrajectory t;
    t.centre = centre;
    t.axis[0] = {{0.08, 0.23, 0.0}};
    t.axis[1] = {{0.10, 0.19, 0.9}};
    t.axis[2] = {{0.04, 0.31, 0.3}};
    t.yaw = {{1.2, 0.35, 0.0}, {0.15, 0.9, 0.5}};
    t.pitch = {{0.25, 0.55, 0.7}, {0.05, 1.3, 0.1}};
    t.roll = {{0.2, 0.7, 0.2}, {0.05, 1.1, 1.4}};
    return t;
}

SmoothTrajectory SmoothTrajectory::fast(const Eigen::Vector3d &centre) {
    SmoothTrajectory t;
    t.centre = centre;
    t.axis[0] = {{0.9, 0.21, 0.0}, {0.2, 0.57, 1.0}};
    t.axis[1] = {{0.8, 0.17, 0.5}, {0.2, 0.49, 2.0}};
    t.axis[2] = {{0.25, 0.3, 1.3}, {0.08, 0.7, 0.0}};
    t.yaw = {{1.1, 0.3, 0.0}, {0.2, 0.8, 0.5}};
    t.pitch = {{0.25, 0.45, 0.7}, {0.05, 1.3, 0.1}};
    t.roll = {{0.2, 0.6, 0.2}, {0.05, 1.1, 1.4}};
    return t;
}

// Yaw and the angle around the circle are both 2πf times the clock, which keeps the view outward:
// at clock 0 the IMU is at +radius on x with yaw 0, a quarter period later at +radius on y with
// yaw π/2. Terms added here must use whole multiples of f, or the loop no longer closes.
SmoothTrajectory SmoothTrajectory::loop(const Eigen::Vector3d &centre, double radius, double period) {
    SmoothTrajectory t;
    t.centre = centre;
    const double f = 1.0 / period;
    t.axis[0] = {{radius, f, M_PI / 2}}; // radius cos
    t.axis[1] = {{radius, f, 0.0}};      // radius sin
    t.axis[2] = {{0.05, 2 * f, 0.3}};
    t.yawRate = 2 * M_PI * f;            // facing out along the radius
    t.pitch = {{0.05, f, 1.0}};
    return t;
}

// The x axis has no sinusoid, so progress comes from the drift alone. The default 1 s ramp costs
// half a second: at 1.2 m/s, x has advanced 9.5 * 1.2 = 11.4 m after 10 s.
SmoothTrajectory SmoothTrajectory::corridorWalk(const Eigen::Vector3d &start, double speed) {
    SmoothTrajectory t;
    t.centre = start;
    t.axis[1] = {{0.3, 0.07, 0.0}, {0.05, 0.31, 1.0}};
    t.axis[2] = {{0.05, 0.9, 0.3}};
    t.yaw = {{0.25, 0.05, 0.0}, {0.05, 0.27, 0.4}};
    t.pitch = {{0.05, 0.19, 0.7}};
    t.roll = {{0.04, 0.29, 0.2}};
    t.drift = Eigen::Vector3d(speed, 0, 0);
    return t;
}

SmoothTrajectory SmoothTrajectory::calibrationSweep(const Eigen::Vector3d &centre, double distance, double wander) {
    SmoothTrajectory t;
    t.centre = centre;
    const double d = distance;
    t.axis[0] = {{0.15 * d, 0.13, 0.4}};
    // The aiming terms of yaw and pitch below repeat these frequencies and phases (yaw shifted by
    // π for the minus sign), so change them together. With d = 2 the first term peaks at 1.1 m,
    // where its yaw term is -0.55 rad.
    t.axis[1] = {{0.55 * d, 0.11, 0.0}, {0.05 * d, 0.37, 1.0}};
    t.axis[2] = {{0.40 * d, 0.17, 0.8}};
    // Keeping the board ahead: yaw ≈ −y / d turns towards it from the side,
    // pitch ≈ z / d looks down from above (first-order aims; the wobbles on
    // top turn the board through the image).
    t.yaw = {{0.55, 0.11, M_PI}, {0.05, 0.37, 1.0 + M_PI}, {0.10, 0.41, 0.3}};
    t.pitch = {{0.40, 0.17, 0.8}, {0.08, 0.47, 2.0}};
    t.roll = {{0.40, 0.23, 0.5}, {0.10, 0.53, 1.7}};
    if (wander > 0) {
        // Frequencies apart from the aiming terms: the board's image traces
        // a Lissajous figure over the frame.
        t.yaw.push_back({wander, 0.29, 0.0});
        t.pitch.push_back({0.75 * wander, 0.19, 1.1});
    }
    return t;
}

Eigen::Matrix4d rigidAlignment(const std::vector<Eigen::Vector3d> &estimate, const std::vector<Eigen::Vector3d> &truth) {
    KELVARO_ASSERT(estimate.size() == truth.size() && estimate.size() >= 3, 95021);
    const double n = static_cast<double>(estimate.size());
    Eigen::Vector3d pMean = Eigen::Vector3d::Zero(), qMean = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        pMean += estimate[i] / n;
        qMean += truth[i] / n;
    }
    Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < estimate.size(); ++i) m += (estimate[i] - pMean) * (truth[i] - qMean).transpose();
    return util::kabschTransform(m, pMean, qMean);
}

// The size check in rigidAlignment also guards the indexing and the division here. One point of 50
// displaced by 0.5 m gives about 0.5 / sqrt(50) = 0.07 m, a little less once the alignment has
// absorbed part of it.
double alignedRmse(const std::vector<Eigen::Vector3d> &estimate, const std::vector<Eigen::Vector3d> &truth) {
    const Eigen::Matrix4d T = rigidAlignment(estimate, truth);
    double sum = 0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        const Eigen::Vector3d mapped = T.topLeftCorner<3, 3>() * estimate[i] + T.topRightCorner<3, 1>();
        sum += (mapped - truth[i]).squaredNorm();
    }
    return std::sqrt(sum / static_cast<double>(estimate.size()));
}

} // namespace test
} // namespace kelvaro
