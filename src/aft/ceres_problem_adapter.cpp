// The problem interface on a Ceres Solver problem: orientations on the
// quaternion manifold, the Huber loss on the reprojection kinds, plain priors
// as normal priors.

#include <cmath>

#include <Eigen/SparseCore>
#include <ceres/ceres.h>
#include <ceres/normal_prior.h>

#include "aft/ceres_cost_functions.hpp"
#include "aft/levenberg_marquardt.hpp"
#include "aft/noise_parameters.hpp"
#include "aft/problem_adapter.hpp"
#include "aft/velocity_prior.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

namespace {

using optimization::RB;

// Gathers variables and residual terms into one Ceres problem, minimises it in place on the
// caller's arrays and reports how that went. Variables pass through addBlock and residuals through
// addResidual, which turn bad input into exceptions before Ceres sees it. Variables are to be
// added before the residuals that name them, since bounds, manifolds and constancy can be set only
// on known blocks. The add calls also record flags and block lists that solve and evaluate rely
// on, and clear resets these together with the problem. The arrays stay the caller's and must
// outlive their use here.
ceres::Problem::Options makeProblemOptions() {
    ceres::Problem::Options options;
    options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    // One Huber loss and two manifolds are members shared by many blocks, so the problem must not
    // delete them. Cost functions are created per residual and do belong to it.
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    // Single blocks are not removed here; clear replaces the whole problem, so the extra
    // bookkeeping for fast removal would buy nothing.
    options.enable_fast_removal = false;
    options.disable_all_safety_checks = false;
    return options;
}

// Widens N x N floats stored column by column to the double matrix that NormalPrior takes. With N
// = 3, m[5] is column 1, row 2.
template <int N> Eigen::MatrixXd floatMatrix(const float *m) {
    Eigen::MatrixXd out(N, N);
    for (int c = 0; c < N; ++c)
        for (int r = 0; r < N; ++r) out(r, c) = m[c * N + r];
    return out;
}

class CeresProblemAdapter final : public ProblemAdapter {
public:
    explicit CeresProblemAdapter(const odometry::Parameters &parameters)
        : noise_(parameters), problemOptions_(makeProblemOptions()), fixedZManifold_(3, {2}),
          fixPositionZ_(parameters.slam.slamForce2d) {
        // A non-positive (or NaN) threshold means plain least squares, as in
        // the own problem; Ceres' Huber loss would divide by zero.
        if (noise_.huberThreshold > 0.0f) huberLoss_ = std::make_unique<ceres::HuberLoss>(double(noise_.huberThreshold));
        // Comes after the manifolds and the loss in member order too, so it is destroyed before
        // the objects it points to.
        problem_ = std::make_unique<ceres::Problem>(problemOptions_);
    }
    // The problem holds raw pointers to the manifold members, so it must stay with the object it
    // was built in. Deleting the copy also rules out an implicit move.
    CeresProblemAdapter(const CeresProblemAdapter &) = delete;
    CeresProblemAdapter &operator=(const CeresProblemAdapter &) = delete;

    // One block of nine values. A variable one sets a flag that keeps solve from choosing the
    // dense Schur solver; the second argument has no effect here.
    void addVelocityAndBiases(const VectorVariable &v, bool) override {
        addBlock(v.values, 9);
        if (v.constant)
            problem_->SetParameterBlockConstant(v.values);
        else
            hasVariableVelocityAndBiases_ = true;
    }

    // A variable point is what makes the dense Schur solver worth choosing in solve; constant
    // points leave the flag alone.
    void addPoint(const VectorVariable &v) override {
        addBlock(v.values, 3);
        if (v.constant)
            problem_->SetParameterBlockConstant(v.values);
        else
            hasVariablePoints_ = true;
    }

    void addPose(const PoseVariable &v) override {
        addPoseBlocks(v.position, v.orientation, v.positionConstant, v.orientationConstant);
        // The subset manifold holds index 2 fixed, so the solver moves only x and y, and the block
        // has two columns instead of three in evaluate's Jacobian.
        if (fixPositionZ_) problem_->SetManifold(v.position, &fixedZManifold_);
    }

