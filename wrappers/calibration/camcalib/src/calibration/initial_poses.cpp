// Initial target poses by absolute-pose RANSAC.

#include "camcalib/calibration/initial_poses.hpp"

#include <cmath>
#include <memory>

#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/sac/Ransac.hpp>
#include <opengv/sac_problems/absolute_pose/AbsolutePoseSacProblem.hpp>

namespace camcalib {

namespace {

using opengv::sac_problems::absolute_pose::AbsolutePoseSacProblem;

// A minimal sample of the absolute-pose problem.
constexpr std::size_t MINIMAL_SAMPLE = 4;

bool isRotation(const Eigen::Matrix3d &r) {
    if (!r.allFinite()) return false;
    return (r.transpose() * r - Eigen::Matrix3d::Identity()).norm() < 1e-6 && std::abs(r.determinant() - 1.0) < 1e-6;
}

} // namespace

uint64_t estimatePoseRansac(const GenericCamera &camera, const std::vector<Eigen::Vector2d> &corners,
    const std::vector<int32_t> &cornerIds, const CalibrationPattern &pattern, SE3d &pose) {
    opengv::bearingVectors_t bearings;
    opengv::points_t points;
    const std::size_t count = std::min(corners.size(), cornerIds.size());
    for (std::size_t i = 0; i < count; ++i) {
        Eigen::Vector4d ray;
        if (!GenericCamera::unproject(camera, corners[i], ray)) continue;
        Eigen::Vector3d bearing = ray.head<3>();
        const double norm = bearing.norm();
        if (!(norm > 0) || !std::isfinite(norm)) continue;
        bearing /= norm;
        const int32_t id = cornerIds[i];
        if (id < 0 || std::size_t(id) >= pattern.corner_pos_3d.size()) continue;
        bearings.push_back(bearing);
        points.push_back(pattern.corner_pos_3d[std::size_t(id)].head<3>());
    }
    // OpenGV cannot draw a sample from fewer correspondences.
    if (bearings.size() < MINIMAL_SAMPLE) return 0;

    opengv::absolute_pose::CentralAbsoluteAdapter adapter(bearings, points);
    opengv::sac::Ransac<AbsolutePoseSacProblem> ransac;
    // A fixed seed (false: OpenGV's own constant) rather than the clock: the
    // same recording must give the same calibration on every run.
    ransac.sac_model_ = std::make_shared<AbsolutePoseSacProblem>(adapter, AbsolutePoseSacProblem::KNEIP, false);
    // A reprojection error of about one pixel (√2 along both axes), as the
    // angle between bearings: 1 - cos(atan(√2 / f)).
    const double focal = GenericCamera::intrinsicsVector(camera)[0];
    ransac.threshold_ = 1.0 - std::cos(std::atan(std::sqrt(2.0) / focal));
    ransac.max_iterations_ = 50;
    ransac.probability_ = 0.99;
    if (!ransac.computeModel(0)) return 0;

    const opengv::transformation_t model = ransac.model_coefficients_;
    const Eigen::Matrix3d rotation = model.leftCols<3>();
    const Eigen::Vector3d translation = model.col(3);
    // A degenerate sample can leave a matrix that is no rotation: a failed estimate.
    if (!isRotation(rotation) || !translation.allFinite()) return 0;
    pose = SE3d(SO3d(rotation), translation);
    return ransac.inliers_.size();
}

void computeInitialPoses(const Calibration<double> &calibration, const CalibrationPattern &pattern,
    const CornerMap &corners, InitialPoseMap &poses, uint64_t minimum) {
    poses.clear();
    for (const auto &entry : corners) {
        const FrameCameraKey &key = entry.first;
        const DetectedCorners &detected = entry.second;
        InitialCameraPose record;
        if (detected.corners.size() >= minimum) {
            CAMCALIB_ASSERT(key.camera_index < calibration.intrinsics.size());
            const GenericCamera &camera = calibration.intrinsics[key.camera_index];
            const uint64_t inliers =
                estimatePoseRansac(camera, detected.corners, detected.corner_ids, pattern, record.pattern_from_camera);
            if (inliers >= minimum) {
                std::vector<bool> valid;
                GenericCamera::projectPoints(camera, record.pattern_from_camera.inverse().matrix(),
                    pattern.corner_pos_3d, record.reprojected_points, valid);
                record.inlier_count = inliers;
            }
        }
        poses.emplace(key, std::move(record));
    }
}

} // namespace camcalib
