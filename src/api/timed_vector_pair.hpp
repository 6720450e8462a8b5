#ifndef KELVARO_API_TIMED_VECTOR_PAIR_HPP
#define KELVARO_API_TIMED_VECTOR_PAIR_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace kelvaro {
namespace api {

struct TimedVectorPair {
    double time = 0.0;
    Eigen::Vector3d vector = Eigen::Vector3d::Zero();
    // Stored (x, y, z, w).
    Eigen::Quaterniond quaternion = Eigen::Quaterniond::Identity();
};

// (t, v, conjugate of q), q given in the public (w, x, y, z) order.
TimedVectorPair makeTimedVectorPair(double time, const Eigen::Vector3d &vector, const Eigen::Vector4d &wxyz);

} // namespace api
} // namespace kelvaro

#endif
