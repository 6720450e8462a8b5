#ifndef KELVARO_TESTS_VIO_SLAM_LINK_LOOP_SCENE_HPP
#define KELVARO_TESTS_VIO_SLAM_LINK_LOOP_SCENE_HPP

// The factor-graph odometry with its SLAM side on the rendered loop, shared
// by the end-to-end test and the benchmark: the "factor-graph" preset with
// loop detection, and one turn of 20 m (radius 3.2 m, 16 s) and 3 s more,
// stereo, under way from the first sample, with a MEMS IMU whose noise is
// raised so that the odometry alone drifts.

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_presets.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace vio_slam_link_test {

inline odometry::Parameters factorGraphSlamParameters() {
    odometry::Parameters parameters;
    for (const odometry::ParameterPreset &preset : odometry::parameterPresets()) {
        if (digestMatches(preset.nameDigest, "factor-graph")) preset.apply(parameters);
    }
    parameters.tracker.useStereo = true;
    parameters.slam.loopClosureDetection = true;
    return parameters;
}

inline test::SequenceSettings loopSettings() {
    test::SequenceSettings settings;
    settings.cameraCount = 2;
    settings.motion = test::SequenceMotion::loop;
    settings.loopRadius = 3.2;
    settings.loopPeriod = 16.0;
    settings.duration = 19.0;
    settings.movingStart = true;
    settings.room.minCorner = Eigen::Vector3d(-7.0, -7.0, 0.0);
    settings.room.maxCorner = Eigen::Vector3d(7.0, 7.0, 3.0);
    // Noise well above the datasheet's.
    settings.imu.scaleDensities(10.0);
    return settings;
}

} // namespace vio_slam_link_test
} // namespace kelvaro

#endif
