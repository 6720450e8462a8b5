/*
 * Judges each incoming sample by its distance from one reference value, the last sample taken as
 * real. Far samples wait as suspects until a near one discards them or enough of them confirm the
 * change. A single push can release several samples, so a caller has to pop until it gets false.
 */
#include "odometry/sync/imu_anomaly_filter.hpp"

#include <deque>
#include <utility>

namespace kelvaro {
namespace odometry {
namespace {

struct TimedVector {
    double time;
    Eigen::Vector3d value;
};

class ImuAnomalyFilterImpl : public ImuAnomalyFilter {
public:
    ImuAnomalyFilterImpl(double threshold, std::uint64_t count)
        : thresholdSquared(threshold * threshold), suspectLimit(count) {}

    void push(double time, const Eigen::Vector3d &value) override {
        const bool jump = hasReference && (value - reference.value).squaredNorm() > thresholdSquared;
        if (jump) {
            // With a limit of 3, three jumping samples are held and a fourth in a row releases all
            // four; with 0, each jump passes at once.
            if (suspects.size() >= suspectLimit) {
                // The change persisted: it is real, keep all of it.
                for (const TimedVector &s : suspects) accepted.push_back(s);
                suspects.clear();
                accepted.push_back({time, value});
            } else {
                suspects.push_back({time, value});
            }
        } else {
            suspects.clear();
            accepted.push_back({time, value});
        }
        // While a jump is pending the reference stays at the value before it, so every suspect is
        // measured against the same level.
        if (suspects.empty()) {
            reference = {time, value};
            hasReference = true;
        }
    }

    bool pop(double &time, Eigen::Vector3d &value) override {
        // Samples accepted earlier also wait while suspects are pending.
        if (!suspects.empty() || accepted.empty()) return false;
        time = accepted.front().time;
        value = accepted.front().value;
        accepted.pop_front();
        return true;
    }

private:
    const double thresholdSquared;
    const std::uint64_t suspectLimit;
    TimedVector reference{0.0, Eigen::Vector3d::Zero()};
    bool hasReference = false;
    std::deque<TimedVector> accepted;
    std::deque<TimedVector> suspects;
};

} // namespace

std::unique_ptr<ImuAnomalyFilter> createImuAnomalyFilter(double threshold, std::uint64_t count) {
    return std::make_unique<ImuAnomalyFilterImpl>(threshold, count);
}

} // namespace odometry
} // namespace kelvaro
