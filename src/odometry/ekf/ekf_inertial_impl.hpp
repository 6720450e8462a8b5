#ifndef KELVARO_ODOMETRY_EKF_EKF_INERTIAL_IMPL_HPP
#define KELVARO_ODOMETRY_EKF_EKF_INERTIAL_IMPL_HPP

// The fixed-size propagator template; instantiated in ekf_inertial_*.cpp.

#include <array>
#include <cmath>
#include <memory>

#include <Eigen/Core>

#include "odometry/ekf/ekf_inertial.hpp"
#include "odometry/ekf/ekf_settings.hpp"
#include "odometry/ekf/ekf_state_index.hpp"
#include "odometry/math/quaternion.hpp"

namespace kelvaro {
namespace odometry {

// Process-noise components: 0-2 accelerometer, 3-5 gyroscope, 6-8 gyroscope
// bias drift, 9-11 accelerometer bias drift, 12-14 magnetometer bias drift.
constexpr int PROCESS_NOISE_SIZE = 15;

template <int N>
class EKFInertialImpl : public EKFInertial {
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    using MatrixN = Eigen::Matrix<double, N, N>;
    using NoiseMatrix = Eigen::Matrix<double, PROCESS_NOISE_SIZE, PROCESS_NOISE_SIZE>;
    using NoiseInput = Eigen::Matrix<double, N, PROCESS_NOISE_SIZE>;

    EKFInertialImpl(const EkfSettings &settings, const Eigen::MatrixXd &covariance)
        : settings(settings),
          stateDimension(static_cast<int>(covariance.rows())),
          covarianceScale(settings.noiseScale * settings.noiseScale),
          work(covariance.rows() - N, N) {
        processNoise.setZero();
        transition.setZero();
        noiseInput.setZero();
    }

    void predict(
        double dt,
        const Eigen::Vector3d &gyroscope,
        const Eigen::Vector3d &accelerometer,
        bool stationary,
        Eigen::VectorXd &mean,
        Eigen::MatrixXd &covariance,
        const EKFStateIndex &index) override {
        transition.setIdentity();
        noiseInput.setZero();

        // The noise settings are continuous-time densities. The white noises
        // enter the step through G = dt R (velocity) and dt/2 (orientation):
        // a rate variance of sigma^2 / dt makes the step variance sigma^2 dt,
        // whatever the IMU rate.
        setWhiteNoise(0, settings.accelerometerNoise, dt);
        setWhiteNoise(3, settings.gyroscopeNoise, dt);
        // Bias drift as first-order Gauss-Markov processes: over dt a process
        // with rate theta accumulates sigma^2 (1 - exp(-2 theta dt)) / (2 theta),
        // and a random walk (theta = 0) its limit sigma^2 dt.
        setBiasNoise(9, settings.accelerometerBiasRandomWalk, settings.accelerometerBiasMeanReversion, dt);
        setBiasNoise(6, settings.gyroscopeBiasRandomWalk, settings.gyroscopeBiasMeanReversion, dt);
        if (index.bma >= 0) {
            setBiasNoise(12, settings.magnetometerBiasRandomWalk, settings.magnetometerBiasMeanReversion, dt);
        }

        if (!(stationary && settings.freezeWhenStationary)) {
            propagateMean(dt, gyroscope, accelerometer, mean, index);
        }

        noiseInput.template block<3, 3>(index.bga, 6).setIdentity();
        noiseInput.template block<3, 3>(index.baa, 9).setIdentity();
        if (index.bma >= 0) noiseInput.template block<3, 3>(index.bma, 12).setIdentity();

        propagateCovariance(covariance);
    }

    Eigen::MatrixXd lastTransitionMatrix() const override {
        Eigen::MatrixXd full = Eigen::MatrixXd::Identity(stateDimension, stateDimension);
        full.topLeftCorner(N, N) = transition;
        return full;
    }

private:
    void setWhiteNoise(int first, double sigma, double dt) {
        processNoise.template block<3, 3>(first, first) =
            (sigma * sigma * covarianceScale / dt) * Eigen::Matrix3d::Identity();
    }

    void setBiasNoise(int first, double sigma, double reversionRate, double dt) {
        if (!(sigma > 0)) return;
        double variance = sigma * sigma * covarianceScale;
        if (reversionRate > 0) {
            variance *= (1 - std::exp(-2 * reversionRate * dt)) / (2 * reversionRate);
        } else {
            variance *= dt;
        }
        processNoise.template block<3, 3>(first, first) = variance * Eigen::Matrix3d::Identity();
    }