    void addCamera(const CameraVariable &v) override {
        addPoseBlocks(v.position, v.orientation, v.positionConstant, v.orientationConstant);
        if (!v.noIntrinsics) {
            if (v.intrinsicsCount <= 0 || v.intrinsicsCount > 4)
                util::throwErrorf("unsupported number of intrinsics %d", v.intrinsicsCount);
            // The block has just as many values as there are intrinsics, 1 to 4, and residuals
            // naming it must expect the same size.
            addBlock(v.intrinsics, v.intrinsicsCount);
        }
    }

    ResidualId addDensePrior(const DensePriorRecord &, const std::vector<double *> &) override { KELVARO_FAIL(354); }

    ResidualId addNormalPrior(const NormalPrior &r) override {
        if (r.size <= 0 || r.leadingOnes < 0 || r.leadingOnes > r.size)
            util::throwError("normal prior with an invalid size");
        // The target is ones followed by zeros: size 4 with one leading one gives (1, 0, 0, 0).
        Eigen::VectorXd b = Eigen::VectorXd::Zero(r.size);
        b.head(r.leadingOnes).setOnes();
        // NormalPrior costs half the squared norm of a * (x - b), so stiffness scales the residual
        // and enters the cost squared. Stiffness 2 and an offset of 0.5 in one value give residual
        // 1 and cost 0.5.
        const Eigen::MatrixXd a = double(r.stiffness) * Eigen::MatrixXd::Identity(r.size, r.size);
        return addResidual(std::make_unique<ceres::NormalPrior>(a, b), nullptr, {r.values});
    }

    ResidualId addVelocityAndBiasPrior(const RB::VelocityAndBiasPrior &r) override {
        const auto stiffness = aft::velocityAndBiasPriorStiffness(r, noise_);
        const auto mean = aft::velocityAndBiasPriorMean(r, noise_);
        Eigen::VectorXd b(9);
        for (int i = 0; i < 9; ++i) b[i] = mean[i];
        // The stiffness multiplies the difference from the mean directly, so it acts as a
        // square-root weight, not as an information matrix.
        return addResidual(std::make_unique<ceres::NormalPrior>(floatMatrix<9>(stiffness.data()), b), nullptr, {r.blocks[0]});
    }

    ResidualId addVioFactor(const RB::VioFactor &r) override { return addTerm(optimization::makeTerm(r), nullptr, r.blocks); }
    ResidualId addRecoveredImuFactor(const RecoveredImuFactorRecord &r) override {
        return addTerm(optimization::makeTerm(r), nullptr, r.blocks);
    }
    ResidualId addImuFactor(const RB::ImuFactor &r) override {
        return addTerm(optimization::makeTerm(r, &noise_), nullptr, r.blocks);
    }
    ResidualId addGaugeFixConstraint(const RB::GaugeFixConstraint &r) override {
        return addTerm(optimization::makeTerm(r, &noise_), nullptr, r.blocks);
    }
    ResidualId addGravityPrior(const RB::GravityPrior &r) override { return addTerm(optimization::makeTerm(r), nullptr, r.blocks); }
    ResidualId addAbsolutePositionPrior(const RB::AbsolutePositionPrior &r) override {
        return addTerm(optimization::makeTerm(r), nullptr, r.blocks);
    }
    ResidualId addPosePrior(const RB::PosePrior &r) override { return addTerm(optimization::makeTerm(r), nullptr, r.blocks); }

    ResidualId addQuaternionPrior(const RB::QuaternionPrior &r) override {
        // The difference is taken value by value on the four stored numbers, not as a rotation.
        // The mean must therefore use the block's element order and sign, as q and -q would give
        // different costs.
        const Eigen::Vector4d b(r.mean[0], r.mean[1], r.mean[2], r.mean[3]);
        return addResidual(std::make_unique<ceres::NormalPrior>(floatMatrix<4>(r.weight), b), nullptr, {r.blocks[0]});
    }

    ResidualId addVector3Prior(const RB::Vector3Prior &r) override {
        const Eigen::Vector3d b(r.mean[0], r.mean[1], r.mean[2]);
        return addResidual(std::make_unique<ceres::NormalPrior>(floatMatrix<3>(r.weight), b), nullptr, {r.blocks[0]});
    }

