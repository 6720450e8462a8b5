/*
 * Turns barometer pressure or ready-made altitudes into altitudes in line with an outside
 * reference and writes them to the sample being processed. Calls to calibrate() pass reference
 * altitudes to two optional parts: the pressure conversion, which takes one reference as its base
 * point, and a scalar Kalman filter, which tracks the difference between barometer and reference.
 * process() picks the altitude, advances the filter, adds the altitude and then subtracts the
 * bias. References and samples may arrive in either order; both parts hold on to the earlier one
 * and pair it with the other if their times differ by no more than the window.
 */
#include "odometry/sensors/barometer.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "odometry/sensors/heading_state.hpp"
#include "parameters/parameters.hpp"
#include "tracker/debug_publisher.hpp"
#include "util/constant_tables.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

BarometerState::~BarometerState() = default;
BarometerBiasKf::~BarometerBiasKf() = default;

namespace {

constexpr double STANDARD_PRESSURE_PA = 101325.0;
constexpr double STANDARD_TEMPERATURE_K = 288.15;
constexpr double TEMPERATURE_LAPSE_RATE = 0.0065; // K/m
constexpr double PRESSURE_EXPONENT = 0.19026666907849246;
// STANDARD_TEMPERATURE_K / TEMPERATURE_LAPSE_RATE in metres: 288.15 / 0.0065 = 44330.77.
constexpr double STANDARD_ALTITUDE_SCALE = 44330.76923076923;
// A reference that arrives sooner than this after a calibration is ignored.
constexpr double RECALIBRATION_INTERVAL = 5.0;
// The bias filter keeps at most one barometer altitude per this interval.
constexpr double RING_SAMPLE_INTERVAL = 0.05;
// Every variance entering the bias filter is multiplied by this (gains are
// unchanged).
constexpr double COVARIANCE_SCALE = 100.0;
// The ring is sized from the sample window; this bounds the allocation.
constexpr double MAX_RING_SIZE = 100000.0;

// Zero is allowed and demands equal timestamps; NaN and infinity are rejected because they would
// defeat the time comparisons and the ring size.
double checkedWindow(const Parameters &parameters) {
    const double window = parameters.odometry.auxiliarySampleMaxAge;
    if (!std::isfinite(window) || window < 0) {
        util::throwErrorf("auxiliarySampleMaxAge must be finite and not negative (current value %g)", window);
    }
    return window;
}

// Barometric formula relative to a calibration point. A reference and a sample that match in time
// fix the pressure, temperature and altitude of that point; until then addSample() returns
// nothing.
class BarometerStateImplementation : public BarometerState {
public:
    explicit BarometerStateImplementation(const Parameters &parameters)
        : parameters(parameters.odometry), window(checkedWindow(parameters)) {}

    std::optional<AltitudeSample> addSample(const BarometerSample &s) override {
        if (!(s.pressure > 0) || !std::isfinite(s.pressure) || !std::isfinite(s.time)) {
            if (!inBadRun) util::warn("Ignoring barometer samples with non-positive pressure");
            inBadRun = true;
            return std::nullopt;
        }
        inBadRun = false;
        lastSample = s;
        if (s.hasTemperature && s.temperature > 0 && std::isfinite(s.temperature)) lastTemperature = s.temperature;
        if (debugPublisher) {
            const float standard = static_cast<float>(
                (1.0 - std::pow(100.0 * s.pressure / STANDARD_PRESSURE_PA, PRESSURE_EXPONENT)) * STANDARD_ALTITUDE_SCALE);
            const double time = s.time;
            debugPublisher->publishRecord([time, standard](DebugPublisher::Output &out) {
                out.name = "barometer standard altitude";
                out.time = time;
                out.values = {{"altitude", standard}};
            });
        }
        // Must follow the assignment of lastSample, which calibrate() reads. The sample that
        // completes the calibration is also converted below and yields the reference altitude, as
        // its pressure ratio is 1.
        if (pendingReference && std::abs(pendingReference->time - s.time) <= window) calibrate();
        if (!calibration) return std::nullopt;
        const Calibration &c = *calibration;
        // The factor 100 brings the sample pressure to Pa. Calibrated with 1000 at 288.15 K and
        // 120 m, a sample of 999 gives 0.0001903 * 44330.77 + 120, about 128.4 m.
        const double altitude =
            (1.0 - std::pow(100.0 * s.pressure / c.pressure, PRESSURE_EXPONENT)) * (c.temperature / TEMPERATURE_LAPSE_RATE)
            + c.altitude;
        return AltitudeSample{s.time, static_cast<float>(altitude), 0.0};
    }

