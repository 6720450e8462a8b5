// A full HESAI scan (32 x 2000 points) turned into a keyframe cloud, with and
// without normals, over a pose trail of twenty poses.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "odometry/sensors/lidar_point_cloud.hpp"
#include "odometry/sensors/point_cloud_handler.hpp"
#include "parameters/parameters.hpp"
#include "support/pose_inputs.hpp"
#include "util/lidar_sample.hpp"

namespace {

using namespace kelvaro;

// A cylinder of radius 8 m around the sensor, swept over 0.1 s.
util::LidarSample hesaiScan() {
    util::LidarSample scan;
    scan.model = odometry::HESAI_LIDAR_MODEL;
    scan.time = 0.9;
    for (int c = 0; c < odometry::HESAI_COLUMN_COUNT; ++c) {
        const double azimuth = 2 * M_PI * c / odometry::HESAI_COLUMN_COUNT;
        for (int r = 0; r < odometry::HESAI_RING_COUNT; ++r) {
            util::LidarSample::Point p;
            p.x = static_cast<float>(8 * std::cos(azimuth));
            p.y = static_cast<float>(8 * std::sin(azimuth));
            // Rings are 0.125 m apart in height, from -2 m for ring 0 to 1.875 m for ring 31.
            p.z = static_cast<float>(-2 + 0.125 * r);
            // All rings of a column share one time stamp. Times run from 0.8 s to just under the
            // scan time of 0.9 s and, as columns form the outer loop, never decrease along the
            // point list.
            p.time = 0.8 + 0.1 * c / odometry::HESAI_COLUMN_COUNT;
            p.intensity = 50;
            p.valid = 1;
            scan.points.push_back(p);
        }
    }
    return scan;
}

void buildCloud(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.tracker.pointCloudMaxDistance = 0; // no range limit
    // The benchmark argument selects the variant: 0 builds the cloud without normals, 1 with them.
    parameters.tracker.computePointCloudNormals = state.range(0) != 0;
    parameters.tracker.pointCloudNormalMaxDistance = 1.0f;
    odometry::LidarCalibration calibration;
    calibration.model = odometry::HESAI_LIDAR_MODEL;
    std::vector<double> times;
    // The poses span 0 to 0.95 s in steps of 0.05 s, so every point time of the scan lies inside
    // the trail and has a pose on either side or exactly at it.
    for (int i = 0; i < 20; ++i) times.push_back(0.05 * i);
    const test::ScriptedPoseTrail trail =
        test::ScriptedPoseTrail::fromTimes(times, [](double t) { return Eigen::Vector3d(t, 0.5 * t, 0); });
    const util::LidarSample scan = hesaiScan();
    // Both buffers live outside the loop, so storage grown in the first pass can be used again in
    // later ones.
    PointCloudData cloud;
    std::vector<odometry::LidarWorkRecord> work;
    for (auto _ : state) {
        odometry::buildLidarPointCloud(scan, Eigen::Matrix4d::Identity(), cloud, calibration, trail, parameters, work);
        benchmark::DoNotOptimize(cloud.positions.data());
    }
    state.counters["points"] = static_cast<double>(cloud.positions.size());
}
BENCHMARK(buildCloud)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