    ResidualId addRobustPoseGraphConstraint(const RB::RobustPoseGraphConstraint &r) override {
        double *switchVariable = r.blocks[4];
        if (switchVariable == nullptr) util::throwError("residual without a parameter block");
        // The switch variable has no add method of its own, so it is registered here. This must
        // precede the bounds, which Ceres accepts only for a block it knows.
        addBlock(switchVariable, 1);
        problem_->SetParameterLowerBound(switchVariable, 0, 0.0);
        problem_->SetParameterUpperBound(switchVariable, 0, 1.0);
        return addTerm(optimization::makeTerm(r), nullptr, r.blocks);
    }

    ResidualId addPoseGraphConstraint(const RB::PoseGraphConstraint &r) override {
        return addTerm(optimization::makeTerm(r), nullptr, r.blocks);
    }

    ResidualId addReprojectionErrorWithDepthAndIntrinsics(const RB::ReprojectionErrorWithDepthAndIntrinsics &r) override {
        auto term = optimization::makeDepthIntrinsicsTerm(r);
        // Without intrinsics the term has three blocks and the fourth entry is not read, so it may
        // be null.
        return addResidual(std::move(term), huberLoss_.get(),
            std::vector<double *>(r.blocks, r.blocks + (r.intrinsicsCount == 0 ? 3 : 4)));
    }

    ResidualId addReprojectionErrorWithVariableCamera(const RB::ReprojectionErrorWithIntrinsics &r) override {
        auto term = optimization::makeVariableCameraTerm(r);
        return addResidual(std::move(term), huberLoss_.get(), std::vector<double *>(r.blocks, r.blocks + 6));
    }

    ResidualId addReprojectionErrorWithDepth(const RB::ReprojectionErrorWithDepth &r) override {
        return addTerm(optimization::makeTerm(r), huberLoss_.get(), r.blocks);
    }

    ResidualId addReprojectionError(const RB::ReprojectionError &r) override {
        return addTerm(optimization::makeTerm(r), huberLoss_.get(), r.blocks);
    }

    void markCheckpoint() override {}
    void evaluateResiduals() override {}

    // Evaluates one residual at the current values with the loss left out: half the squared
    // residual norm. With a Huber threshold of 2, a reprojection residual (3, 4) returns 12.5
    // here, while solve counts it as (2 * 2 * 5 - 4) / 2 = 8. The handle must come from this
    // adapter and predate no clear.
    double residualCost(ResidualId handle) override {
        double cost = 0;
        problem_->EvaluateResidualBlock(reinterpret_cast<ceres::ResidualBlockId>(handle), false, &cost, nullptr, nullptr);
        return cost;
    }

