#ifndef KELVARO_UTIL_AUTO_EXPOSURE_HPP
#define KELVARO_UTIL_AUTO_EXPOSURE_HPP

// Auto exposure: measures the mean brightness of each input frame and, when it
// is off target, chooses a new exposure time and gain for the camera.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kelvaro/auto_exposure_output.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
struct ParametersMain;
} // namespace odometry

namespace util {

// The auto-exposure keys of the configuration record, in one place. Integer
// keys are widened so that signed and unsigned fields compare alike.
struct AutoExposureSettings {
    bool waitForInitialization = true;
    std::int64_t targetBrightness = 150;
    std::int64_t brightnessTolerance = 10;
    std::int64_t stride = 5;         // pixels between samples, both directions
    std::int64_t sampleMargin = 10;  // border pixels not sampled
    float dampingFactor = 0.2f;
    std::int64_t initialExposureTime = 3000; // microseconds
    std::int64_t initialGain = 500;
    std::int64_t minExposureTime = 1000;
    std::int64_t maxExposureTime = 30000;
    std::int64_t minGain = 100;
    std::int64_t maxGain = 800;
    std::int64_t maxGoodGain = 500;
    std::int64_t maxGoodExposureTime = 3000;
    // The single value 0 (or nothing) means any exposure time within the bounds.
    std::vector<int> allowedExposureValues = {0};
    float holdSeconds = 0.15f;
    float exposureFloor = 0.0f;
    std::int64_t darkThreshold = 10;
    std::int64_t brightThreshold = 250;
    float brightenFactor = 10.0f;
    float darkenFactor = 5.0f;
};

// The auto-exposure keys of the main block.
AutoExposureSettings autoExposureSettings(const odometry::ParametersMain &parameters);

// Checks the settings in a fixed order and throws "Kelvaro error: <message>"
// on the first violation. Returns the settings as the controller uses them:
// a given allowed list sorted, with its extremes as the exposure bounds.
AutoExposureSettings validateAutoExposureSettings(const AutoExposureSettings &settings);
// The same checks on the keys of the main block, for builders that want to
// fail before anything else is created.
void validateAutoExposureParameters(const odometry::ParametersMain &parameters);

// Mean brightness 0 to 255 of the sampled pixels (grey value, or the integer
// mean of the first three bytes of a colour pixel); 0 when no pixel is
// sampled. The row length is in pixels, 0 or less meaning the width.
std::uint8_t measureBrightness(const AutoExposureSettings &settings, int width, int height,
    const std::uint8_t *pixels, int colorFormat, int rowLength);

// Index into the ascending list of the value closest to x (the lower one on a
// tie); the list must not be empty.
std::size_t nearestAllowedIndex(const std::vector<std::uint32_t> &allowed, double x);

// Exposure times worth trying from `current`: the current one, its neighbours
// in the allowed list, then steps up and down by growing factors within
// [low, high] (through the allowed list when it is not empty), no repeats of
// the previous step in either direction.
void buildExposureCandidates(std::uint32_t current, std::uint32_t low, std::uint32_t high,
    const std::vector<std::uint32_t> &allowed, std::vector<std::uint32_t> &candidates);

class AutoExposure {
public:
    using Callback = std::function<void(const AutoExposureOutput &)>;

    // One step per input frame. `reportedExposureSeconds` and `reportedGain`
    // are the camera's actual settings when the frame carries them, else 0.
    virtual void process(double time, int width, int height, const std::uint8_t *pixels, int colorFormat,
        int rowLength, int tag, float reportedExposureSeconds, float reportedGain) = 0;
    // True once the brightness has first come close to the target.
    virtual bool isInitialized() const = 0;
    // Diagnostics: called with every measured frame (its brightness and the
    // exposure time and gain in effect), on the thread of `process`. Empty
    // disconnects.
    virtual void setDebugOutput(Callback output) = 0;
    virtual ~AutoExposure() = default;

    // Validates the settings and, when the callback is set, calls it once with
    // the initial exposure time and gain.
    static std::unique_ptr<AutoExposure> create(const odometry::Parameters &parameters, Callback callback);
    static std::unique_ptr<AutoExposure> create(const AutoExposureSettings &settings, Callback callback);
};

} // namespace util
} // namespace kelvaro

#endif
