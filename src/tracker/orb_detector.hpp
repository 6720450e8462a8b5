#ifndef KELVARO_TRACKER_ORB_DETECTOR_HPP
#define KELVARO_TRACKER_ORB_DETECTOR_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/descriptors.hpp"

namespace kelvaro {
namespace slam {

// Built-in ORB: corners of the configured feature detector on every level of
// a scale pyramid, intensity-centroid orientation and the 256 rotated binary
// tests on the blurred level. Bound to one image size.
std::unique_ptr<Descriptors::Detector> createOrbDetector(
    int width, int height, int featureCount, const odometry::Parameters &parameters);

// Feature budget of each pyramid level for the given level sizes (cols, rows):
// proportional to the level area, level 0 takes the remainder.
std::vector<int> orbLevelBudgets(const std::vector<std::pair<int, int>> &levelSizes, int featureCount);

// Half-widths of the rows of the circular orientation patch of radius 15.
std::vector<int> orbPatchHalfWidths();

} // namespace slam
} // namespace kelvaro

#endif
