/*
 * Checks the linearization of a single detected corner: the residual is projected minus detected
 * pixel, weighted by a Huber threshold, and added to a block of normal equations for pose and
 * intrinsics along with running error, count and distance. The tests compare these sums with
 * hand-computed values and the pose part with numeric derivatives over the camera models. They
 * also cover corners that are skipped, ids that are refused, and the zero start the accumulation
 * relies on. The last test copies a whole calibration record and compares its values.
 */
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "calibration/camera_model_table.hpp"
#include "camcalib/optimization/linearize.hpp"

namespace calib_corner_linearization_test {

using namespace camcalib;
using Base = LinearizeBase<double>;

// Three homogeneous pattern points and a pinhole camera. With the identity pose used by the tests,
// the points are already camera coordinates; the third has a depth of only 1e-6. The linearizer
// holds a pointer to the corners member, so the fixture has to stay in place while it is used.
struct CornerFixture {
    std::vector<Eigen::Vector4d> corners = {Eigen::Vector4d(0, 0, 1, 1),
                                            Eigen::Vector4d(0.2, -0.1, 1.5, 1),
                                            Eigen::Vector4d(0.1, 0.1, 1e-6, 1)};
    Base base;
    PinholeCamera<double> camera{Eigen::Vector4d(400, 400, 320, 240)};

