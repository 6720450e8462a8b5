// A debug interface that publishes nothing: tests override only the calls
// they listen to.

#ifndef KELVARO_TESTS_SUPPORT_QUIET_DEBUG_API_HPP
#define KELVARO_TESTS_SUPPORT_QUIET_DEBUG_API_HPP

#include <array>
#include <memory>
#include <vector>

#include "odometry/sync/debug_api.hpp"
#include "tracker/debug_publisher.hpp"

namespace kelvaro {
namespace test {

// The odometry's own publications, not looked at: without a publisher the
// session connects no SLAM publisher either, so a test that listens to SLAM
// returns this one from `publisher()`.
class SilentOdometryPublisher : public odometry::DebugPublisher {
public:
    void publishTracks(const std::vector<tracker::Feature> &) override {}
};

class QuietDebugApi : public odometry::DebugAPI {
public:
    odometry::DebugPublisher *publisher() override { return nullptr; }
    std::unique_ptr<slam::DebugPublisher> slamDebugPublisher(int, int, int) override { return nullptr; }
    void publishSample(const odometry::SyncedSample &, const std::vector<slam::PoseSampleMaybeWgs> &,
        const std::vector<odometry::SampleSync::Trigger> &) override {}
    void frameProcessed() override {}
    odometry::DebugChannel *channel(int) override { return nullptr; }
    void publishStatus(int) override {}
    void publishPose(double, const std::array<double, 3> &, const std::array<double, 4> &) override {}
    void publishMotion(const std::array<float, 3> &, const std::array<float, 3> &) override {}
    void publishGlobalOrigin(double, double) override {}
};

} // namespace test
} // namespace kelvaro

#endif
