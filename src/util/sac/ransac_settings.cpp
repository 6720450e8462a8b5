#include "util/sac/ransac_settings.hpp"

#include <algorithm>
#include <cmath>

namespace kelvaro {
namespace util {
namespace sac {

int ransacIterationBound(double inlierRatio, int sampleSize, double failureProbability,
    int minIterations, int maxIterations) {
    if (inlierRatio >= 1.0) return minIterations;
    const double allInlierProbability = std::pow(inlierRatio, sampleSize);
    const double bound = std::log(failureProbability)
        / (std::log(1.0 - allInlierProbability) - 2.220446049250313e-16);
    // The quotient can be huge (or NaN for a degenerate probability); clamp
    // in double before converting.
    if (!(bound < double(maxIterations))) return std::max(minIterations, maxIterations);
    if (bound < double(minIterations)) return minIterations;
    return static_cast<int>(bound);
}

} // namespace sac
} // namespace util
} // namespace kelvaro
