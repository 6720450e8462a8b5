#ifndef KELVARO_SLAM_VIO_SLAM_CHANNEL_HPP
#define KELVARO_SLAM_VIO_SLAM_CHANNEL_HPP

// Carries messages from the factor-graph VIO side to its SLAM side and the
// SLAM side's responses back. It owns the SLAM side. With `slamOwnThread`
// the SLAM step runs on a worker thread of the channel, fed from a fixed pool
// of reusable message slots (`slamMaxQueuedInputs` of them with
// `slamLimitQueuedInputs`, else one); otherwise it runs inside `post`.
//
// Threads: `post`, `fetch` and both callbacks run on the caller's thread
// (the odometry thread), one call at a time. No callback and no SLAM step
// runs under a lock of the channel.

#include <functional>
#include <memory>

#include "odometry/factor_graph/vio_slam_messages.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace slam {
class MapSuccession;
}

namespace aft {

class SyncSlam;

class Channel {
public:
    using Fill = std::function<void(VioToSlamMessage &)>;
    using Use = std::function<void(const SlamToVioResponse &)>;

    // Stops the SLAM side (a step under way finishes; queued messages are
    // dropped) and destroys it, which runs its end-of-run work.
    virtual ~Channel() = default;
    // Makes a free message ready through `fill` (which must write the whole
    // message) and hands it to the SLAM side. Waits while every slot is in
    // use. Always true; after the SLAM side stopped on a failure, `fill` is
    // not called and nothing is queued.
    virtual bool post(const Fill &fill) = 0;
    // Hands the newest finished response, not yet handed out, to `use` and
    // returns true. Otherwise false, or with `mayWait`: the asynchronous
    // channel waits for the next response (false at once when the SLAM side
    // has stopped), the synchronous one throws "Kelvaro error: x:56". The
    // response handed to `use` stays unchanged until `use` returns.
    virtual bool fetch(const Use &use, bool mayWait) = 0;
};

// Takes the SLAM side (destroyed with the channel, also when construction
// fails). The asynchronous channel keeps a reference to `parameters` for its
// worker's start; with no slot it throws "Kelvaro error: x:128".
// With a succession (the odometry starts again after tracking losses), the
// SLAM side replaces the map waiting there at its first step, and when the
// channel goes away it waits there in turn instead of finishing its run; one
// that never stepped holds no map and goes without writing anything.
std::unique_ptr<Channel> makeChannel(std::unique_ptr<SyncSlam> slam, const odometry::Parameters &parameters,
    std::shared_ptr<slam::MapSuccession> succession = nullptr);

// The number of message slots the asynchronous channel gets from these
// settings (0: it cannot be built).
unsigned channelSlotCount(const odometry::Parameters &parameters);

} // namespace aft
} // namespace kelvaro

#endif
