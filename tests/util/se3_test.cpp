/*
 * Checks the rigid transform type, a translation with a quaternion, against plain matrix
 * arithmetic, and then the helpers that convert matrices, quaternions and packed integers to their
 * storage order. A few sample transforms, including a half turn, feed most of the algebraic tests.
 * Comparisons are exact where two paths must give the same bits and use a tight tolerance where
 * rounding may differ. The quaternion order matters throughout: Eigen's constructor takes (w, x,
 * y, z), but coeffs() returns (x, y, z, w).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/timed_vector_pair.hpp"
#include "util/geometry.hpp"
#include "util/se3.hpp"

namespace {

using kelvaro::util::SE3;
using kelvaro::util::SE3f;

constexpr double kSe3Tolerance = 1e-12;
const double kPi = std::acos(-1.0);

Eigen::Matrix3d axisRotation(const Eigen::Vector3d &axis, double angle) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

SE3 transform(const Eigen::Vector3d &t, const Eigen::Vector3d &axis, double angle) {
    return SE3(t, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// The third entry is a half turn, where w is zero up to rounding; the others mix signs, axes and
// sizes of translation.
std::vector<SE3> sampleTransforms() {
    return {
        transform({1, 2, 3}, {0, 0, 1}, 0.3),
        transform({-4, 0.5, 2}, {1, -2, 0.5}, 2.9),
        transform({0, 0, 0}, {1, 1, 1}, kPi),
        transform({10, -20, 30}, {0.2, 1, 0}, -1.1),
    };
}

// A reference that uses only the matrix and the translation, so composition is not checked against
// itself.
Eigen::Vector3d apply(const SE3 &t, const Eigen::Vector3d &p) { return t.rotationMatrix() * p + t.translation(); }

TEST(SE3, IdentityAndInverse) {
    const SE3 identity;
    EXPECT_EQ(Eigen::Vector3d::Zero(), identity.translation());
    EXPECT_EQ(Eigen::Vector4d(0, 0, 0, 1), identity.quaternion().coeffs());
    for (const SE3 &t : sampleTransforms()) {
        // Exactly, not just up to rounding.
        EXPECT_EQ(t.translation(), (identity * t).translation());
        EXPECT_EQ(t.quaternion().coeffs(), (identity * t).quaternion().coeffs());
        EXPECT_EQ(t.translation(), (t * identity).translation());
        EXPECT_EQ(t.quaternion().coeffs(), (t * identity).quaternion().coeffs());

        for (const SE3 &product : {t * t.inverse(), t.inverse() * t}) {
            EXPECT_NEAR(0.0, product.translation().norm(), kSe3Tolerance);
            // Compares the coefficients and not the rotation, so the product must come out as +1;
            // the quaternion (0, 0, 0, -1) is the same rotation but would fail.
            EXPECT_TRUE(product.quaternion().coeffs().isApprox(Eigen::Vector4d(0, 0, 0, 1), kSe3Tolerance))
                << product.quaternion().coeffs().transpose();
        }
    }
}

TEST(SE3, CompositionAppliesRightOperandFirst) {
    const Eigen::Vector3d p(0.3, -1.2, 2.5);
    const std::vector<SE3> transforms = sampleTransforms();
    for (const SE3 &a : transforms) {
        for (const SE3 &b : transforms) {
            EXPECT_TRUE(apply(a * b, p).isApprox(apply(a, apply(b, p)), kSe3Tolerance));
            EXPECT_TRUE((a * b).matrix().isApprox(a.matrix() * b.matrix(), kSe3Tolerance));
        }
    }
    // Not commutative: a translation after a quarter turn about z.
    const SE3 a = transform({1, 0, 0}, {0, 0, 1}, kPi / 2);
    const SE3 b = transform({1, 0, 0}, {0, 0, 1}, 0.0);
    // a * b turns b's translation (1, 0, 0) into (0, 1, 0) and adds a's, giving (1, 1, 0). In b *
    // a nothing is turned, so the translations just add up to (2, 0, 0).
    EXPECT_TRUE((a * b).translation().isApprox(Eigen::Vector3d(1, 1, 0), kSe3Tolerance));
    EXPECT_TRUE((b * a).translation().isApprox(Eigen::Vector3d(2, 0, 0), kSe3Tolerance));
}

TEST(SE3, NonUnitQuaternions) {
    // (1, 0, 0, 1): matrix() normalises first, rotationMatrix() does not.
    const SE3 t(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(1, 1, 0, 0)); // (w, x, y, z)
    // The unit-quaternion formula applied as it is to w = x = 1: the lower diagonal is 1 - 2x² =
    // -1 and the off-diagonal 2wx = 2. Dividing by the norm √2 first gives a quarter turn about x
    // instead.
    Eigen::Matrix3d expectedRaw;
    expectedRaw << 1, 0, 0, 0, -1, -2, 0, 2, -1;
    EXPECT_TRUE(t.rotationMatrix().isApprox(expectedRaw, kSe3Tolerance));
    // The extra parentheses keep the comma of the template arguments from splitting the macro's
    // argument.
    EXPECT_TRUE((t.matrix().topLeftCorner<3, 3>().isApprox(axisRotation({1, 0, 0}, kPi / 2), kSe3Tolerance)));
    EXPECT_EQ(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(t.matrix().topRightCorner<3, 1>()));
    EXPECT_EQ(Eigen::RowVector4d(0, 0, 0, 1), t.matrix().row(3));

    const SE3 doubled(Eigen::Vector3d::Zero(), Eigen::Quaterniond(2, 0, 0, 0));
    EXPECT_EQ(Eigen::Vector4d(0, 0, 0, 1), doubled.normalized().quaternion().coeffs());
    // A zero quaternion cannot be normalised and must stay zero instead of becoming NaN. The
    // rotation formula then has only its ones left on the diagonal, so both matrix forms give the
    // identity.
    const SE3 zero(Eigen::Vector3d(1, 1, 1), Eigen::Quaterniond(0, 0, 0, 0));
    EXPECT_EQ(Eigen::Vector4d::Zero(), zero.normalized().quaternion().coeffs());
    EXPECT_EQ(Eigen::Matrix3d::Identity(), zero.rotationMatrix());
    EXPECT_EQ(Eigen::Matrix3d::Identity(), Eigen::Matrix3d(zero.matrix().topLeftCorner<3, 3>()));
}

TEST(SE3, PointTransformMovesPointsExactlyAsTheTransform) {
    // The adjustment's checks use it in place of transformPoint: any other
    // rounding would change which points they keep.
    std::vector<SE3> transforms = sampleTransforms();
    transforms.push_back(SE3(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(1, 1, 0, 0)));
    for (const SE3 &t : transforms) {
        const kelvaro::util::PointTransform moved(t);
        // The second point mixes magnitudes from 1e-9 to 7e3, so that summing in another order is
        // likely to show in the last bits.
        for (const Eigen::Vector3d &p : {Eigen::Vector3d(0.3, -1.2, 2.5), Eigen::Vector3d(-7e3, 1e-9, 42.0)})
            EXPECT_EQ(t.transformPoint(p), moved(p));
    }
}

TEST(SE3, FromMatrixCoversEveryBranch) {
    struct Case {
        const char *name;
        Eigen::Matrix3d rotation;
    };
    // The trace is 1 + 2 cos(angle): positive for the first two cases and negative for the rest,
    // where w is small or zero and the quaternion has to be derived from the largest diagonal
    // entry. Each axis is dominant at least once.
    const std::vector<Case> cases = {
        {"identity", Eigen::Matrix3d::Identity()},
        {"small angle", axisRotation({1, 2, 3}, 0.2)},
        {"half turn x", axisRotation({1, 0, 0}, kPi)},
        {"half turn y", axisRotation({0, 1, 0}, kPi)},
        {"half turn z", axisRotation({0, 0, 1}, kPi)},
        {"large angle, x dominant", axisRotation({3, 0.2, 0.1}, 3.0)},
        {"large angle, y dominant", axisRotation({0.1, 3, -0.2}, 2.8)},
        {"large angle, z dominant", axisRotation({-0.3, 0.1, 3}, -2.7)},
    };
    for (const Case &c : cases) {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = c.rotation;
        m.topRightCorner<3, 1>() = Eigen::Vector3d(4, -5, 6);
        m.row(3) << 9, 9, 9, 9; // ignored
        const SE3 t = SE3::fromMatrix(m);
        EXPECT_NEAR(1.0, t.quaternion().norm(), kSe3Tolerance) << c.name;
        EXPECT_TRUE(t.rotationMatrix().isApprox(c.rotation, kSe3Tolerance)) << c.name;
        EXPECT_EQ(Eigen::Vector3d(4, -5, 6), t.translation()) << c.name;
        // Restored because matrix() writes a proper last row, whatever fromMatrix() was given.
        m.row(3) << 0, 0, 0, 1;
        EXPECT_TRUE(t.matrix().isApprox(m, kSe3Tolerance)) << c.name;
    }
    // Has exact zeros and ones, unlike axisRotation() with a rounded pi, so the result can be
    // compared exactly, including the sign of x.
    Eigen::Matrix4d halfTurnX = Eigen::Matrix4d::Identity();
    halfTurnX.topLeftCorner<3, 3>() = Eigen::Vector3d(1, -1, -1).asDiagonal();
    EXPECT_EQ(Eigen::Vector4d(1, 0, 0, 0), SE3::fromMatrix(halfTurnX).quaternion().coeffs());
}

TEST(SE3, ComposeWithSingle) {
    const SE3 a = transform({1, 2, 3}, {0, 1, 0}, 0.7);
    const SE3f b(Eigen::Vector3f(0.1f, -0.2f, 0.3f), Eigen::Quaternionf(Eigen::AngleAxisf(0.4f, Eigen::Vector3f::UnitX())));
    // The expected value widens b first and multiplies in double. Multiplying in single precision,
    // or renormalising on one path only, would change the bits.
    const SE3 widened(b.translation.cast<double>(), b.quaternion.cast<double>());
    const SE3 c = SE3::composeWithSingle(a, b);
    EXPECT_EQ((a * widened).translation(), c.translation());
    EXPECT_EQ((a * widened).quaternion().coeffs(), c.quaternion().coeffs());
}

TEST(StorageConversions, RowMajorAndQuaternionOrder) {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m(r, c) = 10 * r + c;
    // Each entry encodes its own row and column, so a transposed copy would show: (0, 1) holds 1
    // and (1, 0) holds 10. Eigen stores matrices by column unless told otherwise.
    const std::array<double, 16> values = kelvaro::matrix4dToRowMajor(m);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(10 * r + c, values[4 * r + c]);
    EXPECT_EQ(m, kelvaro::matrix4dFromRowMajor(values));

    const Eigen::Matrix3d m3 = m.topLeftCorner<3, 3>();
    const std::array<double, 9> values3 = kelvaro::matrix3dToRowMajor(m3);
    EXPECT_EQ((std::array<double, 9>{0, 1, 2, 10, 11, 12, 20, 21, 22}), values3);
    EXPECT_EQ(m3, kelvaro::matrix3dFromRowMajor(values3));

    Eigen::Quaterniond q;
    q.coeffs() << 1, 2, 3, 4; // (x, y, z, w)
    EXPECT_EQ(Eigen::Vector4d(4, 1, 2, 3), kelvaro::util::quaternionToWxyz(q));
    EXPECT_EQ(q.coeffs(), kelvaro::util::quaternionFromWxyz(Eigen::Vector4d(4, 1, 2, 3)).coeffs());

    const auto pair = kelvaro::api::makeTimedVectorPair(2.5, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(4, 1, 2, 3));
    EXPECT_EQ(2.5, pair.time);
    EXPECT_EQ(Eigen::Vector3d(1, 2, 3), pair.vector);
    // The input is in (w, x, y, z) order and the result is its conjugate: the vector part changes
    // sign, w stays 4, and nothing is normalised.
    EXPECT_EQ(Eigen::Vector4d(-1, -2, -3, 4), pair.quaternion.coeffs());

    // The low 32 bits become the first value and the high ones the second; 0xfffffffe must be read
    // as signed, which gives -2.
    const std::uint64_t packed = (std::uint64_t(0xfffffffeu) << 32) | 1280u;
    EXPECT_EQ(std::make_pair(std::int32_t(1280), std::int32_t(-2)), kelvaro::unpackIntPair(packed));
}

} // namespace
