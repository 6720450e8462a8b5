#ifndef KELVARO_TESTS_SUPPORT_ROOM_WALK_HPP
#define KELVARO_TESTS_SUPPORT_ROOM_WALK_HPP

// A walk that keeps coming back: laps around the middle of a room, so that
// every place is passed again and again, the long case that loop closure and
// a map are for.

#include <Eigen/Core>

#include "support/trajectory.hpp"

namespace kelvaro {
namespace test {

// Laps of `period` seconds around an oval about `centre` (1.5 m by 1.2 m
// half axes) at a walking pace (about 0.5 m/s for 16 s laps), looking half
// ahead and half out at the walls and glancing about by up to ±0.45 rad,
// bobbing a few centimetres with every step. Each lap strays a little (up to
// about 0.15 m off the oval, a slow drift unrelated to the lap) so that
// later passes see the places again from near, not identical, poses.
SmoothTrajectory roomLoopWalk(const Eigen::Vector3d &centre, double period = 16.0);

} // namespace test
} // namespace kelvaro

#endif
