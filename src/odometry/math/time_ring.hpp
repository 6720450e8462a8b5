#ifndef KELVARO_ODOMETRY_MATH_TIME_RING_HPP
#define KELVARO_ODOMETRY_MATH_TIME_RING_HPP

#include <cstddef>
#include <vector>

namespace kelvaro {
namespace odometry {

// Fixed-capacity ring of times; a push into a full ring overwrites the oldest.
class TimeRing {
public:
    // capacity must be at least 1.
    explicit TimeRing(std::size_t capacity);

    void push(double value);
    std::size_t count() const { return filled; }
    std::size_t capacity() const { return values.size(); }
    // Both need count() > 0.
    double newest() const;
    double oldest() const;

private:
    std::vector<double> values;
    std::size_t next = 0;
    std::size_t filled = 0;
};

} // namespace odometry
} // namespace kelvaro

#endif
