#include "util/reading_jump.hpp"

#include <algorithm>

namespace kelvaro {
namespace util {

double ReadingJump::step(double dt, const Eigen::Vector3d &reading) {
    if (inJump) {
        seconds += dt;
        if ((reading - reference).norm() <= maxStep || seconds > MAX_READING_JUMP_SECONDS) inJump = false;
    } else if (hasLast && (reading - last).norm() > maxStep) {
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

void ReadingJump::settle(const Eigen::Vector3d &reading) {
    inJump = false;
    last = reading;
    hasLast = true;
}

} // namespace util
} // namespace kelvaro
