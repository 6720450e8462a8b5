/*
 * Turns a stream of timestamps into a rate through a fixed-size ring of positive gaps. addTime
 * writes a gap and drops the cached rate; the next estimate takes the median again and serves
 * repeated queries from the cache.
 */
#include "util/fps_estimator.hpp"

#include <algorithm>
#include <vector>

#include "util/error.hpp"

namespace kelvaro {
namespace util {
namespace {

class FpsEstimatorImpl : public FpsEstimator {
public:
    FpsEstimatorImpl(double nominalRate, std::size_t n) : intervals(n, 0.0), nominalRate(nominalRate) {
        scratch.reserve(n);
    }

    void addTime(double t) override {
        cacheValid = false;
        if (hasPrevious) {
            const double dt = t - previous;
            if (dt > 0.0) {
                // Once the ring is full this replaces the oldest gap: with n = 3 the fourth gap
                // lands in slot 0.
                intervals[writePosition] = dt;
                writePosition = (writePosition + 1) % intervals.size();
                if (count < intervals.size()) ++count;
            }
        }
        hasPrevious = true;
        previous = t;
    }

    double estimate() override {
        if (count < 2) return nominalRate;
        if (cacheValid) return cachedRate;
        // nth_element reorders its input, so it runs on a copy; the ring has to keep arrival
        // order. Gaps 0.04, 0.2, 0.05, 0.1 give index 2, hence 0.1 and a rate of 10.
        scratch.assign(intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(count));
        // Upper median for an even count.
        const auto median = scratch.begin() + static_cast<std::ptrdiff_t>(count / 2);
        std::nth_element(scratch.begin(), median, scratch.end());
        if (!(*median > 0.0)) return nominalRate;
        cachedRate = 1.0 / *median;
        cacheValid = true;
        return cachedRate;
    }

private:
    std::vector<double> intervals;
    std::size_t writePosition = 0;
    std::size_t count = 0;
    double nominalRate;
    bool hasPrevious = false;
    double previous = 0.0;
    bool cacheValid = false;
    double cachedRate = 0.0;
    std::vector<double> scratch;
};

} // namespace

std::unique_ptr<FpsEstimator> FpsEstimator::create(double nominalRate, std::size_t n) {
    KELVARO_ASSERT(n > 0, 14);
    return std::make_unique<FpsEstimatorImpl>(nominalRate, n);
}

} // namespace util
} // namespace kelvaro