    void setReference(double altitude, double time) override {
        if (!std::isfinite(altitude) || !std::isfinite(time)) return;
        // calibration->time is the time of the reference used, not of the sample. With a
        // calibration at 100 s, a reference at 105 s is ignored and one at 105.1 s is accepted;
        // the negated form also ignores older references.
        if (calibration && !(time - calibration->time > RECALIBRATION_INTERVAL)) return;
        pendingReference = Reference{time, altitude};
        if (lastSample && std::abs(time - lastSample->time) <= window) calibrate();
    }

    bool isCalibrated() const override { return calibration.has_value(); }
    // Just the calibration is dropped. This also lifts the interval check, so the next finite
    // reference is accepted at once.
    void reset() override { calibration.reset(); }
    void setDebugPublisher(DebugPublisher *publisher) override { debugPublisher = publisher; }

private:
    struct Reference {
        double time;
        double altitude;
    };
    struct Calibration {
        double pressure;    // Pa
        double temperature; // K
        double altitude;    // m
        double time;
    };

    // Needs both lastSample and pendingReference, which the callers check. Clearing both means
    // that a later calibration needs a fresh reference and a fresh sample.
    void calibrate() {
        calibration = Calibration{
            100.0 * lastSample->pressure, lastTemperature.value_or(STANDARD_TEMPERATURE_K), pendingReference->altitude,
            pendingReference->time};
        pendingReference.reset();
        lastSample.reset();
    }

    const ParametersMain parameters;
    const double window;
    std::optional<Reference> pendingReference;
    std::optional<Calibration> calibration;
    std::optional<double> lastTemperature;
    std::optional<BarometerSample> lastSample;
    DebugPublisher *debugPublisher = nullptr;
    // One warning per run of unusable samples.
    bool inBadRun = false;
};

// A window of 1 s gives 20 + 2 = 22 slots and a window of 0 gives 2, so the ring has slots and the
// modulo operations are defined. min() acts on the double, before a huge value could overflow the
// cast.
std::size_t ringSize(const Parameters &parameters) {
    const double size = std::floor(checkedWindow(parameters) / RING_SAMPLE_INTERVAL) + 2.0;
    return static_cast<std::size_t>(std::min(size, MAX_RING_SIZE));
}

// One-state Kalman filter for b, the barometer altitude minus the reference altitude. References
// drive the updates; barometer altitudes are stored in the ring to be paired with them by time.
class BarometerBiasKfImpl : public BarometerBiasKf {
public:
    explicit BarometerBiasKfImpl(const Parameters &parameters)
        : window(checkedWindow(parameters)),
          outlierGate(parameters.odometry.barometerOutlierThreshold),
          ring(ringSize(parameters)),
          variance(square(parameters.odometry.barometerBiasInitialStd) * COVARIANCE_SCALE),
          processNoise(square(parameters.odometry.barometerBiasProcessStd) * COVARIANCE_SCALE) {}

    void predict(double t) override {
        // The first call just sets the clock, so dt is 0. Later, a time that runs backwards adds
        // no variance but still becomes the new base.
        if (!predictionStarted) {
            predictionStarted = true;
            lastPredictionTime = t;
        }
        const double dt = t - lastPredictionTime;
        lastPredictionTime = t;
        if (dt > 0) variance += dt * processNoise * dt;
    }

    void addReference(const AltitudeSample &r) override {
        updateWith(r);
        lastReference = r;
    }

    void addBarometer(const AltitudeSample &s) override {
        // Also drops samples older than the newest, which keeps the ring in time order for the
        // search.
        if (count > 0 && s.time - newest().time < RING_SAMPLE_INTERVAL) return;
        ring[writeIndex] = s;
        writeIndex = (writeIndex + 1) % ring.size();
        if (count < ring.size()) ++count;
        // Retries the stored reference until the first pair is found; from then on updates come
        // from addReference() alone.
        if (!calibrated && lastReference) updateWith(*lastReference);
    }

