#include "util/sac/sampler.hpp"

#include <algorithm>
#include <cmath>

#include "util/error.hpp"

namespace kelvaro {
namespace util {
namespace sac {

namespace {

// Appends `count` distinct indices below `range` that are not yet in `sample`.
void drawDistinct(RandomGenerator &rng, std::size_t range, int count, std::vector<int> &sample) {
    KELVARO_ASSERT(range >= sample.size() + std::size_t(count), 7302);
    for (int k = 0; k < count;) {
        const int index = static_cast<int>(rng.uniformIndex(static_cast<std::uint32_t>(range)));
        if (std::find(sample.begin(), sample.end(), index) != sample.end()) continue;
        sample.push_back(index);
        ++k;
    }
}

class RandomSamplerImpl : public Sampler {
public:
    RandomSamplerImpl(int sampleSize, std::shared_ptr<RandomGenerator> rng)
        : sampleSize_(sampleSize), rng_(std::move(rng)) {}

    void initialize(std::size_t dataCount) override { dataCount_ = dataCount; }

    void sample(std::vector<int> &sample) override {
        sample.clear();
        drawDistinct(*rng_, dataCount_, sampleSize_, sample);
    }

private:
    int sampleSize_;
    std::shared_ptr<RandomGenerator> rng_;
    std::size_t dataCount_ = 0;
};

// Progressive sampling (PROSAC, Chum and Matas 2005). With m the sample size
// and N the data count, the k-th sample is drawn from the n best data, where n
// grows as the count of samples t passes the growth schedule
//   T_m = T_N * prod_{i<m} (m - i) / (N - i),  T_{n+1} = T_n (n + 1) / (n + 1 - m),
//   T'_m = 1,  T'_{n+1} = T'_n + ceil(T_{n+1} - T_n).
// Until n's share of samples is spent a sample is the n-th datum plus m - 1
// of the n - 1 better ones; afterwards m uniform of the n best.
class ProsacSamplerImpl : public Sampler {
public:
    ProsacSamplerImpl(int sampleSize, std::shared_ptr<RandomGenerator> rng)
        : sampleSize_(sampleSize), rng_(std::move(rng)) {}

    void initialize(std::size_t dataCount) override {
        dataCount_ = dataCount;
        const std::size_t m = static_cast<std::size_t>(sampleSize_);
        subsetSize_ = std::min(m, dataCount);
        sampleCount_ = 0;
        growthTarget_ = 1.0;
        meanSamples_ = SAMPLE_BUDGET;
        for (std::size_t i = 0; i < m && i < dataCount; ++i) {
            meanSamples_ *= double(m - i) / double(dataCount - i);
        }
    }

    void sample(std::vector<int> &sample) override {
        const std::size_t m = static_cast<std::size_t>(sampleSize_);
        ++sampleCount_;
        if (double(sampleCount_) >= growthTarget_ && subsetSize_ < dataCount_) {
            ++subsetSize_;
            const double next = meanSamples_ * double(subsetSize_) / double(subsetSize_ - m);
            growthTarget_ += std::ceil(next - meanSamples_);
            meanSamples_ = next;
        }
        sample.clear();
        if (growthTarget_ < double(sampleCount_) || subsetSize_ <= m) {
            drawDistinct(*rng_, subsetSize_, sampleSize_, sample);
        } else {
            sample.push_back(static_cast<int>(subsetSize_ - 1));
            drawDistinct(*rng_, subsetSize_ - 1, sampleSize_ - 1, sample);
        }
    }

private:
    // Samples a plain RANSAC would spend on all data; sets the schedule's pace.
    static constexpr double SAMPLE_BUDGET = 200000.0;

    int sampleSize_;
    std::shared_ptr<RandomGenerator> rng_;
    std::size_t dataCount_ = 0;
    std::size_t subsetSize_ = 0;    // n
    std::uint64_t sampleCount_ = 0; // t
    double meanSamples_ = 0;        // T_n
    double growthTarget_ = 1;       // T'_n
};

} // namespace

std::unique_ptr<Sampler> Sampler::build(SamplingKind kind, int sampleSize,
    std::shared_ptr<RandomGenerator> rng) {
    KELVARO_ASSERT(sampleSize >= 1 && rng, 7303);
    if (kind == SamplingKind::PROSAC) {
        return std::make_unique<ProsacSamplerImpl>(sampleSize, std::move(rng));
    }
    return std::make_unique<RandomSamplerImpl>(sampleSize, std::move(rng));
}

} // namespace sac
} // namespace util
} // namespace kelvaro
