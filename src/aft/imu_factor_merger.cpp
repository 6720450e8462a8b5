/*
 * Stacks the linearised residuals of two consecutive IMU factors into one system over three states
 * and reduces it to a single factor between the outer two. The public merges choose the
 * orientations to linearise at, then share one path: `addFactor` fills the blocks, QR steps
 * eliminate the middle state, and the remaining rows become a `LinearImuFactor` plus its value at
 * the outer states. That linear result is copied out or converted to the requested form. The QR
 * system is a member reused between calls, so calls on one merger must not overlap.
 */
#include "aft/imu_factor_merger.hpp"

#include <Eigen/Dense>

#include "aft/imu_factor_conversions.hpp"
#include "aft/qr_system.hpp"
#include "aft/rotation_helpers.hpp"

namespace kelvaro {
namespace aft {

namespace {

// Counts both the rows of a factor and the columns of a state: position 0, orientation increment
// 3, velocity 6, gyroscope bias 9, accelerometer bias 12, three each. Two factors over three
// states give 30 rows and 45 columns, the middle state holding columns 15 to 29.
constexpr int kStateSize = 15;
using RowMajor15x3 = Eigen::Matrix<double, 15, 3, Eigen::RowMajor>;
using RowMajor15x4 = Eigen::Matrix<double, 15, 4, Eigen::RowMajor>;
using RowMajor15x9 = Eigen::Matrix<double, 15, 9, Eigen::RowMajor>;

// Middle-state eliminations: the second factor's residual blocks 0, 3, 4, 1, 2
// pivot on the middle state's position, accelerometer bias, gyroscope bias,
// velocity and orientation.
constexpr int kEliminations[5][2] = {{15, 15}, {24, 27}, {27, 24}, {18, 21}, {21, 18}};

void evaluateFactor(const LinearImuFactor &f, const double *const *p, double *r, double **j) { f.evaluate(p, r, j); }
void evaluateFactor(const RelativeLinearImuFactor &f, const double *const *p, double *r, double **j) {
    f.evaluate(p, r, j);
}
void evaluateFactor(const NonLinearRecoveredImuFactor &f, const double *const *p, double *r, double **j) {
    f.evaluateDouble(p, r, j);
}

// Results are built in locals and reach `out` only after `merge` succeeds, which keeps `out`
// untouched on failure.
class ImuFactorMergerImpl : public ImuFactorMerger {
public:
    ImuFactorMergerImpl() : system_(makeQRSystem()) {}

    bool mergeNonLinearRecovered(
        const ImuFactorMergeInput<NonLinearRecoveredImuFactor> &input, NonLinearRecoveredImuFactor &out) override {
        const ImuPose poses[3] = {input.firstPose, input.middlePose, input.lastPose};
        LinearImuFactor merged;
        std::array<double, kImuFactorRows> residual;
        if (!merge(input, poses, merged, residual)) return false;
        // The merge ran at the input's own orientations, so these poses match the merged factor's
        // linearisation orientations, as the recovery expects.
        linearToRecoveredImuFactor({merged, input.firstPose, input.lastPose, input.firstVelocityBias,
                                       input.lastVelocityBias, input.dt, residual},
            out);
        return true;
    }

    bool mergeRelativeLinear(
        const ImuFactorMergeInput<RelativeLinearImuFactor> &input, RelativeLinearImuFactor &out) override {
        ImuPose poses[3];
        linearisationPoses(input, poses);
        LinearImuFactor merged;
        std::array<double, kImuFactorRows> residual;
        if (!merge(input, poses, merged, residual)) return false;
        // The relative form's position columns depend on dt, which here spans both intervals: 0.1
        // s followed by 0.15 s needs 0.25.
        toRelativeLinearImuFactor({merged, input.firstPose, input.lastPose, input.firstVelocityBias,
                                      input.lastVelocityBias, input.dt, residual},
            out);
        return true;
    }

    bool mergeLinear(const ImuFactorMergeInput<LinearImuFactor> &input, LinearImuFactor &out) override {
        ImuPose poses[3];
        linearisationPoses(input, poses);
        LinearImuFactor merged;
        std::array<double, kImuFactorRows> residual;
        if (!merge(input, poses, merged, residual)) return false;
        out = merged;
        return true;
    }

private:
    // The linear forms are linearised at their own orientations.
    template <typename Factor> static void linearisationPoses(const ImuFactorMergeInput<Factor> &input, ImuPose *poses) {
        // Only the orientations are replaced; positions stay the caller's. The middle orientation
        // comes from the first factor's end and serves both factors.
        poses[0] = input.firstPose;
        poses[1] = input.middlePose;
        poses[2] = input.lastPose;
        poses[0].orientation = input.firstFactor.linOrientation1;
        poses[1].orientation = input.firstFactor.linOrientation2;
        poses[2].orientation = input.secondFactor.linOrientation2;
    }

