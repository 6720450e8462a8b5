// The worked examples of the residual kinds, the rotation helpers and the
// robust loss.

#include <cmath>

#include <gtest/gtest.h>

#include "aft/robust_loss.hpp"
#include "aft/rotation_helpers.hpp"
#include "residual_fixtures.hpp"

namespace kelvaro {
namespace {

using aft_test::RB;
// Tolerance for results built from doubles and from record fields that single precision holds
// exactly, such as 0, 1, 2 and 0.5.
constexpr double kExact = 1e-12;
// A field such as 0.1f lies about 1.5e-9 from the double 0.1, so a result that depends on it would
// miss kExact.
constexpr double kFloatInput = 1e-7; // records hold single-precision values

// Quaternions are stored as x, y, z, w, so the scalar part comes last, unlike in Eigen's
// four-scalar constructor.
std::array<double, 4> identityQ() { return {0, 0, 0, 1}; }

TEST(RotationHelpers, DerivativesAtIdentityAndExponentialBranches) {
    std::array<Eigen::Matrix3d, 4> d;
    const Eigen::Matrix3d r = aft::rotationMatrixDerivatives<double>(Eigen::Vector4d(0, 0, 0, 1), d);
    EXPECT_TRUE(r.isIdentity(kExact));
    // Entry k of d is the derivative by quaternion component k. The value 2I for w belongs to the
    // form with w² + x² - y² - z² on the diagonal; written as 1 - 2(y² + z²), the diagonal would
    // have a zero w derivative at the identity.
    EXPECT_TRUE(d[3].isApprox(2 * Eigen::Matrix3d::Identity()));
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(d[k].isApprox(2 * aft::crossMatrix<double>(Eigen::Vector3d::Unit(k)))) << k;
    // Both branches of Exp agree at the threshold.
    const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, 3).normalized();
    Eigen::Matrix<double, 4, 3> ja, jb;
    const Eigen::Vector4d a = aft::quaternionExpWithJacobian(axis * 1e-5, &ja);
    // The two lengths differ by one part in 1e9, so a relative gap above 1e-8 has to come from the
    // formulas and not from the inputs.
    const Eigen::Vector4d b = aft::quaternionExpWithJacobian(axis * 1e-5 * (1 + 1e-9), &jb);
    EXPECT_TRUE(a.isApprox(b, 1e-8));
    EXPECT_TRUE(ja.isApprox(jb, 1e-8));
    // The zero vector has no axis to normalize, so this covers the limit value and also the call
    // without a Jacobian.
    EXPECT_TRUE(aft::quaternionExpWithJacobian(Eigen::Vector3d::Zero(), nullptr).isApprox(Eigen::Vector4d(0, 0, 0, 1)));
    // A zero step restores the base exactly.
    const Eigen::Vector4d q(0.1, -0.2, 0.3, std::sqrt(1 - 0.14));
    // The squared vector part is 0.01 + 0.04 + 0.09 = 0.14, which makes q unit length. The
    // comparison has no tolerance, so even a renormalization that moved the last bit would fail.
    EXPECT_EQ(aft::quaternionPlusWithJacobian(q, Eigen::Vector3d::Zero(), nullptr), q);
}

TEST(ReprojectionError, WorkedExample) {
    RB::ReprojectionError r;
    r.observation[0] = 0.1f;
    const std::array<double, 3> p{0, 0, 0}, x{0.4, -0.2, 2}, tc{0, 0, 0};
    const auto q = identityQ(), qc = identityQ();
    // Block order is body position, body rotation, point, camera translation, camera rotation; the
    // jacobians array uses the same order.
    const double *values[] = {p.data(), q.data(), x.data(), tc.data(), qc.data()};
    double residual[2], jp[6], jq[8], jx[6], jtc[6], jqc[8];
    double *jacobians[] = {jp, jq, jx, jtc, jqc};
    ASSERT_TRUE(r.computeResidual<double>(values, residual, jacobians));
    // With identity poses the camera point is x itself, and the residual is projection minus
    // observation: 0.4 / 2 - 0.1 = 0.1 and -0.2 / 2 - 0 = -0.1.
    EXPECT_NEAR(residual[0], 0.1, kFloatInput);
    EXPECT_NEAR(residual[1], -0.1, kExact);
    // Jacobians are row-major. The projection derivative W has rows (1/z, 0, -x/z²) = (0.5, 0,
    // -0.1) and (0, 1/z, -y/z²) = (0, 0.5, 0.05). The body position is subtracted from the point,
    // hence the minus sign, while point and camera translation enter with plus.
    const double expectedP[] = {-0.5, 0, 0.1, 0, -0.5, -0.05};
    // The body rotation acts inversely, so column k is W times -2 e_k × x. For k = 0 that vector
    // is (0, 4, 0.4), giving -0.1 * 0.4 = -0.04 and 0.5 * 4 + 0.05 * 0.4 = 2.02. The w column is W
    // times 2x, which vanishes because scaling a point does not move its projection.
    const double expectedQ[] = {-0.04, -2.08, -0.2, 0, 2.02, 0.04, -0.4, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(jp[i], expectedP[i], kExact);
        EXPECT_NEAR(jx[i], -expectedP[i], kExact);
        EXPECT_NEAR(jtc[i], -expectedP[i], kExact);
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(jq[i], expectedQ[i], kExact);
        // The camera rotation acts forward on the point, so its derivative at the identity has the
        // opposite sign.
        EXPECT_NEAR(jqc[i], -expectedQ[i], kExact);
    }
    // A motion record with t = 0, or a time without a record, changes nothing.
    slam::KeyFrameMotion motion;
    motion.angularVelocity[2] = 1;
    motion.velocity[0] = 1;
    for (const auto &[time, record] : {std::pair<float, const slam::KeyFrameMotion *>{0.0f, &motion},
             std::pair<float, const slam::KeyFrameMotion *>{0.5f, nullptr}}) {
        r.rollingShutterTime = time;
        r.rollingShutterMotion = record;
        double other[2];
        r.computeResidual<double>(values, other, nullptr);
        // Exact equality is intended: an inactive motion term must leave the result bit for bit
        // the same, not add a tiny correction.
        EXPECT_EQ(other[0], residual[0]);
        EXPECT_EQ(other[1], residual[1]);
    }
    // With an active motion term the camera translation block stays W A.
    r.rollingShutterTime = 0.1f;
    r.rollingShutterMotion = &motion;
    double moved[2], jtcMoved[6];
    // A null entry skips that block, so one Jacobian can be requested alone.
    double *only[] = {nullptr, nullptr, nullptr, jtcMoved, nullptr};
    r.computeResidual<double>(values, moved, only);
    // The motion is first order in time: c = x + t (ω × x) + t v = (0.4 + 0.02 + 0.1, -0.2 + 0.04,
    // 2) = (0.52, -0.16, 2). A full rotation by 0.1 rad would shift x by a further 0.002, far
    // beyond the tolerance. The residual becomes 0.52 / 2 - 0.1 = 0.16.
    const Eigen::Vector3d c = Eigen::Vector3d(0.4, -0.2, 2) + 0.1 * Eigen::Vector3d(0, 0, 1).cross(Eigen::Vector3d(0.4, -0.2, 2)) +
                              Eigen::Vector3d(0.1, 0, 0);
    EXPECT_NEAR(moved[0], c.x() / c.z() - 0.1, kFloatInput);
    // The motion leaves the depth at 2, so this entry does not feel the rounding of 0.1f and can
    // be held to kExact; the next one contains c.x and cannot.
    EXPECT_NEAR(jtcMoved[0], 1 / c.z(), kExact);
    EXPECT_NEAR(jtcMoved[2], -c.x() / (c.z() * c.z()), kFloatInput);
}

// A point in the camera plane has no projection: the kernel reports failure
// and writes finite zeros instead of dividing by zero.
TEST(ReprojectionError, ZeroDepthIsAFailedResidual) {
    RB::ReprojectionError r;
    const std::array<double, 3> p{0, 0, 0}, x{0.4, -0.2, 0}, tc{0, 0, 0};
    const auto q = identityQ(), qc = identityQ();
    const double *values[] = {p.data(), q.data(), x.data(), tc.data(), qc.data()};
    // Parameter blocks stay double while the outputs use the kernel's scalar type, here float.
    float residual[2], jp[6];
    float *jacobians[] = {jp, nullptr, nullptr, nullptr, nullptr};
    EXPECT_FALSE(r.computeResidual<float>(values, residual, jacobians));
    EXPECT_EQ(residual[0], 0.0f);
    for (float v : jp) EXPECT_TRUE(std::isfinite(v));
}

TEST(ReprojectionErrorWithDepth, WorkedExamples) {
    RB::ReprojectionErrorWithDepth r;
    // The third residual is 1/z minus this value: 1/2 - 0.4 = 0.1.
    r.inverseDepth = 0.4f;
    const std::array<double, 3> p{0, 0, 0};
    const auto q = identityQ();
    std::array<double, 3> x{0.4, -0.2, 2};
    // The array keeps pointers, so assigning new contents to x below changes what the next call
    // reads.
    const double *values[] = {p.data(), q.data(), x.data()};
    double residual[3], jp[9], jq[12], jx[9];
    double *jacobians[] = {jp, jq, jx};
    r.computeResidual<double>(values, residual, jacobians);
    EXPECT_NEAR(residual[0], 0.2, kExact);
    EXPECT_NEAR(residual[1], -0.1, kExact);
    EXPECT_NEAR(residual[2], 0.1, kFloatInput);
    // The first two rows are W as in the plain reprojection; the third is the derivative of 1/z,
    // which is -1/z² = -0.25.
    const double expectedX[] = {0.5, 0, -0.1, 0, 0.5, 0.05, 0, 0, -0.25};
    // Unlike the projection, inverse depth changes when the point is scaled, so the last w entry
    // is -0.25 * 2 * 2 = -1 instead of 0.
    const double expectedQ[] = {-0.04, -2.08, -0.2, 0, 2.02, 0.04, -0.4, 0, -0.1, -0.2, 0, -1};
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(jx[i], expectedX[i], kExact);
        EXPECT_NEAR(jp[i], -expectedX[i], kExact);
    }
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(jq[i], expectedQ[i], kExact);
    // Behind the camera: clamped depth in the residual, true depth in the Jacobian.
    x = {0.4, -0.2, -2};
    r.computeResidual<double>(values, residual, jacobians);
    // The bound must be the float value widened to double. Since 0.001f exceeds 0.001 by about
    // 5e-11, using 0.001 would move 0.4 / h, about 400, by 2e-5 and miss the 1e-6 tolerance.
    const double h = double(0.001f);
    EXPECT_NEAR(residual[0], 0.4 / h, 1e-6);
    EXPECT_NEAR(residual[1], -0.2 / h, 1e-6);
    EXPECT_NEAR(residual[2], 1 / h - 0.4, 1e-4);
    // With z = -2 the 1/z entries change sign, while those with 1/z² keep theirs.
    const double behindX[] = {-0.5, 0, -0.1, 0, -0.5, 0.05, 0, 0, -0.25};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(jx[i], behindX[i], kExact);
    // Exactly at zero depth every output stays finite.
    x = {0.4, -0.2, 0};
    r.computeResidual<double>(values, residual, jacobians);
    for (double v : jx) EXPECT_TRUE(std::isfinite(v));
    // A point on the observed ray at the measured depth has no residual.
    x = {0, 0, 2.5};
    r.computeResidual<double>(values, residual, nullptr);
    for (double v : residual) EXPECT_NEAR(v, 0, kFloatInput);
}

