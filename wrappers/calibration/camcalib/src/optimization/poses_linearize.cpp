/*
 * Sums the camera calibration's cost over corner images, either with derivatives or as plain error
 * figures. The linearizing class has linearize_point fill a block per image, taken with respect to
 * the pattern-to-camera transform, and then carries that block over to the body pose, the camera
 * transform and the intrinsics in one sparse system. The evaluating class walks the corners in the
 * same way with a null block and keeps just the error, reprojection error and point count. Both
 * reach the calibration through a pointer in common_data, and the linearizing one also the offset
 * tables, so these must be linked before the first image.
 */
#include "camcalib/optimization/poses_linearize.hpp"

namespace camcalib {

namespace {

// Pattern-to-camera matrix of one image: (T_w_i * T_i_c)^-1.
Eigen::Matrix4d patternToCamera(const SE3d &T_w_i, const SE3d &T_i_c) {
    return (T_w_i * T_i_c).inverse().matrix();
}

// Checks the index against both per-camera arrays, because the callers go on to index T_i_c with
// the same camera number without a check of their own.
const GenericCamera &cameraOf(const Calibration<double> &calibration, int camera) {
    CAMCALIB_ASSERT(camera >= 0 && std::size_t(camera) < calibration.intrinsics.size() &&
                    std::size_t(camera) < calibration.T_i_c.size());
    return calibration.intrinsics[std::size_t(camera)];
}

// Spreads one image's block over the parameter groups by the chain rule. The offsets rise from
// poses to extrinsics to intrinsics, and each mixed block is passed with the later group as its
// row, so a pair of groups is entered once and not mirrored.
template <int N>
void addImageBlocks(const LinearizeBase<double>::CalibCommonData &cd,
                    const LinearizeBase<double>::PoseCalibH<N> &block, const SE3d &T_i_c,
                    int camera, int32_t optParamCount, int64_t timestamp,
                    SparseHashAccumulator<double> &accumulator) {
    // The image residual depends on T_c_w = T_c_i * T_i_w. A right increment
    // d of T_w_i is the left increment -Ad(T_c_i) d of T_c_w; a right
    // increment e of T_i_c is the left increment -e.
    const Matrix6d a = -T_i_c.inverse().Adj();
    const int op = int(cd.pose_offsets->at(timestamp));
    const int oe = int(cd.extrinsics_offsets->at(std::size_t(camera)));
    const int oi = int(cd.intrinsics_offsets->at(std::size_t(camera)));

    // With J the Jacobian for T_c_w, the pose Jacobian is J * a, which turns H_p into a^T * H_p *
    // a and b_p into a^T * b_p.
    accumulator.addH(op, op, (a.transpose() * block.H_p * a).eval());
    accumulator.addB(op, (a.transpose() * block.b_p).eval());

    // Camera 0 defines the body frame: its transform is not estimated.
    if (camera > 0) {
        // The camera increment enters as -e, so its Jacobian is -J. The mixed block therefore
        // carries a minus sign, while in the camera's block with itself the two signs cancel and
        // H_p is added unchanged.
        const Matrix6d p = -block.H_p * a;
        if (cd.optimize_full_extrinsics) {
            accumulator.addH(oe, op, p);
            accumulator.addH(oe, oe, block.H_p);
            accumulator.addB(oe, (-block.b_p).eval());
        } else {
            // Only the rotation part of the camera transform is coupled.
            accumulator.addH(oe + 3, op, p.bottomRows<3>().eval());
            accumulator.addH(oe + 3, oe + 3, block.H_p.template bottomRightCorner<3, 3>().eval());
            accumulator.addB(oe + 3, (-block.b_p.template tail<3>()).eval());
        }
    }

    if (cd.optimize_intrinsics) {
        // Copies, because the block is const and the rows of fixed parameters are cleared below.
        Eigen::Matrix<double, N, N> hii = block.H_ii;
        Eigen::Matrix<double, N, 6> hip = block.H_ip;
        Eigen::Matrix<double, N, 1> bi = block.b_i;
        // Parameters behind the free count stay fixed: their rows and
        // columns do not enter the system.
        if (optParamCount >= 1 && optParamCount <= N - 1) {
            // With N = 8 and optParamCount = 5, fixed is 3 and the last three parameters are
            // cleared. A count of N, or one outside 1 .. N - 1 in general, skips this and leaves
            // all N free.
            const int fixed = N - optParamCount;
            hii.rightCols(fixed).setZero();
            hii.bottomRows(fixed).setZero();
            hip.bottomRows(fixed).setZero();
            bi.tail(fixed).setZero();
        }
        // The columns of hip refer to T_c_w, so they need the same factors as above: a for the
        // pose, a minus sign for the camera transform.
        accumulator.addH(oi, op, (hip * a).eval());
        if (camera > 0) {
            if (cd.optimize_full_extrinsics) {
                accumulator.addH(oi, oe, (-hip).eval());
            } else {
                accumulator.addH(oi, oe + 3, (-hip.template rightCols<3>()).eval());
            }
        }
        accumulator.addH(oi, oi, hii);
        accumulator.addB(oi, bi);
    }
}

} // namespace

LinearizePosesOpt::LinearizePosesOpt(std::size_t stateSize, const PoseMap &poses,
                                     const CalibCommonData &commonData)
    : accumulator(Eigen::Index(stateSize)), state_size(stateSize),
      timestamp_to_pose(poses) {
    common_data = commonData;
}

// Corners are first gathered in a block sized for the camera's model, and the change of variables
// is then applied once per image instead of once per corner.
void LinearizePosesOpt::linearizeImage(const CornerFrameData &frame) {
    const Calibration<double> &calibration = *common_data.calibration;
    const GenericCamera &camera = cameraOf(calibration, frame.cam_id);
    const SE3d &T_w_i = timestamp_to_pose.at(frame.timestamp_ns);
    const SE3d &T_i_c = calibration.T_i_c[std::size_t(frame.cam_id)];
    const Eigen::Matrix4d T_c_w = patternToCamera(T_w_i, T_i_c);

    std::visit(
        [&](const auto &model) {
            using Model = std::decay_t<decltype(model)>;
            PoseCalibH<Model::N> block;
            double e = 0.0, d = 0.0;
            int n = 0;
            for (std::size_t k = 0; k < frame.corners.size(); ++k) {
                // corner_ids runs parallel to corners; at() throws if it is the shorter one.
                linearize_point(frame.corners[k], frame.corner_ids.at(k), T_c_w, model,
                                &block, e, n, d);
            }
            error += e;
            reprojection_error += d;
            num_points += n;
            addImageBlocks<Model::N>(common_data, block, T_i_c, frame.cam_id,
                                     camera.opt_param_count, frame.timestamp_ns,
                                     accumulator);
        },
        camera.model);
}

ComputeErrorPosesOpt::ComputeErrorPosesOpt(std::size_t stateSize, const PoseMap &poses,
                                           const CalibCommonData &commonData)
    : state_size(stateSize), timestamp_to_pose(poses) {
    common_data = commonData;
}

// Follows linearizeImage corner for corner, so that the error before a step and the error after it
// are sums over the same measurements and can be compared.
void ComputeErrorPosesOpt::evaluateImage(const CornerFrameData &frame) {
    const Calibration<double> &calibration = *common_data.calibration;
    const GenericCamera &camera = cameraOf(calibration, frame.cam_id);
    const SE3d &T_w_i = timestamp_to_pose.at(frame.timestamp_ns);
    const Eigen::Matrix4d T_c_w =
        patternToCamera(T_w_i, calibration.T_i_c[std::size_t(frame.cam_id)]);

    std::visit(
        [&](const auto &model) {
            using Model = std::decay_t<decltype(model)>;
            double e = 0.0, d = 0.0;
            int n = 0;
            for (std::size_t k = 0; k < frame.corners.size(); ++k) {
                linearize_point(frame.corners[k], frame.corner_ids.at(k), T_c_w, model,
                                static_cast<PoseCalibH<Model::N> *>(nullptr), e, n, d);
            }
            error += e;
            reprojection_error += d;
            num_points += n;
        },
        camera.model);
}

} // namespace camcalib