    // Writes factor `f` (0 or 1) into its own 15 rows, against the columns of states `f` and `f +
    // 1`.
    template <typename Factor>
    void addFactor(const Factor &factor, int f, const ImuPose &pose1, const VelocityBias &vb1, const ImuPose &pose2,
        const VelocityBias &vb2) {
        const double *parameters[6] = {pose1.position.data(), pose1.orientation.data(), vb1.data(),
            pose2.position.data(), pose2.orientation.data(), vb2.data()};
        Eigen::Matrix<double, 15, 1> r;
        RowMajor15x3 jp[2];
        RowMajor15x4 jq[2];
        RowMajor15x9 jv[2];
        double *jacobians[6] = {jp[0].data(), jq[0].data(), jv[0].data(), jp[1].data(), jq[1].data(), jv[1].data()};
        evaluateFactor(factor, parameters, r.data(), jacobians);
        const ImuPose *poses[2] = {&pose1, &pose2};
        for (int k = 0; k < 2; ++k) {
            const auto &q = poses[k]->orientation;
            // Chains the four quaternion derivatives into three columns for a rotation increment,
            // so orientation takes three unknowns like the other blocks.
            const Eigen::Matrix<double, 15, 3> jdelta =
                jq[k] * quaternionLeftProductJacobian<double>(Eigen::Vector4d(q[0], q[1], q[2], q[3]));
            const int s = f + k;
            for (int t = 0; t < 5; ++t) {
                // For the second factor's block t = 3 the row is 15 + 9 = 24, the row
                // `kEliminations` pairs with the accelerometer bias at column 27.
                const int row = kStateSize * f + 3 * t;
                system_->setBlock(row, kStateSize * s + 0, jp[k].block<3, 3>(3 * t, 0));
                system_->setBlock(row, kStateSize * s + 3, jdelta.block<3, 3>(3 * t, 0));
                system_->setBlock(row, kStateSize * s + 6, jv[k].block<3, 3>(3 * t, 0));
                system_->setBlock(row, kStateSize * s + 9, jv[k].block<3, 3>(3 * t, 3));
                system_->setBlock(row, kStateSize * s + 12, jv[k].block<3, 3>(3 * t, 6));
            }
        }
        // The residual goes in with its own sign, so what is read back after elimination is the
        // merged factor's value, not its negative.
        for (int t = 0; t < 5; ++t) system_->setRhs(kStateSize * f + 3 * t, r.segment<3>(3 * t));
    }

    template <typename Factor>
    bool merge(const ImuFactorMergeInput<Factor> &input, const ImuPose *poses, LinearImuFactor &merged,
        std::array<double, kImuFactorRows> &residual) {
        system_->clear();
        addFactor(input.firstFactor, 0, poses[0], input.firstVelocityBias, poses[1], input.middleVelocityBias);
        addFactor(input.secondFactor, 1, poses[1], input.middleVelocityBias, poses[2], input.lastVelocityBias);
        // A failed pivot returns before `merged` or `residual` is written.
        for (const auto &step : kEliminations)
            if (!system_->eliminate(step[0], step[1], true)) return false;
        // The second factor's rows served as pivots for the middle state; the 15 rows read here
        // link only the outer states, columns 0 to 14 and 30 to 44.
        Eigen::Matrix<double, 15, 30> jacobian;
        jacobian.leftCols<15>() = system_->jacobian(0, kStateSize, kStateSize);
        jacobian.rightCols<15>() = system_->jacobian(2 * kStateSize, kStateSize, kStateSize);
        const Eigen::Matrix<double, 15, 1> b = system_->rhs(kStateSize);
        // The orientation entries, 3 to 5 and 18 to 20, stay zero because the increments are
        // measured from the linearisation orientations stored below.
        Eigen::Matrix<double, 30, 1> point = Eigen::Matrix<double, 30, 1>::Zero();
        const VelocityBias *vbs[2] = {&input.firstVelocityBias, &input.lastVelocityBias};
        const ImuPose *ends[2] = {&poses[0], &poses[2]};
        for (int k = 0; k < 2; ++k) {
            for (int i = 0; i < 3; ++i) point[15 * k + i] = ends[k]->position[static_cast<size_t>(i)];
            for (int i = 0; i < 9; ++i) point[15 * k + 6 + i] = (*vbs[k])[static_cast<size_t>(i)];
        }
        merged.linOrientation1 = poses[0].orientation;
        merged.linOrientation2 = poses[2].orientation;
        Eigen::Map<Eigen::Matrix<double, 15, 30>>(merged.jacobian.data()) = jacobian;
        // Makes the factor return `b` at the linearisation point. In one dimension, slope 2, point
        // 3 and b 0.5 give offset -5.5, and 2 * 3 - 5.5 is 0.5 again.
        Eigen::Map<Eigen::Matrix<double, 15, 1>>(merged.offset.data()) = b - jacobian * point;
        Eigen::Map<Eigen::Matrix<double, 15, 1>>(residual.data()) = b;
        return true;
    }

    // Holds the previous merge's blocks until `merge` clears it, so nothing carries over between
    // calls.
    std::unique_ptr<QRSystem> system_;
};

} // namespace

std::unique_ptr<ImuFactorMerger> ImuFactorMerger::create() { return std::make_unique<ImuFactorMergerImpl>(); }

} // namespace aft
} // namespace kelvaro
