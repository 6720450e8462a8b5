/*
 * Builds board corners and body poses by formula, projects the corners through a pinhole model and
 * loads the result into an optimiser. The rig's constructor fixes the geometry, detect derives one
 * camera's pixels from it, and loadedOptimizer copies geometry and pixels over. Nothing is random,
 * so runs repeat, and because the optimiser starts at the true values, a caller that wants to see
 * it converge has to disturb them first.
 */
#ifndef KELVARO_TESTS_CALIBRATION_SYNTHETIC_RIG_HPP
#define KELVARO_TESTS_CALIBRATION_SYNTHETIC_RIG_HPP

// A synthetic camera-calibration problem with exact answers, for the
// optimiser's tests and benchmarks.

#include <cmath>
#include <string>
#include <vector>

#include "camcalib/calibration/detected_corners.hpp"
#include "camcalib/camera/camera_types.hpp"
#include "camcalib/optimization/poses_optimize.hpp"

namespace calibration_test {

using camcalib::SE3d;
using camcalib::SO3d;

// A 7 x 10 board (3 cm squares) seen by one or two pinhole cameras 10 cm
// apart from `poses` body poses about 0.5 m away, with exact corners.
struct SyntheticRig {
    // Homogeneous points in the board plane. The index serves as corner id: row i, column j is 7 *
    // i + j, so id 9 lies at (0.06, 0.03).
    std::vector<Eigen::Vector4d> corners;
    std::vector<SE3d> bodyPoses; // body -> pattern
    std::vector<SE3d> cameraToBody;
    // The last two values are the middle of the 640 x 480 image, (640 - 1) / 2 and (480 - 1) / 2.
    Eigen::Vector4d intrinsics{500, 500, 319.5, 239.5};

    explicit SyntheticRig(int cameras, int poses = 8) {
        for (int i = 0; i < 10; ++i) {
            for (int j = 0; j < 7; ++j) corners.emplace_back(0.03 * j, 0.03 * i, 0, 1);
        }
        for (int k = 0; k < poses; ++k) {
            const Eigen::Vector3d tilt(0.25 * std::sin(k), 0.3 * std::cos(1.3 * k), 0.2 * k);
            const SO3d rotation = SO3d::exp(tilt);
            const Eigen::Vector3d boardCentre(0.09, 0.135, 0);
            // This translation makes the body-frame point (0.02 * (k % 8) - 0.08, 0.01, 0.5) land
            // on the board centre whatever the rotation, which keeps the board in front of the
            // camera. For k = 0 the first camera sees the centre at x = 500 * -0.08 / 0.5 + 319.5
            // = 239.5.
            bodyPoses.emplace_back(rotation, boardCentre - rotation * Eigen::Vector3d(0.02 * (k % 8) - 0.08, 0.01, 0.5));
        }
        // The first camera coincides with the body.
        cameraToBody.emplace_back();
        if (cameras > 1) cameraToBody.emplace_back(SO3d::exp(Eigen::Vector3d(0.01, -0.02, 0.03)), Eigen::Vector3d(0.1, 0.002, -0.003));
    }

    camcalib::GenericCamera camera() const {
        camcalib::GenericCamera c = camcalib::parseCameraType("pinhole");
        camcalib::GenericCamera::setPinholeIntrinsics(c, intrinsics);
        return c;
    }

    camcalib::DetectedCorners detect(int pose, int camera) const {
        camcalib::DetectedCorners d;
        // Camera to body to pattern, inverted, takes board points into the camera frame.
        const Eigen::Matrix4d toCamera = (bodyPoses[std::size_t(pose)] * cameraToBody[std::size_t(camera)]).inverse().matrix();
        std::vector<Eigen::Vector2d> pixels;
        std::vector<bool> valid;
        camcalib::GenericCamera::projectPoints(this->camera(), toCamera, corners, pixels, valid);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            d.corners.push_back(pixels[i]);
            d.corner_ids.push_back(int32_t(i));
            d.corner_radii.push_back(2);
        }
        return d;
    }
};

// An optimiser loaded with the true values and every camera's corners.
inline camcalib::PosesOptimization loadedOptimizer(const SyntheticRig &rig) {
    camcalib::PosesOptimization opt;
    // Comes first because the loop below assigns to existing per-camera entries.
    opt.resetCalib(rig.cameraToBody.size(), std::vector<std::string>(rig.cameraToBody.size(), "pinhole"));
    opt.corner_positions = rig.corners;
    for (std::size_t c = 0; c < rig.cameraToBody.size(); ++c) {
        opt.calibration->intrinsics[c] = rig.camera();
        opt.calibration->T_i_c[c] = rig.cameraToBody[c];
        opt.calibration->resolution.emplace_back(640, 480);
    }
    for (std::size_t k = 0; k < rig.bodyPoses.size(); ++k) {
        // The pose key k is repeated in each measurement and ties the two together.
        opt.poses[int64_t(k)] = rig.bodyPoses[k];
        for (std::size_t c = 0; c < rig.cameraToBody.size(); ++c) {
            const camcalib::DetectedCorners d = rig.detect(int(k), int(c));
            opt.measurements.push_back({int64_t(k), int32_t(c), d.corners, d.corner_ids});
        }
    }
    opt.computeOffsets();
    return opt;
}

} // namespace calibration_test

#endif
