// Point-to-plane and point-to-point alignment steps of the chain.

#include "slam/registration/pointmatch/error_minimizers.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

namespace kelvaro {
namespace pointmatch {

namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;

// (A + ε tr(A)/n I)⁻¹ σ²: the small ridge keeps directions the matches do
// not constrain finite (and huge) instead of infinite.
template <int N>
Eigen::Matrix<double, N, N> covarianceOf(const Eigen::Matrix<double, N, N> &information, double variance) {
    // Scaling the ridge by the mean diagonal entry makes it independent of match count and
    // weights: with N = 6 and a trace of 600 the ridge is 1e-7, so a direction without information
    // gets 1e7 times the residual variance. The 1e-30 floor keeps a zero matrix invertible.
    const double ridge = 1e-9 * std::max(information.trace() / N, 1e-30);
    const Eigen::Matrix<double, N, N> regularised =
        information + ridge * Eigen::Matrix<double, N, N>::Identity();
    // The floor on the variance stops a perfect fit from reporting a covariance of zero.
    return std::max(variance, 1e-12) * regularised.ldlt().solve(Eigen::Matrix<double, N, N>::Identity());
}

// Turns the linearised solution into an exact rotation, with the direction of omega as axis and
// its length as angle, so the step stays rigid even when omega is not small: (0, 0, 0.1) gives a
// yaw of 0.1 rad.
Transform fromRotationVector(const Eigen::Vector3d &omega, const Eigen::Vector3d &translation) {
    Transform t = Transform::Identity();
    const double angle = omega.norm();
    // A zero vector has no axis, and dividing by its length would give NaN, so the identity
    // rotation stays.
    if (angle > 0) t.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, omega / angle).toRotationMatrix().cast<float>();
    t.topRightCorner<3, 1>() = translation.cast<float>();
    return t;
}

// Solves one linearised least-squares step: compute sums the normal equations over the usable
// matches, solves for 6 or 4 unknowns and stores the covariance for getCovariance. One call is
// only as exact as the linearisation, so IcpChain repeats it on the moved reading.
class PointToPlaneMinimizer : public ErrorMinimizer {
public:
    explicit PointToPlaneMinimizer(ParameterReader &parameters)
        : force4Dof(parameters.integer("force4DOF", 0) != 0) {}

