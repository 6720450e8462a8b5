#ifndef KELVARO_AFT_PROBLEM_ADAPTER_HPP
#define KELVARO_AFT_PROBLEM_ADAPTER_HPP

// The one interface through which the SLAM back end builds, solves, evaluates
// and marginalises a sparse non-linear least-squares problem. Variables are
// arrays of doubles owned by the caller and identified by address; residuals
// are plain records of a fixed set of kinds, each ending with the addresses
// of the blocks it joins.
//
// Conventions: quaternions are stored (x, y, z, w), Hamilton product,
// orientation = body-to-world rotation, orientation blocks are updated as
// q (x) Exp(2 delta). Matrices in records are column-major; kernel Jacobians
// are row-major with one column per stored value (four for an orientation).

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "aft/dense_prior_record.hpp"
#include "aft/imu_factor.hpp"
#include "aft/projection_hook.hpp"
#include "aft/vio_factor_record.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {

struct NoiseParameters;
struct KeyFrameMotion;

namespace optimization {
// Residual record of an IMU factor form kept whole: the factor, then the six
// block addresses (position, orientation, velocity-and-biases of the earlier
// state, then of the later one).
template <typename Factor> struct ImuBlock {
    static constexpr int kRows = 15;
    static constexpr int kBlocks = 6;
    static constexpr int kBlockSizes[kBlocks] = {3, 4, 9, 3, 4, 9};
    Factor factor;
    double *blocks[kBlocks] = {};
};
} // namespace optimization
using RecoveredImuFactorRecord = optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>;

class ProblemAdapter {
public:
    struct VectorVariable {
        double *values = nullptr;
        bool constant = false;
    };
    struct PoseVariable {
        double *position = nullptr;
        double *orientation = nullptr;
        bool positionConstant = false;
        bool orientationConstant = false;
    };
    struct CameraVariable {
        double *position = nullptr;
        double *orientation = nullptr;
        double *intrinsics = nullptr;
        int32_t intrinsicsCount = 0;
        bool positionConstant = false;
        bool orientationConstant = false;
        bool noIntrinsics = false;
    };
    // Gaussian prior stiffness * (x - b) on a camera's intrinsics, b = k
    // leading ones then zeros.
    struct NormalPrior {
        float stiffness = 0;
        int32_t size = 0;
        int32_t leadingOnes = 0;
        int32_t reserved = 0;
        double *values = nullptr;
    };