    bool correct(double &altitude) const override {
        if (!calibrated) return false;
        altitude -= b;
        return true;
    }

    bool isCalibrated() const override { return calibrated; }

    DebugRecord debugRecord() const override {
        DebugRecord r;
        r.time = lastPredictionTime;
        r.referenceAltitude = lastReference ? lastReference->altitude : 0.0f;
        r.barometerAltitude = count > 0 ? newest().altitude : 0.0f;
        r.correctedAltitude = r.barometerAltitude - b;
        return r;
    }

    double bias() const override { return b; }
    std::size_t ringCapacity() const override { return ring.size(); }
    std::size_t ringCount() const override { return count; }

private:
    static double square(double x) { return x * x; }

    // Needs count > 0. Adding ring.size() keeps the unsigned subtraction from wrapping when
    // writeIndex is 0.
    const AltitudeSample &newest() const { return ring[(writeIndex + ring.size() - 1) % ring.size()]; }

    void updateWith(const AltitudeSample &r) {
        if (count == 0) return;
        // Oldest to newest; the older entry wins ties.
        const std::size_t oldest = count < ring.size() ? 0 : writeIndex;
        const AltitudeSample *nearest = nullptr;
        double nearestDistance = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < count; ++i) {
            const AltitudeSample &entry = ring[(oldest + i) % ring.size()];
            const double distance = std::abs(entry.time - r.time);
            if (distance < nearestDistance) {
                nearestDistance = distance;
                nearest = &entry;
            }
        }
        if (!nearest || nearestDistance > window) return;
        const float difference = nearest->altitude - r.altitude;
        // The first pair sets the bias directly. y is then 0, so the pair passes the gate and the
        // update below just lowers the variance.
        if (!calibrated) {
            b = difference;
            calibrated = true;
        }
        const double R = (nearest->variance + r.variance) * COVARIANCE_SCALE;
        const double y = difference - b;
        // Tests the squared innovation against the 95 % chi-squared quantile, about 3.84 for one
        // degree of freedom. A threshold of 0 or less turns the test off. Unlike k, this ratio
        // depends on COVARIANCE_SCALE.
        if (outlierGate > 0 && y * y / (variance + outlierGate * R) > util::chiSquared95Quantile(1)) return;
        const double k = variance / (variance + R);
        // A zero-variance pair would divide 0 by 0; it carries no update.
        if (!std::isfinite(k)) return;
        // With variance 400 and R 100, k is 0.8: b moves 80 % of the way to the new difference and
        // the variance falls to 80.
        b += k * y;
        variance -= k * variance;
    }

    const double window;
    const double outlierGate;
    bool calibrated = false;
    bool predictionStarted = false;
    double lastPredictionTime = 0;
    std::optional<AltitudeSample> lastReference;
    std::vector<AltitudeSample> ring;
    std::size_t writeIndex = 0;
    std::size_t count = 0;
    double b = 0;
    double variance;
    double processNoise;
};

class BarometerImpl : public Barometer {
public:
    explicit BarometerImpl(const Parameters &parameters)
        : parameters(parameters),
          referenceNoise(createEkfUpdateUncertainty(1.0, parameters.odometry.barometerReferenceVariance)) {
        if (parameters.odometry.estimateBarometerBias) biasFilter = createBarometerBiasKf(parameters);
        if (parameters.odometry.useBarometerPressure && parameters.odometry.useAltitude) {
            state = createBarometerState(parameters);
        }
    }

    void reset() override {
        if (biasFilter) biasFilter = createBarometerBiasKf(parameters);
        if (state) state->reset();
    }

    void calibrate(double altitude, double time, double varianceScale) override {
        // A reference that is not a number would poison the bias for good.
        if (!std::isfinite(altitude) || !std::isfinite(time)) return;
        double variance = referenceNoise->variance(time);
        if (varianceScale > 0) variance *= varianceScale;
        if (biasFilter) biasFilter->addReference(AltitudeSample{time, static_cast<float>(altitude), variance});
        if (state) state->setReference(altitude, time);
        // Records that a usable reference arrived, even if neither part has paired it yet.
        calibrated = true;
    }

