#include "odometry/ekf/ekf_implementation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// In-place lower Cholesky factor of a small symmetric matrix (the lower
// triangle is read), column by column: at track sizes this is about twice as
// fast as the blocked factorisation. False when the matrix is not positive
// definite.
bool choleskyInPlace(Eigen::Block<Eigen::MatrixXd> s) {
    const Eigen::Index m = s.rows();
    for (Eigen::Index j = 0; j < m; ++j) {
        const auto done = s.row(j).head(j);
        const double d = s(j, j) - done.squaredNorm();
        if (!(d > 0.0)) return false;
        const double l = std::sqrt(d);
        s(j, j) = l;
        const Eigen::Index below = m - j - 1;
        if (below == 0) continue;
        if (j > 0) s.col(j).tail(below).noalias() -= s.bottomLeftCorner(below, j) * done.transpose();
        s.col(j).tail(below) /= l;
    }
    return true;
}

// Bitwise equality of two blocks of the same size: what was built from one
// holds for the other.
template <typename First, typename Second>
bool sameBits(const First &a, const Second &b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    const std::size_t bytes = static_cast<std::size_t>(a.rows()) * sizeof(double);
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        if (bytes > 0 && std::memcmp(&a.coeffRef(0, j), &b.coeffRef(0, j), bytes) != 0) return false;
    }
    return true;
}

} // namespace

