#ifndef KELVARO_UTIL_SAC_SAMPLE_CONSENSUS_HPP
#define KELVARO_UTIL_SAC_SAMPLE_CONSENSUS_HPP

#include <algorithm>
#include <limits>
#include <vector>

#include "util/sac/estimator.hpp"
#include "util/sac/ransac_settings.hpp"
#include "util/sac/sampler.hpp"

namespace kelvaro {
namespace util {
namespace sac {

// Quality of a model over all data (lower is better):
//   MLE:   sum_i min(r_i, threshold)
//   plain: N - #{i : r_i < threshold}
double sampleConsensusCost(const std::vector<double> &residuals, double threshold, bool useMle);

// The sample-consensus loop. The iteration bound starts at maxIterations, or
// at the bound for minInlierRatio when that is positive, and is lowered to the
// bound for the inlier ratio of every model that beats the best cost so far
// (when that ratio is at least sampleSize / N). The model of lowest cost wins,
// the first on ties. Succeeds when a model was found and its inlier ratio is
// at least minInlierRatio; the summary then lists its inliers (residual below
// the threshold). On failure `best` and the summary's inliers are unspecified.
template <typename E>
bool estimateBySampleConsensus(const E &estimator, const std::vector<typename E::Datum> &data,
    const RansacSettings &settings, Sampler &sampler, typename E::Model &best,
    RansacSummary &summary) {
    using Model = typename E::Model;
    summary.inliers.clear();
    summary.iterations = 0;
    const int sampleSize = estimator.sampleSize();
    const std::size_t n = data.size();
    if (sampleSize <= 0 || n < std::size_t(sampleSize)) return false;

    int bound = settings.maxIterations;
    if (settings.minInlierRatio > 0) {
        bound = ransacIterationBound(settings.minInlierRatio, sampleSize,
            settings.failureProbability, settings.minIterations, settings.maxIterations);
    }

    sampler.initialize(n);
    std::vector<int> indices;
    std::vector<typename E::Datum> sample;
    std::vector<Model> models;
    std::vector<double> residuals;
    double bestCost = std::numeric_limits<double>::infinity();
    bool found = false;
    const double minimalRatio = double(sampleSize) / double(n);
    for (int iteration = 0; iteration < bound; ++iteration) {
        ++summary.iterations;
        sampler.sample(indices);
        sample.clear();
        for (int index : indices) sample.push_back(data[index]);
        models.clear();
        if (!estimator.estimateModel(sample, models)) continue;
        for (const Model &model : models) {
            if (!estimator.validModel(model)) continue;
            estimator.residuals(data, model, residuals);
            const double cost = sampleConsensusCost(residuals, settings.errorThreshold, settings.useMle);
            if (!(cost < bestCost)) continue;
            bestCost = cost;
            best = model;
            found = true;
            std::size_t inlierCount = 0;
            for (double r : residuals) inlierCount += r < settings.errorThreshold;
            const double ratio = double(inlierCount) / double(n);
            if (ratio >= minimalRatio) {
                bound = std::min(bound, ransacIterationBound(ratio, sampleSize,
                    settings.failureProbability, settings.minIterations, settings.maxIterations));
            }
        }
    }
    if (!found) return false;

    estimator.residuals(data, best, residuals);
    for (std::size_t i = 0; i < n; ++i) {
        if (residuals[i] < settings.errorThreshold) summary.inliers.push_back(static_cast<int>(i));
    }
    return double(summary.inliers.size()) / double(n) >= settings.minInlierRatio;
}

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
