#ifndef KELVARO_ODOMETRY_BAROMETER_HPP
#define KELVARO_ODOMETRY_BAROMETER_HPP

#include <memory>
#include <optional>

#include "odometry/back_end.hpp"

namespace kelvaro {
namespace odometry {

struct Parameters;
class DebugPublisher;

// Reference altitudes in, calibration state out; what the EKF session uses.
class BarometerCalibration {
public:
    virtual void reset() = 0;
    // A reference altitude (metres) at a time; varianceScale > 0 scales the
    // reference variance.
    virtual void calibrate(double altitude, double time, double varianceScale) = 0;
    virtual bool isCalibrated() const = 0;
    virtual ~BarometerCalibration() = default;
};

// Turns barometer (or altitude) inputs of a synchronised sample into the
// sample's calibrated altitude.
class Barometer : public BarometerCalibration {
public:
    virtual void process(SyncedSample &sample) = 0;
    virtual std::optional<AltitudeSample> lastCorrectedAltitude() const = 0;
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

std::unique_ptr<Barometer> createBarometer(const Parameters &parameters);

} // namespace odometry
} // namespace kelvaro

#endif
