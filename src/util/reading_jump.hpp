#ifndef KELVARO_UTIL_READING_JUMP_HPP
#define KELVARO_UTIL_READING_JUMP_HPP

// The one rule by which the filter, the IMU pre-integration and the
// factor-graph session tell a knocked or glitching IMU reading from motion.

#include <Eigen/Core>

namespace kelvaro {
namespace util {

// Consecutive specific forces of a moving device differ by less than this
// (m/s^2); about 3 g within one sample interval is a glitch or a shock.
constexpr double MAX_ACCELEROMETER_STEP = 30.0;
// Consecutive rates of a hand-held or vehicle-borne device differ by less
// than this (rad/s); more within one sample interval is a glitch or a knock.
constexpr double MAX_GYROSCOPE_STEP = 10.0;
// Readings that stay that far off for longer than this (s) are motion.
constexpr double MAX_READING_JUMP_SECONDS = 0.1;

// Readings of one sensor that jumped farther from the last sound one than
// any sampled motion does (a glitch, or a shock the sensor's bandwidth does
// not resolve). The jump ends when a reading comes back within the step of
// the sound one, or when it has lasted MAX_READING_JUMP_SECONDS: a change
// that lasts is motion, and the readings are trusted again; readings coming
// back to where they were before it, within that limit again, are trusted
// too (the end of a long knock). Not thread-safe.
class ReadingJump {
public:
    // maxStep: MAX_ACCELEROMETER_STEP or MAX_GYROSCOPE_STEP.
    explicit ReadingJump(double maxStep) : maxStep(maxStep) {}

    // Takes the reading that follows the previous one by dt seconds (>= 0).
    // Returns what the jumped readings added to the square of their integral
    // relative to the sound reading (per axis: a velocity variance in
    // (m/s)^2 for the accelerometer, an angle variance in rad^2 for the
    // gyroscope); 0 outside a jump.
    double step(double dt, const Eigen::Vector3d &reading);

    // Ends any jump in progress and takes the reading as sound, as for a
    // device known to be at rest.
    void settle(const Eigen::Vector3d &reading);

    bool active() const { return inJump; }
    // The reading before the jump in progress, else the last one.
    const Eigen::Vector3d &soundReading() const { return inJump ? reference : last; }

private:
    // Whether the reading comes back where the readings were before a jump
    // that lasted beyond the limit, within the limit after it ended.
    bool endsLastedJump(double dt, const Eigen::Vector3d &reading);

    const double maxStep;
    Eigen::Vector3d last = Eigen::Vector3d::Zero();
    bool hasLast = false;
    bool inJump = false;
    Eigen::Vector3d reference = Eigen::Vector3d::Zero();
    // The reading before the last jump that lasted beyond the limit, and
    // the time since that jump ended.
    Eigen::Vector3d lastedFrom = Eigen::Vector3d::Zero();
    double lastedSeconds = 0.0;
    bool hasLastedFrom = false;
    // Integral of the jumped readings relative to the reference.
    Eigen::Vector3d integral = Eigen::Vector3d::Zero();
    double seconds = 0.0;
};

} // namespace util
} // namespace kelvaro

#endif
