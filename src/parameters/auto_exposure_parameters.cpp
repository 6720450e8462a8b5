// The only place that reads the auto-exposure keys of the configuration record.

#include "parameters/parameters.hpp"
#include "util/auto_exposure.hpp"

namespace kelvaro {
namespace util {

// Maps the configuration record to the settings struct field by field, converting nothing and
// checking nothing; both functions below go through it, so a new setting needs its line only here.
AutoExposureSettings autoExposureSettings(const odometry::ParametersMain &p) {
    AutoExposureSettings s;
    s.waitForInitialization = p.aeWaitForConvergence;
    s.targetBrightness = p.aeTargetBrightness;
    s.brightnessTolerance = p.aeBrightnessTolerance;
    s.stride = p.aeStride;
    s.sampleMargin = p.aeBorderMargin;
    s.dampingFactor = p.aeDampingFactor;
    s.initialExposureTime = p.aeInitialExposureTime;
    s.initialGain = p.aeInitialGain;
    s.minExposureTime = p.aeMinExposureTime;
    s.maxExposureTime = p.aeMaxExposureTime;
    s.minGain = p.aeMinGain;
    s.maxGain = p.aeMaxGain;
    s.maxGoodGain = p.aeMaxGoodGain;
    s.maxGoodExposureTime = p.aeMaxGoodExposureTime;
    s.allowedExposureValues = p.aeAllowedExposureValues;
    s.holdSeconds = p.aeUpdateInterval;
    s.exposureFloor = p.aeExposureFloor;
    s.darkThreshold = p.aeDarkThreshold;
    s.brightThreshold = p.aeBrightThreshold;
    // The names cross over in this pair: the dark step supplies the brightening factor, and the
    // bright step below supplies the darkening one.
    s.brightenFactor = p.aeDarkStepFactor;
    s.darkenFactor = p.aeBrightStepFactor;
    return s;
}

// Checks a temporary copy built by the same mapping that create uses, so both work from identical
// values.
void validateAutoExposureParameters(const odometry::ParametersMain &parameters) {
    validateAutoExposureSettings(autoExposureSettings(parameters));
}

// Only the odometry part of the parameters is used; the callback is moved on to the overload
// taking settings.
std::unique_ptr<AutoExposure> AutoExposure::create(const odometry::Parameters &parameters, Callback callback) {
    return create(autoExposureSettings(parameters.odometry), std::move(callback));
}

} // namespace util
} // namespace kelvaro