    Transform compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches,
        const Eigen::VectorXf &weights) override {
        if (!reference.hasDescriptor("normals")) {
            throw std::runtime_error("Kelvaro error: PointToPlaneWithCovErrorMinimizer: reference normals missing");
        }
        const auto normals = reference.descriptor("normals");
        // Linearised residual of match i: r_i + J_iᵀ x with x = (ω, t),
        // J_i = (p × n, n), r_i = n·(p − q); the normal equations
        // (Σ w J Jᵀ) x = −Σ w J r. In 4-DoF only (ω_z, t) are free.
        Matrix6d information = Matrix6d::Zero();
        Eigen::Matrix<double, 6, 1> gradient = Eigen::Matrix<double, 6, 1>::Zero();
        double squaredSum = 0, weightSum = 0;
        int used = 0;
        const Eigen::Index n = weights.size();
        for (Eigen::Index i = 0; i < n; ++i) {
            // The negated comparison also skips a NaN weight, and the id must pass before it
            // serves as a column index.
            if (!(weights[i] > 0) || matches.ids[i] < 0) continue;
            const Eigen::Vector3d normal = normals.col(matches.ids[i]).cast<double>();
            // A zero normal defines no plane. It would add no constraint, yet its weight and count
            // would help pass the minimum below and shrink the variance.
            if (normal.isZero()) continue;
            const Eigen::Vector3d p = reading.features.col(i).head<3>().cast<double>();
            const Eigen::Vector3d q = reference.features.col(matches.ids[i]).head<3>().cast<double>();
            Eigen::Matrix<double, 6, 1> jacobian;
            jacobian << p.cross(normal), normal;
            const double w = weights[i];
            const double r = normal.dot(p - q);
            information += w * jacobian * jacobian.transpose();
            gradient += w * jacobian * r;
            squaredSum += w * r * r;
            weightSum += w;
            ++used;
        }
        // One match per unknown is necessary but not sufficient: six matches sharing one normal
        // fix only three directions, which the covariance then shows.
        if (used < (force4Dof ? 4 : 6)) throw DegenerateInput("too few matches to register");
        Eigen::Matrix<double, 6, 1> x = Eigen::Matrix<double, 6, 1>::Zero();
        // In the 4-DoF case the entries for rotation about x and y stay 0, because those angles
        // are held fixed rather than estimated.
        lastCovariance.setZero();
        if (force4Dof) {
            // Positions in x = (ω, t): 2 is ω_z, 3 to 5 are the translation. Taking just these
            // rows and columns equals solving with ω_x = ω_y = 0.
            static const int free[4] = {2, 3, 4, 5};
            Eigen::Matrix4d reduced;
            Eigen::Vector4d reducedGradient;
            for (int a = 0; a < 4; ++a) {
                reducedGradient[a] = gradient[free[a]];
                for (int b = 0; b < 4; ++b) reduced(a, b) = information(free[a], free[b]);
            }
            const Eigen::Vector4d solution = reduced.ldlt().solve(-reducedGradient);
            for (int a = 0; a < 4; ++a) x[free[a]] = solution[a];
            // x has zeros at the fixed angles, so the full sums also give the residual of the
            // reduced step; only the number of unknowns changes.
            const Eigen::Matrix4d covariance = covarianceOf<4>(reduced, residualVariance(information, gradient, x, squaredSum, weightSum, 4));
            for (int a = 0; a < 4; ++a) {
                for (int b = 0; b < 4; ++b) lastCovariance(free[a], free[b]) = covariance(a, b);
            }
        } else {
            x = information.ldlt().solve(-gradient);
            lastCovariance = covarianceOf<6>(information, residualVariance(information, gradient, x, squaredSum, weightSum, 6));
        }
        if (!x.allFinite()) throw DegenerateInput("the matches do not determine a motion");
        return fromRotationVector(x.head<3>(), x.tail<3>());
    }

    Eigen::Matrix<double, 6, 6> getCovariance() const override { return lastCovariance; }

private:
    // Weighted residual variance after the step, from the sums:
    // Σ w (r + Jᵀx)² = Σ w r² + 2 xᵀ g + xᵀ A x.
    static double residualVariance(const Matrix6d &information, const Eigen::Matrix<double, 6, 1> &gradient,
        const Eigen::Matrix<double, 6, 1> &x, double squaredSum, double weightSum, int dof) {
        const double after = squaredSum + 2 * x.dot(gradient) + x.dot(information * x);
        // Rounding can push a tiny sum below 0, hence the clamp. The divisor never drops below 1:
        // with 6 unknowns a weight sum of 100 divides by 94, one of 5 by 1.
        return std::max(after, 0.0) / std::max(weightSum - dof, 1.0);
    }

    bool force4Dof;
    Matrix6d lastCovariance = Matrix6d::Zero();
};

// Finds the best rigid motion for the given pairs without linearising. Three passes build the
// means, the cross-covariance and the residual; their skip tests must agree, or the sums would
// describe different pairs.
class PointToPointMinimizer : public ErrorMinimizer {
public:
    explicit PointToPointMinimizer(ParameterReader &) {}

