#ifndef KELVARO_UTIL_SAC_POSE_LISTS_HPP
#define KELVARO_UTIL_SAC_POSE_LISTS_HPP

// Solution lists of the minimal pose solvers.

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>

namespace kelvaro {
namespace util {
namespace sac {

using Matrix3dList = std::vector<Eigen::Matrix3d, Eigen::aligned_allocator<Eigen::Matrix3d>>;
using Vector3dList = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;
using QuaterniondList = std::vector<Eigen::Quaterniond, Eigen::aligned_allocator<Eigen::Quaterniond>>;

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
