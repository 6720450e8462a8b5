/*
 * Minimises the cost of an LMProblem by repeated damped steps. Each iteration evaluates the cost,
 * solves for a step, applies it and evaluates again, then either keeps the move and lowers the
 * damping or puts the variables back and raises it. The damping, the count of rejections in a row
 * and the flag for rebuilding the system carry over between iterations. reset has to come first,
 * since it sizes the buffers handed to the problem; the run function then iterates until the
 * status is no longer running or the limit is reached.
 */
#include "aft/levenberg_marquardt.hpp"

#include <cmath>
#include <vector>

namespace kelvaro {
namespace aft {

namespace {

// Steps use the problem's scalar type T, while parameters, costs and damping are kept in double.
// The problem is held by plain pointer and not owned.
template <typename T> class LMSolverImpl : public LMSolver<T> {
public:
    explicit LMSolverImpl(LMProblem<T> *problem) : problem_(problem) {}

    // Buffers are resized only when a dimension changes. The damping returns to its initial value,
    // so setDamping has an effect only when called after reset.
    void reset(int parameterDimension, int tangentDimension) override {
        if (static_cast<int>(step_.size()) != tangentDimension) step_.resize(static_cast<size_t>(tangentDimension));
        if (static_cast<int>(parameters_.size()) != parameterDimension) {
            parameters_.resize(static_cast<size_t>(parameterDimension));
            candidateParameters_.resize(static_cast<size_t>(parameterDimension));
        }
        lambda_ = initialLambda_;
        rejections_ = 0;
        status_ = kLMRunning;
        rebuildSystem_ = true;
    }

    void setDamping(T lambda) override { lambda_ = double(lambda); }

    LMStepResult iterate() override;

private:
    // The tolerance is added to the parameter norm so that the bound stays positive when all
    // parameters are zero. For a norm of 100 the bound is about 1e-6.
    bool stepNegligible() const {
        double stepNorm = 0, valueNorm = 0;
        for (const T &s : step_) stepNorm += double(s) * double(s);
        for (double v : parameters_) valueNorm += v * v;
        return std::sqrt(stepNorm) <= kRelativeStepTolerance * (std::sqrt(valueNorm) + kRelativeStepTolerance);
    }

    // Applies a zero step from parameters_, which still holds the point before the trial step, and
    // so undoes that step.
    void restore() {
        zeros_.assign(step_.size(), T(0));
        problem_->applyStep(parameters_.data(), zeros_.data());
    }

    LMProblem<T> *problem_;
    const double lambdaFactor_ = 10.0;
    // Counts rejections in a row, as an accepted step clears the counter. Starting from 0.01, ten
    // of them raise the damping to 1e8.
    const double maxRejections_ = 10.0;
    const double initialLambda_ = 0.01;
    const double costThreshold_ = 1e-6;
    int32_t rejections_ = 0;
    double lambda_ = 0.01;
    int32_t status_ = kLMNotReset;
    bool rebuildSystem_ = true;
    std::vector<T> step_;
    std::vector<double> parameters_;
    std::vector<double> candidateParameters_;
    std::vector<T> zeros_;
};

template <typename T> LMStepResult LMSolverImpl<T>::iterate() {
    // Once finished, iterate does no more work until reset is called.
    if (status_ == kLMFinished) return {kLMFinished, false, -1.0, -1.0};
    const T c0t = problem_->computeCost(parameters_.data(), rebuildSystem_);
    const double c0 = double(c0t);
    // A cost that is not a finite number is an evaluation failure like a
    // negative one: no comparison could judge a step by it.
    if (c0 < 0 || !std::isfinite(c0)) {
        status_ = kLMNumericalFailure;
        return {kLMNumericalFailure, false, -1.0, -1.0};
    }
    if (c0 < costThreshold_) {
        status_ = kLMConverged;
        return {kLMConverged, true, c0, -1.0};
    }
    // Rounded to T once, so that the solve and the later rejection notice get the same value even
    // though lambda_ has changed by then.
    const double d = double(T(lambda_));
    problem_->setDamping(d);
    const bool ok = problem_->solveStep(step_.data());
    double c1;
    if (ok) {
        // A step too small to move the variables: converged where they are.
        if (stepNegligible()) {
            status_ = kLMConverged;
            return {kLMConverged, true, c0, c0};
        }
        problem_->applyStep(parameters_.data(), step_.data());
        // The candidate's parameters go to a separate buffer: parameters_ must keep the starting
        // point for restore.
        c1 = double(problem_->computeCost(candidateParameters_.data(), false));
        if (c1 < 0) {
            status_ = kLMNumericalFailure;
            restore();
            return {kLMNumericalFailure, false, c0, -1.0};
        }
        if (c1 < costThreshold_) {
            status_ = kLMConverged;
            return {kLMConverged, true, c0, c1};
        }
        // A real change below the tolerance: a decrease is kept, an increase
        // (rounding at the minimum) undone; either way the run is over.
        // An exact tie says nothing and goes through the damping rule.
        if (std::isfinite(c1) && c1 != c0 && std::abs(c1 - c0) <= kRelativeCostTolerance * c0) {
            status_ = kLMConverged;
            if (c1 < c0) return {kLMConverged, true, c0, c1};
            // With the step undone, c0 is again the cost of the variables, so it is reported as
            // the cost after.
            restore();
            return {kLMConverged, true, c0, c0};
        }
    } else {
        // A failed solve has no candidate, so a cost of twice c0 forces the rejection below: 5
        // becomes 10. No step was applied, so nothing is restored.
        c1 = double(T(2) * c0t);
    }
    // A NaN or infinite candidate cost is a rejected step: accepting it would
    // write non-finite values into the variables.
    const bool rejected = !(c1 <= c0) || !std::isfinite(c1);
    if (rejected) {
        ++rejections_;
        lambda_ *= lambdaFactor_;
        // Zero damping ends the run too, because multiplying it by the factor can never raise it.
        if (double(rejections_) >= maxRejections_ || lambda_ == 0.0) status_ = kLMFinished;
        // The variables return to the same point, so the system built there still holds and only
        // the damping differs.
        rebuildSystem_ = false;
        if (ok) restore();
        problem_->onStepRejected(d);
        return {status_, false, c0, c1};
    }
    // An exact tie also lands here and counts as accepted. The damping falls tenfold, say from
    // 0.01 to 0.001, and the system is rebuilt at the new point.
    rejections_ = 0;
    lambda_ /= lambdaFactor_;
    rebuildSystem_ = true;
    return {status_, true, c0, c1};
}

} // namespace

template <typename T> std::unique_ptr<LMSolver<T>> makeLMSolver(LMProblem<T> *problem) {
    return std::make_unique<LMSolverImpl<T>>(problem);
}

// The solver must have been reset beforehand. A limit of zero or less runs nothing and returns
// status 4 with both costs at -1.
template <typename T> OptimizerResult runOptimization(LMSolver<T> &solver, int maxIterations) {
    OptimizerResult result;
    LMStepResult last, lastAccepted;
    bool anyAccepted = false;
    for (int i = 0; i < maxIterations; ++i) {
        last = solver.iterate();
        if (i == 0) result.initialCost = last.costBefore;
        ++result.iterations;
        if (last.accepted) {
            lastAccepted = last;
            anyAccepted = true;
        } else {
            ++result.rejectedSteps;
        }
        if (last.status != kLMRunning) break;
    }
    if (result.iterations == 0) {
        result.status = 4;
        return result;
    }
    // A rejected step leaves the variables where the last accepted one put them: after 10 to 4
    // accepted and 4 to 6 rejected, the final cost is 4.
    result.finalCost = anyAccepted ? lastAccepted.costAfter : last.costBefore;
    // Run codes differ from LMStatus values, so they cannot be cast: running is 1 there but 2
    // here, converged 2 there but 1 here.
    switch (last.status) {
    case kLMRunning: result.status = 2; break;
    case kLMConverged: result.status = 1; break;
    case kLMFinished: result.status = 3; break;
    default: result.status = 4; break;
    }
    return result;
}

template std::unique_ptr<LMSolver<float>> makeLMSolver(LMProblem<float> *);
template std::unique_ptr<LMSolver<double>> makeLMSolver(LMProblem<double> *);
template OptimizerResult runOptimization(LMSolver<float> &, int);
template OptimizerResult runOptimization(LMSolver<double> &, int);

} // namespace aft
} // namespace kelvaro
