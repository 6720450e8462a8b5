#include "odometry/visual/track_triangulation.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "odometry/math/pose.hpp"
#include "odometry/visual/trail_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

constexpr int INPUT_SIZE_MISMATCH = 61061;

// A cost this small means the residuals are already at rounding level: the
// relative-change test would divide by (nearly) zero and never pass.
constexpr double CONVERGED_COST_FLOOR = 1e-15;
// An absolute cost change this small ends the iteration as well.
constexpr double CONVERGED_COST_CHANGE = 1e-15;
// The midpoint normal matrix sums projectors across the rays; rays within
// about a microradian of each other leave its determinant below this.
constexpr double MIN_MIDPOINT_DETERMINANT = 1e-12;

using Mat23 = Eigen::Matrix<double, 2, 3>;
using Mat34 = Eigen::Matrix<double, 3, 4>;

bool isBehindSomeCamera(const Eigen::Vector3d &point, const std::vector<TrailCameraPose> &poses) {
    for (const auto &pose : poses) {
        if ((pose.worldToCamera * (point - pose.centre)).z() < 0) return true;
    }
    return false;
}

bool resultIsFinite(const TrackTriangulationResult &result, bool withDerivatives) {
    if (!result.point.allFinite()) return false;
    if (!withDerivatives) return true;
    for (const auto &m : result.positionJacobians) {
        if (!m.allFinite()) return false;
    }
    for (const auto &m : result.orientationJacobians) {
        if (!m.allFinite()) return false;
    }
    return result.timeShiftJacobian.allFinite();
}

// The stereo and midpoint kernels differentiate with each camera centre held
// fixed while its rotation turns. A trail pose's quaternion also moves its
// camera centre, c = p - M^T t (the IMU-to-camera lever arm t), and the
// measurement takes the blocks as derivatives with respect to the trail
// poses: without the centre's motion the rows would claim information on
// rotations that the images cannot see.
void addCentreMotionOfRotation(const std::vector<TrailCameraPose> &poses, TrackTriangulationResult &result) {
    const std::size_t n = std::min({poses.size(), result.positionJacobians.size(), result.orientationJacobians.size()});
    for (std::size_t j = 0; j < n; ++j) {
        const TrailCameraPose &pose = poses[j];
        for (int k = 0; k < 4; ++k) {
            result.orientationJacobians[j].col(k) -= result.positionJacobians[j]
                * (pose.worldToCameraDerivatives[k].transpose() * pose.imuToCameraTranslation);
        }
    }
}

// d(h.x/h.z, h.y/h.z)/dh and its change along dh.
Mat23 projectionJacobian(const Eigen::Vector3d &h) {
    const double iz = 1.0 / h.z();
    Mat23 P;
    P << iz, 0, -h.x() * iz * iz,
         0, iz, -h.y() * iz * iz;
    return P;
}

Mat23 projectionJacobianRate(const Eigen::Vector3d &h, const Eigen::Vector3d &dh) {
    const double iz = 1.0 / h.z();
    const double iz2 = iz * iz;
    const double iz3 = iz2 * iz;
    Mat23 P;
    P << -dh.z() * iz2, 0, -dh.x() * iz2 + 2 * h.x() * dh.z() * iz3,
         0, -dh.z() * iz2, -dh.y() * iz2 + 2 * h.y() * dh.z() * iz3;
    return P;
}

// One record's terms of the Gauss-Newton normal equations for the inverse-
// depth estimate θ = (α, β, ρ) in the anchor frame:
//   h = C (α, β, 1) + ρ t = B θ + C₂, B = [C₀ C₁ t], r = z - π(h), J = -Π(h) B.
struct RecordTerms {
    Eigen::Matrix3d B;
    Eigen::Vector3d h;
    Mat23 projection;
    Eigen::Vector2d residual;
    Mat23 J;
};

