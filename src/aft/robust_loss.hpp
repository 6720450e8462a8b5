#ifndef KELVARO_AFT_ROBUST_LOSS_HPP
#define KELVARO_AFT_ROBUST_LOSS_HPP

// Huber loss of the reprojection residuals with the Triggs correction that
// turns a robustified residual into an equivalent plain least-squares one.

#include <cmath>

namespace kelvaro {
namespace aft {

template <typename T> struct RobustLossResult {
    // 0.5 rho(s)
    T cost = 0;
    T residualScaling = 1;
    T sqrtRho1 = 1;
    // alpha / s, coefficient of the rank-one Jacobian correction.
    T alphaSqNorm = 0;
};

template <typename T> RobustLossResult<T> makeLossCorrection(T cost, T s, T rho1, T rho2) {
    RobustLossResult<T> result;
    result.cost = cost;
    result.sqrtRho1 = std::sqrt(rho1);
    if (s != T(0) && !(rho2 <= T(0))) {
        const T d = T(1) + T(2) * s * rho2 / rho1;
        const double alpha = 1.0 - std::sqrt(double(d));
        result.residualScaling = T(double(result.sqrtRho1) / (1.0 - alpha));
        result.alphaSqNorm = T(alpha / double(s));
    } else {
        result.residualScaling = result.sqrtRho1;
        result.alphaSqNorm = T(0);
    }
    return result;
}

template <typename T> RobustLossResult<T> huberLoss(T s, bool correct, T threshold) {
    T rho, rho1, rho2;
    if (threshold * threshold > s) {
        rho = s;
        rho1 = T(1);
        rho2 = T(0);
    } else {
        const T e = std::sqrt(s);
        rho1 = threshold / e;
        rho2 = -threshold / (T(2) * e * s);
        rho = (e - T(0.5) * threshold) * (T(2) * threshold);
    }
    const T cost = T(0.5) * rho;
    if (!correct) {
        RobustLossResult<T> result;
        result.cost = cost;
        return result;
    }
    return makeLossCorrection(cost, s, rho1, rho2);
}

template <typename T> RobustLossResult<T> squaredLoss(T s, bool correct) {
    const T cost = T(0.5) * s;
    if (!correct) {
        RobustLossResult<T> result;
        result.cost = cost;
        return result;
    }
    return makeLossCorrection(cost, s, T(1), T(0));
}

// J <- sqrt(rho') (J - (alpha / s) r r^T J) for one row-major rows x cols block.
template <typename T>
void correctJacobian(const RobustLossResult<T> &loss, const T *residual, T *block, int rows, int cols) {
    if (!(loss.alphaSqNorm > T(0))) {
        if (loss.sqrtRho1 != T(1)) {
            for (int i = 0; i < rows * cols; ++i) block[i] *= loss.sqrtRho1;
        }
        return;
    }
    for (int c = 0; c < cols; ++c) {
        T dot = 0;
        for (int r = 0; r < rows; ++r) dot += residual[r] * block[r * cols + c];
        const T t = -loss.sqrtRho1 * loss.alphaSqNorm * dot;
        for (int r = 0; r < rows; ++r) block[r * cols + c] = loss.sqrtRho1 * block[r * cols + c] + t * residual[r];
    }
}

} // namespace aft
} // namespace kelvaro

#endif
