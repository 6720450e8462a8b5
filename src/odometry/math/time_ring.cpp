/*
 * Stores times in a fixed vector where next is the slot push() writes and filled stops growing at
 * the capacity.
 */
#include "odometry/math/time_ring.hpp"

#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

TimeRing::TimeRing(std::size_t capacity) : values(capacity, 0.0) {
    KELVARO_ASSERT(capacity > 0, 5120);
}

void TimeRing::push(double value) {
    values[next] = value;
    next = (next + 1) % values.size();
    if (filled < values.size()) ++filled;
}

double TimeRing::newest() const {
    KELVARO_ASSERT(filled > 0, 5121);
    return values[(next + values.size() - 1) % values.size()];
}

// Until the ring is full slot 0 is the oldest; afterwards it is the slot to be overwritten next.
double TimeRing::oldest() const {
    KELVARO_ASSERT(filled > 0, 5121);
    return filled < values.size() ? values[0] : values[next];
}

} // namespace odometry
} // namespace kelvaro
