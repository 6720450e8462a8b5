#ifndef KELVARO_AFT_LEVENBERG_MARQUARDT_HPP
#define KELVARO_AFT_LEVENBERG_MARQUARDT_HPP

// The Levenberg-Marquardt loop of the own optimiser: cost evaluations, damped
// solves, parameter moves and restores, and the acceptance, damping and
// stopping rules. It knows nothing of Jacobians or Schur complements.

#include <cstdint>
#include <memory>

#include "aft/optimization_problem.hpp"

namespace kelvaro {
namespace aft {

// When a run has converged, on both back ends: a step that changes the cost
// by at most kRelativeCostTolerance of it, or moves the variables by at most
// kRelativeStepTolerance of their norm, leaves nothing to gain. Far tighter
// than Ceres Solver's default 1e-6 on the cost, which stops while weakly held
// directions (a gauge keyframe's heading under soft priors) are still tenths
// of a degree off; still well above the rounding of a double sum of costs.
constexpr double kRelativeCostTolerance = 1e-12;
constexpr double kRelativeStepTolerance = 1e-8;

// Status of the solver and of one iteration.
enum LMStatus : int32_t {
    kLMNotReset = 0,
    kLMRunning = 1,
    kLMConverged = 2,
    kLMNumericalFailure = 3,
    kLMFinished = 4,
};

struct LMStepResult {
    int32_t status = 0;
    bool accepted = false;
    double costBefore = -1.0;
    double costAfter = -1.0;
};

// Run status: 1 converged, 2 iteration limit reached while running, 3 stopped
// by rejections or zero damping, 4 failure.
struct OptimizerResult {
    int32_t status = 0;
    int32_t iterations = 0;
    int32_t rejectedSteps = 0;
    double initialCost = -1.0;
    double finalCost = -1.0;
};

template <typename T> class LMSolver {
public:
    virtual void reset(int parameterDimension, int tangentDimension) = 0;
    virtual void setDamping(T lambda) = 0;
    virtual LMStepResult iterate() = 0;
    virtual ~LMSolver() = default;
};

// The solver over `problem`, which the caller keeps alive.
template <typename T> std::unique_ptr<LMSolver<T>> makeLMSolver(LMProblem<T> *problem);

// Calls iterate up to maxIterations times and condenses the step results.
template <typename T> OptimizerResult runOptimization(LMSolver<T> &solver, int maxIterations);

} // namespace aft
} // namespace kelvaro

#endif
