// Whole-odometry runs on a degraded synthetic recording (one low-resolution
// camera, noisy IMU, one minute): a simulated barometer must hold the
// altitude better, a simulated magnetometer the absolute heading.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "odometry/control/control.hpp"
#include "odometry/math/quaternion.hpp"
#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "support/aux_sensors.hpp"
#include "support/synthetic_sequence.hpp"

namespace kelvaro {
namespace test {
namespace aux_sensor_runs {

constexpr double RUN_SECONDS = 60.0;
// Heading drift shows sooner than vertical drift.
constexpr double MAGNETOMETER_RUN_SECONDS = 30.0;

struct Estimate {
    double time;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation; // world to IMU
};

odometry::Parameters degradedParameters() {
    odometry::Parameters p;
    p.tracker.useStereo = false;
    p.tracker.maxTracks = 40;
    p.odometry.vioThread = false;
    return p;
}

// The filter told about the recording's IMU, as a user would.
odometry::Parameters configuredFor(const SyntheticSequence &sequence) {
    odometry::Parameters p = degradedParameters();
    sequence.configureImu(p);
    return p;
}

SequenceSettings degradedSettings(double duration) {
    SequenceSettings s;
    s.cameraCount = 1;
    s.duration = duration;
    // A poor consumer-grade IMU: ten times the datasheet densities.
    s.imu.scaleDensities(10);
    s.intrinsics.width = 320;
    s.intrinsics.height = 200;
    s.intrinsics.focalLength = 200.0;
    s.intrinsics.principalPointX = 159.5;
    s.intrinsics.principalPointY = 99.5;
    s.room.supersampling = 1;
    return s;
}

// The sequence with the auxiliary samples merged in before the IMU sample at
// or after their time; returns the tracking outputs.
std::vector<Estimate> runOdometry(SyntheticSequence &sequence, const odometry::Parameters &parameters,
    const std::vector<PressureSample> &pressures,
    const std::vector<MagnetometerReading, Eigen::aligned_allocator<MagnetometerReading>> &magnetometer,
    const Eigen::Vector3d *worldField) {
    std::vector<Estimate> out;
    auto control = odometry::createControl(
        parameters,
        [&](const odometry::Output &o) {
            if (odometry::toApiTrackingStatus(o.status) != odometry::ApiTrackingStatus::TRACKING) return;
            out.push_back({o.time, o.getPosition(), o.getOrientation()});
        },
        nullptr);
    if (worldField) control->setWorldMagneticField(*worldField);
    std::size_t nextPressure = 0;
    std::size_t nextMagnetometer = 0;
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            for (; nextPressure < pressures.size() && pressures[nextPressure].time <= s.time; ++nextPressure) {
                control->addBarometer(pressures[nextPressure].time, pressures[nextPressure].pressure, std::nullopt);
            }
            for (; nextMagnetometer < magnetometer.size() && magnetometer[nextMagnetometer].time <= s.time;
                 ++nextMagnetometer) {
                control->addMagnetometer(magnetometer[nextMagnetometer].time, magnetometer[nextMagnetometer].field);
            }
            control->addGyro(s.time, s.gyroscope);
            control->addAcc(s.time, s.accelerometer);
            control->drainFrontEndOutputs();
        },
        [&](int k) {
            control->addFrameSet(sequence.frameSet(k, parameters));
            control->drainFrontEndOutputs();
        });
    control.reset();
    return out;
}

// RMS of the change of the vertical error since the first tracking output.
double verticalDrift(const SyntheticSequence &sequence, const std::vector<Estimate> &estimates) {
    const double start = estimates.front().position.z() - sequence.truth(estimates.front().time).position.z();
    double sum = 0;
    for (const Estimate &e : estimates) {
        const double error = e.position.z() - sequence.truth(e.time).position.z() - start;
        sum += error * error;
    }
    return std::sqrt(sum / static_cast<double>(estimates.size()));
}

// RMS of the yaw difference to the truth in the world frame, over the last
// half of the run (no alignment).
double yawError(const SyntheticSequence &sequence, const std::vector<Estimate> &estimates) {
    double sum = 0;
    int n = 0;
    for (const Estimate &e : estimates) {
        if (e.time < sequence.settings.duration / 2) continue;
        const Eigen::Matrix3d estimate = odometry::quaternionToRotationMatrix(e.orientation).transpose();
        const Eigen::Matrix3d truth = sequence.truth(e.time).imuToWorld;
        // Yaw of the relative rotation: the heading of the rotated x axis.
        const Eigen::Matrix3d relative = estimate * truth.transpose();
        const double yaw = std::atan2(relative(1, 0), relative(0, 0));
        sum += yaw * yaw;
        ++n;
    }
    return n > 0 ? std::sqrt(sum / n) : 1e9;
}

TEST(AuxSensorRuns, BarometerReducesVerticalDrift) {
    SyntheticSequence sequence(degradedSettings(RUN_SECONDS), degradedParameters());
    odometry::Parameters parameters = configuredFor(sequence);
    // Few tracks, so that the images leave a vertical drift well above the
    // barometer's own noise (altitudeUncertainty) to correct: with 40 the
    // filter holds the height to about a centimetre by itself.
    parameters.tracker.maxTracks = 20;
    const std::vector<PressureSample> pressures = simulateBarometer(
        sequence.trajectory, 20.0, RUN_SECONDS + 1.0, parameters.odometry.altitudeUncertainty, 11);

    const std::vector<Estimate> without = runOdometry(sequence, parameters, {}, {}, nullptr);
    const std::vector<Estimate> with = runOdometry(sequence, parameters, pressures, {}, nullptr);
    ASSERT_GT(without.size(), 1000u);
    ASSERT_GT(with.size(), 1000u);
    const double driftWithout = verticalDrift(sequence, without);
    const double driftWith = verticalDrift(sequence, with);
    std::printf("vertical drift RMS: without barometer %.4f m, with %.4f m\n", driftWithout, driftWith);
    EXPECT_LT(driftWith, driftWithout);
}

TEST(AuxSensorRuns, MagnetometerReducesAbsoluteYawError) {
    SyntheticSequence sequence(degradedSettings(MAGNETOMETER_RUN_SECONDS), degradedParameters());
    odometry::Parameters parameters = configuredFor(sequence);
    // Heading from the magnetometer at the start, a known start position:
    // the filter is then aligned with east-north-up and takes updates.
    parameters.odometry.magnetometerInitHeading = true;
    const Eigen::Vector3d start = sequence.truth(sequence.frameTime(0)).position;
    parameters.odometry.initialPosition = {start.x(), start.y(), start.z()};
    // Declination about 14 degrees east, inclination about 63 degrees.
    const Eigen::Vector3d worldField(0.1, 0.4, -0.8);
    const auto readings =
        simulateMagnetometer(
        sequence.trajectory, 50.0, MAGNETOMETER_RUN_SECONDS + 1.0, worldField, parameters.imuToMagnetometer, 0.002, 13);

    const std::vector<Estimate> without = runOdometry(sequence, parameters, {}, {}, nullptr);
    const std::vector<Estimate> with = runOdometry(sequence, parameters, {}, readings, &worldField);
    ASSERT_GT(without.size(), 500u);
    ASSERT_GT(with.size(), 500u);
    const double errorWithout = yawError(sequence, without);
    const double errorWith = yawError(sequence, with);
    std::printf("absolute yaw RMS: without magnetometer %.4f rad, with %.4f rad\n", errorWithout, errorWith);
    EXPECT_LT(errorWith, errorWithout);
    EXPECT_LT(errorWith, 0.05);
}

} // namespace aux_sensor_runs
} // namespace test
} // namespace kelvaro
