#ifndef KELVARO_AFT_OPTIMIZATION_PROBLEM_HPP
#define KELVARO_AFT_OPTIMIZATION_PROBLEM_HPP

// Contract between a least-squares problem and the own optimiser. The problem
// reports each residual block and its Jacobian blocks to a callback; variable
// blocks are identified towards the optimiser only by their tangent offset.
// T (float or double) is the precision of residuals, Jacobians, updates and
// costs; parameter values are always doubles.

#include <cstdint>
#include <vector>

namespace kelvaro {
namespace aft {

// A residual (rows values, offset = its first row) or a Jacobian block
// (rows x cols, row-major, offset = the block's tangent offset). Points into
// the caller's memory: a residual stays valid until its endResidual returns,
// a Jacobian block only during addJacobianBlock.
template <typename T> struct BlockView {
    T *values = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int32_t offset = 0;
};

template <typename T> struct MatrixView {
    T *values = nullptr; // row-major
    int64_t rows = 0;
    int64_t cols = 0;
};

template <typename T> struct VectorView {
    T *values = nullptr;
    int64_t size = 0;
};

struct LayoutCheckpoint {
    int32_t start = 0;
    int32_t size = 0;
    int32_t reserved0 = -1;
    int32_t reserved1 = 0;
    int32_t kind = 1;
};

struct ProblemLayout {
    // -1 until the variables are laid out, then 0.
    int32_t state = -1;
    int32_t reducedDimension = 0;
    std::vector<LayoutCheckpoint> checkpoints;
};

template <typename T> class OptimizationProblem {
public:
    class ResidualBlockCallback {
    public:
        virtual void beginResidual(const BlockView<T> &residual) = 0;
        virtual void addJacobianBlock(const BlockView<T> &block) = 0;
        virtual void endResidual() = 0;
        // Information block at (rowOffset, colOffset); receivers ignore it
        // when rowOffset < colOffset.
        virtual void addHessianBlock(int rowOffset, int colOffset, const MatrixView<T> &block) = 0;
        virtual void addRightHandSideBlock(int offset, const VectorView<T> &segment) = 0;

    protected:
        ~ResidualBlockCallback() = default;
    };

    virtual int residualDimension() const = 0;
    virtual int parameterDimension() const = 0;
    virtual int tangentDimension() const = 0;
    // Writes the current values of every variable block into `parameters`
    // (sized parameterDimension by the caller), evaluates every residual and
    // returns the total cost; reports each residual to `callback` when given.
    virtual T evaluate(double *parameters, ResidualBlockCallback *callback) = 0;
    // Every variable block := base moved by its update segment.
    virtual bool applyUpdate(const double *base, const T *update) = 0;
    virtual const ProblemLayout &layout() const = 0;

protected:
    ~OptimizationProblem() = default;
};

// What the Levenberg-Marquardt loop sees of the optimiser.
template <typename T> class LMProblem {
public:
    virtual T computeCost(double *parameters, bool buildSystem) = 0;
    virtual void setDamping(double lambda) = 0;
    virtual void onStepRejected(double lambda) = 0;
    virtual bool solveStep(T *update) = 0;
    virtual bool applyStep(const double *base, const T *update) = 0;

protected:
    ~LMProblem() = default;
};

template <typename T> class OptimizerBase : public LMProblem<T> {
public:
    virtual T evaluateProblem(OptimizationProblem<T> *problem, double *parameters, bool buildSystem) = 0;
    virtual bool buildAndMarginalize(
        OptimizationProblem<T> *problem,
        int first,
        int count,
        double damping,
        double *matrixOut,
        double *vectorOut,
        double *parameters) = 0;
    virtual bool exportReducedSystem(
        double *parameters, double *rightHandSide, OptimizationProblem<T> *problem, double *matrixOut) {
        return false;
    }
    virtual int getType() const = 0;
    virtual ~OptimizerBase() = default;

    T computeCost(double *parameters, bool buildSystem) override {
        return evaluateProblem(problem_, parameters, buildSystem);
    }
    bool applyStep(const double *base, const T *update) override { return problem_->applyUpdate(base, update); }

protected:
    OptimizationProblem<T> *problem_ = nullptr;
};

} // namespace aft
} // namespace kelvaro

#endif