// First-order change of H = Σ JᵀJ and g = Σ Jᵀr along one column, given the
// changes of h, of B and of the measured point z:
//   ṙ = ż - Π ḣ,  J̇ = -Π̇(ḣ) B - Π Ḃ,  Ḣ += J̇ᵀJ + JᵀJ̇,  ġ += J̇ᵀr + Jᵀṙ.
void accumulateRates(const RecordTerms &terms, const Eigen::Vector3d &hRate, const Eigen::Matrix3d *BRate,
    const Eigen::Vector2d &zRate, Eigen::Ref<Eigen::Matrix3d> normalRate, Eigen::Ref<Eigen::Vector3d> gradientRate)
{
    const Eigen::Vector2d rRate = zRate - terms.projection * hRate;
    Mat23 JRate = -projectionJacobianRate(terms.h, hRate) * terms.B;
    if (BRate) JRate -= terms.projection * *BRate;
    const Eigen::Matrix3d cross = JRate.transpose() * terms.J;
    normalRate += cross + cross.transpose();
    gradientRate += JRate.transpose() * terms.residual + terms.J.transpose() * rRate;
}

} // namespace

VisualUpdateWorkspace::VisualUpdateWorkspace(const Parameters &parameters) : parameters(parameters) {
    const ParametersMain &main = parameters.odometry;
    gaussNewton.convergenceTolerance = main.triangulationConvergenceTolerance;
    gaussNewton.costScale = main.triangulationCostScale;
    gaussNewton.minReciprocalCondition = main.triangulationMinReciprocalCondition;
    gaussNewton.maxIterations = main.triangulationMaxIterations;
    const Eigen::Index n = std::max(0, parameters.odometry.cameraTrailLength);
    gradientDerivatives.setZero(3, 14 * n + 15);
    normalDerivatives.setZero(3, 42 * n + 45);
}

TriangulationStatus triangulateTrackWithDerivatives(
    VisualUpdateWorkspace &workspace,
    const TrackTriangulationInput &input,
    TrackTriangulationResult &result)
{
    const auto &o = workspace.parameters.odometry;
    TriangulationStatus status;
    bool derivativesWritten = input.withJacobian;
    if (input.useStereoKernel && o.useStereoTriangulation) {
        status = triangulateTrackStereoFusion(workspace, input, result);
        derivativesWritten = true;
        if (status == TriangulationStatus::OK) addCentreMotionOfRotation(input.cameraPoses, result);
    } else if (o.alternativeTriangulation) {
        status = triangulateTrackMidpoint(input, result);
        if (status == TriangulationStatus::OK && input.withJacobian) addCentreMotionOfRotation(input.cameraPoses, result);
    } else {
        status = triangulateTrackGaussNewton(workspace, input, result);
    }
    // Nothing that is not finite may reach the filter's gate.
    if (status == TriangulationStatus::OK && !resultIsFinite(result, derivativesWritten)) {
        return TriangulationStatus::ILL_CONDITIONED;
    }
    return status;
}