    Transform compute(const DataPoints &reading, const DataPoints &reference, const Matches &matches,
        const Eigen::VectorXf &weights) override {
        // Weighted closed form (Umeyama): centre both sides, SVD of the
        // cross-covariance Σ w (q − q̄)(p − p̄)ᵀ = U S Vᵀ, R = U diag(1, 1, det(U Vᵀ)) Vᵀ.
        Eigen::Vector3d meanP = Eigen::Vector3d::Zero(), meanQ = Eigen::Vector3d::Zero();
        double weightSum = 0;
        int used = 0;
        const Eigen::Index n = weights.size();
        for (Eigen::Index i = 0; i < n; ++i) {
            if (!(weights[i] > 0) || matches.ids[i] < 0) continue;
            meanP += weights[i] * reading.features.col(i).head<3>().cast<double>();
            meanQ += weights[i] * reference.features.col(matches.ids[i]).head<3>().cast<double>();
            weightSum += weights[i];
            ++used;
        }
        // Besides requiring enough pairs, this ensures that weightSum is above 0 for the
        // divisions.
        if (used < 3) throw DegenerateInput("too few matches to register");
        meanP /= weightSum;
        meanQ /= weightSum;
        Eigen::Matrix3d cross = Eigen::Matrix3d::Zero();
        Matrix6d information = Matrix6d::Zero();
        for (Eigen::Index i = 0; i < n; ++i) {
            if (!(weights[i] > 0) || matches.ids[i] < 0) continue;
            const Eigen::Vector3d p = reading.features.col(i).head<3>().cast<double>();
            const Eigen::Vector3d q = reference.features.col(matches.ids[i]).head<3>().cast<double>();
            cross += weights[i] * (q - meanQ) * (p - meanP).transpose();
            // d(R p + t)/d(ω, t) = (−[p]×, I)
            Eigen::Matrix<double, 3, 6> jacobian;
            // Used for the covariance only, not for the solution. p is not centred here, so the
            // rotation part refers to the coordinate origin.
            jacobian << -skew(p), Eigen::Matrix3d::Identity();
            information += weights[i] * jacobian.transpose() * jacobian;
        }
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(cross, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d fix = Eigen::Matrix3d::Identity();
        // A negative determinant means that U Vᵀ is a mirroring. Negating the axis of the smallest
        // singular value, which comes last, restores a proper rotation at the least cost in fit.
        fix(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
        const Eigen::Matrix3d rotation = svd.matrixU() * fix * svd.matrixV().transpose();
        const Eigen::Vector3d translation = meanQ - rotation * meanP;
        if (!rotation.allFinite() || !translation.allFinite()) throw DegenerateInput("the matches do not determine a motion");
        double squaredSum = 0;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (!(weights[i] > 0) || matches.ids[i] < 0) continue;
            const Eigen::Vector3d p = reading.features.col(i).head<3>().cast<double>();
            const Eigen::Vector3d q = reference.features.col(matches.ids[i]).head<3>().cast<double>();
            squaredSum += weights[i] * (rotation * p + translation - q).squaredNorm();
        }
        // Each match has three residual components against six unknowns in total: a weight sum of
        // 10 divides by 24.
        lastCovariance = covarianceOf<6>(information, squaredSum / std::max(3 * weightSum - 6, 1.0));
        Transform t = Transform::Identity();
        t.topLeftCorner<3, 3>() = rotation.cast<float>();
        t.topRightCorner<3, 1>() = translation.cast<float>();
        return t;
    }

    Eigen::Matrix<double, 6, 6> getCovariance() const override { return lastCovariance; }

private:
    // Matrix form of the cross product: skew(v) * u equals v × u.
    static Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
        Eigen::Matrix3d m;
        m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
        return m;
    }

    Matrix6d lastCovariance = Matrix6d::Zero();
};

} // namespace

// The reader is needed only during construction; the minimiser keeps the parsed value, not the
// reader.
std::shared_ptr<ErrorMinimizer> makePointToPlaneWithCovErrorMinimizer(ParameterReader &parameters) {
    return std::make_shared<PointToPlaneMinimizer>(parameters);
}
std::shared_ptr<ErrorMinimizer> makePointToPointWithCovErrorMinimizer(ParameterReader &parameters) {
    return std::make_shared<PointToPointMinimizer>(parameters);
}

} // namespace pointmatch
} // namespace kelvaro
