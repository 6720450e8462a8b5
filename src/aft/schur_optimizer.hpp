#ifndef KELVARO_AFT_SCHUR_OPTIMIZER_HPP
#define KELVARO_AFT_SCHUR_OPTIMIZER_HPP

// The Schur-complement optimiser on the reduced camera system: receives the
// residual and Jacobian blocks of a problem, accumulates H = sum J^T J (lower
// block triangle) and b = -sum J^T r into a Schur matrix that eliminates the
// map points and the dense group, and solves, marginalises or exports it.

#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "aft/optimization_problem.hpp"
#include "aft/schur_matrix.hpp"

namespace kelvaro {
namespace aft {

template <typename T>
class OptimizerSchurRCS : public OptimizerBase<T>, public OptimizationProblem<T>::ResidualBlockCallback {
public:
    using MatrixX = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    using VectorX = Eigen::Matrix<T, Eigen::Dynamic, 1>;

    explicit OptimizerSchurRCS(bool useFloatMatrix);
    ~OptimizerSchurRCS() override;

    // LMProblem / OptimizerBase
    void setDamping(double lambda) override { matrix_->setDamping(lambda); }
    void onStepRejected(double) override {}
    bool solveStep(T *update) override;
    T evaluateProblem(OptimizationProblem<T> *problem, double *parameters, bool buildSystem) override;
    // Raw outputs: matrixOut count x count (column-major), vectorOut count.
    bool buildAndMarginalize(OptimizationProblem<T> *problem, int first, int count, double damping, double *matrixOut,
        double *vectorOut, double *parameters) override;
    // Raw outputs: rightHandSide tangentDimension, matrixOut m x m.
    bool exportReducedSystem(
        double *parameters, double *rightHandSide, OptimizationProblem<T> *problem, double *matrixOut) override;
    int getType() const override { return 1; }

    // ResidualBlockCallback
    void beginResidual(const BlockView<T> &residual) override;
    void addJacobianBlock(const BlockView<T> &block) override;
    void endResidual() override;
    void addHessianBlock(int rowOffset, int colOffset, const MatrixView<T> &block) override;
    void addRightHandSideBlock(int offset, const VectorView<T> &segment) override;

    // Sized forms of the operations above, used by the optimiser front.
    bool buildAndMarginalize(OptimizationProblem<T> *problem, int first, int count, double damping,
        Eigen::MatrixXd &matrixOut, Eigen::VectorXd &vectorOut, std::vector<double> &parameters);
    bool exportReducedSystem(std::vector<double> &parameters, Eigen::VectorXd &rightHandSide,
        OptimizationProblem<T> *problem, Eigen::MatrixXd *matrixOut);
    // Dense Jacobian, residuals, reduced system and right-hand side of the
    // held problem at its current values; every output is optional.
    double evaluateDense(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *reducedMatrix,
        Eigen::VectorXd *rightHandSide);

    void setProblem(OptimizationProblem<T> *problem) { this->problem_ = problem; }
    OptimizationProblem<T> *problem() const { return this->problem_; }
    SchurMatrix &schurMatrix() { return *matrix_; }

private:
    struct BlockEntry {
        int32_t offset;
        int32_t width;
        int32_t column;
    };

    // Adds J_p^T J_q of the current residual to the Schur matrix.
    void addProduct(const BlockEntry &p, const BlockEntry &q);
    template <int R, int P, int Q> void addFixedProduct(const BlockEntry &p, const BlockEntry &q);
    // The fixed kernel of R rows for 3- and 9-wide blocks; false for others.
    template <int R> bool addThreeOrNineWideProduct(const BlockEntry &p, const BlockEntry &q);

    const T *residualValues_ = nullptr;
    int64_t residualRows_ = 0;
    int32_t residualOffset_ = -1;
    int32_t widest_ = 0;
    int32_t narrowest_ = -1;
    std::vector<BlockEntry> blockList_;
    MatrixX localJacobian_;
    // Work storage of one product or copied block; grows only.
    std::vector<T> product_;
    VectorX rightHandSide_;
    std::unique_ptr<SchurMatrix> matrix_;
    bool failed_ = false;
};

template <typename T> std::unique_ptr<OptimizerSchurRCS<T>> makeOptimizerSchurRCS(bool useFloatMatrix);

} // namespace aft
} // namespace kelvaro

#endif
