// IMU-rate front end: the work per IMU pair with an output at every pair and
// a back-end output (rebase with replay and blending) every 7 pairs, as with
// a 200 Hz IMU and 30 Hz frames.

#include <benchmark/benchmark.h>

#include "odometry/control/front_end.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"

namespace {

using namespace kelvaro;

void frontEndPerImuPair(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.odometry.outputAtImuTimes = true;
    parameters.odometry.frontEndSmoothing = true;
    auto frontEnd = odometry::createFrontEnd(parameters);
    odometry::ImuPair pair;
    pair.gyroscope = Eigen::Vector3d(0.1, -0.2, 0.05);
    pair.accelerometer = Eigen::Vector3d(0.3, 0.1, 9.8);
    odometry::Output base;
    base.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    base.setVelocity(Eigen::Vector3d(1, 0, 0));
    base.poseTrail = std::make_shared<std::vector<odometry::Output::PoseTrailPose>>(20);
    odometry::Output out;
    long k = 0;
    for (auto _ : state) {
        const double t = 0.005 * static_cast<double>(++k);
        if (k % 7 == 0) {
            base.time = t - 0.02;
            base.setPosition(Eigen::Vector3d(base.time + 0.001, 0, 0));
            frontEnd->addVioOutput(base);
        }
        pair.time = t;
        pair.accelerometerTime = t;
        frontEnd->addImuSample(pair);
        frontEnd->addTrigger(t, -1);
        while (frontEnd->popOutput(out)) benchmark::DoNotOptimize(out.pose.position);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(frontEndPerImuPair);

} // namespace