    // Residual records. Each kernel writes the weighted residual and, for
    // every non-null entry of a non-null `jacobians`, the row-major
    // derivative with respect to the stored values of that block. Float
    // instances form differences of double inputs in double first.
    struct ResidualBlock {
        struct ReprojectionError {
            static constexpr int kRows = 2;
            static constexpr int kBlocks = 5;
            static constexpr int kBlockSizes[kBlocks] = {3, 4, 3, 3, 4};
            float observation[2] = {0, 0};
            float weight[4] = {1, 0, 0, 1};
            float rollingShutterTime = 0;
            const KeyFrameMotion *rollingShutterMotion = nullptr;
            // keyframe position, keyframe orientation, map point, camera
            // position, camera orientation
            double *blocks[kBlocks] = {};
            template <typename T>
            bool computeResidual(const double *const *values, T *residual, T *const *jacobians) const;
        };
        struct ReprojectionErrorWithDepth {
            static constexpr int kRows = 3;
            static constexpr int kBlocks = 3;
            static constexpr int kBlockSizes[kBlocks] = {3, 4, 3};
            float bearingRotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
            float inverseDepth = 0;
            float weight[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
            double cameraTranslation[3] = {0, 0, 0};
            double cameraOrientation[4] = {0, 0, 0, 1};
            // keyframe position, keyframe orientation, map point
            double *blocks[kBlocks] = {};
            template <typename T>
            bool computeResidual(const double *const *values, T *residual, T *const *jacobians) const;
        };
        struct PoseGraphConstraint {
            static constexpr int kRows = 6;
            static constexpr int kBlocks = 4;
            static constexpr int kBlockSizes[kBlocks] = {3, 4, 3, 4};
            // Pose a in the frame of pose b.
            double relativePosition[3] = {0, 0, 0};
            double relativeOrientation[4] = {0, 0, 0, 1};
            float weight[36] = {};
            // position a, orientation a, position b, orientation b
            double *blocks[kBlocks] = {};
            template <typename T>
            bool computeResidual(const double *const *values, T *residual, T *const *jacobians) const;
        };
        struct RobustPoseGraphConstraint {
            static constexpr int kRows = 7;
            static constexpr int kBlocks = 5;
            static constexpr int kBlockSizes[kBlocks] = {3, 4, 3, 4, 1};
            double relativePosition[3] = {0, 0, 0};
            double relativeOrientation[4] = {0, 0, 0, 1};
            float weight[36] = {};
            float switchWeight = 0;
            // as PoseGraphConstraint, then the switch variable (1 value)
            double *blocks[kBlocks] = {};
            template <typename T>
            bool computeResidual(const double *const *values, T *residual, T *const *jacobians) const;
        };
        struct Vector3Prior {
            static constexpr int kRows = 3;
            static constexpr int kBlocks = 1;
            static constexpr int kBlockSizes[kBlocks] = {3};
            double mean[3] = {0, 0, 0};
            float weight[9] = {};
            double *blocks[kBlocks] = {};
        };
        struct QuaternionPrior {
            static constexpr int kRows = 4;
            static constexpr int kBlocks = 1;
            static constexpr int kBlockSizes[kBlocks] = {4};
            double mean[4] = {0, 0, 0, 1};
            float weight[16] = {};
            double *blocks[kBlocks] = {};
        };
        struct PosePrior {
            static constexpr int kRows = 6;
            static constexpr int kBlocks = 2;
            static constexpr int kBlockSizes[kBlocks] = {3, 4};
            double position[3] = {0, 0, 0};
            double orientation[4] = {0, 0, 0, 1};
            float weight[36] = {};
            double *blocks[kBlocks] = {};
            template <typename T>
            bool computeResidual(const double *const *values, T *residual, T *const *jacobians) const;
        };
        struct AbsolutePositionPrior {
            static constexpr int kRows = 3;
            static constexpr int kBlocks = 2;
            static constexpr int kBlockSizes[kBlocks] = {3, 4};
            double position[3] = {0, 0, 0};
            // Body-frame point whose world position is constrained.
            float offset[3] = {0, 0, 0};
            float weight[9] = {};
            double *blocks[kBlocks] = {};
            template <typename T>
            bool computeResidual(const double *const *values, T *residual, T *const *jacobians) const;
        };
        struct VelocityAndBiasPrior {
            static constexpr int kRows = 9;
            static constexpr int kBlocks = 1;
            static constexpr int kBlockSizes[kBlocks] = {9};
            int32_t velocityOnly = 0;
            // With a positive weight, the velocity rows hold the velocity to
            // this value with this weight instead of to zero with the
            // configured one (a start known to be moving).
            double velocity[3] = {0, 0, 0};
            float velocityWeight = 0;
            double *blocks[kBlocks] = {};
        };
        struct GravityPrior {
            static constexpr int kRows = 2;
            static constexpr int kBlocks = 1;
            static constexpr int kBlockSizes[kBlocks] = {4};
            // 3 x 2, column-major: two body-frame directions.
            float basis[6] = {};
            float direction[3] = {0, 0, 1};
            float weight[4] = {1, 0, 0, 1};
            double *blocks[kBlocks] = {};
            template <typename T>
            bool computeResidual(const double *const *values, T *residual, T *const *jacobians) const;
        };
        struct GaugeFixConstraint {
            static constexpr int kRows = 1;
            static constexpr int kBlocks = 1;
            static constexpr int kBlockSizes[kBlocks] = {4};
            float reference[4] = {0, 0, 0, 1};
            double *blocks[kBlocks] = {};
        };
        struct ImuFactor {
            static constexpr int kRows = 15;
            static constexpr int kBlocks = 6;
            static constexpr int kBlockSizes[kBlocks] = {3, 4, 9, 3, 4, 9};
            float dt = 0;
            float angularVelocity[3] = {0, 0, 0};
            float acceleration[3] = {0, 0, 0};
            // position, orientation, velocity-and-biases of state a, then of b
            double *blocks[kBlocks] = {};
            template <typename T>
            bool computeResidual(
                const NoiseParameters &noise, const double *const *values, T *residual, T *const *jacobians) const;
        };
        struct VioFactor : VioFactorRecord {
            static constexpr int kRows = 26;
            static constexpr int kBlocks = 6;
            static constexpr int kBlockSizes[kBlocks] = {3, 4, 9, 3, 4, 9};
            double *blocks[kBlocks] = {};
            template <typename T>
            bool computeResidual(const double *const *values, T *residual, T *const *jacobians) const;
        };
        // Records only the Ceres back end supports.
        struct ReprojectionErrorWithIntrinsics {
            float observation[2] = {0, 0};
            float weight[4] = {1, 0, 0, 1};
            float rollingShutterTime = 0;
            const KeyFrameMotion *rollingShutterMotion = nullptr;
            int32_t intrinsicsCount = 0;
            const ProjectionHook *projection = nullptr;
            // p, q, X, camera position, camera orientation, intrinsics
            double *blocks[6] = {};
        };
        struct ReprojectionErrorWithDepthAndIntrinsics {
            float observation[2] = {0, 0};
            float inverseDepth = 0;
            float weight[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
            double cameraTranslation[3] = {0, 0, 0};
            double cameraOrientation[4] = {0, 0, 0, 1};
            int32_t intrinsicsCount = 0;
            const ProjectionHook *projection = nullptr;
            float rollingShutterTime = 0;
            const KeyFrameMotion *rollingShutterMotion = nullptr;
            // p, q, X, intrinsics (null when intrinsicsCount is 0)
            double *blocks[4] = {};
        };
    };

