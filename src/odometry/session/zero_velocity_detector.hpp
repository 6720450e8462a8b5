#ifndef KELVARO_ODOMETRY_SESSION_ZERO_VELOCITY_DETECTOR_HPP
#define KELVARO_ODOMETRY_SESSION_ZERO_VELOCITY_DETECTOR_HPP

#include <vector>

#include <Eigen/Core>

namespace kelvaro {
namespace odometry {

struct Parameters;
struct ParametersMain;

// Sliding window over one signal: regresses the differences of consecutive
// values on the previous values. A strongly negative slope means the signal
// keeps returning to its mean (a unit-root test in the manner of Dickey and
// Fuller).
class DifferenceWindow {
public:
    // length must be at least 3 (the residual variance divides by n - 2).
    explicit DifferenceWindow(int length);
    void addSample(double x);
    bool isFull() const { return count == length; }
    // Slope over its standard error when full; 0 otherwise.
    double tStatistic() const;
    // Sample standard deviation of the previous values when full; 0 otherwise.
    double levelDeviation() const;

private:
    void refit();

    int length;
    double lastValue = 0;
    std::vector<double> previousValues;
    std::vector<double> differences;
    int count = 0;
    int position = -1;
    double slope = 0;
    double slopeStandardError = 0;
    double deviation = 0;
};

// Stationarity from the accelerometer, one window per axis. Smooth motion
// at a steady velocity can fit the still test on a single window now and
// then, and the zero-velocity update it triggers is hard; so the device is
// still only once the windows have fitted stillness at each of the last n
// samples (2n samples of evidence), and moving again at the first that fails.
class ZeroVelocityDetector {
public:
    // Throws when the window setting is below 3.
    explicit ZeroVelocityDetector(const Parameters &parameters);
    void addSample(const Eigen::Vector3d &accelerometer);
    bool isStationary() const;

private:
    bool windowsLookStill() const;

    const ParametersMain *parameters;
    int length;
    DifferenceWindow x;
    DifferenceWindow y;
    DifferenceWindow z;
    // Samples in a row at which the windows fitted stillness.
    int stillInARow = 0;
};

} // namespace odometry
} // namespace kelvaro

#endif
