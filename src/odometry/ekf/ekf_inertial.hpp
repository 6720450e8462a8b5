#ifndef KELVARO_ODOMETRY_EKF_EKF_INERTIAL_HPP
#define KELVARO_ODOMETRY_EKF_EKF_INERTIAL_HPP

// Inertial time update of the filter: moves the inertial part of the mean over
// one IMU interval and propagates the covariance of the whole state. One
// fixed-size instance per inertial size, so the per-sample work needs no heap.

#include <memory>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {

struct EKFStateIndex;
struct EkfSettings;

class EKFInertial {
public:
    virtual ~EKFInertial();

    // dt > 0. With `stationary` and the freeze setting the mean is kept and only
    // the bias variances grow. `covariance` is scaled by c.
    virtual void predict(
        double dt,
        const Eigen::Vector3d &gyroscope,
        const Eigen::Vector3d &accelerometer,
        bool stationary,
        Eigen::VectorXd &mean,
        Eigen::MatrixXd &covariance,
        const EKFStateIndex &stateIndex) = 0;

    // n x n: identity with the last inertial transition in the top-left block
    // (zeros there before the first prediction).
    virtual Eigen::MatrixXd lastTransitionMatrix() const = 0;
};

// `settings` must outlive the result. Sizes other than 16, 17, 19, 20, 22 and
// 23 fail with "EKFInertial support not compiled for size %d.".
std::unique_ptr<EKFInertial> createEkfInertial(
    int inertialSize, const EkfSettings &settings, const Eigen::MatrixXd &covariance);

} // namespace odometry
} // namespace kelvaro

#endif
