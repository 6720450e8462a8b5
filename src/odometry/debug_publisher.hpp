#ifndef KELVARO_ODOMETRY_DEBUG_PUBLISHER_HPP
#define KELVARO_ODOMETRY_DEBUG_PUBLISHER_HPP

#include <vector>

#include "tracker/track.hpp"

namespace kelvaro {
namespace odometry {

// The odometry's debug output, connected through its debug interface. The
// trackers hand it their track lists when `publishTracks` is set.
class DebugPublisher {
public:
    virtual ~DebugPublisher() = default;
    virtual void publishTracks(const std::vector<tracker::Feature> &tracks) = 0;
};

} // namespace odometry
} // namespace kelvaro

#endif