    // Returns 0 when the cost went down, 1 when it did not and 2 on failure. Values are changed in
    // place, and a 2 returned after the Ceres call does not restore them.
    int32_t solve(int32_t maxIterations, double lambda) override {
        ceres::Solver::Options options;
        // Dense Schur eliminates the points first and solves a small dense system for the rest.
        // Otherwise Ceres' default linear solver stays.
        if (hasVariablePoints_ && !hasVariableVelocityAndBiases_) options.linear_solver_type = ceres::DENSE_SCHUR;
        options.max_num_iterations = maxIterations;
        // Ceres takes a trust region radius, the inverse of the damping: lambda 1e-4 becomes
        // radius 1e4. Zero means as little damping as Ceres permits, and a negative lambda keeps
        // its default radius.
        if (lambda > 0)
            options.initial_trust_region_radius = 1.0 / lambda;
        else if (lambda == 0)
            options.initial_trust_region_radius = options.max_trust_region_radius;
        options.logging_type = ceres::SILENT;
        // The own solver's stopping rule, so that both back ends reach the
        // same map.
        options.function_tolerance = aft::kRelativeCostTolerance;
        options.parameter_tolerance = aft::kRelativeStepTolerance;
        // The caller may have changed the values since they were added.
        for (size_t i = 0; i < parameterBlocks_.size(); ++i)
            if (!allFinite(parameterBlocks_[i], problem_->ParameterBlockSize(parameterBlocks_[i]))) return 2;
        ceres::Solve(options, problem_.get(), &summary_);
        for (double *q : orientationBlocks_) {
            // The manifold update multiplies by a unit quaternion and so keeps whatever length the
            // caller supplied. Rescaling here restores unit length: (0, 0, 0, 2) has s = 4, norm 2
            // and becomes (0, 0, 0, 1). The limits on s admit norms from 0.001 to 1000.
            const double s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
            // Also refuses a NaN norm, which division would spread.
            if (!(s >= 1e-6 && s <= 1e6)) return 2;
            const double norm = std::sqrt(s);
            for (int i = 0; i < 4; ++i) q[i] /= norm;
        }
        // NO_CONVERGENCE is what Ceres reports when the iteration limit ends the run, and the
        // steps taken by then still count.
        const bool finished = summary_.termination_type == ceres::CONVERGENCE ||
                              summary_.termination_type == ceres::NO_CONVERGENCE;
        // A non-finite final cost is a failure, not "no improvement".
        if (!finished || !std::isfinite(summary_.final_cost) || summary_.final_cost > 1e10) return 2;
        // An equal cost counts as no improvement.
        return summary_.final_cost < summary_.initial_cost ? 0 : 1;
    }

    bool marginalize(const std::vector<double *> &, float, DensePriorRecord &) override { KELVARO_FAIL(414); }

    // Linearises at the current values and returns the total cost; each output pointer may be
    // null. Columns follow the order in which the variable blocks were added and have tangent
    // size: an orientation takes 3, so a free pose takes 6, or 5 with z fixed.
    double evaluate(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals, Eigen::MatrixXd *normalMatrix,
        Eigen::VectorXd *rightHandSide) override {
        ceres::Problem::EvaluateOptions options;
        for (double *block : parameterBlocks_)
            if (!problem_->IsParameterBlockConstant(block)) options.parameter_blocks.push_back(block);
        // Residuals and Jacobian come out already reweighted by the Huber loss, so the normal
        // matrix and right-hand side match the cost that solve minimises.
        options.apply_loss_function = true;
        options.num_threads = 1;
        double cost = 0;
        std::vector<double> r, gradient;
        ceres::CRSMatrix crs;
        problem_->Evaluate(options, &cost, &r, &gradient, &crs);
        if (jacobian || normalMatrix) {
            Eigen::SparseMatrix<double, Eigen::RowMajor> sparse(crs.num_rows, crs.num_cols);
            std::vector<Eigen::Triplet<double>> triplets;
            // Entries of a row lie between two consecutive offsets: rows = {0, 2, 3} puts entries
            // 0 and 1 in row 0 and entry 2 in row 1.
            for (int row = 0; row < crs.num_rows; ++row)
                for (int k = crs.rows[row]; k < crs.rows[row + 1]; ++k) triplets.emplace_back(row, crs.cols[k], crs.values[k]);
            sparse.setFromTriplets(triplets.begin(), triplets.end());
            if (jacobian) *jacobian = Eigen::MatrixXd(sparse);
            if (normalMatrix) {
                const Eigen::SparseMatrix<double> jtj = Eigen::SparseMatrix<double>(sparse.transpose()) * sparse;
                *normalMatrix = Eigen::MatrixXd(jtj);
            }
        }
        // Ceres' gradient is J^T r. Negated, it is the right side of the Gauss-Newton system whose
        // matrix is J^T J.
        if (rightHandSide) *rightHandSide = -Eigen::Map<const Eigen::VectorXd>(gradient.data(), gradient.size());
        if (residuals) *residuals = Eigen::Map<const Eigen::VectorXd>(r.data(), r.size());
        return cost;
    }

    void clear() override {
        // Destroys the cost functions along with the old problem, so every ResidualId handed out
        // before is invalid from here on. Loss, manifolds and noise parameters are kept for the
        // next build.
        problem_ = std::make_unique<ceres::Problem>(problemOptions_);
        hasVariablePoints_ = false;
        hasVariableVelocityAndBiases_ = false;
        orientationBlocks_.clear();
        parameterBlocks_.clear();
    }

private:
    // The handle is the Ceres block pointer itself, cast back in residualCost.
    static ResidualId id(ceres::ResidualBlockId handle) { return reinterpret_cast<ResidualId>(handle); }