void EKFImplementation::buildTrackProducts(const ConstMatrixRef &H, const ConstMatrixRef *A, const ConstMatrixRef *B) {
    trackProductsValid = false;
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
    // The columns of the point's part, B, join the touched columns.
    trackPointColumns.clear();
    if (B) {
        for (Eigen::Index j = 0; j < B->cols(); ++j) {
            if (B->col(j).isZero(0)) continue;
            trackPointColumns.push_back(j);
            if (!trackColumnSeen[j]) {
                trackColumnSeen[j] = 1;
                trackColumns.push_back(j);
            }
        }
    }
    for (Eigen::Index j : trackColumns) trackColumnSeen[j] = 0;

    // P(:, touched columns): the only part of P that S and H P depend on.
    const Eigen::Index c = static_cast<Eigen::Index>(trackColumns.size());
    auto pc = workRegion(trackCovarianceCopy, n, c);
    for (Eigen::Index i = 0; i < c; ++i) pc.col(i) = covariance.col(trackColumns[i]);

    auto hpt = workRegion(trackHpt, n, m);
    auto s = workRegion(trackProduct, m, m);
    const Eigen::Index entries = static_cast<Eigen::Index>(trackEntryColumns.size());
    if (A || 3 * entries < m * c) {
        // Sparse rows (each touching one pose): column r of (H P)^T is the sum
        // of the row's entries times columns of P.
        for (Eigen::Index r = 0; r < m; ++r) {
            auto column = hpt.col(r);
            column.setZero();
            for (Eigen::Index e = trackRowStart[r]; e < trackRowStart[r + 1]; ++e) {
                column.noalias() += trackEntryValues[e] * covariance.col(trackEntryColumns[e]);
            }
        }
        // S = H (H P)^T, both triangles (with the point's part, below).
        for (Eigen::Index a = 0; a < m && !A; ++a) {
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
    if (A) {
        // H = D + A B: (H P)^T gains (P B^T) A^T and S gains A B (H P)^T.
        auto pbt = workRegion(trackPointWork, n, 3);
        pbt.setZero();
        for (Eigen::Index j : trackPointColumns) pbt.noalias() += covariance.col(j) * B->col(j).transpose();
        // B (D P)^T = (D P B^T)^T: each row's entries pick rows of P B^T.
        auto bh = workRegion(trackPointProduct, 3, m);
        for (Eigen::Index r = 0; r < m; ++r) {
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            for (Eigen::Index e = trackRowStart[r]; e < trackRowStart[r + 1]; ++e) {
                sum += trackEntryValues[e] * pbt.row(trackEntryColumns[e]).transpose();
            }
            bh.col(r) = sum;
        }
        // S = D (H P)^T with the D part of (H P)^T computed above; the terms
        // through the point are added once the point part of (H P)^T is in.
        hpt.noalias() += pbt * A->transpose();
        for (Eigen::Index a = 0; a < m; ++a) {
            for (Eigen::Index b = 0; b <= a; ++b) {
                double sum = 0.0;
                for (Eigen::Index e = trackRowStart[a]; e < trackRowStart[a + 1]; ++e) {
                    sum += trackEntryValues[e] * hpt(trackEntryColumns[e], b);
                }
                s(a, b) = sum;
            }
        }
        // A B (H P)^T, with B (H P)^T = B (D P)^T + (B P B^T) A^T.
        Eigen::Matrix3d bpb = Eigen::Matrix3d::Zero();
        for (Eigen::Index j : trackPointColumns) bpb.noalias() += B->col(j) * pbt.row(j);
        bh.noalias() += bpb * A->transpose();
        s.noalias() += *A * bh;
        for (Eigen::Index a = 0; a < m; ++a) {
            for (Eigen::Index b = 0; b < a; ++b) s(b, a) = s(a, b);
        }
    }

    // What the products depend on: H and the touched columns of P.
    auto hCopy = workRegion(trackJacobianCopy, m, k);
    hCopy = H;
    trackFactored = A != nullptr;
    if (trackFactored) {
        workRegion(trackPointLeftCopy, m, 3) = *A;
        workRegion(trackPointRightCopy, 3, B->cols()) = *B;
        trackPointCols = B->cols();
    }
    trackRows = m;
    trackCols = k;
    trackStateDim = n;
    trackProductsValid = true;
}

bool EKFImplementation::factorTrackInnovation(double variance) {
    trackFactorValid = false;
    const Eigen::Index m = trackRows;
    auto s = workRegion(trackFactor, m, m);
    s = trackProduct.topLeftCorner(m, m);
    s.diagonal().array() += variance;
    if (!s.allFinite()) {
        util::warn("Skipping a filter update: the innovation covariance is not finite.");
        return false;
    }
    if (!choleskyInPlace(s)) {
        util::warn("Skipping a filter update: the innovation covariance is not positive definite.");
        return false;
    }
    trackVariance = variance;
    trackFactorValid = true;
    return true;
}

bool EKFImplementation::trackProductsMatch(
    const ConstMatrixRef &H, const ConstMatrixRef *A, const ConstMatrixRef *B) const {
    if (!trackProductsValid || trackStateDim != stateDim || trackRows != H.rows() || trackCols != H.cols()
        || trackFactored != (A != nullptr)) {
        return false;
    }
    if (!sameBits(H, trackJacobianCopy.topLeftCorner(trackRows, trackCols))) return false;
    if (A) {
        if (A->rows() != trackRows || A->cols() != 3 || B->rows() != 3 || B->cols() != trackPointCols) return false;
        if (!sameBits(*A, trackPointLeftCopy.topLeftCorner(trackRows, 3))) return false;
        if (!sameBits(*B, trackPointRightCopy.topLeftCorner(3, trackPointCols))) return false;
    }
    const Eigen::Index c = static_cast<Eigen::Index>(trackColumns.size());
    for (Eigen::Index i = 0; i < c; ++i) {
        if (!sameBits(covariance.col(trackColumns[i]), trackCovarianceCopy.col(i).head(stateDim))) return false;
    }
    return true;
}

void EKFImplementation::checkTrackSizes(const Eigen::MatrixXd &H, const Eigen::MatrixXd *A, const Eigen::MatrixXd *B,
    const Eigen::VectorXd &prediction, const Eigen::VectorXd &measurement) const {
    const Eigen::Index m = H.rows();
    KELVARO_ASSERT(prediction.size() == m && measurement.size() == m && H.cols() <= stateDim, UPDATE_SIZE_MISMATCH);
    if (A) {
        KELVARO_ASSERT(A->rows() == m && A->cols() == 3 && B->rows() == 3 && B->cols() <= stateDim,
            UPDATE_SIZE_MISMATCH);
    }
}

int EKFImplementation::trackGate(
    const Eigen::MatrixXd &H,
    const Eigen::MatrixXd *A,
    const Eigen::MatrixXd *B,
    const Eigen::VectorXd &prediction,
    const Eigen::VectorXd &measurement,
    double standardDeviation,
    double rmsThreshold) {
    checkTrackSizes(H, A, B, prediction, measurement);
    const Eigen::Index m = H.rows();
    auto e = workRegion(innovationWork, m, 1).col(0);
    e = measurement - prediction;
    if (rmsThreshold >= 0) {
        const double rms = m > 0 ? std::sqrt(e.squaredNorm() / static_cast<double>(m)) : 0.0;
        if (rms > rmsThreshold) return 2;
    }
    if (standardDeviation < 0) return 0;
    const double threshold = chiSquared95Gate(m);
    if (m == 0) return 0;
    const ConstMatrixRef aRef = A ? ConstMatrixRef(*A) : ConstMatrixRef(H);
    const ConstMatrixRef bRef = B ? ConstMatrixRef(*B) : ConstMatrixRef(H);
    const double variance = standardDeviation * standardDeviation * covarianceScale;
    buildTrackProducts(H, A ? &aRef : nullptr, B ? &bRef : nullptr);
    if (!factorTrackInnovation(variance)) return 3;
    // e^T S^-1 e = |L^-1 e|^2 with S = L L^T.
    auto w = workRegion(innovationVector, m);
    w = e;
    trackFactor.topLeftCorner(m, m).triangularView<Eigen::Lower>().solveInPlace(w);
    return covarianceScale * w.squaredNorm() > threshold ? 3 : 0;
}

void EKFImplementation::trackUpdate(
    const Eigen::MatrixXd &H,
    const Eigen::MatrixXd *A,
    const Eigen::MatrixXd *B,
    const Eigen::VectorXd &prediction,
    const Eigen::VectorXd &measurement,
    double standardDeviation) {
    checkTrackSizes(H, A, B, prediction, measurement);
    const Eigen::Index m = H.rows();
    const double variance = standardDeviation * standardDeviation * covarianceScale;
    if (settings.josephForm) {
        // The Joseph form has no symmetric downdate; it takes the general
        // path with H formed.
        const Eigen::Index k = A ? std::max(H.cols(), B->cols()) : H.cols();
        auto h = workRegion(jacobianWork, m, k);
        h.setZero();
        h.leftCols(H.cols()) = H;
        if (A) h.leftCols(B->cols()).noalias() += *A * *B;
        auto e = workRegion(innovationWork, m, 1).col(0);
        e = measurement - prediction;
        auto r = workRegion(noiseWork, m, m);
        r.setIdentity();
        r *= variance;
        if (kalmanUpdate(h, r, e, true, true)) normalizeQuaternions(false);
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
    // An accepted track comes straight from its gate: reuse its products, and
    // its factor too when the gate used the same noise.
    const ConstMatrixRef aRef = A ? ConstMatrixRef(*A) : ConstMatrixRef(H);
    const ConstMatrixRef bRef = B ? ConstMatrixRef(*B) : ConstMatrixRef(H);
    const ConstMatrixRef *aPtr = A ? &aRef : nullptr;
    const ConstMatrixRef *bPtr = B ? &bRef : nullptr;
    if (!trackProductsMatch(H, aPtr, bPtr)) buildTrackProducts(H, aPtr, bPtr);
    const bool factored = trackFactorValid && trackVariance == variance;
    // (H P)^T is consumed below: nothing is kept for a later call.
    trackProductsValid = false;
    if (!factored && !factorTrackInnovation(variance)) return;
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

int EKFImplementation::mahalanobisTestTrack(
    const Eigen::MatrixXd &H,
    const Eigen::VectorXd &prediction,
    const Eigen::VectorXd &measurement,
    double standardDeviation,
    double rmsThreshold) {
    return trackGate(H, nullptr, nullptr, prediction, measurement, standardDeviation, rmsThreshold);
}

int EKFImplementation::mahalanobisTestTrack(
    const Eigen::MatrixXd &D,
    const Eigen::MatrixXd &A,
    const Eigen::MatrixXd &B,
    const Eigen::VectorXd &prediction,
    const Eigen::VectorXd &measurement,
    double standardDeviation,
    double rmsThreshold) {
    return trackGate(D, &A, &B, prediction, measurement, standardDeviation, rmsThreshold);
}

void EKFImplementation::updateIsotropic(
    const Eigen::MatrixXd &H,
    const Eigen::VectorXd &prediction,
    const Eigen::VectorXd &measurement,
    double standardDeviation) {
    trackUpdate(H, nullptr, nullptr, prediction, measurement, standardDeviation);
}

void EKFImplementation::updateIsotropic(
    const Eigen::MatrixXd &D,
    const Eigen::MatrixXd &A,
    const Eigen::MatrixXd &B,
    const Eigen::VectorXd &prediction,
    const Eigen::VectorXd &measurement,
    double standardDeviation) {
    trackUpdate(D, &A, &B, prediction, measurement, standardDeviation);
}

} // namespace odometry
} // namespace kelvaro
