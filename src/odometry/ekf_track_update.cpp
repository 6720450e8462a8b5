#include "odometry/ekf_implementation.hpp"

#include <cmath>

#include <Eigen/Cholesky>

#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

bool EKFImplementation::factorTrackInnovation(const ConstMatrixRef &H, double variance) {
    trackFactorValid = false;
    const Eigen::Index m = H.rows();
    const Eigen::Index k = H.cols();
    const Eigen::Index n = stateDim;

    // Row-wise nonzeros of H and the distinct columns they touch. The vectors
    // keep their capacity, so tracks of a seen size allocate nothing.
    trackRowStart.clear();
    trackEntryColumns.clear();
    trackEntryValues.clear();
    trackColumns.clear();
    if (static_cast<Eigen::Index>(trackColumnSeen.size()) < n) trackColumnSeen.resize(n, 0);
    for (Eigen::Index r = 0; r < m; ++r) {
        trackRowStart.push_back(static_cast<Eigen::Index>(trackEntryColumns.size()));
        for (Eigen::Index j = 0; j < k; ++j) {
            const double v = H(r, j);
            if (v == 0.0) continue;
            trackEntryColumns.push_back(j);
            trackEntryValues.push_back(v);
            if (!trackColumnSeen[j]) {
                trackColumnSeen[j] = 1;
                trackColumns.push_back(j);
            }
        }
    }
    trackRowStart.push_back(static_cast<Eigen::Index>(trackEntryColumns.size()));
    for (Eigen::Index j : trackColumns) trackColumnSeen[j] = 0;

    // P(:, touched columns): the only part of P that S and H P depend on.
    const Eigen::Index c = static_cast<Eigen::Index>(trackColumns.size());
    auto pc = workRegion(trackCovarianceCopy, n, c);
    for (Eigen::Index i = 0; i < c; ++i) pc.col(i) = covariance.col(trackColumns[i]);

    auto hpt = workRegion(trackHpt, n, m);
    auto s = workRegion(trackFactor, m, m);
    const Eigen::Index entries = static_cast<Eigen::Index>(trackEntryColumns.size());
    if (3 * entries < m * c) {
        // Sparse rows (each touching one pose): column r of (H P)^T is the sum
        // of the row's entries times columns of P.
        for (Eigen::Index r = 0; r < m; ++r) {
            auto column = hpt.col(r);
            column.setZero();
            for (Eigen::Index e = trackRowStart[r]; e < trackRowStart[r + 1]; ++e) {
                column.noalias() += trackEntryValues[e] * covariance.col(trackEntryColumns[e]);
            }
        }
        // S = H (H P)^T, both triangles.
        for (Eigen::Index a = 0; a < m; ++a) {
            for (Eigen::Index b = 0; b <= a; ++b) {
                double sum = 0.0;
                for (Eigen::Index e = trackRowStart[a]; e < trackRowStart[a + 1]; ++e) {
                    sum += trackEntryValues[e] * hpt(trackEntryColumns[e], b);
                }
                s(a, b) = sum;
                s(b, a) = sum;
            }
        }
    } else {
        // Rows dense over the touched columns (a triangulated point depends
        // on every pose of its track): products of the compressed blocks.
        auto hc = workRegion(trackCompressedJacobian, m, c);
        auto hptc = workRegion(trackCompressedHpt, c, m);
        for (Eigen::Index i = 0; i < c; ++i) hc.col(i) = H.col(trackColumns[i]);
        hpt.noalias() = pc * hc.transpose();
        for (Eigen::Index i = 0; i < c; ++i) hptc.row(i) = hpt.row(trackColumns[i]);
        s.noalias() = hc * hptc;
    }
    s.diagonal().array() += variance;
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

    // What the factor depends on: H, the noise and the touched columns of P.
    auto hCopy = workRegion(trackJacobianCopy, m, k);
    hCopy = H;
    trackRows = m;
    trackCols = k;
    trackVariance = variance;
    trackStateDim = n;
    trackFactorValid = true;
    return true;
}

