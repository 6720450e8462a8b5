#ifndef KELVARO_ODOMETRY_SENSORS_BAROMETER_HPP
#define KELVARO_ODOMETRY_SENSORS_BAROMETER_HPP

#include <cstddef>
#include <memory>
#include <optional>

#include "odometry/sync/back_end.hpp"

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

// Pressure to altitude with the standard atmosphere around a reference
// point: a known altitude matched with a barometer sample near its time.
class BarometerState {
public:
    virtual ~BarometerState();
    // The altitude of the sample (variance 0) once calibrated; samples with a
    // non-positive pressure give nothing and are not kept.
    virtual std::optional<AltitudeSample> addSample(const BarometerSample &sample) = 0;
    virtual void setReference(double altitude, double time) = 0;
    virtual bool isCalibrated() const = 0;
    // Forgets the calibration only.
    virtual void reset() = 0;
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

std::unique_ptr<BarometerState> createBarometerState(const Parameters &parameters);

// One-state Kalman filter of the barometric altitude minus the reference
// altitude.
class BarometerBiasKf {
public:
    struct DebugRecord {
        double time = 0;
        float referenceAltitude = 0;
        float barometerAltitude = 0;
        double correctedAltitude = 0;
    };

    virtual ~BarometerBiasKf();
    virtual void predict(double time) = 0;
    virtual void addReference(const AltitudeSample &sample) = 0;
    virtual void addBarometer(const AltitudeSample &sample) = 0;
    // Subtracts the bias; false before the bias is known.
    virtual bool correct(double &altitude) const = 0;
    virtual bool isCalibrated() const = 0;
    virtual DebugRecord debugRecord() const = 0;
    // Inspection: the bias (metres) and the ring's capacity and fill.
    virtual double bias() const = 0;
    virtual std::size_t ringCapacity() const = 0;
    virtual std::size_t ringCount() const = 0;
};

std::unique_ptr<BarometerBiasKf> createBarometerBiasKf(const Parameters &parameters);

} // namespace odometry
} // namespace kelvaro

#endif
