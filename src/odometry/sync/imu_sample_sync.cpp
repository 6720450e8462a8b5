/*
 * Merges two separately arriving streams into pairs, using one time-ordered heap for each. Adding
 * only stores a sample under the lock; popPair does the matching, one gyroscope sample per call.
 * It waits until enough gyroscope samples are buffered and the accelerometer data reaches the
 * oldest of them, then discards accelerometer samples too old for later pairs.
 */
#include "odometry/sync/imu_sample_sync.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

struct TimedSample {
    double time;
    Eigen::Vector3d value;
};

// priority_queue keeps its greatest element on top, so comparing with > puts the earliest time
// there.
struct LaterFirst {
    bool operator()(const TimedSample &a, const TimedSample &b) const { return a.time > b.time; }
};

using MinHeap = std::priority_queue<TimedSample, std::vector<TimedSample>, LaterFirst>;

class ImuSampleSyncImplementation : public ImuSampleSync {
public:
    explicit ImuSampleSyncImplementation(const Parameters &parameters) : parameters(parameters) {}

    void addFollower(double time, const Eigen::Vector3d &value) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The first sample sets the maximum outright, so the initial 0 never counts, even against
        // negative times.
        followerMaxTime = followerQueue.empty() ? time : std::max(followerMaxTime, time);
        followerQueue.push({time, value});
        if (followerQueue.size() > longQueueLimit()) {
            util::warnf("Long sample sync follower queue %zu", followerQueue.size());
        }
    }

    void addLeader(double time, const Eigen::Vector3d &value) override {
        std::lock_guard<std::mutex> lock(mutex);
        leaderQueue.push({time, value});
        if (leaderQueue.size() > longQueueLimit()) {
            util::warnf("Long sample sync leader queue %zu", leaderQueue.size());
        }
    }

    bool popPair(ImuPair &pair) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Holding back this many samples lets one that arrives late still sort into place. The
        // empty test covers a buffer size of 0.
        if (leaderQueue.empty() || leaderQueue.size() < parameters.odometry.imuSyncLeaderBufferSize) return false;
        // The search below pops one sample and then reads the next, so it needs two.
        if (followerQueue.size() < 2) return false;
        const double t = leaderQueue.top().time;
        if (!(t <= followerMaxTime)) return false;

        const TimedSample leader = leaderQueue.top();
        leaderQueue.pop();
        pair.time = leader.time;
        pair.gyroscope = leader.value;

        TimedSample chosen = followerQueue.top();
        // A gyroscope sample no later than the oldest accelerometer sample takes that one, and
        // nothing is removed.
        if (t > chosen.time) {
            while (true) {
                const TimedSample earlier = followerQueue.top();
                followerQueue.pop();
                const TimedSample &next = followerQueue.top();
                // For t = 1.004 between 1.000 and 1.005 the later sample wins; on a tie the
                // earlier one does. The choice is copied before the push, which may move the
                // element that next refers to.
                if (next.time >= t) {
                    // The two samples bracket t: take the nearer, keep both.
                    chosen = (std::abs(next.time - t) < std::abs(earlier.time - t)) ? next : earlier;
                    followerQueue.push(earlier);
                    break;
                }
                if (followerQueue.size() == 1) {
                    // Never empty the queue: the last sample stays for later pairs.
                    chosen = earlier;
                    break;
                }
            }
        }
        pair.accelerometerTime = chosen.time;
        pair.accelerometer = chosen.value;
        return true;
    }

private:
    // Only a warning level, nothing is dropped: a buffer size of 10 warns from 521 queued samples
    // on.
    std::size_t longQueueLimit() const { return 2 * static_cast<std::size_t>(parameters.odometry.imuSyncLeaderBufferSize) + 500; }

    const Parameters &parameters;
    std::mutex mutex;
    double followerMaxTime = 0;
    MinHeap leaderQueue;
    MinHeap followerQueue;
};

} // namespace

std::unique_ptr<ImuSampleSync> createImuSampleSync(const Parameters &parameters) {
    return std::make_unique<ImuSampleSyncImplementation>(parameters);
}

} // namespace odometry
} // namespace kelvaro
