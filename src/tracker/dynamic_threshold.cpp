/*
 * Steers a threshold by feedback: each measurement moves an exponent by a fixed step, and the
 * exponent is turned into a multiple of a starting value. One class serves every use, and the
 * factories differ only in the constants and parameters they pass. The exponent is the only state
 * that changes after construction, so call update once per measurement; value can be read freely
 * in between.
 */
#include "tracker/dynamic_threshold.hpp"

#include <algorithm>
#include <cmath>

#include "parameters/parameters.hpp"

namespace kelvaro {
namespace tracker {

DynamicThreshold::~DynamicThreshold() = default;

namespace {

class DynamicThresholdImpl : public DynamicThreshold {
public:
    DynamicThresholdImpl(float scale, float target, float stepBelow, float stepAtOrAbove,
        float minExponent, float maxExponent, float base)
        : scale(scale), target(target), stepBelow(stepBelow), stepAtOrAbove(stepAtOrAbove),
          minExponent(minExponent), maxExponent(maxExponent), base(base) {}

    float update(float measurement) override {
        // A NaN measurement compares false and takes the upward step.
        const float step = measurement < target ? stepBelow : stepAtOrAbove;
        exponent = static_cast<float>(static_cast<double>(step) + static_cast<double>(exponent));
        // Clamping the stored exponent, not just the result, means a long run on one side leaves
        // nothing to unwind: the first opposite measurement moves the threshold again.
        if (exponent < minExponent) exponent = minExponent;
        if (exponent > maxExponent) exponent = maxExponent;
        return value();
    }

    // threshold = base ^ exponent * scale, in single precision.
    float value() const override { return std::pow(base, exponent) * scale; }

private:
    float exponent = 0;
    float scale;
    float target;
    float stepBelow;
    float stepAtOrAbove;
    float minExponent;
    float maxExponent;
    float base;
};

} // namespace

std::unique_ptr<DynamicThreshold> DynamicThreshold::buildForFast(
    const odometry::ParametersTracker &parameters) {
    // With maxTracks 200 and a ratio of 0.5 the target is 100 corners: 99 lowers the threshold,
    // 100 raises it.
    const float target = static_cast<float>(parameters.maxTracks) * parameters.fastTargetTrackRatio;
    return std::make_unique<DynamicThresholdImpl>(
        static_cast<float>(parameters.fastThreshold), target, -1.0f, 1.0f, -30.0f, 30.0f, 1.02f);
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::buildForOpticalFlow(
    const odometry::ParametersTracker &parameters) {
    // The range is lopsided: 1.1^-20 is about 0.15, while 1.1^100 is about 13800 times the
    // starting value.
    return std::make_unique<DynamicThresholdImpl>(
        static_cast<float>(parameters.opticalFlowMinEigenvalue),
        parameters.opticalFlowTargetSuccessRatio, -1.0f, 1.0f, -20.0f, 100.0f, 1.1f);
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::buildForMaskRadius(
    int width, int height, const odometry::Parameters &parameters) {
    const double scale = static_cast<double>(std::min(width, height)) * parameters.tracker.minFeatureDistance;
    // Growing takes half steps, so two updates at or above the target undo one below it. The
    // radius stays within about 0.27 to 3.7 times its start.
    return std::make_unique<DynamicThresholdImpl>(static_cast<float>(scale),
        static_cast<float>(parameters.tracker.maxTracks), -1.0f, 0.5f, -5.0f, 5.0f, 1.3f);
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::build(const odometry::ParametersMain &parameters) {
    return std::make_unique<DynamicThresholdImpl>(
        static_cast<float>(parameters.outlierThreshold), 1.0f, -1.0f, 1.0f, -50.0f, 20.0f, 1.02f);
}

} // namespace tracker
} // namespace kelvaro
