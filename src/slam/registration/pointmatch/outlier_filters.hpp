#ifndef KELVARO_SLAM_POINTMATCH_OUTLIER_FILTERS_HPP
#define KELVARO_SLAM_POINTMATCH_OUTLIER_FILTERS_HPP

// Match weights:
// - TrimmedDistOutlierFilter {ratio 0.85}: keeps the matched points whose
//   distance is within the ratio quantile of all matched distances;
// - SurfaceNormalOutlierFilter {maxAngle 1.57}: keeps matches whose reading
//   and reference normals differ by at most maxAngle (sign ignored: depth
//   normals may face either way). Both clouds need "normals".

#include <memory>

#include "slam/registration/pointmatch/modules.hpp"

namespace kelvaro {
namespace pointmatch {

std::shared_ptr<OutlierFilter> makeTrimmedDistOutlierFilter(ParameterReader &parameters);
std::shared_ptr<OutlierFilter> makeSurfaceNormalOutlierFilter(ParameterReader &parameters);

} // namespace pointmatch
} // namespace kelvaro

#endif
