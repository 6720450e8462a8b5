#ifndef KELVARO_ODOMETRY_SYNC_TIME_JUMP_FILTER_HPP
#define KELVARO_ODOMETRY_SYNC_TIME_JUMP_FILTER_HPP

// Tells a glitched timestamp of one input stream from a stream that really
// moved on: an isolated input far ahead of every other input is a glitch;
// several consecutive inputs that agree on the new times are followed.

#include <cstdint>

namespace kelvaro {
namespace odometry {

class TimeJumpFilter {
public:
    enum class Verdict {
        ACCEPT,   // the time continues the inputs
        GLITCH,   // far ahead of them: drop the input
        REANCHOR, // far ahead, confirmed by the inputs before it: take it, the stream moved on
    };

    // A time more than `maxJumpSeconds` ahead of the reference is a jump; the
    // `confirmations`-th consecutive jumped input, each within maxJumpSeconds
    // of the one before, is taken as the stream's new time.
    TimeJumpFilter(double maxJumpSeconds, int confirmations);

    // `reference`: the newest time accepted from any input stream; not finite
    // when there is none yet (every time is then accepted).
    Verdict check(double time, double reference);

private:
    const double maxJumpSeconds;
    const int confirmations;
    int suspects = 0;          // consecutive jumped inputs so far
    double lastSuspect = 0.0;  // time of the newest of them
};

} // namespace odometry
} // namespace kelvaro

#endif