    void propagateMean(
        double dt,
        const Eigen::Vector3d &gyroscope,
        const Eigen::Vector3d &accelerometer,
        Eigen::VectorXd &mean,
        const EKFStateIndex &index) {
        const Eigen::Vector3d gravity(0, 0, -settings.gravity);
        const Eigen::Vector4d q = mean.segment<4>(index.ori);
        const Eigen::Vector3d v = mean.segment<3>(index.vel);

        // q+ = exp(-(dt/2) Omega(w)) q with w the bias-corrected rate.
        const Eigen::Vector3d omega = gyroscope - mean.segment<3>(index.bga);
        std::array<Eigen::Matrix4d, 3> dA;
        const Eigen::Matrix4d a = quaternionTransitionMatrix(omega, dt, &dA);
        const Eigen::Vector4d qNext = a * q;
        Eigen::Matrix3d r;
        std::array<Eigen::Matrix3d, 4> dR;
        quaternionRotationMatrix(qNext, r, dR);

        // p+ = p + dt v; v+ = v + dt (R(q+)^T (T o f - b_a) + gravity).
        Eigen::Vector3d specificForce = accelerometer;
        if (index.bat >= 0) specificForce = specificForce.cwiseProduct(mean.segment<3>(index.bat));
        specificForce -= mean.segment<3>(index.baa);
        mean.segment<3>(index.pos) += dt * v;
        mean.segment<3>(index.vel) += dt * (r.transpose() * specificForce + gravity);
        mean.segment<4>(index.ori) = qNext;

        // Bias means decay toward zero with their reversion rates.
        if (settings.accelerometerBiasRandomWalk > 0) {
            mean.segment<3>(index.baa) *= std::exp(-settings.accelerometerBiasMeanReversion * dt);
        }
        if (settings.gyroscopeBiasRandomWalk > 0) {
            mean.segment<3>(index.bga) *= std::exp(-settings.gyroscopeBiasMeanReversion * dt);
        }
        if (settings.magnetometerBiasRandomWalk > 0 && index.bma >= 0) {
            mean.segment<3>(index.bma) *= std::exp(-settings.magnetometerBiasMeanReversion * dt);
        }

        // Jacobians of the mean update.
        transition.template block<3, 3>(index.pos, index.vel) = dt * Eigen::Matrix3d::Identity();
        // dv+/dq+ = dt [dR^T/dq+_u f]; then dv+/dq = dv+/dq+ A through q+ = A q.
        Eigen::Matrix<double, 3, 4> velocityByNextOrientation;
        for (int u = 0; u < 4; ++u) velocityByNextOrientation.col(u) = dt * dR[u].transpose() * specificForce;
        transition.template block<3, 4>(index.vel, index.ori) = velocityByNextOrientation * a;
        transition.template block<4, 4>(index.ori, index.ori) = a;

        noiseInput.template block<3, 3>(index.vel, 0) = dt * r.transpose();
        // dq+/dw_i = (dA/dw_i) q, and the rate reaches the velocity only through
        // q+: dv+/dw = dv+/dq+ dq+/dw (no second factor A).
        Eigen::Matrix<double, 4, 3> orientationByRate;
        for (int i = 0; i < 3; ++i) orientationByRate.col(i) = dA[i] * q;
        noiseInput.template block<4, 3>(index.ori, 3) = orientationByRate;
        const Eigen::Matrix3d velocityByRate = velocityByNextOrientation * orientationByRate;
        noiseInput.template block<3, 3>(index.vel, 3) = velocityByRate;

        // The gyroscope bias enters as -w, the accelerometer bias as -f.
        transition.template block<3, 3>(index.vel, index.bga) = -velocityByRate;
        transition.template block<4, 3>(index.ori, index.bga) = -orientationByRate;
        transition.template block<3, 3>(index.vel, index.baa) = -dt * r.transpose();
        if (index.bat >= 0) {
            transition.template block<3, 3>(index.vel, index.bat) =
                dt * r.transpose() * accelerometer.asDiagonal();
        }
    }

    // P_II := F P_II F^T + G Q G^T; P_RI := P_RI F^T; P_IR := F P_IR, with I the
    // inertial part and R the trail and feature points (P_RR unchanged).
    void propagateCovariance(Eigen::MatrixXd &covariance) {
        const MatrixN inertial = covariance.template topLeftCorner<N, N>();
        const MatrixN next = transition * inertial * transition.transpose()
            + noiseInput * processNoise * noiseInput.transpose();
        covariance.template topLeftCorner<N, N>() = next;

        const Eigen::Index rest = stateDimension - N;
        if (rest == 0) return;
        work.resize(rest, N);
        work.noalias() = covariance.bottomLeftCorner(rest, N) * transition.transpose();
        covariance.bottomLeftCorner(rest, N) = work;
        // Same element count: no reallocation.
        work.resize(N, rest);
        work.noalias() = transition * covariance.topRightCorner(N, rest);
        covariance.topRightCorner(N, rest) = work;
    }

    const EkfSettings &settings;
    int stateDimension;
    double covarianceScale;
    Eigen::MatrixXd work;
    NoiseMatrix processNoise;
    MatrixN transition;
    NoiseInput noiseInput;
};

template <int N>
std::unique_ptr<EKFInertial> makeEkfInertial(const EkfSettings &settings, const Eigen::MatrixXd &covariance) {
    return std::unique_ptr<EKFInertial>(new EKFInertialImpl<N>(settings, covariance));
}

} // namespace odometry
} // namespace kelvaro

#endif
