#ifndef KELVARO_TESTS_FACTOR_GRAPH_FACTOR_GRAPH_RUN_HPP
#define KELVARO_TESTS_FACTOR_GRAPH_FACTOR_GRAPH_RUN_HPP

// What the factor-graph end-to-end tests share: the "factor-graph" preset
// without its SLAM side, and the rendered stereo walk under way from the
// first sample (the sequence's datasheet-level IMU with initial biases).

#include <gtest/gtest.h>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_presets.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace factor_graph_test {

inline odometry::Parameters factorGraphParameters() {
    odometry::Parameters parameters;
    for (const odometry::ParameterPreset &preset : odometry::parameterPresets()) {
        if (digestMatches(preset.nameDigest, "factor-graph")) preset.apply(parameters);
    }
    EXPECT_TRUE(parameters.slam.useFactorGraphBackEnd);
    parameters.slam.useSlam = false;
    parameters.tracker.useStereo = true;
    return parameters;
}

inline test::SequenceSettings stereoWalk(double seconds) {
    test::SequenceSettings settings;
    settings.cameraCount = 2;
    settings.duration = seconds;
    settings.movingStart = true;
    return settings;
}

} // namespace factor_graph_test
} // namespace kelvaro

#endif
