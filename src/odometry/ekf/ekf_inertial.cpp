/*
 * Turns the inertial size known at run time into a propagator whose matrix sizes are fixed at
 * compile time.
 */
#include "odometry/ekf/ekf_inertial.hpp"

#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

// Defined in ekf_inertial_impl.hpp, instantiated in ekf_inertial_*.cpp.
template <int N>
std::unique_ptr<EKFInertial> makeEkfInertial(const EkfSettings &settings, const Eigen::MatrixXd &covariance);

EKFInertial::~EKFInertial() = default;

std::unique_ptr<EKFInertial> createEkfInertial(
    int inertialSize, const EkfSettings &settings, const Eigen::MatrixXd &covariance) {
    // Position, velocity, quaternion and two biases make 3+3+4+3+3 = 16; optional blocks add 3, 3
    // or 1. A new case also needs its explicit instantiation, or linking fails.
    switch (inertialSize) {
    case 16: return makeEkfInertial<16>(settings, covariance);
    case 17: return makeEkfInertial<17>(settings, covariance);
    case 19: return makeEkfInertial<19>(settings, covariance);
    case 20: return makeEkfInertial<20>(settings, covariance);
    case 22: return makeEkfInertial<22>(settings, covariance);
    case 23: return makeEkfInertial<23>(settings, covariance);
    default: break;
    }
    util::throwErrorf("EKFInertial support not compiled for size %d.", inertialSize);
}

} // namespace odometry
} // namespace kelvaro
