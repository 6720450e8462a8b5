#include "util/reading_jump.hpp"

#include <algorithm>

namespace kelvaro {
namespace util {

double ReadingJump::step(double dt, const Eigen::Vector3d &reading) {
    if (inJump) {
        seconds += dt;
        if ((reading - reference).norm() <= maxStep) {
            inJump = false;
        } else if (seconds > MAX_READING_JUMP_SECONDS) {
            inJump = false;
            lastedFrom = reference;
            lastedSeconds = 0.0;
            hasLastedFrom = true;
        }
    } else if (!endsLastedJump(dt, reading) && hasLast && (reading - last).norm() > maxStep) {
        inJump = true;
        reference = last;
        integral.setZero();
        seconds = dt;
    }
    last = reading;
    hasLast = true;
    if (!inJump) return 0.0;
    const double before = integral.squaredNorm();
    integral += (reading - reference) * dt;
    return std::max(0.0, integral.squaredNorm() - before);
}

bool ReadingJump::endsLastedJump(double dt, const Eigen::Vector3d &reading) {
    if (!hasLastedFrom) return false;
    lastedSeconds += dt;
    // Back, soon after, where the readings were before a jump that lasted:
    // the end of a long knock, not a new jump from the knocked readings.
    // Later, a step is judged afresh.
    const bool back = lastedSeconds <= MAX_READING_JUMP_SECONDS && (reading - lastedFrom).norm() <= maxStep;
    if (back || lastedSeconds > MAX_READING_JUMP_SECONDS) hasLastedFrom = false;
    return back;
}

void ReadingJump::settle(const Eigen::Vector3d &reading) {
    inJump = false;
    hasLastedFrom = false;
    last = reading;
    hasLast = true;
}

} // namespace util
} // namespace kelvaro