    CornerFixture() {
        base.common_data.calib_corner_pos_3d = &corners;
        base.common_data.huber_threshold = 4.0;
    }
};

TEST(CalibrationCornerLinearization, HuberWeightAndErrorTable) {
    CornerFixture f;
    const double k = 4.0;
    // Corner 0 projects onto (320, 240); the detection sits e pixels away.
    Base::PoseCalibH<4> reference;
    double refError = 0, refDist = 0;
    int refCount = 0;
    f.base.linearize_point(Eigen::Vector2d(320, 240), 0, Eigen::Matrix4d::Identity(), f.camera,
                           &reference, refError, refCount, refDist);
    // With a zero residual the gradients b vanish, but the H parts do not, since they are built
    // from Jacobians alone. This block has weight 1 and serves as the unit for the scaled cases
    // below.
    EXPECT_EQ(refError, 0.0);
    EXPECT_EQ(refDist, 0.0);
    EXPECT_EQ(refCount, 1);
    EXPECT_FALSE(reference.H_p.isZero(0.0));
    EXPECT_FALSE(reference.H_ip.isZero(0.0));
    EXPECT_FALSE(reference.H_ii.isZero(0.0));
    EXPECT_TRUE(reference.b_p.isZero(0.0));
    EXPECT_TRUE(reference.b_i.isZero(0.0));

    struct Case {
        double e;
        double weight;
        double error;
    };
    // The last row has e = 12: the weight is 4 / 12 = 1/3 and the error is 2 * 4 * 12 - 16 = 80,
    // which is 5 * 16.
    const Case cases[] = {
        {2.0, 1.0, 4.0},                  // inside: e^2
        {k, 1.0, k * k},                  // on the threshold: still weight 1
        {3 * k, 1.0 / 3.0, 5 * k * k},    // beyond: 2 k e - k^2
    };
    for (const Case &c : cases) {
        Base::PoseCalibH<4> block;
        double error = 0, dist = 0;
        int count = 0;
        // Detection left of the projection: r = (e, 0).
        f.base.linearize_point(Eigen::Vector2d(320 - c.e, 240), 0, Eigen::Matrix4d::Identity(),
                               f.camera, &block, error, count, dist);
        EXPECT_NEAR(error, c.error, 1e-12) << c.e;
        // The distance is the plain pixel distance and is not weighted, even beyond the threshold.
        EXPECT_NEAR(dist, c.e, 1e-12);
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(block.H_p.isApprox(c.weight * reference.H_p, 1e-12)) << c.e;
        EXPECT_TRUE(block.H_ii.isApprox(c.weight * reference.H_ii, 1e-12)) << c.e;
        // b = w J^T r with r = (e, 0): J's first row scaled.
        Eigen::Matrix<double, 2, 4> dp;
        Eigen::Matrix<double, 2, 4> dk;
        Eigen::Vector2d proj;
        f.camera.project(f.corners[0], proj, &dp, &dk);
        // The second Jacobian row drops out because the v residual is zero. The weight enters b
        // once, as it does H.
        EXPECT_TRUE(block.b_i.isApprox(c.weight * c.e * dk.row(0).transpose(), 1e-12));
    }
}

TEST(CalibrationCornerLinearization, PoseJacobianIsTheLeftIncrement) {
    // b_p = J^T r: for a unit residual in u or v, b_p is the row of
    // d(pixel)/d(delta) for T <- Exp(delta) T, checked by central differences.
    const auto cameras = calib_test_table::allModelCameras();
    const std::vector<Eigen::Vector4d> pattern = {Eigen::Vector4d(0.1, -0.05, 0, 1)};
    Base base;
    base.common_data.calib_corner_pos_3d = &pattern;
    // Far above the residuals used here, so the weight stays 1 and b_p is the bare product J^T r.
    base.common_data.huber_threshold = 1e9;
    const SE3d T_c_w(SO3d::exp(Eigen::Vector3d(0.1, -0.2, 0.05)), Eigen::Vector3d(0.05, 0.02, 1.2));
    for (const GenericCamera &camera : cameras) {
        // The block size is a compile-time value of the model, so the check is instantiated for
        // each type through the visitor. A failed ASSERT inside leaves only this lambda call, and
        // the loop goes on to the next camera.
        std::visit(
            [&](const auto &model) {
                using Model = std::decay_t<decltype(model)>;
                Eigen::Vector2d proj;
                ASSERT_TRUE(model.project(T_c_w.matrix() * pattern[0], proj));
                for (int row = 0; row < 2; ++row) {
                    Base::PoseCalibH<Model::N> block;
                    double e = 0, d = 0;
                    int n = 0;
                    // Shifting the detection by -1e-3 along one axis gives a residual of +1e-3
                    // there and about 0 on the other. Dividing b_p by 1e-3 then leaves that row of
                    // the Jacobian.
                    const Eigen::Vector2d detected = proj - Eigen::Vector2d::Unit(row) * 1e-3;
                    base.linearize_point(detected, 0, T_c_w.matrix(), model, &block, e, n, d);
                    const Vector6d analytic = block.b_p / 1e-3;
                    for (int j = 0; j < 6; ++j) {
                        const double h = 1e-6;
                        SE3d plus = T_c_w, minus = T_c_w;
                        // The perturbation must be applied on the same side as in the
                        // linearization; a right increment would give other columns for this
                        // rotated pose.
                        incrementLeft(plus, h * Vector6d::Unit(j));
                        incrementLeft(minus, -h * Vector6d::Unit(j));
                        Eigen::Vector2d pp, pm;
                        model.project(plus.matrix() * pattern[0], pp);
                        model.project(minus.matrix() * pattern[0], pm);
                        const double numeric = (pp[row] - pm[row]) / (2 * h);
                        // The tolerance is absolute up to a derivative of 1 and relative above it:
                        // a derivative of 400 may differ by 0.008.
                        EXPECT_NEAR(analytic[j], numeric, 2e-5 * std::max(1.0, std::abs(numeric)))
                            << GenericCamera::getName(camera) << " row " << row << " col " << j;
                    }
                }
            },
            camera.model);
    }
}

TEST(CalibrationCornerLinearization, SkippedRepeatedAndBlockFreeCorners) {
    CornerFixture f;
    // Corner 2 lies below the pinhole depth limit: nothing changes.
    Base::PoseCalibH<4> block;
    // Nonzero starting values show that a skipped corner neither adds to the totals nor resets
    // them.
    double error = 1.5, dist = 2.5;
    int count = 3;
    f.base.linearize_point(Eigen::Vector2d(0, 0), 2, Eigen::Matrix4d::Identity(), f.camera, &block,
                           error, count, dist);
    EXPECT_EQ(error, 1.5);
    EXPECT_EQ(dist, 2.5);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(block.H_p.isZero(0.0) && block.b_p.isZero(0.0) && block.H_ip.isZero(0.0) &&
                block.H_ii.isZero(0.0) && block.b_i.isZero(0.0));
    // So does a detection that is not a number.
    f.base.linearize_point(Eigen::Vector2d(std::nan(""), 240), 0, Eigen::Matrix4d::Identity(),
                           f.camera, &block, error, count, dist);
    EXPECT_EQ(error, 1.5);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(block.H_p.isZero(0.0));

    // The same corner twice doubles everything; without a block the sums match.
    Base::PoseCalibH<4> once, twice;
    double e1 = 0, d1 = 0, e2 = 0, d2 = 0, e0 = 0, d0 = 0;
    int n1 = 0, n2 = 0, n0 = 0;
    // Corner 1 projects to about (373.3, 213.3), some 82 pixels away, so this detection is also
    // down-weighted by the Huber threshold of 4.
    const Eigen::Vector2d detected(300, 250);
    f.base.linearize_point(detected, 1, Eigen::Matrix4d::Identity(), f.camera, &once, e1, n1, d1);
    for (int i = 0; i < 2; ++i)
        f.base.linearize_point(detected, 1, Eigen::Matrix4d::Identity(), f.camera, &twice, e2, n2, d2);
    // A null block asks for the sums only. They must equal those of the pass that filled a block,
    // so that errors from both kinds of call can be compared.
    f.base.linearize_point(detected, 1, Eigen::Matrix4d::Identity(), f.camera,
                           static_cast<Base::PoseCalibH<4> *>(nullptr), e0, n0, d0);
    // Exact comparison is meant here: adding the same contribution again to a sum that began at
    // zero doubles it, which binary floating point does without rounding.
    EXPECT_EQ(twice.H_p, 2.0 * once.H_p);
    EXPECT_EQ(twice.b_p, 2.0 * once.b_p);
    EXPECT_EQ(twice.H_ip, 2.0 * once.H_ip);
    EXPECT_EQ(twice.H_ii, 2.0 * once.H_ii);
    EXPECT_EQ(twice.b_i, 2.0 * once.b_i);
    EXPECT_EQ(e2, 2.0 * e1);
    EXPECT_EQ(d2, 2.0 * d1);
    EXPECT_EQ(n2, 2);
    EXPECT_EQ(e0, e1);
    EXPECT_EQ(d0, d1);
    EXPECT_EQ(n0, n1);
}

TEST(CalibrationCornerLinearization, BadCornerIdsThrowInsteadOfAborting) {
    CornerFixture f;
    Base::PoseCalibH<4> block;
    double e = 0, d = 0;
    int n = 0;
    testing::internal::CaptureStderr();
    EXPECT_THROW(f.base.linearize_point(Eigen::Vector2d(0, 0), 3, Eigen::Matrix4d::Identity(),
                                        f.camera, &block, e, n, d),
                 std::runtime_error);
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text begins with the id and the number of corners, and the file path after the prefix is
    // checked separately.
    EXPECT_EQ(err.rfind("corner_id 3 / 3\n***** Assertion "
                        "(corner_id < int(common_data.calib_corner_pos_3d->size())) failed in ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("camcalib/optimization/linearize.hpp:"), std::string::npos);
    // As signed integers -1 < 3 holds, so a negative id passes the asserted condition and is
    // refused with a different exception type.
    EXPECT_THROW(f.base.linearize_point(Eigen::Vector2d(0, 0), -1, Eigen::Matrix4d::Identity(),
                                        f.camera, &block, e, n, d),
                 std::out_of_range);
    // Both calls threw before the corner was counted.
    EXPECT_EQ(n, 0);
}

// Fixed-size Eigen matrices are left uninitialized by default, so a block has to zero itself;
// linearize_point adds to it, and leftover memory would end up in the sums.
TEST(CalibrationCornerLinearization, BlocksStartAtZeroForEveryInstance) {
    auto allZero = [](const auto &b) {
        return b.H_p.isZero(0.0) && b.b_p.isZero(0.0) && b.H_ip.isZero(0.0) &&
               b.H_ii.isZero(0.0) && b.b_i.isZero(0.0);
    };
    EXPECT_TRUE(allZero(Base::PoseCalibH<4>()));
    EXPECT_TRUE(allZero(Base::PoseCalibH<5>()));
    EXPECT_TRUE(allZero(Base::PoseCalibH<6>()));
    EXPECT_TRUE(allZero(Base::PoseCalibH<8>()));
    EXPECT_TRUE(allZero(Base::PoseCalibH<12>()));
    EXPECT_TRUE(allZero(Base::PoseCalibH<22>()));
    const Base::CalibCommonData cd;
    EXPECT_EQ(cd.calibration, nullptr);
    EXPECT_EQ(cd.calib_corner_pos_3d, nullptr);
    EXPECT_FALSE(cd.optimize_intrinsics || cd.optimize_full_extrinsics);
    EXPECT_EQ(cd.huber_threshold, 0.0);
}

TEST(CalibrationRecord, CopiesKeepEveryCameraValue) {
    Calibration<double> calib;
    const auto cameras = calib_test_table::allModelCameras();
    calib.intrinsics = {cameras[3], cameras[6]};
    calib.intrinsics[0].opt_param_count = 12;
    // This value is set only on the record's camera, yet the intrinsics vector is expected to
    // equal that of the unchanged cameras[6]. The vector comparison therefore cannot reveal its
    // loss, and it is checked separately.
    std::get<6>(calib.intrinsics[1].model).setRpmax(0.9);
    calib.intrinsics[1].opt_param_count = 10;
    calib.T_i_c = {SE3d(), SE3d(SO3d::exp(Eigen::Vector3d(0.1, 0, 0)), Eigen::Vector3d(1, 2, 3))};
    calib.resolution = {{640, 480}, {1280, 720}};
    calib.vignette.emplace_back(50000000000, 0);
    calib.vignette[0].knotsPushBack(Eigen::Matrix<double, 1, 1>(0.5));

    const Calibration<double> copy = calib;
    EXPECT_EQ(GenericCamera::intrinsicsVector(copy.intrinsics[0]),
              GenericCamera::intrinsicsVector(cameras[3]));
    EXPECT_EQ(GenericCamera::intrinsicsVector(copy.intrinsics[1]),
              GenericCamera::intrinsicsVector(cameras[6]));
    EXPECT_EQ(std::get<6>(copy.intrinsics[1].model).getRpmax(), 0.9);
    EXPECT_EQ(copy.intrinsics[0].opt_param_count, 12);
    EXPECT_EQ(copy.intrinsics[1].opt_param_count, 10);
    // The second pose is compared because the first is the identity, which a default-constructed
    // pose would match too.
    EXPECT_EQ(copy.T_i_c[1].matrix(), calib.T_i_c[1].matrix());
    EXPECT_EQ(copy.resolution[1], std::make_pair(1280, 720));
    ASSERT_EQ(copy.vignette[0].getKnots().size(), 1u);
    // A value derived from the knot interval has to survive the copy as well: 50000000000 ns gives
    // 1e9 / 5e10 = 0.02 per second.
    EXPECT_EQ(copy.vignette[0].powInvDt()[1], 1e9 / 50000000000.0);
}

} // namespace calib_corner_linearization_test
