#ifndef KELVARO_AFT_PROBLEM_ADAPTER_IMPL_HPP
#define KELVARO_AFT_PROBLEM_ADAPTER_IMPL_HPP

// The own problem: variable blocks laid out as [poses | cameras | velocities
// | map points] (each group in order of addition) for the Schur-complement
// optimiser, residuals kept in the residual store. T is the working precision
// of residuals, Jacobians and steps; parameter values stay double.

#include <memory>
#include <unordered_map>

#include <absl/container/flat_hash_map.h>
#include <vector>

#include "aft/optimization_problem.hpp"
#include "aft/optimizer.hpp"
#include "aft/parameter_block.hpp"
#include "aft/problem_adapter.hpp"
#include "aft/residual_store.hpp"

namespace kelvaro {
namespace aft {

struct SolveSummary {
    int32_t status = 0;
    int32_t iterations = 0;
    int32_t rejectedIterations = 0;
    double initialCost = -1.0;
    double finalCost = -1.0;
};

template <typename T>
class ProblemAdapterImpl : public slam::ProblemAdapterWithGetType, public OptimizationProblem<T> {
public:
    using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;

    ProblemAdapterImpl(const slam::NoiseParameters &noise, int optimizerType);

    // slam::ProblemAdapter
    void addVelocityAndBiases(const VectorVariable &variable, bool inPoseGroup) override;
    void addPoint(const VectorVariable &variable) override;
    void addPose(const PoseVariable &variable) override;
    void addCamera(const CameraVariable &variable) override;
    ResidualId addDensePrior(const slam::DensePriorRecord &prior, const std::vector<double *> &blocks) override;
    ResidualId addNormalPrior(const NormalPrior &prior) override;
    ResidualId addVelocityAndBiasPrior(const ResidualBlock::VelocityAndBiasPrior &r) override;
    ResidualId addVioFactor(const ResidualBlock::VioFactor &r) override;
    ResidualId addRecoveredImuFactor(const slam::RecoveredImuFactorRecord &r) override;
    ResidualId addImuFactor(const ResidualBlock::ImuFactor &r) override;
    ResidualId addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint &r) override;
    ResidualId addGravityPrior(const ResidualBlock::GravityPrior &r) override;
    ResidualId addAbsolutePositionPrior(const ResidualBlock::AbsolutePositionPrior &r) override;
    ResidualId addPosePrior(const ResidualBlock::PosePrior &r) override;
    ResidualId addQuaternionPrior(const ResidualBlock::QuaternionPrior &r) override;
    ResidualId addVector3Prior(const ResidualBlock::Vector3Prior &r) override;
    ResidualId addRobustPoseGraphConstraint(const ResidualBlock::RobustPoseGraphConstraint &r) override;
    ResidualId addPoseGraphConstraint(const ResidualBlock::PoseGraphConstraint &r) override;
    ResidualId addReprojectionErrorWithDepthAndIntrinsics(
        const ResidualBlock::ReprojectionErrorWithDepthAndIntrinsics &r) override;
    ResidualId addReprojectionErrorWithVariableCamera(const ResidualBlock::ReprojectionErrorWithIntrinsics &r) override;
    ResidualId addReprojectionErrorWithDepth(const ResidualBlock::ReprojectionErrorWithDepth &r) override;
    ResidualId addReprojectionError(const ResidualBlock::ReprojectionError &r) override;
    void markCheckpoint() override;
    double residualCost(ResidualId id) override;
    int32_t solve(int32_t maxIterations, double damping) override;
    void evaluateResiduals() override;
    bool marginalize(const std::vector<double *> &kept, float damping, slam::DensePriorRecord &out) override;
    double evaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *normalMatrix,
        Eigen::VectorXd *rightHandSide) override;
    void clear() override;
    int32_t getType() const override;

    // OptimizationProblem<T>
    int residualDimension() const override { return residualRows_; }
    int parameterDimension() const override { return globalSize_; }
    int tangentDimension() const override { return localSize_; }
    T evaluate(double *parameters, Callback *callback) override;
    bool applyUpdate(const double *base, const T *update) override;
    const ProblemLayout &layout() const override { return layout_; }

    // The record of a block added to this problem, or null.
    const ParameterBlockRecord *findBlock(const double *address) const;

private:
    enum class Group { Pose, Camera, Velocity, Point };

    void addBlock(double *address, int size, bool orientation, bool constant, Group group);
    void fixLayout();
    // Copies the variables' values into `parameters` at their offsets and
    // refreshes the orientation blocks' tangent Jacobians.
    void loadValues(double *parameters);
    // `parameters` (the variables) followed by the constant blocks' values:
    // everything a residual reads besides its own record.
    void valuesOf(const double *parameters, std::vector<double> &out) const;
    ParameterBlockRecord *resolve(const double *address);
    template <typename Record> ResidualId addResidual(ResidualKind kind, const Record &record);

    int optimizerType_;
    SolveSummary summary_;
    std::unique_ptr<Optimizer> optimizer_;
    OptimizerResult result_;
    ResidualStore store_;
    ProblemLayout layout_;
    bool layoutFixed_ = false;
    std::vector<double> x_;
    // x_ holds the variables' current values; a new problem or a solve that
    // moved them makes it stale.
    bool valuesLoaded_ = false;
    // The plain costs of the reprojection residuals (NaN for other kinds)
    // from the last evaluation without a callback, at `plainCostValues_`:
    // the outlier check after a solve reads them instead of running every
    // kernel again, when the variables still hold those values.
    std::vector<T> plainCosts_;
    std::vector<double> plainCostValues_;
    std::vector<double> currentValues_;
    bool plainCostsKnown_ = false;
    bool plainCostsCurrent_ = false;
    // Looked up for every block of every residual: open addressing, no
    // node per block to allocate on each rebuild.
    absl::flat_hash_map<const double *, size_t> blockMap_;
    std::vector<std::pair<size_t, double *>> variables_;
    std::vector<std::unique_ptr<ParameterBlockRecord>> blocks_;
    std::vector<int32_t> rowOffsets_;
    int globalSize_ = 0;
    int localSize_ = 0;
    int residualRows_ = 0;
    std::vector<size_t> groups_[4];
    int poseCameraSize_ = 0;
    int velocitySize_ = 0;
};

} // namespace aft
} // namespace kelvaro

#endif
