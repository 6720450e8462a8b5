#include "odometry/visual/trail_camera_pose.hpp"

#include <algorithm>
#include <stdexcept>

#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/ekf_state_index.hpp"
#include "odometry/math/pose.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "tracker/frame.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

constexpr int MISSING_TRAIL_FRAME = 112;

const tracker::FrameImpl &frameOf(const TrailFrames &frames, std::uint64_t camera) {
    if (camera >= frames.size()) throw std::out_of_range("invalid vector subscript");
    const tracker::FrameImpl *frame = frames[camera];
    KELVARO_ASSERT(frame != nullptr, MISSING_TRAIL_FRAME);
    return *frame;
}

// State offsets of the pose of trail index s: the current pose for 0, the
// filter's trail pose s - 1 otherwise.
int positionIndex(const EKFStateIndex &layout, int s) { return s == 0 ? layout.pos : layout.cam + 7 * (s - 1); }
int orientationIndex(const EKFStateIndex &layout, int s) {
    return s == 0 ? layout.ori : layout.cam + 7 * (s - 1) + 3;
}

} // namespace

TrailCameraPose cameraPoseOf(
    const Eigen::Vector3d &position,
    const Eigen::Vector4d &orientation,
    const Eigen::Matrix4d &imuToCamera)
{
    TrailCameraPose pose;
    const Eigen::Matrix3d A = imuToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = imuToCamera.block<3, 1>(0, 3);
    Eigen::Matrix3d R;
    std::array<Eigen::Matrix3d, 4> dR;
    quaternionRotationMatrix(orientation, R, dR);
    pose.worldToCamera = A * R;
    pose.centre = position - pose.worldToCamera.transpose() * t;
    for (int k = 0; k < 4; ++k) pose.worldToCameraDerivatives[k] = A * dR[k];
    pose.imuToCameraTranslation = t;
    pose.hasStereoPoint = false;
    return pose;
}

void computeTrailCameraPoses(
    const EKF &ekf,
    const TrailFrames &frames,
    const std::vector<SelectedFrame> &selection,
    std::vector<TrailCameraPose> &out)
{
    out.clear();
    for (const SelectedFrame &selected : selection) {
        const tracker::FrameImpl &frame = frameOf(frames, selected.camera);
        const int slot = selected.trailIndex - 1;
        out.push_back(cameraPoseOf(ekf.trailPosition(slot), ekf.trailOrientation(slot), frame.getImuToCamera()));
    }
}

void trailCameraPose(
    const EKF &ekf,
    const TrailFrames &frames,
    const SelectedFrame &selected,
    Eigen::Vector3d &centre,
    Eigen::Matrix3d &worldToCamera)
{
    const Eigen::Matrix4d &imuToCamera = frameOf(frames, selected.camera).getImuToCamera();
    const int slot = selected.trailIndex - 1;
    worldToCamera = imuToCamera.topLeftCorner<3, 3>() * quaternionToRotationMatrix(ekf.trailOrientation(slot));
    centre = ekf.trailPosition(slot) - worldToCamera.transpose() * imuToCamera.block<3, 1>(0, 3);
}

// Prediction of record j: P = M_j (X - c_j), h_j = (P.x/P.z, P.y/P.z). With
// J2 the first two rows of the inverse-depth Jacobian at P:
//   d h_j / d p_s = -J2 M_j,
//   d h_j / d q_s,k = J2 (dM_k (X - c_j) + M_j dM_kᵀ t)   (c = p - Mᵀ t moves with q),
// plus, for a triangulated X, J2 M_j dX/d(pose) of every record's pose and
// J2 M_j dX/dτ - v_j for the time shift; for a state point, J2 M_j.
int buildTrackMeasurement(
    const TrackMeasurementInput &input,
    Eigen::MatrixXd &jacobian,
    Eigen::VectorXd &predicted,
    const EKFStateIndex &layout)
{
    const auto &selection = input.selection;
    const auto &poses = input.poses;
    const auto &point = input.point;
    const std::size_t n = selection.size();
    const bool derivativeBlocks = !point.positionJacobians.empty();
    const bool timeShift = derivativeBlocks && input.timeShiftColumn && layout.sft >= 0;

    int columns = input.stateDimension;
    if (input.trimColumns) {
        columns = 0;
        for (const auto &s : selection) columns = std::max(columns, orientationIndex(layout, s.trailIndex) + 4);
        if (input.featurePointIndex >= 1) columns = input.featurePointIndex + 3;
        // The time-shift column lies before the trail; keep it inside the matrix.
        if (timeShift) columns = std::max(columns, layout.sft + 1);
    }
    jacobian.setZero(2 * static_cast<Eigen::Index>(n), columns);
    predicted.setZero(2 * static_cast<Eigen::Index>(n));

    const Eigen::Vector3d &X = point.point;
    for (std::size_t j = 0; j < n; ++j) {
        const TrailCameraPose &pose = poses.at(j);
        const Eigen::Vector3d d = X - pose.centre;
        const Eigen::Vector3d P = pose.worldToCamera * d;
        if (P.z() == 0.0) return MEASUREMENT_ZERO_DEPTH;
        if (P.z() < 0.0) return MEASUREMENT_BEHIND_CAMERA;
        Eigen::Matrix3d inverseDepthJacobian;
        const Eigen::Vector3d projected = projectWithInverseDepth(P, inverseDepthJacobian);
        const Eigen::Matrix<double, 2, 3> J2 = inverseDepthJacobian.topRows<2>();
        const Eigen::Matrix<double, 2, 3> J2M = J2 * pose.worldToCamera;
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(j);
        predicted.segment<2>(row) = projected.head<2>();

        const int s = selection[j].trailIndex;
        jacobian.block<2, 3>(row, positionIndex(layout, s)) = -J2M;
        const int ori = orientationIndex(layout, s);
        for (int k = 0; k < 4; ++k) {
            const Eigen::Matrix3d &dM = pose.worldToCameraDerivatives[k];
            jacobian.block<2, 1>(row, ori + k) =
                J2 * (dM * d + pose.worldToCamera * dM.transpose() * pose.imuToCameraTranslation);
        }
        if (derivativeBlocks) {
            for (std::size_t i = 0; i < n; ++i) {
                const int si = selection[i].trailIndex;
                jacobian.block<2, 3>(row, positionIndex(layout, si)) += J2M * point.positionJacobians.at(i);
                jacobian.block<2, 4>(row, orientationIndex(layout, si)) += J2M * point.orientationJacobians.at(i);
            }
            if (timeShift) {
                jacobian.block<2, 1>(row, layout.sft) = J2M * point.timeShiftJacobian - input.velocities.at(j);
            }
        }
        if (input.featurePointIndex >= 1) jacobian.block<2, 3>(row, input.featurePointIndex) += J2M;
    }
    return MEASUREMENT_OK;
}

} // namespace odometry
} // namespace kelvaro
