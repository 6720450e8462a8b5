#ifndef CAMCALIB_OPTIMIZATION_LINEARIZE_HPP
#define CAMCALIB_OPTIMIZATION_LINEARIZE_HPP

// The common ground of the calibration linearisations: the problem record
// they read, the per-image block of normal equations, and the measurement of
// one pattern corner.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "camcalib/calibration/calibration.hpp"
#include "camcalib/utils/assert.hpp"
#include "camcalib/utils/lie_group.hpp"

namespace camcalib {

template <typename Scalar>
class LinearizeBase {
public:
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat4 = Eigen::Matrix<Scalar, 4, 4>;

    // Pointers do not own; the optimisation that fills the record owns what
    // they point to. Fields a phase does not use stay zero.
    struct CalibCommonData {
        Calibration<Scalar> *calibration = nullptr;
        MocapCalibration<Scalar> *mocap_calibration = nullptr;
        const std::vector<Vec4> *calib_corner_pos_3d = nullptr;
        const std::vector<std::size_t> *extrinsics_offsets = nullptr;
        const std::vector<std::size_t> *intrinsics_offsets = nullptr;
        std::size_t mocap_offset = 0;
        std::size_t bias_offset = 0;
        const std::unordered_map<int64_t, std::size_t> *pose_offsets = nullptr;
        const Vec3 *gravity = nullptr;
        bool optimize_intrinsics = false;
        bool optimize_full_extrinsics = false;
        bool optimize_time_offset = false;
        bool optimize_gravity = false;
        bool optimize_imu_scale = false;
        Scalar pose_weight = Scalar(0);
        Vec3 gyro_weight = Vec3::Zero();
        Vec3 accel_weight = Vec3::Zero();
        Scalar mocap_weight = Scalar(0);
        Scalar huber_threshold = Scalar(0);
    };

    // Normal-equation terms of the corners of one image: pose (translation
    // first, increment on the left of the pattern-to-camera transform) and
    // the N intrinsics of the camera. r = projected - detected.
    template <int N>
    struct PoseCalibH {
        Eigen::Matrix<Scalar, 6, 6> H_p;  // Jp^T W Jp
        Eigen::Matrix<Scalar, 6, 1> b_p;  // Jp^T W r
        Eigen::Matrix<Scalar, N, 6> H_ip; // Ji^T W Jp
        Eigen::Matrix<Scalar, N, N> H_ii; // Ji^T W Ji
        Eigen::Matrix<Scalar, N, 1> b_i;  // Ji^T W r

        PoseCalibH() {
            H_p.setZero();
            b_p.setZero();
            H_ip.setZero();
            H_ii.setZero();
            b_i.setZero();
        }
    };

    CalibCommonData common_data;

    // Measures one detected corner: projects the pattern corner through
    // T_c_w and the camera, adds the Huber-weighted error (twice the Huber
    // cost), the reprojection distance and one to the count, and with a block
    // its weighted Gauss-Newton terms. Invalid projections, non-finite
    // pixels or Jacobians and non-finite detections add nothing.
    template <typename CamT>
    void linearize_point(const Vec2 &corner_detected, int corner_id, const Mat4 &T_c_w,
                         const CamT &cam, PoseCalibH<CamT::N> *cph, Scalar &error,
                         int &num_points, Scalar &reproj_err) const {
        if (!(corner_id < int(common_data.calib_corner_pos_3d->size()))) {
            const std::string line = "corner_id " + std::to_string(corner_id) + " / " +
                                     std::to_string(common_data.calib_corner_pos_3d->size()) +
                                     "\n";
            std::fputs(line.c_str(), stderr);
            failAssertion("corner_id < int(common_data.calib_corner_pos_3d->size())",
                          __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        // A negative id fails here with std::out_of_range.
        const Vec4 p = T_c_w * common_data.calib_corner_pos_3d->at(std::size_t(corner_id));

        Vec2 proj;
        Eigen::Matrix<Scalar, 2, 4> d_proj_d_p3d;
        Eigen::Matrix<Scalar, 2, CamT::N> d_proj_d_param;
        if (cph) {
            if (!cam.project(p, proj, &d_proj_d_p3d, &d_proj_d_param)) return;
            if (!proj.allFinite() || !d_proj_d_p3d.allFinite() ||
                !d_proj_d_param.allFinite())
                return;
        } else {
            if (!cam.project(p, proj)) return;
            if (!proj.allFinite()) return;
        }

        const Vec2 residual = proj - corner_detected;
        // A detection read from a damaged cache must not spread NaN into the system.
        if (!residual.allFinite()) return;
        const Scalar e = residual.norm();
        // Huber weight; a threshold that is not positive (the record's
        // default 0) means plain least squares, not k / e, which is 0/0 for
        // an exact corner and weightless otherwise.
        const Scalar k = common_data.huber_threshold;
        const Scalar w = !(k > Scalar(0)) || e <= k ? Scalar(1) : k / e;

        if (cph) {
            Eigen::Matrix<Scalar, 3, 6> d_point_d_xi;
            d_point_d_xi.template leftCols<3>().setIdentity();
            d_point_d_xi.template rightCols<3>() = -hat(p.template head<3>());
            const Eigen::Matrix<Scalar, 2, 6> d_res_d_xi =
                d_proj_d_p3d.template leftCols<3>() * d_point_d_xi;
            cph->H_p += w * d_res_d_xi.transpose() * d_res_d_xi;
            cph->b_p += w * d_res_d_xi.transpose() * residual;
            cph->H_ip += w * d_proj_d_param.transpose() * d_res_d_xi;
            cph->H_ii += w * d_proj_d_param.transpose() * d_proj_d_param;
            cph->b_i += w * d_proj_d_param.transpose() * residual;
        }

        error += w * (Scalar(2) - w) * e * e;
        reproj_err += e;
        num_points += 1;
    }
};

} // namespace camcalib

#endif
