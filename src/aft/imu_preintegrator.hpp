#ifndef KELVARO_AFT_IMU_PREINTEGRATOR_HPP
#define KELVARO_AFT_IMU_PREINTEGRATOR_HPP

// Integrates the IMU samples between two keyframes of the factor-graph back
// end into a predicted end state and, on request, one IMU factor between the
// keyframes. Works like the prediction step of an extended Kalman filter over
// a 16-element state: position relative to the start (3), orientation
// (x, y, z, w, body-to-world; never normalised), world velocity (3), gyroscope
// bias (3), accelerometer bias (3). The mean follows the motion model, the
// covariance and the product of step Jacobians follow its linearisation.
// A step turns the specific force into the world at its middle orientation
// and moves the position with the step's acceleration. The noise record's
// white noises and bias walks are per-sample figures at the tuned IMU rate
// (`odometry::TUNED_IMU_RATE`); steps of other lengths get what the
// underlying densities give them, so the factor does not depend on the rate.
// Specific forces and rates that jump off the last sound one by more than
// any sampled motion does, for at most 0.1 s, add the velocity change and the
// turn they make to the velocity and the attitude uncertainty (a glitch or a
// shock: nothing vouches for it).
//
// One pre-integrator belongs to one keyframe creator and is used from one
// thread. Propagation and factor building allocate nothing.

#include <array>
#include <memory>

#include <Eigen/Core>

#include "aft/imu_factor.hpp"

namespace kelvaro {
namespace slam {
struct NoiseParameters;
}
namespace aft {

// Body-frame angular rate (rad/s) and specific force (m/s^2).
struct ImuSample {
    std::array<float, 3> angularVelocity{};
    std::array<float, 3> specificForce{};
};

class ImuPreIntegrator {
public:
    virtual ~ImuPreIntegrator();

    // Starts a new interval at the given state.
    virtual void reset(const ImuPose &start, const VelocityBias &startVelocityBias) = 0;
    // One integration step of dt seconds with the sample. A step with dt <= 0,
    // or with a non-finite dt or sample, changes nothing (the latter with a
    // warning for the first one after each reset).
    virtual void propagate(double dt, const ImuSample &sample) = 0;
    // Predicted end pose and velocity-and-biases.
    virtual void predict(ImuPose &endPose, VelocityBias &endVelocityBias) const = 0;
    // Copies of the 16 x 16 state covariance and the 16-element state mean.
    virtual Eigen::MatrixXd covariance() const = 0;
    virtual Eigen::VectorXd mean() const = 0;
    // The factor of the interval in the recovered form (what links keyframes).
    // The factor builders return false, with a warning, when no whitened
    // factor exists (nothing integrated yet, or a non-finite covariance); the
    // factor is then all zero, so it constrains nothing. A covariance that is
    // only positive semi-definite (a zero bias random walk) is regularised.
    virtual bool evaluateFactor(NonLinearRecoveredImuFactor &out) const = 0;
    // The factor of the interval in the relative linear form.
    virtual bool evaluateFactorAt(RelativeLinearImuFactor &out) const = 0;
    // The factor over the full coordinates of both states, zero at the start
    // state and the predicted end state.
    virtual bool buildFactor(LinearImuFactor &out) const = 0;
    // Whether the position covariance has any entry above 1e-12 in magnitude:
    // the keyframe creator's test that a factor can be built.
    virtual bool hasCovariance() const = 0;

    static std::unique_ptr<ImuPreIntegrator> create(const slam::NoiseParameters &noise);
};

class ImuPreIntegratorBase : public ImuPreIntegrator {};

} // namespace aft
} // namespace kelvaro

#endif