bool EKFImplementation::trackFactorMatches(const ConstMatrixRef &H, double variance) const {
    if (!trackFactorValid || trackStateDim != stateDim || trackRows != H.rows() || trackCols != H.cols()
        || trackVariance != variance) {
        return false;
    }
    if (H != trackJacobianCopy.topLeftCorner(trackRows, trackCols)) return false;
    const Eigen::Index c = static_cast<Eigen::Index>(trackColumns.size());
    for (Eigen::Index i = 0; i < c; ++i) {
        if (covariance.col(trackColumns[i]) != trackCovarianceCopy.col(i).head(stateDim)) return false;
    }
    return true;
}

int EKFImplementation::mahalanobisTestTrack(
    const Eigen::MatrixXd &H,
    const Eigen::VectorXd &prediction,
    const Eigen::VectorXd &measurement,
    double standardDeviation,
    double rmsThreshold) {
    const Eigen::Index m = H.rows();
    KELVARO_ASSERT(prediction.size() == m && measurement.size() == m && H.cols() <= stateDim, UPDATE_SIZE_MISMATCH);
    auto e = workRegion(innovationWork, m, 1).col(0);
    e = measurement - prediction;
    if (rmsThreshold >= 0) {
        const double rms = m > 0 ? std::sqrt(e.squaredNorm() / static_cast<double>(m)) : 0.0;
        if (rms > rmsThreshold) return 2;
    }
    if (standardDeviation < 0) return 0;
    const double threshold = chiSquared95Gate(m);
    if (m == 0) return 0;
    if (!factorTrackInnovation(H, standardDeviation * standardDeviation * covarianceScale)) return 3;
    // e^T S^-1 e = |L^-1 e|^2 with S = L L^T.
    auto w = workRegion(innovationVector, m);
    w = e;
    trackFactor.topLeftCorner(m, m).triangularView<Eigen::Lower>().solveInPlace(w);
    return covarianceScale * w.squaredNorm() > threshold ? 3 : 0;
}

void EKFImplementation::updateIsotropic(
    const Eigen::MatrixXd &H,
    const Eigen::VectorXd &prediction,
    const Eigen::VectorXd &measurement,
    double standardDeviation) {
    const Eigen::Index m = H.rows();
    KELVARO_ASSERT(prediction.size() == m && measurement.size() == m && H.cols() <= stateDim, UPDATE_SIZE_MISMATCH);
    const double variance = standardDeviation * standardDeviation * covarianceScale;
    if (settings.josephForm) {
        // The Joseph form has no symmetric downdate; it takes the general path.
        auto e = workRegion(innovationWork, m, 1).col(0);
        e = measurement - prediction;
        auto r = workRegion(noiseWork, m, m);
        r.setIdentity();
        r *= variance;
        if (kalmanUpdate(H, r, e, true, true)) normalizeQuaternions(false);
        return;
    }
    if (m == 0) {
        normalizeQuaternions(false);
        return;
    }
    auto y = workRegion(measurementWork, m);
    y = measurement - prediction;
    if (!y.allFinite()) {
        util::warn("Skipping a filter update: the innovation is not finite.");
        return;
    }
    // An accepted track comes straight from its gate: reuse that factor.
    if (!trackFactorMatches(H, variance) && !factorTrackInnovation(H, variance)) return;
    trackFactorValid = false;

    const Eigen::Index n = stateDim;
    const auto l = trackFactor.topLeftCorner(m, m).triangularView<Eigen::Lower>();
    // W = (H P)^T L^-T, so that K y = W L^-1 y and K H P = W W^T.
    auto w = workRegion(trackHpt, n, m);
    l.transpose().template solveInPlace<Eigen::OnTheRight>(w);
    l.solveInPlace(y);
    mean.noalias() += w * y;
    // P := P - W W^T on the lower triangle, mirrored to the upper one.
    covariance.selfadjointView<Eigen::Lower>().rankUpdate(w, -1.0);
    for (Eigen::Index j = 1; j < n; ++j) covariance.col(j).head(j) = covariance.row(j).head(j).transpose();
    normalizeQuaternions(false);
}

} // namespace odometry
} // namespace kelvaro