TEST(PriorResiduals, WorkedExamples) {
    const std::array<double, 3> origin{0, 0, 0};
    const auto identity = identityQ();
    {
        RB::AbsolutePositionPrior r;
        r.position[0] = 1;
        r.position[1] = 2;
        r.position[2] = 3;
        r.offset[0] = 0.5f;
        // The weight is a 3x3 matrix, so indices 0, 4 and 8 are its diagonal.
        r.weight[0] = r.weight[4] = r.weight[8] = 2;
        const std::array<double, 3> p{1, 2, 3};
        const double *values[] = {p.data(), identity.data()};
        double residual[3], jp[9], jq[12];
        double *jacobians[] = {jp, jq};
        r.computeResidual<double>(values, residual, jacobians);
        // The offset is rotated into the world and added: 2 * ((1 + 0.5) - 1) = 1.
        EXPECT_NEAR(residual[0], 1, kExact);
        EXPECT_NEAR(residual[1], 0, kExact);
        // Column k is weight * 2 e_k × offset. For y, e_y × (0.5, 0, 0) = (0, 0, -0.5), which
        // gives -2 in the third row; the w column is weight * 2 * offset = (2, 0, 0).
        const double expectedQ[] = {0, 0, 0, 2, 0, 0, 2, 0, 0, -2, 0, 0};
        for (int i = 0; i < 12; ++i) EXPECT_NEAR(jq[i], expectedQ[i], kExact);
        EXPECT_EQ(jp[0], 2);
    }
    {
        RB::GravityPrior r;
        const float basis[6] = {1, 0, 0, 0, 1, 0};
        std::copy(basis, basis + 6, r.basis);
        const double *values[] = {identity.data()};
        double residual[2], jq[8];
        double *jacobians[] = {jq};
        r.computeResidual<double>(values, residual, jacobians);
        EXPECT_NEAR(residual[0], 0, kExact);
        // The residual is the world vertical seen in the body frame, projected on the two basis
        // vectors. The z column is zero because turning about the vertical cannot be observed.
        const double expectedQ[] = {0, -2, 0, 0, 2, 0, 0, 0};
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(jq[i], expectedQ[i], kExact);
        // A quarter turn about x brings the world vertical onto the body y axis, the second basis
        // vector, so the residual is (0, 1).
        const auto aboutX = aft_test::axisAngleQuaternion(M_PI / 2, Eigen::Vector3d::UnitX());
        const double *rotated[] = {aboutX.data()};
        r.computeResidual<double>(rotated, residual, nullptr);
        EXPECT_NEAR(residual[0], 0, 1e-12);
        EXPECT_NEAR(residual[1], 1, 1e-12);
    }
    const auto aboutZ = aft_test::axisAngleQuaternion(M_PI / 2, Eigen::Vector3d::UnitZ());
    {
        RB::PosePrior r;
        // Step 7 walks the diagonal of a 6x6 matrix.
        for (int i = 0; i < 6; ++i) r.weight[i * 7] = 1;
        const std::array<double, 3> p{1, 0, 0};
        const double *values[] = {p.data(), aboutZ.data()};
        double residual[6], jq[24];
        double *jacobians[] = {nullptr, jq};
        r.computeResidual<double>(values, residual, jacobians);
        // The rotation part is twice the vector part of the quaternion: 2 sin(45°) = sqrt(2).
        const double expected[] = {1, 0, 0, 0, 0, std::sqrt(2.0)};
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(residual[i], expected[i], 1e-12);
        for (int row = 3; row < 6; ++row)
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(jq[row * 4 + c], (c == row - 3) ? 2 : 0, kExact);
        // -q flips the rotation part.
        const std::array<double, 4> negated{-aboutZ[0], -aboutZ[1], -aboutZ[2], -aboutZ[3]};
        const double *negatedValues[] = {p.data(), negated.data()};
        double flipped[6];
        r.computeResidual<double>(negatedValues, flipped, nullptr);
        EXPECT_NEAR(flipped[5], -std::sqrt(2.0), 1e-12);
    }
    RB::PoseGraphConstraint graph;
    graph.relativePosition[0] = 1;
    for (int i = 0; i < 6; ++i) graph.weight[i * 7] = 1;
    const std::array<double, 3> pa{2, 0, 0};
    const double *values[] = {pa.data(), identity.data(), origin.data(), aboutZ.data()};
    double residual[7];
    graph.computeResidual<double>(values, residual, nullptr);
    // The position part is pa - pb in the frame of b, less the measured offset: a quarter turn
    // back takes (2, 0, 0) to (0, -2, 0), and subtracting (1, 0, 0) leaves (-1, -2, 0).
    const double expected[] = {-1, -2, 0, 0, 0, -std::sqrt(2.0)};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(residual[i], expected[i], 1e-12);
    const std::array<double, 3> pa1{1, 0, 0};
    const double *aligned[] = {pa1.data(), identity.data(), origin.data(), identity.data()};
    graph.computeResidual<double>(aligned, residual, nullptr);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(residual[i], 0, kExact);

    RB::RobustPoseGraphConstraint robust;
    std::copy(std::begin(graph.relativePosition), std::end(graph.relativePosition), robust.relativePosition);
    std::copy(std::begin(graph.weight), std::end(graph.weight), robust.weight);
    robust.switchWeight = 2;
    const double s = 0.5;
    const double *robustValues[] = {pa.data(), identity.data(), origin.data(), aboutZ.data(), &s};
    double js[7], jpa[21];
    double *jacobians[] = {jpa, nullptr, nullptr, nullptr, js};
    robust.computeResidual<double>(robustValues, residual, jacobians);
    // The switch s scales the six pose rows by 0.5, and the seventh row is switchWeight * (1 - s)
    // = 2 * 0.5 = 1.
    const double expectedRobust[] = {-0.5, -1, 0, 0, 0, -std::sqrt(2.0) / 2, 1};
    // The derivative by s is the unscaled pose residual, followed by -switchWeight.
    const double expectedSwitch[] = {-1, -2, 0, 0, 0, -std::sqrt(2.0), -2};
    for (int i = 0; i < 7; ++i) {
        EXPECT_NEAR(residual[i], expectedRobust[i], 1e-12);
        EXPECT_NEAR(js[i], expectedSwitch[i], 1e-12);
    }
    // The seventh row depends on the switch alone, so its pose derivatives must be exactly zero.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(jpa[18 + c], 0.0);
}

