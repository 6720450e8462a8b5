#ifndef KELVARO_TESTS_AFT_IMU_IMU_TRAJECTORY_HPP
#define KELVARO_TESTS_AFT_IMU_IMU_TRAJECTORY_HPP

// A smooth analytic motion and the IMU readings it produces, for
// pre-integration tests and benchmarks. Orientation (body-to-world) is a yaw
// a(t) followed by a roll b(t), so the body rate is (b', a' sin b, a' cos b).

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "aft/imu_factor.hpp"
#include "aft/imu_preintegrator.hpp"

namespace kelvaro {
namespace imutraj {

struct TrajectoryState {
    Eigen::Vector3d position;
    Eigen::Quaterniond orientation;
    Eigen::Vector3d velocity;
    Eigen::Vector3d acceleration;
    Eigen::Vector3d angularVelocity; // body frame
};

inline TrajectoryState trajectoryAt(double t) {
    const double a = 0.5 * t + 0.2 * std::sin(2 * t), da = 0.5 + 0.4 * std::cos(2 * t);
    const double b = 0.3 * std::sin(1.5 * t), db = 0.45 * std::cos(1.5 * t);
    TrajectoryState s;
    s.orientation = Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(b, Eigen::Vector3d::UnitX());
    s.angularVelocity = Eigen::Vector3d(db, da * std::sin(b), da * std::cos(b));
    s.position = Eigen::Vector3d(2 * std::sin(0.7 * t), std::cos(0.9 * t) - 1, 0.3 * std::sin(1.3 * t));
    s.velocity = Eigen::Vector3d(1.4 * std::cos(0.7 * t), -0.9 * std::sin(0.9 * t), 0.39 * std::cos(1.3 * t));
    s.acceleration = Eigen::Vector3d(-0.98 * std::sin(0.7 * t), -0.81 * std::cos(0.9 * t), -0.507 * std::sin(1.3 * t));
    return s;
}

inline aft::ImuPose poseOf(const TrajectoryState &s) {
    aft::ImuPose p;
    p.position = {s.position.x(), s.position.y(), s.position.z()};
    p.orientation = {s.orientation.x(), s.orientation.y(), s.orientation.z(), s.orientation.w()};
    return p;
}

inline aft::VelocityBias velocityBiasOf(const TrajectoryState &s, const Eigen::Vector3d &gyroBias, const Eigen::Vector3d &accBias) {
    aft::VelocityBias vb;
    for (int i = 0; i < 3; ++i) {
        vb[i] = s.velocity[i];
        vb[3 + i] = gyroBias[i];
        vb[6 + i] = accBias[i];
    }
    return vb;
}

// Noise-free reading at time t of a sensor with the given biases.
inline aft::ImuSample sampleAt(double t, double gravity, const Eigen::Vector3d &gyroBias, const Eigen::Vector3d &accBias) {
    const TrajectoryState s = trajectoryAt(t);
    const Eigen::Vector3d omega = s.angularVelocity + gyroBias;
    const Eigen::Vector3d force = s.orientation.inverse() * (s.acceleration + Eigen::Vector3d(0, 0, gravity)) + accBias;
    aft::ImuSample sample;
    for (int i = 0; i < 3; ++i) {
        sample.angularVelocity[i] = static_cast<float>(omega[i]);
        sample.specificForce[i] = static_cast<float>(force[i]);
    }
    return sample;
}

} // namespace imutraj
} // namespace kelvaro

#endif
