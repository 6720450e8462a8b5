// Take-off mode on a whole synthetic run: the device rests, then moves; the
// filter must start only once the camera sees the motion, and then track.

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "odometry/control/control.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace takeoff_run {

TEST(TakeOffRun, StartsAfterTheRestAndTracks) {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = false;
    parameters.odometry.vioThread = false;
    parameters.odometry.useTakeOffInit = true;
    SequenceSettings settings;
    settings.cameraCount = 1;
    settings.restDuration = 3.0;
    settings.duration = 8.0;
    settings.intrinsics.width = 320;
    settings.intrinsics.height = 200;
    settings.intrinsics.focalLength = 200.0;
    settings.intrinsics.principalPointX = 159.5;
    settings.intrinsics.principalPointY = 99.5;
    settings.room.supersampling = 1;
    SyntheticSequence sequence(settings, parameters);

    struct Tracked {
        double time;
        Eigen::Vector3d position;
        Eigen::Vector3d velocity;
    };
    std::vector<Tracked> tracked;
    auto control = odometry::createControl(
        parameters,
        [&](const odometry::Output &o) {
            if (odometry::toApiTrackingStatus(o.status) != odometry::ApiTrackingStatus::TRACKING) return;
            tracked.push_back({o.time, o.getPosition(), o.getVelocity()});
        },
        nullptr);
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            control->addGyro(s.time, s.gyroscope);
            control->addAcc(s.time, s.accelerometer);
        },
        [&](int k) { control->addFrameSet(sequence.frameSet(k, parameters)); });
    control.reset();

    ASSERT_GT(tracked.size(), 50u);
    // Until the take-off only the pre-initialisation output could appear, and
    // without a global pose there is none.
    std::printf("take-off run: first tracking output at %.3f s, %zu outputs\n", tracked.front().time, tracked.size());
    EXPECT_GT(tracked.front().time, settings.restDuration);
    EXPECT_LT(tracked.front().time, settings.restDuration + settings.rampDuration + 1.0);
    // The start assumes rest at the oldest frame of the window, which a smooth
    // ramp into motion does not quite give; a second later the speed follows
    // the truth.
    double worst = 0;
    for (const Tracked &t : tracked) {
        if (t.time < tracked.front().time + 1.0) continue;
        worst = std::max(worst, std::abs(t.velocity.norm() - sequence.truth(t.time).velocity.norm()));
    }
    EXPECT_LT(worst, 0.1);
    EXPECT_GT(sequence.frameTime(sequence.frameCount() - 1) - tracked.back().time, -1e-9);
    EXPECT_LT(sequence.frameTime(sequence.frameCount() - 1) - tracked.back().time, 0.1);
}

} // namespace takeoff_run
} // namespace test
} // namespace kelvaro