    using ResidualId = int64_t;

    virtual void addVelocityAndBiases(const VectorVariable &variable, bool inPoseGroup) = 0;
    virtual void addPoint(const VectorVariable &variable) = 0;
    virtual void addPose(const PoseVariable &variable) = 0;
    virtual void addCamera(const CameraVariable &variable) = 0;
    virtual ResidualId addDensePrior(const DensePriorRecord &prior, const std::vector<double *> &blocks) = 0;
    virtual ResidualId addNormalPrior(const NormalPrior &prior) = 0;
    virtual ResidualId addVelocityAndBiasPrior(const ResidualBlock::VelocityAndBiasPrior &r) = 0;
    virtual ResidualId addVioFactor(const ResidualBlock::VioFactor &r) = 0;
    virtual ResidualId addRecoveredImuFactor(const RecoveredImuFactorRecord &r) = 0;
    virtual ResidualId addImuFactor(const ResidualBlock::ImuFactor &r) = 0;
    virtual ResidualId addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint &r) = 0;
    virtual ResidualId addGravityPrior(const ResidualBlock::GravityPrior &r) = 0;
    virtual ResidualId addAbsolutePositionPrior(const ResidualBlock::AbsolutePositionPrior &r) = 0;
    virtual ResidualId addPosePrior(const ResidualBlock::PosePrior &r) = 0;
    virtual ResidualId addQuaternionPrior(const ResidualBlock::QuaternionPrior &r) = 0;
    virtual ResidualId addVector3Prior(const ResidualBlock::Vector3Prior &r) = 0;
    virtual ResidualId addRobustPoseGraphConstraint(const ResidualBlock::RobustPoseGraphConstraint &r) = 0;
    virtual ResidualId addPoseGraphConstraint(const ResidualBlock::PoseGraphConstraint &r) = 0;
    virtual ResidualId addReprojectionErrorWithDepthAndIntrinsics(
        const ResidualBlock::ReprojectionErrorWithDepthAndIntrinsics &r) = 0;
    virtual ResidualId addReprojectionErrorWithVariableCamera(
        const ResidualBlock::ReprojectionErrorWithIntrinsics &r) = 0;
    virtual ResidualId addReprojectionErrorWithDepth(const ResidualBlock::ReprojectionErrorWithDepth &r) = 0;
    virtual ResidualId addReprojectionError(const ResidualBlock::ReprojectionError &r) = 0;
    virtual void markCheckpoint() = 0;
    virtual double residualCost(ResidualId id) = 0;
    // 0: cost decreased, 1: not decreased (or no step accepted), 2: failure.
    virtual int32_t solve(int32_t maxIterations, double damping) = 0;
    virtual void evaluateResiduals() = 0;
    // Structure hint; both back ends ignore it.
    virtual void hint(int, int, int) {}
    virtual bool marginalize(const std::vector<double *> &kept, float damping, DensePriorRecord &out) = 0;
    // Fills the outputs that are non-null; returns the total cost. The
    // normal matrix is J^T J for the Ceres back end; for the own one it is
    // the reduced system its optimiser solves (poses and cameras, with the
    // map points and the dense group eliminated and the damping it last
    // used), symmetric. The right-hand side covers every unknown.
    virtual double evaluate(
        Eigen::MatrixXd *jacobian,
        Eigen::VectorXd *residuals,
        Eigen::MatrixXd *normalMatrix,
        Eigen::VectorXd *rightHandSide) = 0;
    virtual void clear() = 0;
    virtual ~ProblemAdapter() = default;
};

class ProblemAdapterWithGetType : public ProblemAdapter {
public:
    virtual int32_t getType() const = 0;
};

std::unique_ptr<ProblemAdapter> createCeresProblemAdapter(const odometry::Parameters &parameters);

} // namespace slam

namespace aft {

enum class ResidualKind : int32_t {
    ReprojectionError = 0,
    ReprojectionErrorWithDepth = 1,
    PoseGraphConstraint = 4,
    RobustPoseGraphConstraint = 5,
    Vector3Prior = 6,
    QuaternionPrior = 7,
    PosePrior = 8,
    AbsolutePositionPrior = 9,
    ImuFactor = 10,
    NonLinearRecoveredImuFactor = 11,
    VioFactor = 12,
    VelocityAndBiasPrior = 13,
    GravityPrior = 14,
    GaugeFixConstraint = 16,
    DensePrior = 17,
};

// The own problem, single precision when the SLAM single-precision switch is
// on. Optimizer type 0 or 1 (the Schur-complement optimiser).
std::unique_ptr<slam::ProblemAdapterWithGetType> createProblemAdapter(
    const odometry::Parameters &parameters, int optimizerType);

} // namespace aft
} // namespace kelvaro

#endif
