/*
 * Compiles the propagator template for sizes 22 and 23, the two largest that createEkfInertial can
 * select.
 */
#include "odometry/ekf/ekf_inertial_impl.hpp"

namespace kelvaro {
namespace odometry {

template std::unique_ptr<EKFInertial> makeEkfInertial<22>(const EkfSettings &, const Eigen::MatrixXd &);
template std::unique_ptr<EKFInertial> makeEkfInertial<23>(const EkfSettings &, const Eigen::MatrixXd &);

} // namespace odometry
} // namespace kelvaro
