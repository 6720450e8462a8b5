#ifndef KELVARO_SLAM_VIO_SLAM_BACK_END_HPP
#define KELVARO_SLAM_VIO_SLAM_BACK_END_HPP

// The factor-graph VIO side's handle on its SLAM side: it owns the channel
// (which owns the SLAM side), decides which variables of the VIO map go into
// each message and applies the SLAM side's responses to the VIO map.
//
// Settings: warm-up count `slamUpdateMinKeyframes` (the same field is the
// SLAM side's vertical-alignment keyframe threshold), non-blocking exchange
// `slamLimitQueuedInputs`, visual-only `slamIgnoreImu`, covisibility
// threshold `sharedKeyframeMinMapPoints`, interval `keyframeCandidateInterval`
// and `cameraTrailLength`; with `useFullMarginalization` older covisible
// keyframes are shared too and responses carry a dense prior; with
// `windowedVioMapCulling` a response's keyframes are applied as fixed
// keyframes (added when absent).
//
// Threads: every operation, the message fill and the apply callback run on
// the caller's thread (the odometry thread); the VIO map is touched only
// there.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "slam/map/variable_id.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}
namespace slam {
class DebugPublisher;
class Map;
class MapSuccession;
struct AbsolutePoseSample;
} // namespace slam

namespace aft {

class Channel;

class SlamBackEnd {
public:
    // Destroys the channel, which stops the SLAM side and runs its end-of-run work.
    virtual ~SlamBackEnd() = default;
    // Applies a SLAM response to the VIO map; true when one was applied.
    // `failed` tells that the SLAM side reported a failure (nothing applied).
    // Waits for the response only with `blocking` and the blocking exchange.
    virtual bool fetchResponses(slam::Map &map, bool blocking, bool &failed) = 0;
    // Posts the newest part of the VIO map (after the warm-up calls); the
    // absolute pose samples are handed on and emptied. True from the first
    // posted message on.
    virtual bool sendUpdates(slam::Map &map, const std::shared_ptr<tracker::FrameSet> &frames,
        std::unordered_map<std::int32_t, slam::AbsolutePoseSample> &samples) = 0;
    // True until the first message is posted while the warm-up calls hold
    // the posts back (no post tried yet).
    virtual bool warmingUp() const = 0;
    // The keyframes shared with the SLAM side; valid for the back end's life.
    virtual const std::unordered_set<slam::VariableId> &sharedVariables() const = 0;
    // The keyframes the last applied response set, ascending.
    virtual const std::vector<slam::VariableId> &updatedKeyFrames() const = 0;
};

// Builds the SLAM side and the channel; their construction errors propagate.
// `context` is not used. The publisher may be null. With a succession the
// SLAM side takes over from the map waiting there and waits there in turn
// when the back end goes away (see makeChannel): the publisher must then be
// handed to the succession (`keepPublisher`) instead of destroyed.
std::unique_ptr<SlamBackEnd> makeBackEnd(const odometry::Parameters &parameters, void *context,
    slam::DebugPublisher *publisher, std::shared_ptr<slam::MapSuccession> succession = nullptr);

// The same around a given channel (tests).
std::unique_ptr<SlamBackEnd> makeBackEnd(const odometry::Parameters &parameters, std::unique_ptr<Channel> channel);

} // namespace aft
} // namespace kelvaro

#endif
