#ifndef KELVARO_AFT_RESIDUAL_EVALUATION_HPP
#define KELVARO_AFT_RESIDUAL_EVALUATION_HPP

// Per-kind evaluation steps of the own problem: resolve the blocks, run the
// kernel, report residual and Jacobian blocks to the optimiser's callback and
// return the cost contribution (|r|^2; 0.5 rho(|r|^2) for the two
// reprojection kinds, which are the only robustified ones).

#include <cstddef>

#include "aft/noise_parameters.hpp"
#include "aft/optimization_problem.hpp"
#include "aft/parameter_block.hpp"
#include "aft/problem_adapter.hpp"

namespace kelvaro {
namespace aft {

template <typename T> using ResidualCallback = typename OptimizationProblem<T>::ResidualBlockCallback;

// One overload per record type; `noise` supplies the Huber threshold, the
// IMU weights, the prior stiffness and the gauge-fix weight. A reprojection
// residual whose point lies in the camera plane has no value: it contributes
// an infinite cost and is not reported.
template <typename T, typename Record>
T evaluateResidual(
    const Record &record,
    int32_t rowOffset,
    const double *parameters,
    ParameterBlockRecord *const *blocks,
    const slam::NoiseParameters &noise,
    ResidualCallback<T> *callback);

// The two costs of a reprojection record (`ReprojectionError` or
// `ReprojectionErrorWithDepth`) without a callback: the return value is what
// evaluateResidual gives with `noise`, `plainCost` what it gives without the
// Huber threshold. One kernel run for both.
template <typename T, typename Record>
T evaluateReprojectionCosts(
    const Record &record,
    const double *parameters,
    ParameterBlockRecord *const *blocks,
    const slam::NoiseParameters &noise,
    T &plainCost);

// Dense prior (square-root form 1, information form 0); any other form
// raises the internal-check error 878.
template <typename T>
T evaluateDensePrior(
    const slam::DensePriorRecord &prior,
    int32_t rowOffset,
    const double *parameters,
    ParameterBlockRecord *const *blocks,
    size_t blockCount,
    ResidualCallback<T> *callback);

// delta of one block against its part of the linearisation point, starting
// at parameterPosition; orientation blocks give the relative rotation vector
// (3) and, with `jacobian` (3 x 4, column-major), its derivative.
template <typename T>
int densePriorBlockDelta(
    const BlockReference &block,
    const double *linearizationPoint,
    int parameterPosition,
    T *delta,
    T *jacobian);

} // namespace aft
} // namespace kelvaro

#endif
