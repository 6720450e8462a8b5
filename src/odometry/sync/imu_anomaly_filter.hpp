#ifndef KELVARO_ODOMETRY_SYNC_IMU_ANOMALY_FILTER_HPP
#define KELVARO_ODOMETRY_SYNC_IMU_ANOMALY_FILTER_HPP

#include <cstdint>
#include <memory>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {

// Spike filter of one IMU stream: up to `count` samples that jump further
// than the threshold from the last accepted value and then come back are
// removed; a jump that persists longer is accepted with all its samples.
// Samples are released only when no decision is pending. One per stream,
// driven from that stream's input calls (no lock).
class ImuAnomalyFilter {
public:
    virtual ~ImuAnomalyFilter() = default;
    virtual void push(double time, const Eigen::Vector3d &value) = 0;
    // The oldest released sample; false when none.
    virtual bool pop(double &time, Eigen::Vector3d &value) = 0;
};

std::unique_ptr<ImuAnomalyFilter> createImuAnomalyFilter(double threshold, std::uint64_t count);

} // namespace odometry
} // namespace kelvaro

#endif
