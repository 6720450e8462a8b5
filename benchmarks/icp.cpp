// Point-cloud registration of SLAM on rendered depth clouds of a room corner:
// preparing one cloud (normals, down-sampling) and running one point-to-plane
// registration, for clouds of about 10,000 and 50,000 points; and one
// multiway registration of a 30-keyframe depth path with a drifted return.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/registration/icp_impl.hpp"
#include "slam/map/map.hpp"
#include "slam/registration/multiway_registration.hpp"
#include "support/depth_scenes.hpp"
#include "util/point_cloud.hpp"

namespace {

using namespace kelvaro;

// The lambda builds the scene on the first call and the function-local static keeps it, so the
// benchmarks here share one room and pay for its set-up once.
const test::RoomScene &benchmarkRoom() {
    static const test::RoomScene scene([] {
        test::RoomSettings settings;
        settings.texelSize = 0.1;
        return settings;
    }());
    return scene;
}

// A depth image of about `points` pixels at 4:3, all of which see the room.
std::shared_ptr<util::PointCloud> cornerCloud(int points, const util::SE3 &camera) {
    // The width w solves w * (3/4 w) = points and the height is points / w rounded up, so the
    // image never has fewer pixels than asked for. 10,000 points give 115 x 87 = 10,005 pixels,
    // and 50,000 give 258 x 194 = 50,052.
    const int width = static_cast<int>(std::lround(std::sqrt(points * 4.0 / 3.0)));
    return test::depthCloud(benchmarkRoom(), camera, width, (points + width - 1) / width);
}

util::SE3 cornerCamera() {
    return test::lookingAlong(Eigen::Vector3d(0.5, 0.5, 1.6), Eigen::Vector3d(-1, -1, -0.5));
}

void BM_IcpPreparation(benchmark::State &state) {
    odometry::Parameters parameters;
    // The loop prepares the same cloud over and over, so a cached result would hide the work being
    // measured.
    parameters.slam.icpCacheKeyframeClouds = false;
    slam::ICPImpl icp(parameters, nullptr);
    auto cloud = cornerCloud(static_cast<int>(state.range(0)), cornerCamera());
    int prepared = 0;
    for (auto _ : state) {
        const pointmatch::DataPoints points = icp.toDataPoints(cloud);
        prepared = points.size();
        benchmark::DoNotOptimize(points.features.data());
    }
    state.counters["points"] = static_cast<double>(cloud->points.size());
    state.counters["prepared"] = prepared;
}
BENCHMARK(BM_IcpPreparation)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_IcpRegistration(benchmark::State &state) {
    odometry::Parameters parameters;
    slam::ICPImpl icp(parameters, nullptr);
    const util::SE3 first = cornerCamera();
    // The step is multiplied on the right, so it is taken in the first camera's own axes: a
    // translation of about 0.04 and a rotation of 0.05 rad (2.9 degrees). The axis is normalised
    // because AngleAxis expects a unit vector.
    const util::SE3 second =
        first * util::SE3(Eigen::Vector3d(0.03, -0.02, 0.02), Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d(1, 2, 3).normalized())));
    const int n = static_cast<int>(state.range(0));
    pointmatch::DataPoints reference = icp.toDataPoints(cornerCloud(n, first));
    // Each cloud is moved by the camera pose it was rendered from, so the two should nearly
    // coincide before registration starts.
    icp.applyTransformation(reference, first);
    pointmatch::DataPoints reading = icp.toDataPoints(cornerCloud(n, second));
    icp.applyTransformation(reading, second);
    bool accepted = false;
    for (auto _ : state) {
        util::SE3 correction;
        accepted = icp.alignAndVerify(reference, reading, 0.3f, 0.1f, false, "benchmark", correction);
        benchmark::DoNotOptimize(correction);
    }
    state.counters["prepared"] = reading.size();
    // Overwritten on every pass, so the counter gives the outcome of the last registration only.
    state.counters["accepted"] = accepted ? 1 : 0;
}
BENCHMARK(BM_IcpRegistration)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_MultiwayRegistration30(benchmark::State &state) {
    odometry::Parameters parameters;
    const util::SE3 drift(Eigen::Vector3d(0.06, -0.08, 0), Eigen::Quaterniond::Identity());
    bool optimized = false;
    for (auto _ : state) {
        // The registration works on the map it is handed, and a second run could start from poses
        // already corrected. Every pass therefore gets a new map with the same drift, made while
        // the clock is stopped.
        state.PauseTiming();
        auto map = test::depthPathMap(benchmarkRoom(), 30, 21, drift);
        auto multiway = slam::makeMultiwayRegistration(parameters);
        state.ResumeTiming();
        optimized = multiway->registerAndOptimize(*map);
    }
    state.counters["optimized"] = optimized ? 1 : 0;
}
BENCHMARK(BM_MultiwayRegistration30)->Unit(benchmark::kMillisecond);

} // namespace
