// Fusion of the per-frame stereo points of a track into one world point: every
// frame's point is brought into the inverse-depth coordinates of a reference
// camera and the information-weighted mean is taken, with the exact first-order
// derivatives of the result with respect to the trail poses and the time shift.

#include <array>
#include <cmath>

#include <Eigen/Dense>

#include "odometry/math/pose.hpp"
#include "odometry/visual/track_triangulation.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {
namespace {

using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;
using SecondDerivatives = std::array<Mat3, 3>;

// Points closer than this to their camera carry no usable direction.
constexpr double MIN_SQUARED_POINT_DISTANCE = 1e-5;
constexpr double MIN_REFERENCE_DEPTH = 0.01;
constexpr double MIN_INFORMATION_NORM = 1e-10;

Mat3 weightedSum(const SecondDerivatives &H, const Vec3 &rate) {
    return rate(0) * H[0] + rate(1) * H[1] + rate(2) * H[2];
}

} // namespace

TriangulationStatus triangulateTrackStereoFusion(
    VisualUpdateWorkspace &workspace,
    const TrackTriangulationInput &input,
    TrackTriangulationResult &result)
{
    const auto &poses = input.cameraPoses;
    const auto &entries = input.trailFrames;
    const std::size_t N = poses.size();
    const bool timeShift = workspace.parameters.odometry.estimateTimeShift;

    // Pair the two cameras of each trail frame.
    auto &pairs = workspace.pairs;
    auto &used = workspace.usedTrailIndices;
    pairs.clear();
    used.clear();
    for (std::size_t a = 0; a < entries.size(); ++a) {
        const int index = entries[a].trailIndex;
        if (used.count(index)) continue;
        for (std::size_t i = a + 1; i < entries.size(); ++i) {
            if (entries[i].trailIndex == index) {
                pairs.emplace_back(a, i);
                used.insert(index);
                break;
            }
        }
    }
    // Without a pair there is no reference camera.
    if (pairs.empty()) return TriangulationStatus::ILL_CONDITIONED;

    const std::size_t m = pairs.size();
    const Eigen::Index columns = 7 * static_cast<Eigen::Index>(m) + 1;
    const Eigen::Index timeColumn = columns - 1;
    const TrailCameraPose &reference = poses.at(pairs[0].first);
    const Mat3 &R0 = reference.worldToCamera;
    const Vec3 &c0 = reference.centre;

    Eigen::MatrixXd &bRates = workspace.rightHandSideDerivatives;
    Eigen::MatrixXd &informationRates = workspace.informationDerivatives;
    if (bRates.rows() != 3 || bRates.cols() != columns) bRates.resize(3, columns);
    if (informationRates.rows() != 3 || informationRates.cols() != 3 * columns) informationRates.resize(3, 3 * columns);
    bRates.setZero();
    informationRates.setZero();
    Mat3 information = Mat3::Zero();
    Vec3 b = Vec3::Zero();

    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t first = pairs[k].first;
        const std::size_t second = pairs[k].second;
        const TrailCameraPose &pose = poses.at(first);
        if (!pose.hasStereoPoint) continue;
        const Mat3 &R = pose.worldToCamera;
        const Vec3 &c = pose.centre;
        const Vec3 &pi = pose.stereoPoint;
        const Eigen::Matrix<double, 3, 4> &J = pose.stereoJacobian;
        const Mat3 &S = pose.stereoCovariance;

        Mat3 Fpi;
        SecondDerivatives Hpi;
        const Vec3 e = projectWithInverseDepth(pi, Fpi, &Hpi); // the point in camera A
        if (e.squaredNorm() < MIN_SQUARED_POINT_DISTANCE) continue;
        const Vec3 w = R.transpose() * e + c;
        const Vec3 r = R0 * (w - c0);
        if (r.z() < MIN_REFERENCE_DEPTH) continue;
        Mat3 Fr;
        SecondDerivatives Hr;
        const Vec3 i = projectWithInverseDepth(r, Fr, &Hr);
        // i as a function of π: G = F(r) R0 Rᵀ F(π); its covariance D = G S Gᵀ.
        const Mat3 R0Rt = R0 * R.transpose();
        const Mat3 G = Fr * R0Rt * Fpi;
        const Mat3 D = G * S * G.transpose();
        if (D.norm() < MIN_INFORMATION_NORM) continue;
        const Mat3 W = D.inverse();
        if (W.hasNaN()) continue;
        information += W;
        b += W * i;

        // Rates of Λ and b along every column that moves this pair: its own
        // seven pose columns, the reference pair's seven and the time shift.
        const auto addColumn = [&](Eigen::Index n) {
            Vec3 piRate = Vec3::Zero();
            if (n == timeColumn && timeShift) {
                Eigen::Vector4d imageRate;
                imageRate << input.pointVelocities.at(first), input.pointVelocities.at(second);
                piRate = J * imageRate;
            }
            Mat3 RRate = Mat3::Zero(), R0Rate = Mat3::Zero();
            Vec3 cRate = Vec3::Zero(), c0Rate = Vec3::Zero();
            const Eigen::Index own = n - 7 * static_cast<Eigen::Index>(k);
            if (own >= 0 && own < 3) cRate = Vec3::Unit(own);
            if (own >= 3 && own < 7) RRate = pose.worldToCameraDerivatives[own - 3];
            if (n < 3) c0Rate = Vec3::Unit(n);
            if (n >= 3 && n < 7) R0Rate = reference.worldToCameraDerivatives[n - 3];

            const Vec3 eRate = Fpi * piRate;
            const Vec3 wRate = RRate.transpose() * e + R.transpose() * eRate + cRate;
            const Vec3 rRate = R0Rate * (w - c0) + R0 * (wRate - c0Rate);
            const Vec3 iRate = Fr * rRate;
            const Mat3 GRate = weightedSum(Hr, rRate) * R0Rt * Fpi
                + Fr * (R0Rate * R.transpose() + R0 * RRate.transpose()) * Fpi
                + Fr * R0Rt * weightedSum(Hpi, piRate);
            const Mat3 DRate = GRate * S * G.transpose() + G * S * GRate.transpose();
            const Mat3 WRate = -W * DRate * W;
            informationRates.block<3, 3>(0, 3 * n) += WRate;
            bRates.col(n) += WRate * i + W * iRate;
        };
        for (int j = 0; j < 7; ++j) addColumn(7 * static_cast<Eigen::Index>(k) + j);
        if (k != 0) {
            for (int j = 0; j < 7; ++j) addColumn(j);
        }
        addColumn(timeColumn);
    }
    if (information.norm() < MIN_INFORMATION_NORM) return TriangulationStatus::ILL_CONDITIONED;

    const Mat3 informationInverse = information.inverse();
    const Vec3 y = informationInverse * b;
    Mat3 Fy;
    const Vec3 x = projectWithInverseDepth(y, Fy);
    const Vec3 point = R0.transpose() * x + c0;
    result.point = point;
    for (const auto &pose : poses) {
        if ((pose.worldToCamera * (point - pose.centre)).z() < 0) return TriangulationStatus::BEHIND_CAMERA;
    }

    result.positionJacobians.assign(N, Mat3::Zero());
    result.orientationJacobians.assign(N, Eigen::Matrix<double, 3, 4>::Zero());
    // y = Λ⁻¹ b: ẏ = Λ⁻¹ (ḃ - Λ̇ y); the world point R0ᵀ f(y) + c0 also moves
    // directly with the reference pose.
    const Mat3 toWorld = R0.transpose() * Fy;
    const auto worldRate = [&](Eigen::Index n) -> Vec3 {
        return toWorld * informationInverse * (bRates.col(n) - informationRates.block<3, 3>(0, 3 * n) * y);
    };
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t first = pairs[k].first;
        Mat3 &position = result.positionJacobians[first];
        Eigen::Matrix<double, 3, 4> &orientation = result.orientationJacobians[first];
        for (int j = 0; j < 7; ++j) {
            Vec3 column = worldRate(7 * static_cast<Eigen::Index>(k) + j);
            if (k == 0) {
                if (j < 3) column += Vec3::Unit(j);
                else column += reference.worldToCameraDerivatives[j - 3].transpose() * x;
            }
            if (j < 3) position.col(j) = column;
            else orientation.col(j - 3) = column;
        }
    }
    result.timeShiftJacobian = timeShift ? worldRate(timeColumn) : Vec3::Zero();
    return TriangulationStatus::OK;
}

} // namespace odometry
} // namespace kelvaro
