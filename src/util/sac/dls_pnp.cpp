#include "util/sac/dls_pnp.hpp"

#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "util/sac/cubic_system_solver.hpp"
#include "util/sac/polynomial3.hpp"

namespace kelvaro {
namespace util {
namespace sac {

namespace {

using Matrix9d = Eigen::Matrix<double, 9, 9>;
using Vector9d = Eigen::Matrix<double, 9, 1>;

Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

// Column-major vec of R as a 9-vector.
Vector9d vec(const Eigen::Matrix3d &R) {
    return Eigen::Map<const Vector9d>(R.data());
}

Eigen::Matrix3d cayleyRotation(const Eigen::Vector3d &s) {
    const double sTs = s.squaredNorm();
    return ((1.0 - sTs) * Eigen::Matrix3d::Identity() + 2.0 * skew(s) + 2.0 * s * s.transpose()) / (1.0 + sTs);
}

// Gauss-Newton on J(R) = |L vec(R)|², M = Lᵀ L, with right-multiplied
// updates R <- R exp([δ]x).
Eigen::Matrix3d polishRotation(const Matrix9d &L, Eigen::Matrix3d R) {
    for (int iteration = 0; iteration < 20; ++iteration) {
        Eigen::Matrix<double, 9, 3> jacobian;
        for (int k = 0; k < 3; ++k) {
            jacobian.col(k) = L * vec(R * skew(Eigen::Vector3d::Unit(k)));
        }
        const Vector9d residual = L * vec(R);
        const Eigen::Matrix3d normal = jacobian.transpose() * jacobian;
        const Eigen::FullPivLU<Eigen::Matrix3d> lu(normal);
        if (!lu.isInvertible()) break;
        const Eigen::Vector3d delta = -lu.solve(jacobian.transpose() * residual);
        if (!delta.allFinite()) break;
        const double angle = delta.norm();
        if (angle > 0) R = R * Eigen::AngleAxisd(angle, delta / angle).toRotationMatrix();
        if (angle < 1e-13) break;
    }
    // Re-orthonormalise against accumulated round-off.
    return Eigen::Quaterniond(R).normalized().toRotationMatrix();
}

} // namespace

bool solveDlsPnp(const std::vector<Eigen::Vector2d> &features,
    const std::vector<Eigen::Vector3d> &worldPoints, const Eigen::Matrix3d &baseRotation,
    QuaterniondList &rotations, Vector3dList &translations) {
    rotations.clear();
    translations.clear();
    const std::size_t n = features.size();
    if (n < 3 || worldPoints.size() != n || !baseRotation.allFinite()) return false;

    // Work on Y_i = R0 X_i - μ (rotated and centred world points); the answer
    // is mapped back at the end.
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        if (!features[i].allFinite() || !worldPoints[i].allFinite()) return false;
        centroid += baseRotation * worldPoints[i];
    }
    centroid /= double(n);

    // Q_i = I - V_i, H = Σ Q_i; the optimal translation for a rotation is
    // t = -H⁻¹ Σ Q_i R Y_i = T vec(R), with R Y_i = Φ_i vec(R),
    // Φ_i = [Y_i0 I, Y_i1 I, Y_i2 I].
    Matrix3dList projectors(n);
    std::vector<Eigen::Matrix<double, 3, 9>> phis(n);
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    Eigen::Matrix<double, 3, 9> sumQPhi = Eigen::Matrix<double, 3, 9>::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Vector3d b = features[i].homogeneous();
        projectors[i] = Eigen::Matrix3d::Identity() - b * b.transpose() / b.squaredNorm();
        const Eigen::Vector3d Y = baseRotation * worldPoints[i] - centroid;
        for (int j = 0; j < 3; ++j) phis[i].block<3, 3>(0, 3 * j) = Y(j) * Eigen::Matrix3d::Identity();
        H += projectors[i];
        sumQPhi += projectors[i] * phis[i];
    }
    const Eigen::FullPivLU<Eigen::Matrix3d> hLu(H);
    if (!hLu.isInvertible()) return false;
    const Eigen::Matrix<double, 3, 9> T = -hLu.solve(sumQPhi);
    // J = vec(R)ᵀ M vec(R), M = Σ (Φ_i + T)ᵀ Q_i (Φ_i + T).
    Matrix9d M = Matrix9d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Matrix<double, 3, 9> A = phis[i] + T;
        M += A.transpose() * projectors[i] * A;
    }
    M = 0.5 * (M + M.transpose());
    const double mScale = M.cwiseAbs().maxCoeff();
    if (!(mScale > 0) || !std::isfinite(mScale)) return false;
    M /= mScale;