TriangulationStatus triangulateTrackGaussNewton(
    VisualUpdateWorkspace &workspace,
    const TrackTriangulationInput &input,
    TrackTriangulationResult &result)
{
    const auto &settings = workspace.gaussNewton;
    const auto &poses = input.cameraPoses;
    const int N = static_cast<int>(poses.size());
    KELVARO_ASSERT(static_cast<int>(input.points.size()) >= N, INPUT_SIZE_MISMATCH);
    KELVARO_ASSERT(!input.withTimeShift || static_cast<int>(input.pointVelocities.size()) >= N,
        INPUT_SIZE_MISMATCH);
    const int K = input.observationLayout == 1 ? N / 2 - 1 : N - 1;
    if (N < 1 || K < 0) return TriangulationStatus::INITIALIZATION_FAILED;

    // Starting point from the anchor and the last view of the first camera.
    const Eigen::Vector2d noVelocity = Eigen::Vector2d::Zero();
    const bool withVelocities = input.withJacobian && input.withTimeShift;
    TrailViewPair pair{poses[0], poses[K], input.points[0], input.points[K],
        withVelocities ? input.pointVelocities[0] : noVelocity,
        withVelocities ? input.pointVelocities[K] : noVelocity,
        input.withJacobian, input.withTimeShift};
    Eigen::Vector3d X0;
    TrailJacobian J15;
    if (!triangulateTrackFromTrail(pair, X0, &J15)) return TriangulationStatus::INITIALIZATION_FAILED;
    result.point = X0;

    Eigen::Matrix3d Jp;
    Eigen::Vector3d theta = projectWithInverseDepth(X0, Jp);
    const Eigen::Index M = 7 * static_cast<Eigen::Index>(N) + 1;
    // The scratch only grows, so that tracks of any length up to the longest
    // seen allocate nothing.
    if (input.withJacobian && workspace.estimateDerivatives.cols() < M) workspace.estimateDerivatives.resize(3, M);
    auto D = workspace.estimateDerivatives.leftCols(input.withJacobian ? M : 0);
    Eigen::MatrixXd &gradientRates = workspace.gradientDerivatives;
    Eigen::MatrixXd &normalRates = workspace.normalDerivatives;
    if (input.withJacobian) {
        D.setZero();
        D.leftCols<7>() += Jp * J15.leftCols<7>();
        D.middleCols<7>(7 * K) += Jp * J15.middleCols<7>(7);
        D.col(M - 1) = Jp * J15.col(14);
        // The starting point holds the camera centres fixed when a rotation
        // changes; here a quaternion moves its camera's centre by
        // -(dR/dq_k)ᵀ t_c, as in the iteration below.
        for (int k = 0; k < 4; ++k) {
            const TrailCameraPose &second = poses[K];
            D.col(3 + k) -= Jp * J15.leftCols<3>() *
                (poses[0].worldToCameraDerivatives[k].transpose() * poses[0].imuToCameraTranslation);
            D.col(7 * K + 3 + k) -= Jp * J15.middleCols<3>(7) *
                (second.worldToCameraDerivatives[k].transpose() * second.imuToCameraTranslation);
        }
        result.positionJacobians.clear();
        result.orientationJacobians.clear();
        // Longer tracks than the trail was sized for: grow rather than overrun.
        if (gradientRates.cols() < M) gradientRates.setZero(3, M);
        if (normalRates.cols() < 3 * M) normalRates.setZero(3, 3 * M);
    }
    if (settings.maxIterations == 0) return TriangulationStatus::NOT_CONVERGED;

    const TrailCameraPose &anchor = poses[0];
    const Eigen::Matrix3d &R0 = anchor.worldToCamera;
    const Eigen::Vector3d &c0 = anchor.centre;

    double previousCost = 1e10;
    unsigned iteration = 0;
    double rc = 0.0;
    Eigen::LDLT<Eigen::Matrix3d> ldlt;
    RecordTerms terms;
    Eigen::Matrix3d thetaNormalRates[3];
    Eigen::Vector3d thetaGradientRates[3];
    for (;;) {
        Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
        Eigen::Vector3d g = Eigen::Vector3d::Zero();
        double S = 0.0;
        if (input.withJacobian) {
            gradientRates.leftCols(M).setZero();
            normalRates.leftCols(3 * M).setZero();
        }
        for (int k = 0; k < 3; ++k) {
            thetaNormalRates[k].setZero();
            thetaGradientRates[k].setZero();
        }
        for (int j = 0; j < N; ++j) {
            const TrailCameraPose &pose = poses[j];
            const Eigen::Matrix3d &Rj = pose.worldToCamera;
            const Eigen::Matrix3d C = Rj * R0.transpose();
            const Eigen::Vector3d t = Rj * (c0 - pose.centre);
            terms.B << C.col(0), C.col(1), t;
            terms.h = terms.B * theta + C.col(2);
            terms.projection = projectionJacobian(terms.h);
            terms.residual = input.points[j] - terms.h.head<2>() / terms.h.z();
            terms.J = -terms.projection * terms.B;
            H += terms.J.transpose() * terms.J;
            g += terms.J.transpose() * terms.residual;
            S += terms.residual.squaredNorm();
            if (!input.withJacobian) continue;

            const Eigen::Vector2d noChange = Eigen::Vector2d::Zero();
            // Through the current estimate's own derivative: the rates are
            // linear in the change of θ, so the records' responses to the
            // three unit changes are summed here and every column takes its
            // combination of them after the loop.
            for (int k = 0; k < 3; ++k) {
                accumulateRates(terms, terms.B.col(k), nullptr, noChange, thetaNormalRates[k], thetaGradientRates[k]);
            }
            // Direct dependence of C = Rj R0ᵀ and t = Rj (c0 - cj) on the
            // poses of the anchor and of record j: a centre column moves the
            // centre, a quaternion column k moves R by dR/dq_k and the centre
            // by -(dR/dq_k)ᵀ t_c.
            const auto direct = [&](Eigen::Index column, const Eigen::Matrix3d &dRj, const Eigen::Vector3d &dcj,
                                    const Eigen::Matrix3d &dR0, const Eigen::Vector3d &dc0) {
                const Eigen::Matrix3d dC = dRj * R0.transpose() + Rj * dR0.transpose();
                const Eigen::Vector3d dt = dRj * (c0 - pose.centre) + Rj * (dc0 - dcj);
                Eigen::Matrix3d dB;
                dB << dC.col(0), dC.col(1), dt;
                accumulateRates(terms, dB * theta + dC.col(2), &dB, noChange,
                    normalRates.block<3, 3>(0, 3 * column), gradientRates.col(column));
            };
            const Eigen::Matrix3d zero3 = Eigen::Matrix3d::Zero();
            const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
            const bool isAnchor = j == 0;
            for (int m = 0; m < 3; ++m) {
                const Eigen::Vector3d unit = Eigen::Vector3d::Unit(m);
                direct(m, zero3, isAnchor ? unit : zero, zero3, unit);
                if (!isAnchor) direct(7 * j + m, zero3, unit, zero3, zero);
            }
            for (int k = 0; k < 4; ++k) {
                const Eigen::Matrix3d &dR0 = anchor.worldToCameraDerivatives[k];
                const Eigen::Vector3d dc0 = -dR0.transpose() * anchor.imuToCameraTranslation;
                if (isAnchor) {
                    direct(3 + k, dR0, dc0, dR0, dc0);
                } else {
                    direct(3 + k, zero3, zero, dR0, dc0);
                    const Eigen::Matrix3d &dRj = pose.worldToCameraDerivatives[k];
                    direct(7 * j + 3 + k, dRj, -dRj.transpose() * pose.imuToCameraTranslation, zero3, zero);
                }
            }
            if (input.withTimeShift) {
                accumulateRates(terms, zero, nullptr, input.pointVelocities[j],
                    normalRates.block<3, 3>(0, 3 * (M - 1)), gradientRates.col(M - 1));
            }
        }

        if (input.withJacobian) {
            for (Eigen::Index i = 0; i < M; ++i) {
                for (int k = 0; k < 3; ++k) {
                    normalRates.block<3, 3>(0, 3 * i) += D(k, i) * thetaNormalRates[k];
                    gradientRates.col(i) += D(k, i) * thetaGradientRates[k];
                }
            }
        }

        // θ ← θ - H⁻¹ g, and each column of D to the derivative of the new
        // estimate: D ← D - H⁻¹ (ġ - Ḣ δ).
        ldlt.compute(H);
        const Eigen::Vector3d delta = ldlt.solve(g);
        theta -= delta;
        if (input.withJacobian) {
            for (Eigen::Index i = 0; i < M; ++i) {
                // Fixed-size right-hand side: the solve stays off the heap.
                const Eigen::Vector3d rate = gradientRates.col(i) - normalRates.block<3, 3>(0, 3 * i) * delta;
                D.col(i) -= ldlt.solve(rate);
            }
        }
        rc = ldlt.rcond();

        const double cost = 0.5 * S / (settings.costScale * settings.costScale);
        const double change = std::abs(cost - previousCost);
        if (settings.convergenceTolerance > change / std::abs(cost) || cost < CONVERGED_COST_FLOOR
            || change < CONVERGED_COST_CHANGE) {
            break;
        }
        if (++iteration >= settings.maxIterations) return TriangulationStatus::NOT_CONVERGED;
        previousCost = cost;
    }
    if (!(rc >= settings.minReciprocalCondition) || !theta.allFinite()) return TriangulationStatus::ILL_CONDITIONED;

    Eigen::Matrix3d Jx;
    const Eigen::Vector3d xc = projectWithInverseDepth(theta, Jx);
    const Eigen::Vector3d point = R0.transpose() * xc + c0;
    result.point = point;
    if (point == c0) return TriangulationStatus::AT_ANCHOR_CENTRE;

    if (input.withJacobian) {
        // point = R0ᵀ f(θ) + c0: through θ, and directly through the anchor's
        // centre and rotation (whose quaternion also moves the centre).
        const Eigen::Matrix3d R0tJx = R0.transpose() * Jx;
        for (int j = 0; j < N; ++j) {
            Eigen::Matrix3d position = R0tJx * D.middleCols<3>(7 * j);
            Mat34 orientation = R0tJx * D.middleCols<4>(7 * j + 3);
            if (j == 0) {
                position += Eigen::Matrix3d::Identity();
                for (int k = 0; k < 4; ++k) {
                    const Eigen::Matrix3d &dR0 = anchor.worldToCameraDerivatives[k];
                    orientation.col(k) += dR0.transpose() * (xc - anchor.imuToCameraTranslation);
                }
            }
            result.positionJacobians.push_back(position);
            result.orientationJacobians.push_back(orientation);
        }
        result.timeShiftJacobian = R0tJx * D.col(M - 1);
    }
    if (isBehindSomeCamera(point, poses)) return TriangulationStatus::BEHIND_CAMERA;
    return TriangulationStatus::OK;
}

