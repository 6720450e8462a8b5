#ifndef KELVARO_SLAM_POINTMATCH_KDTREE_MATCHER_HPP
#define KELVARO_SLAM_POINTMATCH_KDTREE_MATCHER_HPP

// KDTreeMatcher {maxDist inf}: the nearest reference point of every reading
// point, none beyond maxDist.

#include <memory>

#include "slam/registration/pointmatch/modules.hpp"

namespace kelvaro {
namespace pointmatch {

std::shared_ptr<Matcher> makeKdTreeMatcher(ParameterReader &parameters);

} // namespace pointmatch
} // namespace kelvaro

#endif
