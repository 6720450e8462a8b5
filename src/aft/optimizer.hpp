#ifndef KELVARO_AFT_OPTIMIZER_HPP
#define KELVARO_AFT_OPTIMIZER_HPP

// Front of the own non-linear least-squares optimiser: a Levenberg-Marquardt
// loop over the Schur-complement optimiser, in one precision. The own problem
// creates one and sets itself as the problem before every optimize,
// marginalize or evaluateDense.

#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "aft/levenberg_marquardt.hpp"
#include "aft/optimization_problem.hpp"

namespace kelvaro {
namespace aft {

class Optimizer {
public:
    // Binds the problem and resets the solver; an initialDamping of exactly
    // -1 keeps the default. False for a problem without variables. A problem
    // of the other precision raises an internal-check error.
    virtual bool setProblem(OptimizationProblem<double> &problem, double initialDamping) = 0;
    virtual bool setProblem(OptimizationProblem<float> &problem, float initialDamping) = 0;
    // Information form of the marginal on tangent coordinates
    // [first, first + count) at the problem's current values (symmetric).
    virtual bool marginalize(int first, int count, float damping, Eigen::MatrixXd &matrix, Eigen::VectorXd &vector,
        std::vector<double> &parameters) = 0;
    virtual OptimizerResult optimize(int maxIterations) = 0;
    virtual double evaluateDense(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *reducedMatrix,
        Eigen::VectorXd *rightHandSide) = 0;
    virtual int getType() const = 0;
    virtual ~Optimizer() = default;
};

// type 0 and 1: the Schur-complement optimiser; 2 is refused with an
// internal-check error, anything else with "not supported".
std::unique_ptr<Optimizer> createOptimizer(bool useFloat, int type);

} // namespace aft
} // namespace kelvaro

#endif
