// VIO factor recovery: a stretch of keyframes is copied into a working map,
// optionally optimised there, marginalised onto its two end keyframes, and
// the marginal is re-expressed on the 26 quantities of the VIO factor.

#include "odometry/factor_graph/vio_factor_recovery.hpp"

#include <algorithm>
#include <bitset>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "aft/problem_adapter.hpp"
#include "aft/rotation_helpers.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "odometry/factor_graph/map_culling_helpers.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_slice.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {
namespace mapCullingHelpers {
namespace {

// The own problem with optimiser type 0: every marginal comes from it.
constexpr int kOwnProblemKind = 2;
// Damping of the recoverer's optimisation.
constexpr float kRecoveryInitialDamping = 1e-4f;
// The Huber threshold below which a sighting keeps its full weight in the
// recovery: the 99 % gate of a whitened two-row residual. The marginal
// stands for the measurements it replaces; a tighter threshold, as the
// estimation uses, weighs down a third of the good sightings and so makes
// the factor claim less than they tell.
constexpr float kRecoveryHuberThreshold = 3.035f;
// Debug ids and flags of the working map's view.
constexpr std::int32_t kDebugKeyFrameIdOffset = 100000;
constexpr unsigned long kDebugWorkingKeyFrame = 256;
constexpr unsigned long kDebugKeptKeyFrame = 64;
constexpr int kDebugWorkingMapPoint = 1024;

using Vector26 = Eigen::Matrix<double, 26, 1>;
using Matrix26 = Eigen::Matrix<double, 26, 26>;
using Jacobian26 = Eigen::Matrix<double, 26, 30>;

// Unit directions orthogonal to d, taken against the coordinate axis along
// which d is smallest (so the cross product is well conditioned).
void basisOf(const Eigen::Vector3d &d, double basis[2][3]) {
    const Eigen::Vector3d a = d.cwiseAbs();
    Eigen::Vector3d axis;
    if (a.y() >= a.x() && a.x() <= a.z()) {
        axis = Eigen::Vector3d::UnitX();
    } else if (a.y() <= a.x() && a.y() <= a.z()) {
        axis = Eigen::Vector3d::UnitY();
    } else {
        axis = Eigen::Vector3d::UnitZ();
    }
    Eigen::Vector3d b1 = d.cross(axis);
    const double norm = b1.norm();
    if (norm > 0) b1 /= norm;
    const Eigen::Vector3d b2 = d.cross(b1);
    for (int i = 0; i < 3; ++i) {
        basis[0][i] = b1[i];
        basis[1][i] = b2[i];
    }
}

odometry::Parameters recoveryParameters(const odometry::Parameters &parameters) {
    odometry::Parameters copy = parameters;
    copy.slam.mapOptimizerIterations = parameters.slam.vioFactorRecoveryIterations;
    copy.slam.mapOptimizerInitialDamping = kRecoveryInitialDamping;
    // 0 switches the robust loss off, and so it stays.
    if (copy.slam.huberLossThreshold > 0) {
        copy.slam.huberLossThreshold = std::max(copy.slam.huberLossThreshold, kRecoveryHuberThreshold);
    }
    return copy;
}

// Multiplies a stored factor by `scale` (square-root form: weight and offset).
void scaleFactor(slam::VioFactorRecord &factor, double scale) {
    for (double &w : factor.weight) w *= scale;
    for (double &r : factor.residualOffset) r *= scale;
}

class VioFactorRecovererImpl : public VioFactorRecoverer {
public:
    explicit VioFactorRecovererImpl(const odometry::Parameters &parameters)
        : parameters(recoveryParameters(parameters)),
          optimizer(slam::makeMapOptimizer(this->parameters, kOwnProblemKind)) {}

