#include "odometry/barometer.hpp"

#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// Accepts reference altitudes and barometer samples. Pressure conversion and
// the bias filter are not part of this version, so no calibrated altitude
// leaves it and the filter never depends on it.
class BarometerImpl : public Barometer {
public:
    void reset() override {}
    void calibrate(double, double, double) override { calibrated = true; }
    bool isCalibrated() const override { return calibrated; }
    void process(SyncedSample &) override {}
    std::optional<AltitudeSample> lastCorrectedAltitude() const override { return std::nullopt; }
    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

private:
    DebugPublisher *debugPublisher = nullptr;
    bool calibrated = false;
};

} // namespace

std::unique_ptr<Barometer> createBarometer(const Parameters &) { return std::make_unique<BarometerImpl>(); }

} // namespace odometry
} // namespace kelvaro