    bool isCalibrated() const override { return calibrated; }

    void process(SyncedSample &sample) override {
        std::optional<AltitudeSample> a;
        // Pressure takes precedence. While state is uncalibrated a stays empty, even if the sample
        // also carries an altitude.
        if (state && sample.hasBarometer) {
            a = state->addSample(sample.barometer);
        } else if (sample.hasAltitude) {
            a = sample.altitude;
        }
        if (a && !(std::isfinite(a->time) && std::isfinite(a->altitude))) a.reset();
        if (debugPublisher && a) {
            const AltitudeSample value = *a;
            debugPublisher->publishRecord([value](DebugPublisher::Output &out) {
                out.name = "barometer altitude";
                out.time = value.time;
                out.values = {{"altitude", value.altitude}};
            });
        }
        if (biasFilter) {
            // Runs before addBarometer(), which may perform an update with the variance grown to
            // this time, and runs for samples without an altitude too.
            biasFilter->predict(sample.time);
            if (a) {
                const double noise = parameters.odometry.altitudeUncertainty;
                // Adding before correcting lets the sample that completes the first pair be
                // corrected itself. The variance that came with the altitude is replaced by the
                // square of altitudeUncertainty.
                biasFilter->addBarometer(AltitudeSample{a->time, a->altitude, noise * noise});
                double v = a->altitude;
                if (biasFilter->correct(v)) {
                    const AltitudeSample corrected{a->time, static_cast<float>(v), -1.0};
                    sample.calibratedAltitude = corrected;
                    sample.hasCalibratedAltitude = true;
                    lastCorrected = corrected;
                }
            }
        } else if (a) {
            sample.calibratedAltitude = *a;
            sample.hasCalibratedAltitude = true;
        }
        if (debugPublisher) publishSecondRecord(sample);
    }

    std::optional<AltitudeSample> lastCorrectedAltitude() const override { return lastCorrected; }

    void setDebugPublisher(DebugPublisher *publisher) override {
        debugPublisher = publisher;
        if (state) state->setDebugPublisher(publisher);
    }

private:
    // The caller checks debugPublisher. The values are copied into the lambda, so it refers to
    // neither the sample nor the filter whenever the publisher runs it.
    void publishSecondRecord(const SyncedSample &sample) {
        const bool hasAltitude = sample.hasAltitude;
        const float altitude = sample.altitude.altitude;
        std::optional<BarometerBiasKf::DebugRecord> record;
        if (biasFilter && biasFilter->isCalibrated() && (sample.hasAltitude || sample.frameSet)) {
            record = biasFilter->debugRecord();
        }
        const double time = sample.time;
        debugPublisher->publishRecord([time, hasAltitude, altitude, record](DebugPublisher::Output &out) {
            out.name = "barometer bias";
            out.time = time;
            if (hasAltitude) out.values.push_back({"input altitude", altitude});
            if (record) {
                out.values.push_back({"reference altitude", record->referenceAltitude});
                out.values.push_back({"barometer altitude", record->barometerAltitude});
                out.values.push_back({"corrected altitude", record->correctedAltitude});
            }
        });
    }

    const Parameters &parameters;
    DebugPublisher *debugPublisher = nullptr;
    std::unique_ptr<BarometerBiasKf> biasFilter;
    std::unique_ptr<BarometerState> state;
    std::unique_ptr<EkfUpdateUncertainty> referenceNoise;
    std::optional<AltitudeSample> lastCorrected;
    bool calibrated = false;
};

} // namespace

// The barometer keeps a reference to parameters, which reset() and process() read, so they must
// outlive it.
std::unique_ptr<Barometer> createBarometer(const Parameters &parameters) {
    return std::make_unique<BarometerImpl>(parameters);
}

std::unique_ptr<BarometerState> createBarometerState(const Parameters &parameters) {
    return std::make_unique<BarometerStateImplementation>(parameters);
}

std::unique_ptr<BarometerBiasKf> createBarometerBiasKf(const Parameters &parameters) {
    return std::make_unique<BarometerBiasKfImpl>(parameters);
}

} // namespace odometry
} // namespace kelvaro
