#ifndef KELVARO_TESTS_SUPPORT_SIDE_BY_SIDE_RUNS_HPP
#define KELVARO_TESTS_SUPPORT_SIDE_BY_SIDE_RUNS_HPP

// Several configurations of the odometry on one synthetic sequence, as users
// run it: each through its own odometry control (the configuration applied
// as text over the defaults, the IMU's datasheet figures in it, processing
// on the calling thread), fed the same IMU samples and frames, each frame
// rendered once. Every output is kept beside the true state at its time.

#include <memory>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"
#include "support/trajectory_errors.hpp"

namespace kelvaro {
namespace test {

struct SideBySideRun {
    std::string name;
    odometry::Parameters parameters;
    EstimatesAndTruth poses;
    double cpuSeconds = 0; // the calling thread's, feeding and closing this run
    std::string error;     // the control could not be built: what it said
};

// A configuration's parameters for the sequence: `yaml` over the defaults,
// stereo tracking for a two-camera rig, the sequence's IMU figures, and the
// odometry on the calling thread.
odometry::Parameters sideBySideParameters(const std::string &yaml, const SyntheticSequence &sequence);

// Plays the first `frameLimit` frames (all when negative) into every run.
void runSideBySide(SyntheticSequence &sequence, std::vector<std::unique_ptr<SideBySideRun>> &runs,
    int frameLimit = -1);

} // namespace test
} // namespace kelvaro

#endif
