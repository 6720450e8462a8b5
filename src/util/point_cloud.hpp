#ifndef KELVARO_UTIL_POINT_CLOUD_HPP
#define KELVARO_UTIL_POINT_CLOUD_HPP

#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "util/point_colors.hpp"

namespace kelvaro {
namespace util {

// Points of one depth image in its camera's frame (metres), with optional
// unit normals (one per point when filled) and colours.
struct PointCloud {
    std::vector<Eigen::Vector3f> points;
    std::vector<Eigen::Vector3f> normals;
    PointColors colors;
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
};

} // namespace util
} // namespace kelvaro

#endif
