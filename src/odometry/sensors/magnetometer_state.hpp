#ifndef KELVARO_ODOMETRY_SENSORS_MAGNETOMETER_STATE_HPP
#define KELVARO_ODOMETRY_SENSORS_MAGNETOMETER_STATE_HPP

#include <memory>

#include <Eigen/Core>

#include "odometry/sync/back_end.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;
class DebugPublisher;

// Prepares magnetometer samples for the filter's magnetometer update: the
// field in IMU coordinates with the declination to use.
class MagnetometerState {
public:
    virtual ~MagnetometerState() = default;
    virtual MagnetometerRecord prepare(const MagnetometerSample &input) = 0;
};

std::unique_ptr<MagnetometerState> createMagnetometerState(const Parameters &parameters);

// Sends the measured and the expected field directions to a publisher
// (nothing without one). trailOrientation is the estimator's orientation at
// the record time, (w, x, y, z).
void publishMagnetometerDebug(
    const Parameters &parameters,
    const MagnetometerRecord &record,
    const Eigen::Vector3d &magnetometerBias,
    const Eigen::Vector4d &trailOrientation,
    DebugPublisher *publisher);

} // namespace odometry
} // namespace kelvaro

#endif