    // Numerator of J in Cayley parameters, N(s) = r̄(s)ᵀ M r̄(s), with r̄ the
    // vec of (1 - sᵀs) I + 2 [s]x + 2 s sᵀ (quadratic in s).
    const Polynomial3 s[3] = {Polynomial3::variable(0), Polynomial3::variable(1), Polynomial3::variable(2)};
    const Polynomial3 sTs = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
    const Polynomial3 one = Polynomial3::constant(1.0);
    Polynomial3 skewS[3][3];
    skewS[0][1] = s[2] * -1.0;
    skewS[0][2] = s[1];
    skewS[1][0] = s[2];
    skewS[1][2] = s[0] * -1.0;
    skewS[2][0] = s[1] * -1.0;
    skewS[2][1] = s[0];
    Polynomial3 rBar[9];
    for (int col = 0; col < 3; ++col) {
        for (int row = 0; row < 3; ++row) {
            Polynomial3 entry = skewS[row][col] * 2.0 + s[row] * s[col] * 2.0;
            if (row == col) entry = entry + one - sTs;
            rBar[3 * col + row] = entry;
        }
    }
    Polynomial3 N;
    for (int a = 0; a < 9; ++a) {
        Polynomial3 mRow;
        for (int b = 0; b < 9; ++b) mRow = mRow + rBar[b] * M(a, b);
        N = N + rBar[a] * mRow;
    }
    // First-order conditions ∂N/∂s_k = 0: three cubics.
    const std::array<Polynomial3, 3> gradient = {N.derivative(0), N.derivative(1), N.derivative(2)};
    Vector3dList criticalPoints;
    solveCubicSystem(gradient, criticalPoints);

    Polynomial3 hessian[3][3];
    for (int k = 0; k < 3; ++k) {
        for (int l = 0; l < 3; ++l) hessian[k][l] = gradient[k].derivative(l);
    }
    // M = Lᵀ L for the Gauss-Newton residual.
    const Eigen::SelfAdjointEigenSolver<Matrix9d> eigenM(M);
    const Vector9d roots = eigenM.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    const Matrix9d L = roots.asDiagonal() * eigenM.eigenvectors().transpose();

    for (const Eigen::Vector3d &point : criticalPoints) {
        // Keep the minima only: saddles and maxima of the cost are no poses.
        Eigen::Matrix3d hessianAt;
        for (int k = 0; k < 3; ++k) {
            for (int l = 0; l < 3; ++l) hessianAt(k, l) = hessian[k][l].evaluate(point(0), point(1), point(2));
        }
        const Eigen::Vector3d curvature = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(hessianAt).eigenvalues();
        if (curvature.minCoeff() < -1e-9 * std::max(1.0, curvature.cwiseAbs().maxCoeff())) continue;

        const Eigen::Matrix3d localRotation = polishRotation(L, cayleyRotation(point));
        bool duplicate = false;
        for (const Eigen::Quaterniond &q : rotations) {
            const Eigen::Quaterniond local(localRotation * baseRotation);
            if (q.angularDistance(local) < 1e-7) duplicate = true;
        }
        if (duplicate) continue;
        // x_cam = R' (R0 X - μ) + T vec(R') = (R' R0) X + (T vec(R') - R' μ).
        const Eigen::Vector3d localTranslation = T * vec(localRotation);
        rotations.push_back(Eigen::Quaterniond(localRotation * baseRotation).normalized());
        translations.push_back(localTranslation - localRotation * centroid);
    }
    return !rotations.empty();
}

} // namespace sac
} // namespace util
} // namespace kelvaro
