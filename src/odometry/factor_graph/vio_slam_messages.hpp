#ifndef KELVARO_SLAM_VIO_SLAM_MESSAGES_HPP
#define KELVARO_SLAM_VIO_SLAM_MESSAGES_HPP

// The two records exchanged between the factor-graph VIO side and its SLAM
// side. The sides never share a map: a message carries a copy of the newest
// part of the VIO window, a response the SLAM-optimised state of the
// keyframes the VIO side takes over.
//
// Neither record is copied on its way: the channel fills messages in place
// in reusable slots (each keeps its map allocation) and exchanges responses
// between its buffers.

#include <memory>
#include <unordered_set>
#include <vector>

#include "aft/dense_prior_record.hpp"
#include "slam/map/map.hpp"
#include "slam/map/variable_id.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace tracker {
class FrameSet;
}

namespace aft {

struct VioToSlamMessage {
    // Cameras, keyframes and map points of the VIO map named by the back
    // end's slice, plus the priors the fill adds. Null until the slot's
    // first fill, then emptied and refilled by every fill.
    std::unique_ptr<slam::Map> map;
    // Keyframes (kind 1) whose SLAM state the VIO side asks for: always the
    // newest keyframe sent so far, optionally older covisible ones.
    std::unordered_set<slam::VariableId> sharedVariables;
    // The current frame's frame set, only when the newest keyframe of `map`
    // is the newest of the VIO map; else null.
    std::shared_ptr<tracker::FrameSet> frames;
};

struct SlamToVioResponse {
    // `prior` is valid (dense-prior mode only).
    bool hasPrior = false;
    // Dense Gaussian prior over the keyframes of `sharedVariables`.
    slam::DensePriorRecord prior;
    // The SLAM map's variables the VIO side takes over; may be null.
    std::unique_ptr<slam::Map> map;
    // The new shared keyframes, each {kind 1, id}; emptied when the step
    // computed no response.
    std::vector<slam::VariableId> sharedVariables;
    // The step failed: no other field is to be read.
    bool failed = false;
    // The whole SLAM map was moved by `alignment` during this step.
    bool aligned = false;
    util::SE3 alignment;
};

} // namespace aft
} // namespace kelvaro

#endif
