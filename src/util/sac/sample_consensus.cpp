#include "util/sac/sample_consensus.hpp"

namespace kelvaro {
namespace util {
namespace sac {

double sampleConsensusCost(const std::vector<double> &residuals, double threshold, bool useMle) {
    if (useMle) {
        double sum = 0;
        // Written so that a NaN residual counts as a capped one.
        for (double r : residuals) sum += r < threshold ? r : threshold;
        return sum;
    }
    std::size_t inliers = 0;
    for (double r : residuals) inliers += r < threshold;
    return double(residuals.size() - inliers);
}

} // namespace sac
} // namespace util
} // namespace kelvaro