// Least-squares intersection of all rays in the world:
// point = (Σ P_j)⁻¹ Σ P_j c_j, P_j = I - d_j d_jᵀ the projector across ray j.
TriangulationStatus triangulateTrackMidpoint(
    const TrackTriangulationInput &input,
    TrackTriangulationResult &result)
{
    const auto &poses = input.cameraPoses;
    const std::size_t N = poses.size();
    KELVARO_ASSERT(input.points.size() >= N, INPUT_SIZE_MISMATCH);
    KELVARO_ASSERT(!(input.withJacobian && input.withTimeShift) || input.pointVelocities.size() >= N,
        INPUT_SIZE_MISMATCH);
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (std::size_t j = 0; j < N; ++j) {
        const Eigen::Vector3d v = poses[j].worldToCamera.transpose() * input.points[j].homogeneous();
        const Eigen::Vector3d d = v.normalized();
        const Eigen::Matrix3d P = Eigen::Matrix3d::Identity() - d * d.transpose();
        A += P;
        b += P * poses[j].centre;
    }
    const Eigen::Matrix3d Ainv = A.inverse();
    const Eigen::Vector3d point = Ainv * b;
    result.point = point;
    // Parallel rays or a single ray leave A singular (its determinant is
    // then zero up to rounding).
    if (!(A.determinant() > MIN_MIDPOINT_DETERMINANT) || !point.allFinite()) {
        return TriangulationStatus::ILL_CONDITIONED;
    }

    if (input.withJacobian) {
        result.positionJacobians.clear();
        result.orientationJacobians.clear();
        result.timeShiftJacobian.setZero();
        for (std::size_t j = 0; j < N; ++j) {
            const TrailCameraPose &pose = poses[j];
            const Eigen::Vector3d v = pose.worldToCamera.transpose() * input.points[j].homogeneous();
            const double vn = v.norm();
            const Eigen::Vector3d d = v / vn;
            const Eigen::Matrix3d across = Eigen::Matrix3d::Identity() - d * d.transpose();
            result.positionJacobians.push_back(Ainv * across);
            // dpoint = A⁻¹ dP (c_j - point), dP = -(dd dᵀ + d ddᵀ), dd = (I - d dᵀ) dv / |v|.
            const auto rayChange = [&](const Eigen::Vector3d &dv) -> Eigen::Vector3d {
                const Eigen::Vector3d dd = across * dv / vn;
                const Eigen::Matrix3d dP = -(dd * d.transpose() + d * dd.transpose());
                return Ainv * dP * (pose.centre - point);
            };
            Mat34 orientation;
            for (int k = 0; k < 4; ++k) {
                orientation.col(k) = rayChange(pose.worldToCameraDerivatives[k].transpose() * input.points[j].homogeneous());
            }
            result.orientationJacobians.push_back(orientation);
            if (input.withTimeShift) {
                const Eigen::Vector3d imageRate(input.pointVelocities[j].x(), input.pointVelocities[j].y(), 0.0);
                result.timeShiftJacobian += rayChange(pose.worldToCamera.transpose() * imageRate);
            }
        }
    }
    if (isBehindSomeCamera(point, poses)) return TriangulationStatus::BEHIND_CAMERA;
    return TriangulationStatus::OK;
}

} // namespace odometry
} // namespace kelvaro
