#ifndef KELVARO_ODOMETRY_SYNC_IMU_SAMPLE_SYNC_HPP
#define KELVARO_ODOMETRY_SYNC_IMU_SAMPLE_SYNC_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/sync/back_end.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;

// Pairs the gyroscope stream (leading) with the accelerometer stream: each
// gyroscope sample takes the accelerometer sample nearest to it in time.
// Thread-safe.
class ImuSampleSync {
public:
    virtual ~ImuSampleSync() = default;
    // An accelerometer sample.
    virtual void addFollower(double time, const Eigen::Vector3d &value) = 0;
    // A gyroscope sample.
    virtual void addLeader(double time, const Eigen::Vector3d &value) = 0;
    // The next pair in gyroscope time order; false when none is ready.
    virtual bool popPair(ImuPair &pair) = 0;
};

std::unique_ptr<ImuSampleSync> createImuSampleSync(const Parameters &parameters);

} // namespace odometry
} // namespace kelvaro

#endif
