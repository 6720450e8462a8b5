// Barometer: pressure-to-altitude calibration against reference altitudes and
// the bias filter between barometric and reference altitudes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "odometry/sensors/barometer.hpp"
#include "parameters/parameters.hpp"

namespace kelvaro {
namespace odometry {
namespace barometer_test {

// A float near 300 steps by about 0.00003, so this bound absorbs the rounding while still catching
// a wrong calibration.
constexpr double ALTITUDE_TOLERANCE = 1e-3; // metres (float storage)

// Sets only time and pressure. The temperature fields keep their defaults, so a test that needs a
// temperature has to fill them in itself.
BarometerSample pressureAt(double time, double hectopascals) {
    BarometerSample s;
    s.time = time;
    s.pressure = hectopascals;
    return s;
}

TEST(BarometerState, ReferenceAndSampleCalibrateOnlyWithinTheWindow) {
    const Parameters parameters;
    struct Case {
        // Sample time minus reference time in seconds; the sign also picks which of the two is
        // handed over first.
        double gap;
        bool calibrates;
    };
    // Brackets the limit from both sides: 1.2 s still calibrates and 1.3 s does not, whichever of
    // the two comes first.
    for (const Case &c : {Case{1.3, false}, Case{1.2, true}, Case{-1.2, true}, Case{-1.3, false}}) {
        SCOPED_TRACE(c.gap);
        auto state = createBarometerState(parameters);
        // Reference first, sample later (positive gap) or the other way round.
        if (c.gap > 0) {
            state->setReference(100.0, 10.0);
            state->addSample(pressureAt(10.0 + c.gap, 1000.0));
        } else {
            // With no reference there is no altitude yet, but the pressure is kept: for a gap of
            // -1.2 the reference at 11.2 s calibrates from this sample at 10 s without another one
            // arriving.
            EXPECT_FALSE(state->addSample(pressureAt(10.0, 1000.0)).has_value());
            state->setReference(100.0, 10.0 - c.gap);
        }
        EXPECT_EQ(state->isCalibrated(), c.calibrates);
    }
}

TEST(BarometerState, AltitudeFollowsTheStandardAtmosphereAroundTheReference) {
    const Parameters parameters;
    auto state = createBarometerState(parameters);
    EXPECT_FALSE(state->addSample(pressureAt(0.0, 1000.0)).has_value()) << "no reference yet";
    state->setReference(250.0, 0.5);
    // This sample completes the calibration and is converted by it at once, so its own pressure
    // maps to the reference altitude.
    const std::optional<AltitudeSample> same = state->addSample(pressureAt(1.0, 1000.0));
    ASSERT_TRUE(same.has_value());
    EXPECT_NEAR(same->altitude, 250.0, ALTITUDE_TOLERANCE);
    EXPECT_EQ(same->variance, 0.0);
    // About 8.4 m per hPa near sea level at 288.15 K.
    const std::optional<AltitudeSample> lower = state->addSample(pressureAt(1.1, 999.0));
    // The pressure ratio is taken against the calibrating sample, not against sea level: 0.999 to
    // the power 0.19027 is about 0.99981, which times 44331 m gives 8.44 m, so about 258.44 m.
    const double expected = (1.0 - std::pow(999.0 / 1000.0, 0.19026666907849246)) * (288.15 / 0.0065) + 250.0;
    EXPECT_NEAR(lower->altitude, expected, ALTITUDE_TOLERANCE);
    EXPECT_NEAR(lower->altitude - 250.0, 8.4, 0.1);
}

TEST(BarometerState, RecalibratesAtMostEveryFiveSeconds) {
    const Parameters parameters;
    auto state = createBarometerState(parameters);
    state->setReference(100.0, 0.0);
    state->addSample(pressureAt(0.0, 1000.0));
    // 4 s later: ignored, the old calibration stays.
    state->setReference(200.0, 4.0);
    // The pressure is the one first calibrated at 100 m, so any use of the new reference would
    // show as 200 m.
    EXPECT_NEAR(state->addSample(pressureAt(4.0, 1000.0))->altitude, 100.0, ALTITUDE_TOLERANCE);
    // 6 s later: recalibrates with the pressure of that sample.
    state->setReference(200.0, 6.0);
    // The changed pressure tells the outcomes apart: the old calibration would give about 184.7 m,
    // and the new reference paired with the old 1000 hPa about 284.7 m.
    EXPECT_NEAR(state->addSample(pressureAt(6.0, 990.0))->altitude, 200.0, ALTITUDE_TOLERANCE);
    state->reset();
    EXPECT_FALSE(state->isCalibrated());
}

TEST(BarometerState, UnusableReadingsAreIgnored) {
    const Parameters parameters;
    auto state = createBarometerState(parameters);
    state->setReference(100.0, 0.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    testing::internal::CaptureStderr();
    // NaN needs its own case because it compares false with everything, so a plain test for values
    // at or below zero would let it through.
    for (double p : {0.0, -5.0, nan}) {
        EXPECT_FALSE(state->addSample(pressureAt(0.0, p)).has_value());
        EXPECT_FALSE(state->isCalibrated());
    }
    // Three bad readings must leave exactly one line. Reading the capture also ends it, so later
    // output is not checked.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Ignoring barometer samples with non-positive pressure\n")
        << "one warning for the run";
    // Must not displace the valid reference of 100 m, which the next sample still calibrates
    // against.
    state->setReference(nan, 0.0);
    BarometerSample hot = pressureAt(0.1, 1000.0);
    hot.hasTemperature = true;
    hot.temperature = -10.0;
    EXPECT_TRUE(state->addSample(hot).has_value());
    // The negative temperature was not taken: 288.15 K is used.
    const double expected = (1.0 - std::pow(999.0 / 1000.0, 0.19026666907849246)) * (288.15 / 0.0065) + 100.0;
    // The second pressure is needed to see the temperature: at the calibrating pressure the height
    // term is zero whatever the temperature, while at 999 hPa 288.15 K gives about 108.44 m.
    EXPECT_NEAR(state->addSample(pressureAt(0.2, 999.0))->altitude, expected, ALTITUDE_TOLERANCE);
}

TEST(BarometerBiasKf, RingKeepsTwentySamplesPerSecondOverTheWindow) {
    const Parameters parameters;
    auto filter = createBarometerBiasKf(parameters);
    // At twenty samples per second, 25 slots span 1.25 s.
    EXPECT_EQ(filter->ringCapacity(), 25u);
    // Twenty per second means at least 0.05 s between stored samples, so those at 0, 0.08, 0.16,
    // 0.24 and 0.32 s stay.
    for (int k = 0; k < 10; ++k) filter->addBarometer(AltitudeSample{0.04 * k, 10.0f, 1e-4});
    EXPECT_EQ(filter->ringCount(), 5u) << "samples 0.04 s apart: every other one";
    // These are far enough apart to be stored, and there are more of them than slots, so the count
    // must stop at the capacity.
    for (int k = 0; k < 100; ++k) filter->addBarometer(AltitudeSample{1.0 + 0.1 * k, 10.0f, 1e-4});
    EXPECT_EQ(filter->ringCount(), 25u);
}

TEST(BarometerBiasKf, BiasStartsAtTheFirstDifferenceAndTheGateRejectsOutliers) {
    struct Case {
        double gate;
        double secondReference;
        bool updates;
    };
    // The bias starts at 12. A reference of 95 implies 112 - 95 = 17, a jump of 5; 101.99 implies
    // 10.01, a jump of 1.99. A gate of 1 rejects the first and accepts the second, so it is not a
    // plain limit in metres, and a negative gate lets even the jump of 5 through.
    for (const Case &c : {Case{-1.0, 95.0, true}, Case{1.0, 95.0, false}, Case{1.0, 101.99, true}}) {
        SCOPED_TRACE(testing::Message() << "gate " << c.gate << " reference " << c.secondReference);
        Parameters parameters;
        parameters.odometry.barometerOutlierThreshold = c.gate;
        auto filter = createBarometerBiasKf(parameters);
        double v = 110.0;
        EXPECT_FALSE(filter->correct(v));
        filter->predict(0.0);
        filter->addBarometer(AltitudeSample{0.0, 112.0f, 1e-4});
        // The times need not match: this reference at 0.1 s pairs with the barometer altitude at 0
        // s, giving 112 - 100 = 12.
        filter->addReference(AltitudeSample{0.1, 100.0f, 1e-3});
        ASSERT_TRUE(filter->isCalibrated());
        EXPECT_NEAR(filter->bias(), 12.0, 1e-6);
        filter->predict(1.0);
        filter->addBarometer(AltitudeSample{1.0, 112.0f, 1e-4});
        filter->addReference(AltitudeSample{1.0, static_cast<float>(c.secondReference), 1e-3});
        if (c.updates) {
            // Checks only that the estimate moved, since the size of the step depends on the
            // filter's noise settings.
            EXPECT_GT(std::abs(filter->bias() - 12.0), 1e-4);
        } else {
            EXPECT_NEAR(filter->bias(), 12.0, 1e-9);
        }
        // The value is corrected in place, so it is set again before the call; with the bias still
        // at 12 it becomes 98.
        v = 110.0;
        ASSERT_TRUE(filter->correct(v));
        EXPECT_NEAR(v, 110.0 - filter->bias(), 1e-12);
    }
}

TEST(Barometer, CorrectedAltitudeCarriesNoVarianceAndFollowsTheReference) {
    const Parameters parameters;
    auto barometer = createBarometer(parameters);
    SyncedSample sample;
    sample.time = 0.0;
    sample.hasBarometer = true;
    sample.barometer = pressureAt(0.0, 1000.0);
    barometer->process(sample);
    EXPECT_FALSE(sample.hasCalibratedAltitude) << "no reference yet";

    barometer->calibrate(300.0, 0.05, -1.0);
    // Calibrated without a further sample: the pressure processed at 0 s is paired with this
    // reference at 0.05 s.
    EXPECT_TRUE(barometer->isCalibrated());
    // A fresh sample, so that the altitude flag checked below can only come from this call.
    sample = SyncedSample();
    sample.time = 0.1;
    sample.hasBarometer = true;
    sample.barometer = pressureAt(0.1, 1000.0);
    barometer->process(sample);
    ASSERT_TRUE(sample.hasCalibratedAltitude);
    // Differs from the altitude of the barometer state itself, which reports a variance of 0.
    EXPECT_EQ(sample.calibratedAltitude.variance, -1.0);
    EXPECT_NEAR(sample.calibratedAltitude.altitude, 300.0, ALTITUDE_TOLERANCE);
    ASSERT_TRUE(barometer->lastCorrectedAltitude().has_value());

    // A reference that is not a number changes nothing.
    barometer->calibrate(std::numeric_limits<double>::quiet_NaN(), 0.2, -1.0);
    sample.time = 0.3;
    sample.barometer = pressureAt(0.3, 1000.0);
    barometer->process(sample);
    EXPECT_NEAR(sample.calibratedAltitude.altitude, 300.0, ALTITUDE_TOLERANCE);
}

TEST(Barometer, RejectsAnUnusableSampleWindow) {
    Parameters parameters;
    // The setting is checked on creation, so a negative age fails before any sample is processed.
    parameters.odometry.auxiliarySampleMaxAge = -1.0;
    EXPECT_THROW(createBarometer(parameters), std::runtime_error);
}

} // namespace barometer_test
} // namespace odometry
} // namespace kelvaro