TEST(ImuResiduals, WorkedExamples) {
    const slam::NoiseParameters noise = aft_test::exampleNoise();
    RB::ImuFactor imu;
    imu.dt = 0.1f;
    imu.acceleration[2] = 9.81f;
    const auto identity = identityQ();
    std::array<double, 3> pa{0, 0, 0}, pb{0.1, 0, 0};
    std::array<double, 9> vba{1, 0, 0, 0, 0, 0, 0, 0, 0}, vbb = vba;
    auto qb = identity;
    const double *values[] = {pa.data(), identity.data(), vba.data(), pb.data(), qb.data(), vbb.data()};
    double r[15];
    imu.computeResidual<double>(noise, values, r, nullptr);
    // One metre per second over 0.1 s covers the 0.1 m, and the measured 9.81 cancels gravity.
    for (int i = 0; i < 15; ++i) EXPECT_NEAR(r[i], 0, 2e-5) << i; // the f32 dt rounds
    pb = {0.12, 0, 0};
    vbb = {1.1, 0, 0, 0.01, 0, 0, 0, 0, 0.02};
    imu.computeResidual<double>(noise, values, r, nullptr);
    // Position gives 100 * 0.02 / 0.1 = 20 and velocity 2 * 0.1 / 0.1 = 2. Bias changes are
    // divided by their walk values, 0.02 / 0.5 and 0.01 / 0.25, both 0.04. The residual lists the
    // two bias triples in the opposite order to the state, so state entry 8 lands in row 11 and
    // entry 3 in row 12.
    const double expected[] = {20, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0.04, 0.04, 0, 0};
    for (int i = 0; i < 15; ++i) EXPECT_NEAR(r[i], expected[i], 1e-4) << i;
    imu.angularVelocity[2] = 0.5f;
    pb = {0, 0, 0};
    vba.fill(0);
    vbb.fill(0);
    imu.acceleration[2] = 0;
    // The turn is 0.5 rad/s * 0.1 s = 0.05 rad. Just the rotation rows are checked, since zero
    // acceleration leaves gravity uncancelled in the position and velocity rows.
    qb = aft_test::axisAngleQuaternion(0.05, Eigen::Vector3d::UnitZ());
    imu.computeResidual<double>(noise, values, r, nullptr);
    for (int i = 6; i < 9; ++i) EXPECT_NEAR(r[i], 0, 1e-6);

    RB::VioFactor vio;
    for (int i = 0; i < 26; ++i) vio.weight[i * 27] = 1;
    std::array<double, 3> a{0, 0, 0}, b{1, 0, 0};
    std::array<double, 9> va{1, 0, 0, 0, 0, 0, 0, 0, 0}, vb = va;
    std::array<double, 4> qa = identity, qvb = identity;
    const double *vioValues[] = {a.data(), qa.data(), va.data(), b.data(), qvb.data(), vb.data()};
    double x[26];
    vio.computeResidual<double>(vioValues, x, nullptr);
    for (int i = 0; i < 26; ++i) EXPECT_NEAR(x[i], (i == 2 || i == 8) ? 1 : 0, kExact) << i;
    qa = qvb = aft_test::axisAngleQuaternion(M_PI / 2, Eigen::Vector3d::UnitX());
    b = {0, 1, 0};
    vb = {1, 0, 0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    vio.computeResidual<double>(vioValues, x, nullptr);
    double expectedVio[26] = {};
    // The tilt puts the vertical on the body y axis, which appears here with a minus sign. Rows 2
    // to 4 hold b - a in the body frame, where (0, 1, 0) becomes (0, 0, -1). The velocity along x
    // lies on the turning axis and is unchanged.
    expectedVio[1] = -1;
    expectedVio[4] = -1;
    expectedVio[8] = 1;
    for (int i = 0; i < 6; ++i) expectedVio[20 + i] = 0.1 * (i + 1);
    for (int i = 0; i < 26; ++i) EXPECT_NEAR(x[i], expectedVio[i], 1e-12) << i;
    // Invariant under a common shift and a common rotation about the vertical.
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()));
    auto rotate = [&](std::array<double, 3> &v) {
        const Eigen::Vector3d w = yaw * Eigen::Vector3d(v[0], v[1], v[2]) + Eigen::Vector3d(3, -2, 1);
        v = {w.x(), w.y(), w.z()};
    };
    // Velocities turn with the frame but take no shift, and the bias entries 3 to 8 stay as they
    // are because they belong to the body.
    auto rotateVelocity = [&](std::array<double, 9> &v) {
        const Eigen::Vector3d w = yaw * Eigen::Vector3d(v[0], v[1], v[2]);
        v[0] = w.x();
        v[1] = w.y();
        v[2] = w.z();
    };
    // Multiplying yaw from the left turns the world frame; from the right it would turn the body
    // and change the residual.
    auto rotateQ = [&](std::array<double, 4> &q) {
        const Eigen::Quaterniond w = yaw * Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
        q = {w.x(), w.y(), w.z(), w.w()};
    };
    rotate(a);
    rotate(b);
    rotateVelocity(va);
    rotateVelocity(vb);
    rotateQ(qa);
    rotateQ(qvb);
    double moved[26];
    vio.computeResidual<double>(vioValues, moved, nullptr);
    for (int i = 0; i < 26; ++i) EXPECT_NEAR(moved[i], x[i], 1e-12) << i;
}

