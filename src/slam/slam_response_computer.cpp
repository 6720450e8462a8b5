// The SLAM side's response to the VIO side.

#include "slam/slam_response_computer.hpp"

#include <algorithm>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {

// Takes the candidate interval and one more off the camera trail length. Signed arithmetic with a
// floor of zero keeps a short trail from wrapping: 20 and 5 give 14, 4 and 5 give 0.
std::size_t sharedKeyFrameLimit(const odometry::Parameters &parameters) {
    const long long limit = static_cast<long long>(parameters.odometry.cameraTrailLength)
        - static_cast<long long>(parameters.slam.keyframeCandidateInterval) - 1;
    return static_cast<std::size_t>(std::max(0LL, limit));
}

std::unique_ptr<SlamResponseComputer> makeSlamResponseComputer(const odometry::Parameters &) {
    util::throwError("the SLAM response is not available in this version");
}

} // namespace aft
} // namespace kelvaro
