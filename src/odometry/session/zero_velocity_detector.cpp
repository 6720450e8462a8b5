/*
 * Judges from accelerometer samples whether the device stands still. Each axis feeds its own
 * window, which refits a regression on every sample once full, and the detector counts consecutive
 * samples at which all three windows pass. The first sample only seeds the differences, so with
 * length 3 the windows fill at sample 4 and stillness is reported at sample 6 at the earliest.
 */
#include "odometry/session/zero_velocity_detector.hpp"

#include <algorithm>
#include <cmath>

#include "odometry/sync/output.hpp"
#include "parameters/parameter_validation.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {
namespace {

int windowLength(const Parameters &parameters) {
    validateStationarityTestWindow(parameters.odometry);
    return static_cast<int>(parameters.odometry.stationarityTestWindow);
}

} // namespace

// The vectors are built before the length check in the body runs, so a negative length is mapped
// to 0 here instead of becoming a huge size.
DifferenceWindow::DifferenceWindow(int length)
    : length(length), previousValues(length > 0 ? length : 0, 0.0), differences(length > 0 ? length : 0, 0.0) {
    if (length < 3) util::throwErrorf("difference window length %d is below 3", length);
}

void DifferenceWindow::addSample(double value) {
    if (position < 0) {
        lastValue = value;
        position = 0;
        return;
    }
    if (count < length) ++count;
    previousValues[position] = lastValue;
    differences[position] = value - lastValue;
    position = (position + 1) % length;
    lastValue = value;
    if (count == length) refit();
}

// The sums do not depend on order, so the ring buffers are read from index 0 wherever position
// stands. For the signal 0, 1, 0, 0 the previous values are 0, 1, 0 and the differences 1, -1, 0:
// slope -1.5, standard error about 0.866, statistic about -1.73.
void DifferenceWindow::refit() {
    const double n = length;
    double meanY = 0, meanD = 0;
    for (int i = 0; i < length; ++i) {
        meanY += previousValues[i];
        meanD += differences[i];
    }
    meanY /= n;
    meanD /= n;
    double sxx = 0, sxy = 0;
    for (int i = 0; i < length; ++i) {
        sxx += (previousValues[i] - meanY) * (previousValues[i] - meanY);
        sxy += (previousValues[i] - meanY) * (differences[i] - meanD);
    }
    // A constant signal leaves the slope undefined (NaN), which no test passes.
    slope = sxy / sxx;
    const double intercept = meanD - meanY * slope;
    double residuals = 0;
    for (int i = 0; i < length; ++i) {
        const double r = differences[i] - (slope * previousValues[i] + intercept);
        residuals += r * r;
    }
    const double s2 = residuals / (n - 2.0);
    slopeStandardError = std::sqrt(s2 / sxx);
    deviation = sampleStandardDeviation(Eigen::Map<const Eigen::VectorXd>(previousValues.data(), length));
}

double DifferenceWindow::tStatistic() const { return isFull() ? slope / slopeStandardError : 0.0; }

double DifferenceWindow::levelDeviation() const { return isFull() ? deviation : 0.0; }

ZeroVelocityDetector::ZeroVelocityDetector(const Parameters &parameters)
    : parameters(&parameters.odometry), length(windowLength(parameters)), x(length), y(length), z(length) {}

void ZeroVelocityDetector::addSample(const Eigen::Vector3d &accelerometer) {
    x.addSample(accelerometer.x());
    y.addSample(accelerometer.y());
    z.addSample(accelerometer.z());
    // The cap keeps the counter from growing without bound during long rests; a single failing
    // sample sets it back to 0.
    stillInARow = windowsLookStill() ? std::min(stillInARow + 1, length) : 0;
}

bool ZeroVelocityDetector::isStationary() const { return stillInARow >= length; }

bool ZeroVelocityDetector::windowsLookStill() const {
    for (const DifferenceWindow *w : {&x, &y, &z}) {
        if (!w->isFull()) return false;
        // Written so that a NaN statistic fails.
        if (!(w->tStatistic() < parameters->stationarityTestThreshold)) return false;
        if (!(w->levelDeviation() < parameters->stationarityTestMaxStd)) return false;
    }
    return true;
}

} // namespace odometry
} // namespace kelvaro
