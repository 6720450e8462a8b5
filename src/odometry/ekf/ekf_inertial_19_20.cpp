/*
 * Compiles the propagator template for inertial sizes 19 and 20, giving createEkfInertial the
 * definitions it links against.
 */
#include "odometry/ekf/ekf_inertial_impl.hpp"

namespace kelvaro {
namespace odometry {

template std::unique_ptr<EKFInertial> makeEkfInertial<19>(const EkfSettings &, const Eigen::MatrixXd &);
template std::unique_ptr<EKFInertial> makeEkfInertial<20>(const EkfSettings &, const Eigen::MatrixXd &);

} // namespace odometry
} // namespace kelvaro
