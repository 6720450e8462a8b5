/*
 * Checks the normal equations that one image adds for a body pose, a camera transform and the
 * intrinsics: their values, signs and places in the state. The fixture projects a small grid
 * through two cameras, shifts the detections and shares its settings with the linearizers through
 * pointers, so a test changes the rig first and then builds a linearizer. The accumulated blocks
 * and gradient are compared with central differences of the fixture's own residuals, with sums
 * taken point by point, or with exact zeros where nothing is estimated. The last test fixes which
 * exception an unknown time or camera raises.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "calibration/camera_model_table.hpp"
#include "camcalib/optimization/poses_linearize.hpp"

namespace calib_poses_linearization_test {

using namespace camcalib;

// Two cameras looking at a 3x3 grid at one image time. State layout:
// pose 0..5, camera transforms 6..11 and 12..17, intrinsics of camera 0
// (kb4) 18..25 and of camera 1 (ds) 26..31.
struct RigFixture {
    // Homogeneous points (w = 1) in the plane z = 0. The index in this vector doubles as the
    // corner id, which is how a detection finds its 3D point.
    std::vector<Eigen::Vector4d> pattern;
    Calibration<double> calib;
    PoseMap poses;
    // The image time must be found in the pose map and here as well; the last test breaks each
    // lookup in turn.
    std::unordered_map<int64_t, std::size_t> poseOffsets{{100, 0}};
    // One entry more than there are cameras, the last being the end of the section. Widths follow
    // by subtraction: 18 - 12 = 6 for camera 1's transform and, in the next table, 26 - 18 = 8 and
    // 32 - 26 = 6 for the two sets of intrinsics.
    std::vector<std::size_t> extrinsicsOffsets{6, 12, 18};
    std::vector<std::size_t> intrinsicsOffsets{18, 26, 32};
    // Holds addresses of the members above. A copied fixture would still point into its source, so
    // each test builds its rig in place.
    LinearizeBase<double>::CalibCommonData cd;
    std::vector<CornerFrameData> frames;
    static constexpr std::size_t kStateSize = 32;

    explicit RigFixture(const SE3d &T_i_c1) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) pattern.emplace_back(0.1 * i - 0.1, 0.08 * j - 0.08, 0.0, 1.0);
        const auto cameras = calib_test_table::allModelCameras();
        calib.intrinsics = {cameras[2], cameras[1]};
        calib.T_i_c = {SE3d(), T_i_c1};
        // Pattern 0.8 m in front of the body, slightly turned.
        poses[100] = SE3d(SO3d::exp(Eigen::Vector3d(0.05, -0.1, 0.02)), Eigen::Vector3d(0.02, -0.01, 0.8))
                         .inverse();
        cd.calibration = &calib;
        cd.calib_corner_pos_3d = &pattern;
        cd.pose_offsets = &poseOffsets;
        cd.extrinsics_offsets = &extrinsicsOffsets;
        cd.intrinsics_offsets = &intrinsicsOffsets;
        cd.optimize_intrinsics = true;
        cd.optimize_full_extrinsics = true;
        cd.huber_threshold = 1e9; // every weight 1
        for (int c = 0; c < 2; ++c) {
            CornerFrameData frame;
            frame.timestamp_ns = 100;
            frame.cam_id = c;
            // A pose maps body to pattern and T_i_c maps camera to body, so the product maps
            // camera to pattern. Projection needs the opposite direction, hence the inverse.
            const Eigen::Matrix4d T_c_w = (poses[100] * calib.T_i_c[c]).inverse().matrix();
            for (int id = 0; id < int(pattern.size()); ++id) {
                std::vector<Eigen::Vector2d> px;
                std::vector<bool> ok;
                GenericCamera::projectPoints(calib.intrinsics[c], T_c_w, {pattern[id]}, px, ok);
                // Detections off by a few pixels so that the gradient is not zero.
                frame.corners.push_back(px[0] + Eigen::Vector2d(0.3 * id - 1.0, 0.7 - 0.2 * id));
                // The shifts run from (-1.0, 0.7) at id 0 to (1.4, -0.9) at id 8, so they differ
                // from corner to corner and no single image shift explains them.
                frame.corner_ids.push_back(id);
            }
            frames.push_back(frame);
        }
    }

    // Residuals of all corners after the right increments of the state.
    Eigen::VectorXd residuals(const Eigen::VectorXd &delta) const {
        // Increments go to copies, which keeps the rig at its linearization point through the many
        // calls of the numeric Jacobian. Entries 6..11 of delta are not read, so the Jacobian
        // columns for camera 0's transform come out as zero.
        Calibration<double> c = calib;
        SE3d pose = poses.at(100);
        incrementRight(pose, delta.segment<6>(0));
        incrementRight(c.T_i_c[1], delta.segment<6>(12));
        GenericCamera::addIncrement(c.intrinsics[0], delta.segment<8>(18));
        GenericCamera::addIncrement(c.intrinsics[1], delta.segment<6>(26));
        // 2 cameras x 2 coordinates x 9 corners = 36 rows, in the order in which the frames were
        // stored.
        Eigen::VectorXd r(2 * 2 * pattern.size());
        int k = 0;
        for (const CornerFrameData &frame : frames) {
            const Eigen::Matrix4d T_c_w = (pose * c.T_i_c[frame.cam_id]).inverse().matrix();
            std::vector<Eigen::Vector2d> px;
            std::vector<bool> ok;
            GenericCamera::projectPoints(c.intrinsics[frame.cam_id], T_c_w, pattern, px, ok);
            for (std::size_t i = 0; i < px.size(); ++i) {
                // Projection minus detection: swapping the two would flip the sign of the
                // reference gradient but leave the reference Hessian unchanged.
                r.segment<2>(k) = px[i] - frame.corners[i];
                k += 2;
            }
        }
        return r;
    }
};

// Rows and columns that the camera phase estimates (camera 0's transform is not).
bool estimated(int i) { return i < 6 || i >= 12; }

// Camera 1 gets a real rotation and offset here, so the change from camera to body and pose
// increments takes part in the comparison. With an identity transform, an error in that step could
// stay hidden.
TEST(CalibrationPosesLinearization, NormalEquationsMatchNumericJacobians) {
    RigFixture rig(SE3d(SO3d::exp(Eigen::Vector3d(0.02, 0.3, -0.1)), Eigen::Vector3d(0.1, 0.01, -0.02)));
    LinearizePosesOpt lin(RigFixture::kStateSize, rig.poses, rig.cd);
    for (const CornerFrameData &frame : rig.frames) lin.linearizeImage(frame);
    EXPECT_EQ(lin.num_points, 18);

    // The reference is built from residuals alone: H = J^T J and b = J^T r. That equals the
    // accumulated sums only because the Huber threshold leaves each weight at 1.
    const Eigen::VectorXd r0 = rig.residuals(Eigen::VectorXd::Zero(RigFixture::kStateSize));
    Eigen::MatrixXd jac(r0.size(), RigFixture::kStateSize);
    for (int j = 0; j < int(RigFixture::kStateSize); ++j) {
        const double h = 1e-6;
        Eigen::VectorXd d = Eigen::VectorXd::Zero(RigFixture::kStateSize);
        d[j] = h;
        jac.col(j) = (rig.residuals(d) - rig.residuals(-d)) / (2 * h);
    }
    const Eigen::MatrixXd hRef = jac.transpose() * jac;
    const Eigen::VectorXd bRef = jac.transpose() * r0;
    // The squared norm is compared as it is, so the error carries no factor of one half.
    EXPECT_NEAR(lin.error, r0.squaredNorm(), 1e-9);

    // H is read only after this call. The tests below look at the blocks and b directly and do
    // without it.
    lin.accumulator.toTriplets();
    const Eigen::MatrixXd h = lin.accumulator.H.toDense();
    // Central differences with a 1e-6 step, relative to the entry scale.
    const double tolerance = 1e-6 * hRef.cwiseAbs().maxCoeff();
    for (int i = 0; i < int(RigFixture::kStateSize); ++i) {
        // Only the lower triangle is compared, because blocks are stored with the later state
        // section as the row, such as (12, 0) or (26, 12).
        for (int j = 0; j <= i; ++j) {
            const double expected = estimated(i) && estimated(j) ? hRef(i, j) : 0.0;
            EXPECT_NEAR(h(i, j), expected, tolerance) << i << ", " << j;
        }
        const double expectedB = estimated(i) ? bRef[i] : 0.0;
        EXPECT_NEAR(lin.accumulator.b[i], expectedB, 1e-6 * bRef.cwiseAbs().maxCoeff()) << i;
    }

    // The error-only twin sees the same sums.
    ComputeErrorPosesOpt err(RigFixture::kStateSize, rig.poses, rig.cd);
    for (const CornerFrameData &frame : rig.frames) err.evaluateImage(frame);
    // Exact equality on doubles: both classes have to add the same terms in the same order, as
    // another order could already differ in the last bit.
    EXPECT_EQ(err.error, lin.error);
    EXPECT_EQ(err.reprojection_error, lin.reprojection_error);
    EXPECT_EQ(err.num_points, lin.num_points);
}

TEST(CalibrationPosesLinearization, BlockPlacementWithIdentityCameraTransform) {
    // Braces matter: with parentheses, RigFixture rig(SE3d()) would declare a function. The
    // identity makes camera 1 coincide with the body, so a right increment of the pose and one of
    // the camera transform have the same effect.
    RigFixture rig{SE3d()};
    const CornerFrameData &frame = rig.frames[1];
    LinearizePosesOpt lin(RigFixture::kStateSize, rig.poses, rig.cd);
    lin.linearizeImage(frame);

    // The image block straight from the corner measurement.
    LinearizeBase<double>::PoseCalibH<6> block;
    double e = 0, d = 0;
    int n = 0;
    const Eigen::Matrix4d T_c_w = rig.poses[100].inverse().matrix();
    for (std::size_t k = 0; k < frame.corners.size(); ++k)
        lin.linearize_point(frame.corners[k], frame.corner_ids[k], T_c_w,
                            std::get<1>(rig.calib.intrinsics[1].model), &block, e, n, d);

    // The key holds the size as well as the position, so a block of the wrong shape counts as
    // absent. An absent block gives an empty matrix instead of a dereferenced end iterator.
    auto stored = [&](int row, int col, int rows, int cols) {
        const auto it = lin.accumulator.blocks.find(BlockKey{row, col, rows, cols});
        EXPECT_NE(it, lin.accumulator.blocks.end()) << row << ", " << col;
        return it == lin.accumulator.blocks.end() ? Eigen::MatrixXd() : it->second;
    };
    const double tol = 1e-9 * block.H_p.cwiseAbs().maxCoeff();
    // Three sections (pose, camera transform, intrinsics) have 3 * 4 / 2 = 6 pairs in the lower
    // triangle.
    EXPECT_EQ(lin.accumulator.blocks.size(), 6u);
    EXPECT_TRUE(stored(0, 0, 6, 6).isApprox(block.H_p, 1e-12));
    EXPECT_TRUE(stored(12, 0, 6, 6).isApprox(block.H_p, 1e-12));
    EXPECT_TRUE(stored(12, 12, 6, 6).isApprox(block.H_p, 1e-12));
    // The world-to-camera transform is the inverse of the product, so a right increment d reaches
    // it as -d. The minus appears once in the terms linear in the pose, here and in b, and cancels
    // in the pose-pose blocks above.
    EXPECT_TRUE(stored(26, 0, 6, 6).isApprox(-block.H_ip, 1e-12));
    EXPECT_TRUE(stored(26, 12, 6, 6).isApprox(-block.H_ip, 1e-12));
    EXPECT_TRUE(stored(26, 26, 6, 6).isApprox(block.H_ii, 1e-12));
    EXPECT_LT((lin.accumulator.b.segment<6>(0) + block.b_p).norm(), tol);
    EXPECT_LT((lin.accumulator.b.segment<6>(12) + block.b_p).norm(), tol);
    EXPECT_LT((lin.accumulator.b.segment<6>(26) - block.b_i).norm(), tol);
    EXPECT_EQ(lin.accumulator.b.segment<6>(6), Vector6d::Zero());
}

TEST(CalibrationPosesLinearization, FirstCameraEmptyRecordsAndRotationOnlyCoupling) {
    RigFixture rig{SE3d()};
    {
        // Camera 0: pose and intrinsics blocks only, nothing at a camera transform.
        LinearizePosesOpt lin(RigFixture::kStateSize, rig.poses, rig.cd);
        lin.linearizeImage(rig.frames[0]);
        // Pose with pose, intrinsics with pose, and intrinsics with themselves: (0, 0), (18, 0)
        // and (18, 18).
        EXPECT_EQ(lin.accumulator.blocks.size(), 3u);
        for (const auto &entry : lin.accumulator.blocks) {
            EXPECT_TRUE(entry.first.row == 0 || entry.first.row == 18);
            EXPECT_TRUE(entry.first.col == 0 || entry.first.col == 18);
        }
        EXPECT_TRUE(lin.accumulator.b.segment<12>(6).isZero(0.0));
    }
    {
        // No corners: no sums, but every (zero) block is still placed.
        CornerFrameData empty = rig.frames[1];
        empty.corners.clear();
        empty.corner_ids.clear();
        LinearizePosesOpt lin(RigFixture::kStateSize, rig.poses, rig.cd);
        lin.linearizeImage(empty);
        EXPECT_EQ(lin.num_points, 0);
        EXPECT_EQ(lin.error, 0.0);
        EXPECT_EQ(lin.accumulator.blocks.size(), 6u);
        for (const auto &entry : lin.accumulator.blocks) EXPECT_TRUE(entry.second.isZero(0.0));
    }
    {
        // Without the full camera transform only its rotation part is coupled.
        rig.cd.optimize_full_extrinsics = false;
        // These flags stay changed in the shared rig, so this part has to come after the two that
        // expect intrinsics and full transform blocks.
        rig.cd.optimize_intrinsics = false;
        LinearizePosesOpt lin(RigFixture::kStateSize, rig.poses, rig.cd);
        lin.linearizeImage(rig.frames[1]);
        EXPECT_EQ(lin.accumulator.blocks.size(), 3u);
        // In the six entries from 12 on, the translation takes 12..14 and the rotation 15..17, so
        // the rows start at 15 and are 3 high.
        EXPECT_EQ(lin.accumulator.blocks.count(BlockKey{15, 0, 3, 6}), 1u);
        EXPECT_EQ(lin.accumulator.blocks.count(BlockKey{15, 15, 3, 3}), 1u);
        EXPECT_TRUE(lin.accumulator.b.segment<3>(12).isZero(0.0));
        EXPECT_FALSE(lin.accumulator.b.segment<3>(15).isZero(0.0));
    }
}

TEST(CalibrationPosesLinearization, FixedTrailingIntrinsicsEnterNoBlock) {
    struct Case {
        int optParamCount;
        int zeroedTail;
    };
    // Camera 1 uses a kb4 model here: N = 8.
    const Case cases[] = {{6, 2}, {7, 1}, {1, 7}, {-1, 0}, {0, 0}, {8, 0}};
    for (const Case &c : cases) {
        RigFixture rig{SE3d(SO3d::exp(Eigen::Vector3d(0.0, 0.2, 0.0)), Eigen::Vector3d(0.1, 0, 0))};
        // The settings point at this calibration, so the new model is seen without further wiring.
        // It has 8 parameters instead of 6, hence the end offset and state size of 26 + 8 = 34
        // below.
        rig.calib.intrinsics[1] = rig.calib.intrinsics[0];
        rig.calib.intrinsics[1].opt_param_count = c.optParamCount;
        rig.intrinsicsOffsets = {18, 26, 34};
        LinearizePosesOpt lin(34, rig.poses, rig.cd);
        // The detections came from the ds camera; the kb4 camera still sees every corner.
        lin.linearizeImage(rig.frames[1]);
        const Eigen::MatrixXd hip = lin.accumulator.blocks.at(BlockKey{26, 0, 8, 6});
        const Eigen::MatrixXd hie = lin.accumulator.blocks.at(BlockKey{26, 12, 8, 6});
        const Eigen::MatrixXd hii = lin.accumulator.blocks.at(BlockKey{26, 26, 8, 8});
        const Eigen::VectorXd bi = lin.accumulator.b.segment<8>(26);
        // A positive count below 8 frees that many leading parameters: 6 leaves 2 zero rows, 1
        // leaves 7. Counts of -1, 0 and 8 free them all, and the tail checks then look at empty
        // ranges, which count as zero. Blocks keep their full size either way.
        const int free = 8 - c.zeroedTail;
        EXPECT_TRUE(hip.bottomRows(c.zeroedTail).isZero(0.0)) << c.optParamCount;
        EXPECT_TRUE(hie.bottomRows(c.zeroedTail).isZero(0.0)) << c.optParamCount;
        EXPECT_TRUE(hii.bottomRows(c.zeroedTail).isZero(0.0)) << c.optParamCount;
        EXPECT_TRUE(hii.rightCols(c.zeroedTail).isZero(0.0)) << c.optParamCount;
        EXPECT_TRUE(bi.tail(c.zeroedTail).isZero(0.0)) << c.optParamCount;
        EXPECT_FALSE(hii.topLeftCorner(free, free).isZero(0.0)) << c.optParamCount;
        EXPECT_FALSE(bi.head(free).isZero(0.0)) << c.optParamCount;
    }
}

TEST(CalibrationPosesLinearization, MissingKeysAreOutOfRangeErrors) {
    RigFixture rig{SE3d()};
    CornerFrameData unknownTime = rig.frames[1];
    unknownTime.timestamp_ns = 7;
    LinearizePosesOpt lin(RigFixture::kStateSize, rig.poses, rig.cd);
    // The pose lookup fails before any corner is summed, so the point count is still 0.
    EXPECT_THROW(lin.linearizeImage(unknownTime), std::out_of_range);
    EXPECT_EQ(lin.num_points, 0);

    // A pose without a state offset: the sums are in, no block is.
    PoseMap poses = rig.poses;
    // Time 7 now has a pose, so the nine corners are summed before the lookup of its state offset
    // throws. The sums and the blocks therefore disagree after this exception.
    poses[7] = poses[100];
    LinearizePosesOpt lin2(RigFixture::kStateSize, poses, rig.cd);
    EXPECT_THROW(lin2.linearizeImage(unknownTime), std::out_of_range);
    EXPECT_EQ(lin2.num_points, 9);
    EXPECT_TRUE(lin2.accumulator.blocks.empty());

    // A camera the calibration does not have is an internal error, not a crash.
    CornerFrameData unknownCamera = rig.frames[1];
    unknownCamera.cam_id = 5;
    testing::internal::CaptureStderr();
    // out_of_range derives from logic_error, not from runtime_error, so this expectation tells a
    // bad camera id from a missing key.
    EXPECT_THROW(lin.linearizeImage(unknownCamera), std::runtime_error);
    testing::internal::GetCapturedStderr();
}

} // namespace calib_poses_linearization_test