    bool recover(slam::Map &map, const slam::MapSlice &slice, int olderKeyFrameId, int newerKeyFrameId,
        slam::VioFactorRecord &factor, util::SE3 *newerPoseOut, bool optimizeFirst) override {
        kept = {slam::VariableId::keyFrame(newerKeyFrameId), slam::VariableId::keyFrame(olderKeyFrameId)};
        if (!workingMap) workingMap = slam::Map::create();
        slam::MapSlice::copyBetweenMaps(slice, map, *workingMap);

        // The stored factors are weighted for the map optimiser's link noise;
        // the recovery works with them at unit scale and scales back.
        const double scale = 4.0 * static_cast<double>(parameters.slam.keyframeLinkNoiseScale);
        for (auto &entry : workingMap->keyFrames()) {
            const slam::KeyFrame &keyFrame = entry.second;
            if (keyFrame.previous == nullptr) continue;
            slam::KeyFrameLink *link = workingMap->findLink(static_cast<std::int32_t>(keyFrame.previous->id), entry.first);
            if (link != nullptr && link->kind == slam::KeyFrameLink::Kind::VioFactor) scaleFactor(link->vioFactor, 1.0 / scale);
        }

        if (optimizeFirst) {
            optimizedSlice = slice;
            optimizedSlice.gaugeKeyFrameId = olderKeyFrameId;
            optimizedSlice.imuGauge = false;
            if (optimizer->optimize(*workingMap, optimizedSlice) == slam::OptimizationStatus::NumericalFailure) {
                return false;
            }
        }

        // A kept keyframe without a state cannot carry a VIO factor (the
        // map's own out-of-range error names the missing key).
        const slam::VelocityAndBiases newerState = workingMap->velocityAndBiases(newerKeyFrameId);
        const slam::VelocityAndBiases olderState = workingMap->velocityAndBiases(olderKeyFrameId);
        const util::SE3 newerPose = workingMap->keyFrame(newerKeyFrameId, true).pose;
        const util::SE3 olderPose = workingMap->keyFrame(olderKeyFrameId, true).pose;

        std::vector<std::uint64_t> keptWords{kept[0].packed(), kept[1].packed()};
        prior = slam::DensePriorRecord();
        if (!optimizer->marginalize(*workingMap, slice, keptWords,
                parameters.slam.vioFactorRecoveryRegularization, prior)) {
            return false;
        }
        if (prior.matrix.rows() != 30 || prior.matrix.cols() != 30 || prior.vector.size() != 30) return false;
        slam::VioFactorRecord recovered;
        if (!computeVioFactor(olderPose, newerPose, olderState, newerState, prior.matrix, prior.vector, recovered)) {
            return false;
        }
        scaleFactor(recovered, scale);
        // Written only now: a failed recovery leaves the caller's outputs alone.
        factor = recovered;
        if (newerPoseOut != nullptr) *newerPoseOut = newerPose;
        return true;
    }

