// Time to detect AprilTag markers on one stereo 640x400 keyframe of the
// rendered room: with a known 0.2 m tag in view (detection, pose estimate,
// stereo refinement, landmark update) and with none.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include <Eigen/Geometry>

#include "slam/markers/april_tag.hpp"
#include "slam/map/map.hpp"
#include "support/marker_rig.hpp"
#include "tests/util/temp_dir.hpp"

namespace {

using namespace kelvaro;

void detectOnKeyFrame(benchmark::State &state) {
    const bool tagInView = state.range(0) != 0;
    const test::Tag tag{3, 0.2, util::SE3(Eigen::Vector3d(2.999, 0.3, 1.4), Eigen::Quaterniond(test::facingPlusX()))};
    kelvaro_test::TempDir dir;
    dir.write("tags.json", "[{\"id\": 3, \"size\": 0.2, \"family\": \"tagStandard41h12\", \"tagToWorld\": "
                           "[[0,0,1,2.999],[-1,0,0,0.3],[0,-1,0,1.4],[0,0,0,1]]}]");
    odometry::Parameters parameters;
    parameters.slam.markerDetection = true;
    parameters.slam.useLandmarks = true;
    parameters.slam.useVioAbsolutePrior = false;
    parameters.slam.aprilTagPath = dir / "tags.json";
    test::MarkerRig rig({tag});
    // 1.5 m from the tag, looking at it (or, turned round, at the bare wall
    // behind).
    const Eigen::Matrix3d R = tagInView ? test::facingPlusX()
                                        : Eigen::Matrix3d(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitZ()) * test::facingPlusX());
    const auto frames = rig.view(util::SE3(Eigen::Vector3d(1.5, 0.3, 1.4), Eigen::Quaterniond(R)), parameters);
    auto map = slam::Map::create();
    rig.addCameras(*map);
    map->beginKeyFrame(1);
    auto markers = slam::AprilTag::create(parameters, nullptr);
    for (auto _ : state) {
        markers->detect(*frames, *map);
        benchmark::DoNotOptimize(markers->detections(0).size());
    }
    if (markers->detections(0).size() != (tagInView ? 1u : 0u)) state.SkipWithError("unexpected detections");
}

} // namespace

BENCHMARK(detectOnKeyFrame)->ArgName("tagInView")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
