/*
 * Puts one precision-neutral interface over a Schur-complement optimiser and the
 * Levenberg-Marquardt solver that drives it. A factory picks the precision and joins the two;
 * setProblem then binds a problem to the optimiser and resets the solver to its dimensions, and
 * optimize, marginalize and evaluateDense work on that bound problem. The problem is kept by
 * address, so it must outlive those calls.
 */
#include "aft/optimizer.hpp"

#include <type_traits>

#include "aft/schur_optimizer.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {

namespace {

// T is the working precision, U the other one, whose problems are refused.
template <typename T, typename U> class OptimizerImpl : public Optimizer {
public:
    explicit OptimizerImpl(std::unique_ptr<OptimizerSchurRCS<T>> optimizer) : optimizer_(std::move(optimizer)) {}

    // The solver was built on a raw pointer to the optimiser, so it is destroyed first.
    ~OptimizerImpl() override {
        solver_.reset();
        optimizer_.reset();
    }

    OptimizerSchurRCS<T> *rcs() { return optimizer_.get(); }
    void setSolver(std::unique_ptr<LMSolver<T>> solver) { solver_ = std::move(solver); }

    bool setProblem(OptimizationProblem<double> &problem, double initialDamping) override {
        return bind(problem, initialDamping);
    }
    bool setProblem(OptimizationProblem<float> &problem, float initialDamping) override {
        return bind(problem, initialDamping);
    }

    bool marginalize(int first, int count, float damping, Eigen::MatrixXd &matrix, Eigen::VectorXd &vector,
        std::vector<double> &parameters) override {
        if (!optimizer_->problem()) return false;
        return optimizer_->buildAndMarginalize(
            optimizer_->problem(), first, count, double(damping), matrix, vector, parameters);
    }

    OptimizerResult optimize(int maxIterations) override {
        // Without a problem there is nothing to iterate on: a failed run.
        if (!optimizer_->problem()) return OptimizerResult{4, 0, 0, -1.0, -1.0};
        return runOptimization(*solver_, maxIterations);
    }

    double evaluateDense(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *reducedMatrix,
        Eigen::VectorXd *rightHandSide) override {
        // The return value is a cost with no code for failure, so a missing problem raises an
        // error here, where marginalize returns false.
        if (!optimizer_->problem()) util::throwError("evaluateDense without a problem");
        return optimizer_->evaluateDense(jacobian, residuals, reducedMatrix, rightHandSide);
    }

    int getType() const override { return optimizer_->getType(); }

private:
    // Both setProblem overloads end here. The constexpr test drops the untaken branch, without
    // which handing a double problem to a float optimiser would not compile.
    template <typename P, typename D> bool bind(OptimizationProblem<P> &problem, D initialDamping) {
        if constexpr (std::is_same<P, T>::value) {
            optimizer_->setProblem(&problem);
            solver_->reset(problem.parameterDimension(), problem.tangentDimension());
            // Set after reset so that the caller's value is the last one applied. Only -1 is
            // skipped: 0 is passed on as a damping.
            if (initialDamping != D(-1)) solver_->setDamping(T(initialDamping));
            // The problem stays bound even when this is false.
            return problem.tangentDimension() != 0 && problem.parameterDimension() != 0;
        } else {
            KELVARO_FAIL(38);
        }
    }

    std::unique_ptr<OptimizerSchurRCS<T>> optimizer_;
    std::unique_ptr<LMSolver<T>> solver_;
};

template <typename T, typename U> std::unique_ptr<Optimizer> makeOptimizer(bool useFloat, int type) {
    if (type == 0) type = 1;
    if (type == 2) KELVARO_FAIL(131);
    if (type != 1) util::throwError("not supported");
    auto impl = std::make_unique<OptimizerImpl<T, U>>(makeOptimizerSchurRCS<T>(useFloat));
    // The solver drives the optimiser that the front owns.
    impl->setSolver(makeLMSolver<T>(impl->rcs()));
    return impl;
}

} // namespace

std::unique_ptr<Optimizer> createOptimizer(bool useFloat, int type) {
    if (useFloat) return makeOptimizer<float, double>(true, type);
    return makeOptimizer<double, float>(false, type);
}

} // namespace aft
} // namespace kelvaro
