/*
 * Sorts input times with a small running count: a time not too far ahead of the reference is
 * accepted and clears the suspects, while jumped times count up until enough of them agree.
 */
#include "odometry/sync/time_jump_filter.hpp"

#include <cmath>

#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

TimeJumpFilter::TimeJumpFilter(double maxJumpSeconds, int confirmations)
    : maxJumpSeconds(maxJumpSeconds), confirmations(confirmations) {
    KELVARO_ASSERT(maxJumpSeconds > 0 && confirmations >= 1, 71031);
}

TimeJumpFilter::Verdict TimeJumpFilter::check(double time, double reference) {
    if (!std::isfinite(reference) || time <= reference + maxJumpSeconds) {
        // Back with the other inputs: jumped inputs before were glitches.
        suspects = 0;
        return Verdict::ACCEPT;
    }
    // With maxJumpSeconds 5, a suspect at 100 is followed by 103, but not by 106 or 99.
    const bool follows = suspects > 0 && time > lastSuspect && time <= lastSuspect + maxJumpSeconds;
    suspects = follows ? suspects + 1 : 1;
    lastSuspect = time;
    if (suspects < confirmations) return Verdict::GLITCH;
    suspects = 0;
    return Verdict::REANCHOR;
}

} // namespace odometry
} // namespace kelvaro
