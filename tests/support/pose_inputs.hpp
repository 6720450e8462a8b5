#ifndef KELVARO_TESTS_SUPPORT_POSE_INPUTS_HPP
#define KELVARO_TESTS_SUPPORT_POSE_INPUTS_HPP

// Auxiliary inputs for the odometry tests: a scripted pose trail that stands
// in for a running back end, and global pose streams (GNSS positions,
// external poses) derived from a true trajectory in a frame of their own.

#include <optional>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "odometry/sync/back_end.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "support/trajectory.hpp"

namespace kelvaro {
namespace test {

// A back end's pose trail as a list: the newest state (index -1) and trail
// poses 0, 1, ... newest first. Orientations (w, x, y, z) rotate world
// vectors into the IMU frame. A time older than the oldest trail pose has no
// trail pose; otherwise the nearest one in time is found.
class ScriptedPoseTrail : public odometry::VioAdapter {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    struct Pose {
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
        double time = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    };

    // Poses at the given times (oldest first), positions from `positionAt`,
    // identity orientation; the last becomes the newest state and the trail
    // also holds it as pose 0.
    template <class F> static ScriptedPoseTrail fromTimes(const std::vector<double> &times, F positionAt) {
        ScriptedPoseTrail trail;
        for (double t : times) {
            Pose p;
            p.time = t;
            p.position = positionAt(t);
            trail.push(p);
        }
        return trail;
    }

    // Appends a pose as the newest trail pose and newest state.
    void push(const Pose &pose);
    Pose &current() { return state; }

    bool isActive() const override { return true; }
    Eigen::Matrix4d cameraPoseNow(const Eigen::Matrix4d &imuToCamera) const override;
    Eigen::Matrix4d cameraPoseAtTrailStart(const Eigen::Matrix4d &imuToCamera) const override;
    bool predictTrackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override { return false; }
    Eigen::Vector3d velocity() const override { return Eigen::Vector3d::Zero(); }
    std::optional<int> findTrailPose(double t, double tolerance) const override;
    int trailSize() const override { return static_cast<int>(trail.size()); }
    Eigen::Vector3d position(int index) const override { return at(index).position; }
    Eigen::Vector4d orientation(int index) const override { return at(index).orientation; }
    double time(int index) const override { return at(index).time; }
    double inputTime(int index) const override { return at(index).time; }
    int frameNumber(int index) const override { return index; }

private:
    const Pose &at(int index) const;
    Pose state;
    std::vector<Pose, Eigen::aligned_allocator<Pose>> trail; // newest first
};

// Global pose inputs taken from a true trajectory expressed in a global
// frame: global = rotation about z by `yaw` then `offset`.
struct GlobalPoseStream {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double yaw = 0;                                    // radians
    Eigen::Vector3d offset = Eigen::Vector3d::Zero(); // metres
    double positionSigma = 0.0;                        // metres, noise and stated uncertainty
    bool withOrientation = false;                      // external pose (kind 1) with orientation
    int kind = 0;
    unsigned seed = 3;

    Eigen::Matrix3d rotation() const;
    // The true IMU position in the global frame.
    Eigen::Vector3d globalPosition(const Eigen::Vector3d &localPosition) const;
    // One input at the state's time, noisy when positionSigma > 0; the
    // stated covariance is positionSigma^2 (at least 1e-4) per axis.
    slam::PoseSampleMaybeWgs sample(const TrajectoryState &state, std::mt19937 &random) const;
};

} // namespace test
} // namespace kelvaro

#endif
