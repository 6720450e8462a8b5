/*
 * Rotates magnetometer readings into IMU axes, picks the declination that goes with them, and can
 * send measured and expected field directions to a debug publisher. A world field supplied with
 * the sample takes priority over the declination parameter in both places. The record from prepare
 * carries that world field along, so the publishing function can make the same choice without
 * shared state.
 */
#include "odometry/sensors/magnetometer_state.hpp"

#include <array>
#include <cmath>

#include "odometry/math/quaternion.hpp"
#include "parameters/parameters.hpp"
#include "tracker/debug_publisher.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

// A NaN component counts as given.
bool anyNonZero(const Eigen::Vector3d &v) { return !(v(0) == 0.0 && v(1) == 0.0 && v(2) == 0.0); }

class MagnetometerStateImplementation : public MagnetometerState {
public:
    // The transpose serves as the inverse, which holds only while imuToMagnetometer is a pure
    // rotation. It is copied here, whereas the declination parameter is read again for each
    // sample.
    explicit MagnetometerStateImplementation(const Parameters &parameters)
        : parameters(parameters), magnetometerToImu(parameters.imuToMagnetometer.transpose()) {}

    MagnetometerRecord prepare(const MagnetometerSample &input) override {
        double declination = parameters.odometry.magneticDeclinationDegrees;
        const Eigen::Vector3d &world = input.worldMagneticField;
        // This is the angle from the +y axis towards +x: a field with x = 0.1 and y = 1 has an
        // atan2 of 84.3 degrees, giving a declination of 5.7.
        if (anyNonZero(world)) declination = 90.0 - std::atan2(world.y(), world.x()) * DEGREES_PER_RADIAN;
        if (declination == 0.0 && !warned) {
            util::warn("Assuming zero declination with magnetometer sample(s). For better accuracy, use "
                       "addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.");
            warned = true;
        }
        MagnetometerRecord record;
        record.time = input.time;
        record.field = magnetometerToImu * input.field;
        record.declinationDegrees = declination;
        record.worldMagneticField = world;
        return record;
    }

private:
    const Parameters &parameters;
    bool warned = false;
    const Eigen::Matrix3d magnetometerToImu;
};

std::array<float, 3> toFloats(const Eigen::Vector3d &v) {
    return {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())};
}

} // namespace

std::unique_ptr<MagnetometerState> createMagnetometerState(const Parameters &parameters) {
    return std::make_unique<MagnetometerStateImplementation>(parameters);
}

void publishMagnetometerDebug(const Parameters &parameters, const MagnetometerRecord &record,
    const Eigen::Vector3d &magnetometerBias, const Eigen::Vector4d &trailOrientation, DebugPublisher *publisher) {
    if (!publisher) return;
    // The bias comes off before the rotation, so it must be in the same axes as record.field.
    Eigen::Vector3d measured = quaternionToRotationMatrix(trailOrientation) * (record.field - magnetometerBias);
    // Scaled to unit length because only directions are published; a zero vector stays zero.
    if (measured.squaredNorm() > 0) measured /= measured.norm();
    Eigen::Vector3d expected;
    if (anyNonZero(record.worldMagneticField)) {
        expected = record.worldMagneticField;
        if (expected.norm() > 0) expected /= expected.norm();
    } else {
        const double a = headingToMathAngle(parameters.odometry.magneticDeclinationDegrees);
        expected = Eigen::Vector3d(std::cos(a), std::sin(a), 0.0);
    }
    publisher->publishMagnetometer(record.time, toFloats(measured), toFloats(expected));
}

} // namespace odometry
} // namespace kelvaro
