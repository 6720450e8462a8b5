#ifndef KELVARO_SLAM_MAP_MERGE_HPP
#define KELVARO_SLAM_MAP_MERGE_HPP

// Merging a map copy sent by another driver into a map of its own.

namespace kelvaro {
namespace slam {

class Map;

// Copies into `map` everything of `other` that it lacks: cameras, map points
// with their descriptors, keyframes with their links to their previous
// keyframes, their priors, side records and observations (also those of new
// keyframes on map points `map` already has). Variables `map` already has
// keep their state.
void addMissingFrom(Map &map, const Map &other);

} // namespace slam
} // namespace kelvaro

#endif
