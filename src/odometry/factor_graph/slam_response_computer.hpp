#ifndef KELVARO_SLAM_SLAM_RESPONSE_COMPUTER_HPP
#define KELVARO_SLAM_SLAM_RESPONSE_COMPUTER_HPP

// What the SLAM side of the factor-graph back end answers the VIO side with:
// which keyframes become shared (the newest one and recent covisible shared
// ones, newest first), a copy of that part of the SLAM map and, by setting,
// a dense prior on the shared keyframes (`useFullMarginalization`) or fixed
// anchor keyframes around them (`windowedVioMapCulling`).
//
// One thread at a time: the SLAM step's.

#include <memory>
#include <unordered_set>
#include <vector>

#include "aft/dense_prior_record.hpp"
#include "slam/map/variable_id.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
}

namespace aft {

// The fields of a SLAM-to-VIO response that the computer fills.
struct SlamResponseFields {
    bool &hasPrior;
    slam::DensePriorRecord &prior;
    std::unique_ptr<slam::Map> &map; // created when null
    std::vector<slam::VariableId> &sharedVariables;
    bool &failed;
};

class SlamResponseComputer {
public:
    virtual ~SlamResponseComputer() = default;
    // Fills the response from the SLAM map (whose values a marginalisation
    // reads in place; nothing in it changes) and the set of keyframes the VIO
    // side shares. Marks it failed when no keyframe can be selected (nothing
    // shared, an empty map, or a trail too short for any; the map is then
    // left alone) or the dense prior cannot be computed (the rest is still
    // filled). `failed` is only ever set here, never cleared. With a dense
    // prior, warns once when older shared keyframes lie beyond the recent
    // window and the prior covers the newest keyframe alone.
    virtual void computeResponse(
        slam::Map &map, const std::unordered_set<slam::VariableId> &shared, SlamResponseFields response) = 0;
};

std::unique_ptr<SlamResponseComputer> makeSlamResponseComputer(const odometry::Parameters &parameters);

// For any response record with the fields above by name.
template <typename Response>
void computeResponseInto(SlamResponseComputer &computer, slam::Map &map,
    const std::unordered_set<slam::VariableId> &shared, Response &response) {
    computer.computeResponse(map, shared,
        SlamResponseFields{response.hasPrior, response.prior, response.map, response.sharedVariables, response.failed});
}

// The response's cap on shared keyframes: cameraTrailLength minus the
// response keyframe offset (`keyframeCandidateInterval`) minus 1, never
// below 0.
std::size_t sharedKeyFrameLimit(const odometry::Parameters &parameters);

} // namespace aft
} // namespace kelvaro

#endif