    void publishDebug(slam::DebugPublisher &publisher) override {
        if (!workingMap) return;
        for (const auto &entry : workingMap->keyFrames()) {
            const slam::KeyFrame &keyFrame = entry.second;
            const bool isKept = kept.size() == 2 && (kept[0].id == entry.first || kept[1].id == entry.first);
            std::bitset<11> flags(kDebugWorkingKeyFrame | (isKept ? kDebugKeptKeyFrame : 0));
            publisher.publishKeyFrame(entry.first - kDebugKeyFrameIdOffset, keyFrame.time, keyFrame.pose.matrix(), flags);
        }
        for (const auto &entry : workingMap->mapPoints()) {
            publisher.publishMapPoint(entry.first, entry.second.position, kDebugWorkingMapPoint);
        }
    }

private:
    const odometry::Parameters parameters;
    std::unique_ptr<slam::MapOptimizer> optimizer;
    std::vector<slam::VariableId> kept;
    slam::DensePriorRecord prior;
    slam::MapSlice optimizedSlice;
    std::unique_ptr<slam::Map> workingMap;
};

} // namespace

Vector26 vioFactorQuantities(const slam::VioFactorRecord &factor, const util::SE3 &olderPose,
    const util::SE3 &newerPose, const slam::VelocityAndBiases &olderState, const slam::VelocityAndBiases &newerState,
    Jacobian26 *jacobian) {
    slam::ProblemAdapter::ResidualBlock::VioFactor kernel;
    static_cast<slam::VioFactorRecord &>(kernel) = factor;
    for (double &w : kernel.weight) w = 0.0;
    for (int i = 0; i < 26; ++i) kernel.weight[i * 26 + i] = 1.0;
    for (double &r : kernel.residualOffset) r = 0.0;
    const Eigen::Vector4d qa = olderPose.quaternion().coeffs(), qb = newerPose.quaternion().coeffs();
    const double *values[6] = {olderPose.translation().data(), qa.data(), olderState.values.data(),
        newerPose.translation().data(), qb.data(), newerState.values.data()};
    Vector26 z;
    if (jacobian == nullptr) {
        kernel.computeResidual<double>(values, z.data(), nullptr);
        return z;
    }
    Eigen::Matrix<double, 26, 3, Eigen::RowMajor> pa, pb;
    Eigen::Matrix<double, 26, 4, Eigen::RowMajor> oa, ob;
    Eigen::Matrix<double, 26, 9, Eigen::RowMajor> sa, sb;
    double *blocks[6] = {pa.data(), oa.data(), sa.data(), pb.data(), ob.data(), sb.data()};
    kernel.computeResidual<double>(values, z.data(), blocks);
    // Tangent order of the marginal: the newer keyframe first.
    jacobian->block<26, 3>(0, 0) = pb;
    jacobian->block<26, 3>(0, 3) = ob * quaternionLeftProductJacobian<double>(qb);
    jacobian->block<26, 9>(0, 6) = sb;
    jacobian->block<26, 3>(0, 15) = pa;
    jacobian->block<26, 3>(0, 18) = oa * quaternionLeftProductJacobian<double>(qa);
    jacobian->block<26, 9>(0, 21) = sa;
    return z;
}

bool computeVioFactor(const util::SE3 &olderPose, const util::SE3 &newerPose,
    const slam::VelocityAndBiases &olderState, const slam::VelocityAndBiases &newerState, const Eigen::MatrixXd &H,
    const Eigen::VectorXd &g, slam::VioFactorRecord &factor) {
    KELVARO_ASSERT(H.rows() == 30 && H.cols() == 30 && g.size() == 30, 15109);
    slam::VioFactorRecord out;
    const Eigen::Quaterniond relative = olderPose.quaternion().conjugate() * newerPose.quaternion();
    for (int i = 0; i < 4; ++i) out.relativeOrientation[i] = relative.coeffs()[i];
    const Eigen::Vector3d down = olderPose.rotationMatrix().transpose() * Eigen::Vector3d(0, 0, -1);
    basisOf(down, out.basis);

    Jacobian26 J;
    const Vector26 z0 = vioFactorQuantities(out, olderPose, newerPose, olderState, newerState, &J);
    if (!J.allFinite() || !z0.allFinite()) return false;

    // P = R^-1 Q1^T from J^T = Q R: the pseudo-inverse of J^T, which carries
    // the marginal of the 30 tangent coordinates onto the 26 quantities.
    const Eigen::HouseholderQR<Eigen::Matrix<double, 30, 26>> qr(J.transpose());
    const Eigen::Matrix<double, 26, 26> R = qr.matrixQR().topLeftCorner<26, 26>().triangularView<Eigen::Upper>();
    const Eigen::Matrix<double, 30, 26> Q1 = qr.householderQ() * Eigen::Matrix<double, 30, 26>::Identity();
    const Eigen::Matrix<double, 26, 30> P =
        R.triangularView<Eigen::Upper>().solve(Eigen::Matrix<double, 26, 30>(Q1.transpose()));
    if (!P.allFinite()) return false;

    Matrix26 H26 = P * H * P.transpose();
    H26 = 0.5 * (H26 + H26.transpose()).eval();
    const Vector26 g26 = P * g;
    // Not positive definite means the stretch left a direction of the 26
    // unconstrained: no sound factor exists.
    const Eigen::LLT<Matrix26> cholesky(H26);
    if (cholesky.info() != Eigen::Success) return false;
    const Matrix26 L = cholesky.matrixL();
    if (!L.allFinite() || (L.diagonal().array() <= 0.0).any()) return false;
    const Matrix26 weight = L.transpose().triangularView<Eigen::Upper>();
    const Vector26 offset = -L.triangularView<Eigen::Lower>().solve(g26) - weight * z0;
    if (!offset.allFinite()) return false;
    Eigen::Map<Matrix26>(out.weight) = weight;
    Eigen::Map<Vector26>(out.residualOffset) = offset;
    factor = out;
    return true;
}

std::unique_ptr<VioFactorRecoverer> makeVioFactorRecoverer(const odometry::Parameters &parameters) {
    return std::make_unique<VioFactorRecovererImpl>(parameters);
}

} // namespace mapCullingHelpers
} // namespace aft
} // namespace kelvaro
