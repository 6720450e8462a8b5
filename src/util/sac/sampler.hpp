#ifndef KELVARO_UTIL_SAC_SAMPLER_HPP
#define KELVARO_UTIL_SAC_SAMPLER_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "util/sac/random_generator.hpp"

namespace kelvaro {
namespace util {
namespace sac {

enum class SamplingKind {
    RANDOM, // every sample uniform over all data
    PROSAC, // progressive: data are given best first, early samples favour them
};

// Draws the index samples of one estimation.
class Sampler {
public:
    virtual ~Sampler() = default;
    // Starts a new estimation over `dataCount` data.
    virtual void initialize(std::size_t dataCount) = 0;
    // Fills `sample` with sampleSize distinct indices below dataCount.
    virtual void sample(std::vector<int> &sample) = 0;

    // sampleSize must be at least 1; the generator stays shared.
    static std::unique_ptr<Sampler> build(SamplingKind kind, int sampleSize,
        std::shared_ptr<RandomGenerator> rng);
};

} // namespace sac
} // namespace util
} // namespace kelvaro

#endif
