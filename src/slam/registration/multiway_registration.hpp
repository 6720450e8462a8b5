#ifndef KELVARO_SLAM_MULTIWAY_REGISTRATION_HPP
#define KELVARO_SLAM_MULTIWAY_REGISTRATION_HPP

// Corrects a whole map by point-cloud registration: the keyframes, in id
// order, are cut into groups of `multiwayRegistrationSegmentKeyframes`
// (the last takes the remainder), each group's clouds are merged in its
// first keyframe's frame, every pair of groups that are not neighbours and
// lie within `multiwayRegistrationMaxDistance` is registered, and each
// accepted registration becomes a loop closure between the groups' first
// keyframes for an optimisation of the map's poses.
//
// Threads: one at a time (the SLAM step's), with the map not used elsewhere.

#include <memory>

namespace kelvaro {
namespace odometry {
struct Parameters;
struct ParametersSlam;
}
namespace slam {

class Map;

class MultiwayRegistration {
public:
    virtual ~MultiwayRegistration() = default;
    // True when the map was optimised and updated; false (map unchanged)
    // with fewer than two groups, no accepted pair or a failed solve.
    virtual bool registerAndOptimize(Map &map) = 0;
};

// "Kelvaro error: multiwayRegistrationSegmentKeyframes must be at least 1,
// got 0" for a group size below 1.
void checkMultiwayParameters(const odometry::ParametersSlam &parameters);

// The parameters must outlive the instance. Runs checkMultiwayParameters first.
std::unique_ptr<MultiwayRegistration> makeMultiwayRegistration(const odometry::Parameters &parameters);

} // namespace slam
} // namespace kelvaro

#endif