    static bool allFinite(const double *values, int size) {
        for (int i = 0; i < size; ++i)
            if (!std::isfinite(values[i])) return false;
        return true;
    }

    void addBlock(double *values, int size) {
        if (values == nullptr) util::throwError("parameter block without values");
        // Ceres aborts the process on a non-finite value under a manifold.
        if (!allFinite(values, size)) util::throwError("parameter block with non-finite values");
        // Ceres accepts a repeated block of the same size, but aborts when the size differs.
        if (problem_->HasParameterBlock(values) && problem_->ParameterBlockSize(values) != size)
            util::throwError("parameter block added twice with different sizes");
        problem_->AddParameterBlock(values, size);
        parameterBlocks_.push_back(values);
    }

    void addPoseBlocks(double *position, double *orientation, bool positionConstant, bool orientationConstant) {
        addBlock(position, 3);
        addBlock(orientation, 4);
        // The manifold keeps updates on the rotation sphere with three degrees of freedom for the
        // four stored values.
        problem_->SetManifold(orientation, &quaternionManifold_);
        orientationBlocks_.push_back(orientation);
        if (positionConstant) problem_->SetParameterBlockConstant(position);
        if (orientationConstant) problem_->SetParameterBlockConstant(orientation);
    }

    // Takes N from the record's array type, so the whole array is passed on; its length must equal
    // the term's block count.
    template <int N>
    ResidualId addTerm(std::unique_ptr<ceres::CostFunction> term, ceres::LossFunction *loss, double *const (&blocks)[N]) {
        return addResidual(std::move(term), loss, std::vector<double *>(blocks, blocks + N));
    }

    // Ceres aborts the process on a null block, a block named twice in one
    // residual or a size that differs from the added block's: refuse them.
    ResidualId addResidual(
        std::unique_ptr<ceres::CostFunction> term, ceres::LossFunction *loss, const std::vector<double *> &blocks) {
        const std::vector<int32_t> &sizes = term->parameter_block_sizes();
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (blocks[i] == nullptr) util::throwError("residual without a parameter block");
            for (size_t j = 0; j < i; ++j)
                if (blocks[j] == blocks[i]) util::throwError("residual names a parameter block twice");
            // A block that is not known yet passes this test, and Ceres then registers it itself,
            // without the finiteness check of addBlock.
            if (problem_->HasParameterBlock(blocks[i]) && problem_->ParameterBlockSize(blocks[i]) != sizes[i])
                util::throwError("residual names a parameter block of the wrong size");
        }
        // Ownership is given up only after the checks, so a throw above still frees the term.
        return id(problem_->AddResidualBlock(term.release(), loss, blocks));
    }

    NoiseParameters noise_;
    ceres::Problem::Options problemOptions_;
    ceres::EigenQuaternionManifold quaternionManifold_;
    ceres::SubsetManifold fixedZManifold_;
    // Null when the threshold is not positive; Ceres reads a null loss as plain least squares.
    std::unique_ptr<ceres::HuberLoss> huberLoss_;
    std::unique_ptr<ceres::Problem> problem_;
    ceres::Solver::Summary summary_;
    // Both flags describe what was added since the last clear and serve only to pick the linear
    // solver.
    bool hasVariablePoints_ = false;
    bool hasVariableVelocityAndBiases_ = false;
    bool fixPositionZ_ = false;
    // The quaternions that solve brings back to unit length.
    std::vector<double *> orientationBlocks_;
    // Addition order, which fixes evaluate's column order; solve also checks these blocks for
    // finite values.
    std::vector<double *> parameterBlocks_;
};

} // namespace

std::unique_ptr<ProblemAdapter> createCeresProblemAdapter(const odometry::Parameters &parameters) {
    return std::make_unique<CeresProblemAdapter>(parameters);
}

} // namespace slam
} // namespace kelvaro
