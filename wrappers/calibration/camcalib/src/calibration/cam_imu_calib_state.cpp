// Rotation alignment and IMU-derived starting values of the camera-IMU phase.
#include "camcalib/calibration/cam_imu_calib_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <iostream>

#include <Eigen/Geometry>

#include "camcalib/utils/assert.hpp"

namespace camcalib {

namespace {
constexpr const char *kNoImuData = "No IMU data found. Use `--visual_only`.";
}

std::size_t nearestGyroSample(const std::vector<GyroData> &gyro, int64_t t) {
    CAMCALIB_ASSERT(gyro.size() >= 2);
    std::size_t best = 1;
    // Unsigned distance: the difference of two int64 times may overflow int64.
    auto distance = [t](int64_t s) { return s > t ? uint64_t(s) - uint64_t(t) : uint64_t(t) - uint64_t(s); };
    uint64_t best_distance = distance(gyro[1].timestamp_ns);
    for (std::size_t k = 2; k < gyro.size(); ++k) {
        const uint64_t d = distance(gyro[k].timestamp_ns);
        if (d < best_distance) {
            best_distance = d;
            best = k;
        }
    }
    return best;
}

Eigen::Matrix3d rotationFromVelocityPairs(const Eigen::Matrix3Xd &from, const Eigen::Matrix3Xd &to) {
    // M = (G C^T)(C C^T)^-1: the least-squares solution of M C = G. The
    // closed-form inverse of a singular matrix is not finite, which the
    // caller reports.
    const Eigen::Matrix3d ccT = from * from.transpose();
    const Eigen::Matrix3d m = (to * from.transpose()) * ccT.inverse();
    // Through the quaternion of M (which need not be orthonormal) to a
    // proper rotation, the angle kept in [0, pi].
    const Eigen::Quaterniond q(m);
    const Eigen::Vector3d v = q.vec();
    const double y = v.norm();
    double angle = 0.0;
    Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
    if (y != 0.0) {
        angle = 2.0 * std::atan2(y, std::abs(q.w()));
        axis = q.w() < 0 ? Eigen::Vector3d(-v / y) : Eigen::Vector3d(v / y);
    }
    const double c = std::cos(angle), s = std::sin(angle);
    return c * Eigen::Matrix3d::Identity() + s * hat(axis) + (1.0 - c) * axis * axis.transpose();
}

SE3d computeCamImuCorrection(const SO3d &R_i_c, uint64_t camera,
                             const std::vector<int64_t> &camera_timestamps,
                             const InitialPoseMap &initial_poses, const std::vector<GyroData> &gyro) {
    std::vector<int64_t> times;
    std::vector<Eigen::Vector3d> rot_vel_cam, rot_vel_imu;
    for (std::size_t i = 1; i < camera_timestamps.size(); ++i) {
        const int64_t t0 = camera_timestamps[i - 1], t1 = camera_timestamps[i];
        const auto p0 = initial_poses.find(FrameCameraKey{t0, camera});
        const auto p1 = initial_poses.find(FrameCameraKey{t1, camera});
        if (p0 == initial_poses.end() || p1 == initial_poses.end()) continue;
        const SO3d &R0 = p0->second.pattern_from_camera.so3();
        const SO3d &R1 = p1->second.pattern_from_camera.so3();
        const double dt = double(t1 - t0) * 1e-9;
        times.push_back(t0);
        rot_vel_cam.push_back(R_i_c * (R0.inverse() * R1).log() / dt);
    }
    for (const int64_t t : times) {
        if (gyro.size() < 2) throwCalibrationError("%s", kNoImuData);
        rot_vel_imu.push_back(gyro[nearestGyroSample(gyro, t)].data);
    }
    if (rot_vel_cam.size() != rot_vel_imu.size()) {
        std::cerr << "rot_vel_cam.size() " << rot_vel_cam.size() << " rot_vel_imu.size() " << rot_vel_imu.size()
                  << std::endl;
        failAssertion("rot_vel_cam.size() == rot_vel_imu.size()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    Eigen::Matrix3Xd c(3, Eigen::Index(rot_vel_cam.size())), g(3, Eigen::Index(rot_vel_imu.size()));
    for (std::size_t j = 0; j < rot_vel_cam.size(); ++j) {
        c.col(Eigen::Index(j)) = rot_vel_cam[j];
        g.col(Eigen::Index(j)) = rot_vel_imu[j];
    }
    const Eigen::Matrix3d r = rotationFromVelocityPairs(c, g);
    if (!r.allFinite()) throwCalibrationError("Failed to compute cam-IMU correction.");
    return SE3d(SO3d(Eigen::Quaterniond(r)), Eigen::Vector3d::Zero());
}

double estimateImuRate(const std::vector<GyroData> &gyro) {
    if (gyro.size() < 2) throwCalibrationError("%s", kNoImuData);
    // The first 100 intervals, or every interval of a shorter series.
    const std::size_t intervals = std::min<std::size_t>(100, gyro.size() - 1);
    double sum = 0.0;
    for (std::size_t k = 0; k < intervals; ++k) {
        sum += double(gyro[k + 1].timestamp_ns - gyro[k].timestamp_ns) * 1e-9;
    }
    return 1.0 / (sum / double(intervals));
}

bool gravityFromAccel(const std::vector<AccelData> &accel, int64_t t, const SO3d &R_a_i,
                      Eigen::Vector3d &gravity) {
    for (std::size_t k = 1; k < accel.size(); ++k) {
        if (accel[k - 1].timestamp_ns <= t && t < accel[k].timestamp_ns) {
            gravity = R_a_i * accel[k].data;
            return true;
        }
    }
    return false;
}

void prepareSplineOptimization(SplineOptimization<5, double> &opt, const CamImuMeasurementSources &sources,
                               int min_corners, int64_t t_min, int64_t t_max) {
    opt.corner_positions_3d = *sources.pattern_corners;

    // The range of the usable detections narrows the requested one.
    auto usable = [&](const std::pair<const FrameCameraKey, DetectedCorners> &d) {
        return int64_t(d.second.corner_ids.size()) >= int64_t(min_corners) && d.first.timestamp_ns >= t_min &&
               d.first.timestamp_ns <= t_max;
    };
    int64_t t0 = std::numeric_limits<int64_t>::max(), t1 = std::numeric_limits<int64_t>::min();
    for (const auto &d : *sources.corners) {
        if (!usable(d)) continue;
        t0 = std::min(t0, d.first.timestamp_ns);
        t1 = std::max(t1, d.first.timestamp_ns);
    }
    if (t0 > t1) {
        throwCalibrationError("No image with at least %d detected corners, cannot initialize.", min_corners);
    }
    for (const auto &d : *sources.corners) {
        if (!usable(d)) continue;
        opt.addCornerMeasurement(d.first.timestamp_ns, int(d.first.camera_index), d.second.corners,
                                 std::vector<int>(d.second.corner_ids.begin(), d.second.corner_ids.end()));
    }

    bool gravity_set = false;
    Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
    std::size_t pose_count = 0;
    const std::size_t cameras = opt.calib->T_i_c.size();
    for (const int64_t t : *sources.frame_timestamps) {
        if (t < t0) continue;
        if (t > t1) break;
        for (std::size_t i = 0; i < cameras; ++i) {
            const auto pose = sources.initial_poses->find(FrameCameraKey{t, i});
            if (pose == sources.initial_poses->end()) continue;
            const SE3d T_a_i = pose->second.pattern_from_camera * opt.calib->T_i_c[i].inverse();
            opt.addPoseSample(t, T_a_i);
            ++pose_count;
            if (!gravity_set && sources.accel->size() >= 2) {
                gravity_set = gravityFromAccel(*sources.accel, t, T_a_i.so3(), gravity);
            }
            break;
        }
    }
    if (pose_count == 0) {
        throwCalibrationError("No initial camera pose between the first and last detections, cannot initialize.");
    }
    if (!gravity_set) {
        throwCalibrationError("No accelerometer sample around any initial camera pose, cannot initialize gravity.");
    }

    for (const AccelData &a : *sources.accel) {
        if (a.timestamp_ns < t0 || a.timestamp_ns > t1) continue;
        opt.accel_queue.push_back(a);
        opt.min_time_ns = std::min(opt.min_time_ns, a.timestamp_ns);
        opt.max_time_ns = std::max(opt.max_time_ns, a.timestamp_ns);
    }
    for (const GyroData &g : *sources.gyro) {
        if (g.timestamp_ns < t0 || g.timestamp_ns > t1) continue;
        opt.gyro_queue.push_back(g);
        opt.min_time_ns = std::min(opt.min_time_ns, g.timestamp_ns);
        opt.max_time_ns = std::max(opt.max_time_ns, g.timestamp_ns);
    }
    const std::size_t mocap_count = std::min(sources.mocap_timestamps->size(), sources.mocap_poses->size());
    for (std::size_t k = 0; k < mocap_count; ++k) {
        const int64_t t = (*sources.mocap_timestamps)[k];
        if (t < t0 || t > t1) continue;
        MocapPoseData m;
        m.timestamp_ns = t;
        m.data = (*sources.mocap_poses)[k];
        opt.mocap_queue.push_back(m);
    }

    const double rate = estimateImuRate(*sources.gyro);
    opt.calib->imu_update_rate = rate;
    opt.gravity = gravity;
    opt.init();
    std::printf("Initialized optimization. IMU frequency: %.0fHz\n", rate);
}

} // namespace camcalib
