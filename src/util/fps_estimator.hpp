#ifndef KELVARO_UTIL_FPS_ESTIMATOR_HPP
#define KELVARO_UTIL_FPS_ESTIMATOR_HPP

#include <cstddef>
#include <memory>

namespace kelvaro {
namespace util {

// Rate of a timestamp stream: the reciprocal of the median of the last n
// positive intervals, or a nominal rate until two intervals are known.
// Not thread-safe.
class FpsEstimator {
public:
    virtual ~FpsEstimator() = default;
    // Timestamp in seconds. A repeated or backwards timestamp adds no interval
    // but becomes the reference for the next one.
    virtual void addTime(double t) = 0;
    // Per second.
    virtual double estimate() = 0;

    // n = 0 is an internal error.
    static std::unique_ptr<FpsEstimator> create(double nominalRate, std::size_t n);
};

} // namespace util
} // namespace kelvaro

#endif
