#include "odometry/ekf/ekf_implementation.hpp"

#include <cmath>

#include <Eigen/Cholesky>

#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
void EKFImplementation::checkUpdateSizes(
    Eigen::Index valueSize, const ConstMatrixRef &H, const ConstMatrixRef &R) const {
    const Eigen::Index m = H.rows();
    KELVARO_ASSERT(H.cols() <= stateDim && valueSize == m && R.rows() == m && R.cols() == m, UPDATE_SIZE_MISMATCH);
}

bool EKFImplementation::factorInnovationCovariance(const ConstMatrixRef &H, const ConstMatrixRef &R) {
    const Eigen::Index m = H.rows();
    const Eigen::Index k = H.cols();
    // S = H P_kk H^T + R: only the first k rows and columns of P take part.
    auto hp = workRegion(hpWork, m, k);
    hp.noalias() = H * covariance.topLeftCorner(k, k);
    auto s = workRegion(gateWork, m, m);
    s = R;
    s.noalias() += hp * H.transpose();
    if (!s.allFinite()) {
        util::warn("Skipping a filter update: the innovation covariance is not finite.");
        return false;
    }
    Eigen::Ref<Eigen::MatrixXd> sRef(s);
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(sRef);
    if (llt.info() != Eigen::Success) {
        util::warn("Skipping a filter update: the innovation covariance is not positive definite.");
        return false;
    }
    return true;
}

double EKFImplementation::scaledMahalanobisDistance(const ConstVectorRef &e) {
    const Eigen::Index m = e.size();
    if (m == 0) return 0.0;
    auto w = workRegion(innovationVector, m);
    w = e;
    // e^T S^-1 e = |L^-1 e|^2 with S = L L^T.
    const Eigen::Block<Eigen::MatrixXd> s = workRegion(gateWork, m, m);
    s.triangularView<Eigen::Lower>().solveInPlace(w);
    return covarianceScale * w.squaredNorm();
}

bool EKFImplementation::kalmanUpdate(
    const ConstMatrixRef &H,
    const ConstMatrixRef &R,
    const ConstVectorRef &value,
    bool isInnovation,
    bool josephForm) {
    const Eigen::Index m = H.rows();
    const Eigen::Index k = H.cols();
    const Eigen::Index n = stateDim;
    if (m == 0) return true;

    // Innovation y = z - H x, or as given.
    auto y = workRegion(measurementWork, m);
    y = value;
    if (!isInnovation) y.noalias() -= H * mean.head(k);
    if (!y.allFinite()) {
        util::warn("Skipping a filter update: the innovation is not finite.");
        return false;
    }

    if (!factorInnovationCovariance(H, R)) return false;
    // H P over all columns, then G = S^-1 H P, so that the gain is K = G^T.
    auto hp = workRegion(hpWork, m, n);
    hp.noalias() = H * covariance.topRows(k);
    auto g = workRegion(gainWork, m, n);
    g = hp;
    const Eigen::Block<Eigen::MatrixXd> s = workRegion(gateWork, m, m);
    s.triangularView<Eigen::Lower>().solveInPlace(g);
    s.triangularView<Eigen::Lower>().transpose().solveInPlace(g);

    // x := x + K y.
    mean.noalias() += g.transpose() * y;

    if (!josephForm) {
        // P := P - K H P.
        covariance.noalias() -= g.transpose() * hp;
        return true;
    }
    // Joseph form P := (I - K H) P (I - K H)^T + K R K^T, multiplied out factor
    // by factor: A P = P - K (H P), then (A P) A^T = A P - (A P) H^T K^T.
    auto ap = workRegion(covarianceWork, n, n);
    ap = covariance;
    ap.noalias() -= g.transpose() * hp;
    auto aph = workRegion(innovationWork, n, m);
    aph.noalias() = ap.leftCols(k) * H.transpose();
    covariance = ap;
    covariance.noalias() -= aph * g;
    auto rk = workRegion(hpWork, m, n);
    rk.noalias() = R * g;
    covariance.noalias() += g.transpose() * rk;
    return true;
}

void EKFImplementation::update(const Eigen::VectorXd &measurement, const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) {
    checkUpdateSizes(measurement.size(), H, R);
    if (kalmanUpdate(H, R, measurement, false, settings.josephForm)) normalizeQuaternionAt(index.ori);
}

void EKFImplementation::updateWithResidual(
    const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) {
    checkUpdateSizes(innovation.size(), H, R);
    if (kalmanUpdate(H, R, innovation, true, settings.josephForm)) normalizeQuaternionAt(index.ori);
}

} // namespace odometry
} // namespace kelvaro