TEST(RobustLoss, HuberTable) {
    struct Case {
        double s, threshold, cost, scaling;
    };
    const double c = 1.5;
    // The argument s is the squared residual. At s = 4c² the norm is 2c, so the cost is c (2c -
    // c/2) = 1.5c² and the scaling sqrt(c / 2c) = sqrt(0.5). The boundary s = c² still counts as
    // quadratic, and the rows with threshold 0 or below take the plain squared loss, 3 / 2.
    const Case cases[] = {
        {0, c, 0, 1},
        {c * c, c, 0.5 * c * c, 1},
        {4 * c * c, c, 1.5 * c * c, std::sqrt(0.5)},
        {3, 0, 1.5, 1},
        {3, -1, 1.5, 1},
    };
    for (const Case &k : cases) {
        const auto loss = k.threshold > 0 ? aft::huberLoss<double>(k.s, true, k.threshold) : aft::squaredLoss<double>(k.s, true);
        EXPECT_NEAR(loss.cost, k.cost, 1e-12) << k.s;
        EXPECT_NEAR(loss.residualScaling, k.scaling, 1e-12) << k.s;
        // Without a positive rho'' there is no rank-one term, so correctJacobian reduces to a
        // plain scaling.
        EXPECT_EQ(loss.alphaSqNorm, 0.0);
        double block[2] = {1, 2};
        const double residual[1] = {1};
        aft::correctJacobian(loss, residual, block, 1, 2);
        EXPECT_NEAR(block[1], 2 * k.scaling, 1e-12);
    }
    // A convex loss (rho'' > 0) gives the factors of Triggs' correction.
    const auto convex = aft::makeLossCorrection<double>(1.0, 2.0, 1.0, 0.1);
    // Here s = 2, rho' = 1 and rho'' = 0.1, so alpha = 1 - sqrt(1.4), about -0.183; the Jacobian
    // factor is alpha / s, about -0.092, and the residual scaling 1 / sqrt(1.4), about 0.845.
    const double alpha = 1 - std::sqrt(1 + 2 * 2.0 * 0.1);
    EXPECT_NEAR(convex.alphaSqNorm, alpha / 2.0, 1e-12);
    EXPECT_NEAR(convex.residualScaling, 1 / (1 - alpha), 1e-12);
    // The rank-one correction J <- sqrt(rho') (J - (alpha / s) r r^T J).
    aft::RobustLossResult<double> corrected;
    corrected.sqrtRho1 = 2;
    corrected.alphaSqNorm = 0.25;
    double block[2] = {1, 0};
    const double residual[2] = {1, 1};
    // The product r^T J = 1 has to be formed before the block is overwritten in place. The result
    // is 2 * (1 - 0.25, 0 - 0.25) = (1.5, -0.5).
    aft::correctJacobian(corrected, residual, block, 2, 1);
    EXPECT_NEAR(block[0], 2 * (1 - 0.25), 1e-12);
    EXPECT_NEAR(block[1], 2 * -0.25, 1e-12);
}

} // namespace
} // namespace kelvaro
