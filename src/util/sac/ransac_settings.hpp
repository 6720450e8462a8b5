#ifndef KELVARO_UTIL_SAC_RANSAC_SETTINGS_HPP
#define KELVARO_UTIL_SAC_RANSAC_SETTINGS_HPP

#include <memory>
#include <vector>

#include "util/sac/random_generator.hpp"

namespace kelvaro {
namespace util {
namespace sac {

// Settings of one sample-consensus estimation. The generator is shared so that
// an estimator that is run repeatedly continues one random sequence.
struct RansacSettings {
    std::shared_ptr<RandomGenerator> rng; // required
    // A datum is an inlier when its residual is below this (in the
    // estimator's residual units, e.g. squared normalised reprojection error).
    double errorThreshold = 1.0;
    // Acceptable probability that no all-inlier sample is ever drawn; sets the
    // adaptive iteration bound.
    double failureProbability = 0.01;
    // A result with a smaller inlier share is a failure; when positive it also
    // caps the iteration bound from the start.
    double minInlierRatio = 0.0;
    int minIterations = 100;
    int maxIterations = 1000;
    // Truncated-residual cost (sum of residuals capped at the threshold)
    // instead of the outlier count.
    bool useMle = false;
};

// What an estimation found besides its model.
struct RansacSummary {
    std::vector<int> inliers; // indices of the final model's inliers, ascending
    int iterations = 0;
};

// Samples drawn to reach an all-inlier sample with probability
// 1 - failureProbability when the inlier ratio is `inlierRatio` and samples
// hold `sampleSize` data:
//   k = log(p_fail) / (log(1 - w^s) - eps),  eps = 2.220446049250313e-16,
// clamped to [minIterations, maxIterations]; minIterations when w >= 1.
int ransacIterationBound(double inlierRatio, int sampleSize, double failureProbability,
    int minIterations, int maxIterations);

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
