#ifndef KELVARO_TRACKER_DYNAMIC_THRESHOLD_HPP
#define KELVARO_TRACKER_DYNAMIC_THRESHOLD_HPP

#include <memory>

namespace kelvaro {
namespace odometry {
struct Parameters;
struct ParametersMain;
struct ParametersTracker;
} // namespace odometry
namespace tracker {

// A threshold that moves geometrically towards the value that makes a measured
// quantity reach its target: threshold = base ^ exponent * scale, the exponent
// stepping down while the measurement is below the target and up otherwise,
// within a fixed range. It starts at exponent 0 (the threshold equals scale).
class DynamicThreshold {
public:
    virtual ~DynamicThreshold();
    // Adapts the exponent to one measurement and returns the new threshold.
    virtual float update(float measurement) = 0;
    virtual float value() const = 0;

    // FAST corner threshold, measured by the number of corners detected.
    static std::unique_ptr<DynamicThreshold> buildForFast(const odometry::ParametersTracker &parameters);
    // Lucas-Kanade minimum eigenvalue, measured by the share of points tracked.
    static std::unique_ptr<DynamicThreshold> buildForOpticalFlow(
        const odometry::ParametersTracker &parameters);
    // Tracker mask radius in pixels, measured by the live track count.
    static std::unique_ptr<DynamicThreshold> buildForMaskRadius(
        int width, int height, const odometry::Parameters &parameters);
    // The visual update's outlier gate, starting at `outlierThreshold`; the
    // caller decides what it measures against the target 1.
    static std::unique_ptr<DynamicThreshold> build(const odometry::ParametersMain &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
