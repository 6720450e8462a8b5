/*
 * Turns the mean brightness of camera frames into requests for a new exposure time and gain.
 * Settings are validated first, and the controller then announces the initial pair if a callback
 * is set. For a frame, process measures the brightness, builds a list of exposure times around the
 * current one and scores each with gains that would bring the image closer to the target. The
 * winner goes to the callback at once but becomes the current pair only after the hold time;
 * frames inside that time are dropped unmeasured.
 */
#include "util/auto_exposure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/error.hpp"
#include "util/profiler.hpp"

namespace kelvaro {
namespace util {
namespace {

constexpr double INITIALIZATION_WARNING_SECONDS = 10.0;
// Lower limit for the initialization test, so with a brightnessTolerance of 2 an error of 9 still
// counts as initialized.
constexpr std::int64_t MIN_INITIALIZATION_TOLERANCE = 10;
const double EXPOSURE_STEP_FACTORS[] = {1.1, 1.5, 2.0, 5.0, 10.0, 30.0, 60.0};

int bytesPerPixel(int colorFormat) {
    switch (colorFormat) {
    case 1: return 1; // GRAY
    case 2:           // RGB
    case 5: return 3;
    case 3:           // RGBA
    case 6: return 4;
    default: throwErrorf("Auto-exposure: Unsupported color format: %d", colorFormat);
    }
}

// Saturates instead of wrapping: -5 becomes 0 and 5000000000 becomes 4294967295.
std::uint32_t toUnsigned(std::int64_t value) {
    if (value < 0) return 0;
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

// Rounded (or truncated) value clamped into [low, high]; anything that is not
// a number ends at `low`, so no float-to-integer conversion overflows.
std::uint32_t clampToRange(double value, std::uint32_t low, std::uint32_t high) {
    // The negated test is also true for NaN, which a plain value < low would let through to the
    // cast.
    if (!(value >= low)) return low;
    if (value > high) return high;
    return static_cast<std::uint32_t>(value);
}

// Round half up, as exposure steps are computed: add 0.5 and truncate.
std::uint64_t roundHalfUp(double value) {
    if (!(value > 0.0)) return 0;
    const double rounded = value + 0.5;
    // 1.8e19 lies just below 2^64 (about 1.845e19), so the cast below stays in range.
    if (rounded >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// The brightness ratio to aim for (p, damped in the normal case) and the
// second one (s): p = target / B with s = 1 + (p - 1) d for a measurable
// image; for an image too dark or too bright to measure s is the fixed
// brighten factor or 1 / darken factor and p = 1 + (s - 1) d.
struct BrightnessRatios {
    float p;
    float s;
};

// Example with the default settings (target 150, damping 0.2): brightness 100 gives p = 1.5 and s
// = 1.1, brightness 5 gives s = 10 and p = 2.8, and brightness 255 gives s = 0.2 and p = 0.84.
BrightnessRatios desiredRatios(const AutoExposureSettings &settings, std::int64_t brightness) {
    const float d = settings.dampingFactor;
    BrightnessRatios r;
    // B = 0 can only reach the middle branch with a negative dark threshold;
    // it is as unmeasurable as any dark image, and must not be divided by.
    if (brightness <= settings.darkThreshold || brightness == 0) {
        r.s = settings.brightenFactor;
        r.p = 1.0f + (r.s - 1.0f) * d;
    } else if (brightness >= settings.brightThreshold) {
        r.s = 1.0f / settings.darkenFactor;
        r.p = 1.0f + (r.s - 1.0f) * d;
    } else {
        r.p = static_cast<float>(settings.targetBrightness) / static_cast<float>(brightness);
        r.s = 1.0f + (r.p - 1.0f) * d;
    }
    return r;
}

// Holds the exposure and gain taken to be in effect, plus at most one pending pair that replaces
// them when its hold time is over. It takes no locks, so calls on one object must not overlap.
class AutoExposureImpl : public AutoExposure {
public:
    AutoExposureImpl(const AutoExposureSettings &validated, Callback callback)
        : settings(validated), callback(std::move(callback)) {
        if (!isNoList(settings.allowedExposureValues)) {
            for (int v : settings.allowedExposureValues) allowed.push_back(static_cast<std::uint32_t>(v));
        }
        exposure = toUnsigned(settings.initialExposureTime);
        gain = toUnsigned(settings.initialGain);
        minExposure = toUnsigned(settings.minExposureTime);
        maxExposure = toUnsigned(settings.maxExposureTime);
        minGain = toUnsigned(settings.minGain);
        maxGain = toUnsigned(settings.maxGain);
        // The parameter of the same name was moved from in the initializer list, so the member has
        // to be reached through this.
        if (this->callback) {
            AutoExposureOutput output;
            output.brightnessError = 0;
            output.brightness = 0;
            output.exposureTime = output.secondExposureTime = exposure;
            output.gain = output.secondGain = gain;
            output.time = -1.0;
            output.tag = -1;
            this->callback(output);
        }
    }

    static bool isNoList(const std::vector<int> &values) {
        return values.empty() || (values.size() == 1 && values[0] == 0);
    }

    // The order matters: a finished hold is applied first, values reported by the camera then
    // override it, and only then is the brightness judged, so a new choice starts from the pair
    // that belongs to this frame.
    void process(double time, int width, int height, const std::uint8_t *pixels, int colorFormat, int rowLength,
        int tag, float reportedExposureSeconds, float reportedGain) override {
        if (std::shared_ptr<Profiler> profiler = globalProfiler("Auto exposure")) profiler->nextFrame();

        if (pending) {
            if (time < holdUntil) return; // the camera may still be switching
            exposure = pendingExposure;
            gain = pendingGain;
            pending = false;
        }

        if (reportedExposureSeconds > 0.0f) {
            exposure = clampToRange(std::trunc(double(reportedExposureSeconds) * 1e6), minExposure, maxExposure);
        }
        if (reportedGain > 0.0f) {
            // Limited only to what the integer can hold, not to the gain bounds, so a reported
            // gain above maxGain stays the base for the next choice.
            gain = clampToRange(std::trunc(double(reportedGain)), 0, std::numeric_limits<std::uint32_t>::max());
        }

        const std::uint8_t brightness = measureBrightness(settings, width, height, pixels, colorFormat, rowLength);
        const std::int64_t error = settings.targetBrightness - brightness;
        const std::int64_t absError = error < 0 ? -error : error;

        if (debugOutput) {
            AutoExposureOutput step;
            step.brightnessError = static_cast<std::int32_t>(error);
            step.brightness = brightness;
            step.exposureTime = step.secondExposureTime = exposure;
            step.gain = step.secondGain = gain;
            step.time = time;
            step.tag = tag;
            debugOutput(step);
        }

        const bool wasInitialized = initialized;
        // Until initialization, every measured frame leads to a new choice. Later only an error
        // that reaches the tolerance does: with target 150 and tolerance 10, a brightness of 140
        // acts and 141 does not. Without a callback nothing is chosen and no hold starts.
        if ((!initialized || absError >= settings.brightnessTolerance) && callback) {
            buildExposureCandidates(exposure, minExposure, maxExposure, allowed, candidates);
            const auto choice = chooseExposureAndGain(brightness);
            pending = true;
            pendingExposure = choice.first;
            pendingGain = choice.second;
            holdUntil = time + settings.holdSeconds;

            AutoExposureOutput output;
            output.brightnessError = static_cast<std::int32_t>(error);
            output.brightness = brightness;
            output.exposureTime = output.secondExposureTime = choice.first;
            output.gain = output.secondGain = choice.second;
            output.time = time;
            output.tag = tag;
            callback(output);
        }

        if (!wasInitialized) {
            // Judged by the brightness of this frame, not by the pair just chosen. Once true it
            // stays true, because this block is then skipped.
            initialized = absError < std::max(settings.brightnessTolerance, MIN_INITIALIZATION_TOLERANCE);
            if (settings.waitForInitialization) {
                // The first measured frame starts the timer. A warning clears the flag, so the
                // next frame starts a new 10 second period and the warning repeats while
                // initialization is unfinished.
                if (!warningTimerStarted) {
                    warningTimerStarted = true;
                    warningDeadline = time + INITIALIZATION_WARNING_SECONDS;
                } else if (time > warningDeadline) {
                    warnf("Auto-exposure has not finished initializing in %.0fs.\n", INITIALIZATION_WARNING_SECONDS);
                    warningTimerStarted = false;
                }
            }
        }

        lastError = static_cast<std::int32_t>(error);
        hasLastError = true;
    }

    bool isInitialized() const override { return initialized; }

    void setDebugOutput(Callback output) override { debugOutput = std::move(output); }

private:
    // Best (exposure, gain) over the candidates and the two brightness ratios;
    // the current pair scores 0 and wins unless something scores higher.
    std::pair<std::uint32_t, std::uint32_t> chooseExposureAndGain(std::uint8_t brightness) const {
        const BrightnessRatios ratios = desiredRatios(settings, brightness);
        const float floor = settings.exposureFloor;
        const float effectiveExposure = std::max(floor, static_cast<float>(exposure));
        std::pair<std::uint32_t, std::uint32_t> best(exposure, gain);
        float bestScore = 0.0f;
        // Example with default settings, exposure 3000, gain 500 and brightness 100 (p = 1.5, s =
        // 1.1): staying at 3000 with ratio s asks for gain 550 and scores about 12501.2, while
        // 3300 with gain 500 scores about 11001.3, so (3000, 550) wins.
        for (std::uint32_t candidateExposure : candidates) {
            for (float ratio : {ratios.p, ratios.s}) {
                // Gain that reaches the ratio with this exposure: g' = E ratio g / e'.
                const float wanted = std::round(effectiveExposure * ratio * static_cast<float>(gain)
                    / static_cast<float>(candidateExposure));
                // A candidate exposure of 0 makes the wanted gain infinite or NaN; the clamp turns
                // these into maxGain and minGain.
                const std::uint32_t candidateGain = clampToRange(wanted, minGain, maxGain);
                const float score = scoreExposureSettings(candidateExposure, candidateGain, ratios);
                // Strictly greater, so the earlier candidate wins a tie, and the current exposure
                // comes first in the list.
                if (score > bestScore) {
                    bestScore = score;
                    best = {candidateExposure, candidateGain};
                }
            }
        }
        return best;
    }

    // Rates a pair by the brightness change it should cause. The weights act as ranks: being
    // within 5% of s (10000) outweighs all other bonuses together, a good exposure time (2000)
    // outweighs a good gain plus an unchanged exposure (1500), and the last two terms, at most 1
    // each, prefer lower gain and shorter exposure among otherwise equal pairs.
    float scoreExposureSettings(std::uint32_t candidateExposure, std::uint32_t candidateGain,
        const BrightnessRatios &ratios) const {
        if (candidateExposure == exposure && candidateGain == gain) return 0.0f;
        const float floor = settings.exposureFloor;
        // Achieved brightness ratio f = (max(floor, e') / max(floor, e)) g' / g.
        const float f = (std::max(floor, static_cast<float>(candidateExposure))
                            / std::max(floor, static_cast<float>(exposure)))
            * static_cast<float>(candidateGain) / static_cast<float>(gain);
        // A zero current exposure or gain gives no usable ratio.
        if (!std::isfinite(f)) return -1.0f;
        const float sDistance = std::abs(ratios.s / f - 1.0f);
        const float pDistance = std::abs(ratios.p / f - 1.0f);
        // The current pair has f = 1, so its distances are |s - 1| and |p - 1|; a pair must be
        // strictly closer to at least one ratio to count. Exactly on target both are 0, so the
        // current pair stays.
        if (std::abs(ratios.s - 1.0f) <= sDistance && std::abs(ratios.p - 1.0f) <= pDistance) return -1.0f;

        float score = 0.0f;
        if (candidateExposure <= settings.maxGoodExposureTime) score += 2000.0f;
        if (candidateGain <= settings.maxGoodGain) score += 1000.0f;
        if (candidateExposure == exposure) score += 500.0f;
        if (sDistance < 0.05f) score += 10000.0f;
        score += 1.0f - static_cast<float>(candidateGain) / static_cast<float>(settings.maxGain);
        score += 1.0f - static_cast<float>(candidateExposure) / static_cast<float>(settings.maxExposureTime);
        return score;
    }

    const AutoExposureSettings settings;
    const Callback callback;
    std::vector<std::uint32_t> allowed;
    std::uint32_t minExposure = 0, maxExposure = 0, minGain = 0, maxGain = 0;
    // In microseconds. Together with gain it changes only when a hold ends or the camera reports
    // its own values, not when a choice is made.
    std::uint32_t exposure = 0;
    std::uint32_t gain = 0;
    bool pending = false;
    double holdUntil = 0.0;
    std::uint32_t pendingExposure = 0;
    std::uint32_t pendingGain = 0;
    bool warningTimerStarted = false;
    double warningDeadline = 0.0;
    // Refilled before each choice; as a member it keeps its storage between frames.
    std::vector<std::uint32_t> candidates;
    Callback debugOutput;
    bool initialized = false;
    std::int32_t lastError = 0;
    bool hasLastError = false;
};

} // namespace

// Works on a copy, so the caller's settings stay as given. The list is handled first because it
// replaces the exposure bounds that the later checks use.
AutoExposureSettings validateAutoExposureSettings(const AutoExposureSettings &input) {
    AutoExposureSettings s = input;
    std::vector<int> &list = s.allowedExposureValues;
    const bool useList = !AutoExposureImpl::isNoList(list);
    if (useList) {
        for (int value : list) {
            if (value <= 0) throwError("All values in 'aeAllowedExposureValues' must be positive.");
        }
        // nearestAllowedIndex does a binary search and the candidate steps walk to neighbours, so
        // both need ascending order.
        std::sort(list.begin(), list.end());
        s.minExposureTime = list.front();
        s.maxExposureTime = list.back();
    }
    // Read as unsigned: a negative target is out of range too.
    if (s.targetBrightness < 0 || s.targetBrightness > 255) {
        throwErrorf("Auto-exposure: invalid target brightness value %lld (0-255)", (long long)s.targetBrightness);
    }
    // Written so that NaN fails as well.
    if (!(s.dampingFactor >= 0.05f && s.dampingFactor <= 1.0f)) {
        throwErrorf("Auto-exposure: aeDampingFactor (%f) must be in interval (0.05, 1.0)", double(s.dampingFactor));
    }
    // A step of 0 would keep the sampling loops of measureBrightness from ever ending.
    if (s.stride <= 0) throwError("Auto-exposure: aeStride must be > 0");
    // Equal bounds pass, which a list with a single value relies on.
    if (s.minExposureTime > s.maxExposureTime) {
        throwErrorf("Auto-exposure: aeMinExposureTime (%lld) must be less than aeMaxExposureTime (%lld)",
            (long long)s.minExposureTime, (long long)s.maxExposureTime);
    }
    if (s.minGain > s.maxGain) {
        throwErrorf("Auto-exposure: aeMinGain (%lld) must be less than aeMaxGain (%lld)", (long long)s.minGain,
            (long long)s.maxGain);
    }
    if (s.maxGoodGain < s.minGain || s.maxGoodGain > s.maxGain) {
        throwErrorf("Auto-exposure: aeMaxGoodGain (%lld) must be within range [aeMinGain (%lld), aeMaxGain (%lld)]",
            (long long)s.maxGoodGain, (long long)s.minGain, (long long)s.maxGain);
    }
    if (useList) {
        if (std::find(list.begin(), list.end(), s.initialExposureTime) == list.end()) {
            throwErrorf("Auto-exposure: aeInitialExposureTime (%lld) must be included in aeAllowedExposureValues",
                (long long)s.initialExposureTime);
        }
    } else if (s.initialExposureTime < s.minExposureTime || s.initialExposureTime > s.maxExposureTime) {
        throwErrorf("Auto-exposure: aeInitialExposureTime (%lld) must be within range "
                    "[aeMinExposureTime (%lld), aeMaxExposureTime (%lld)]",
            (long long)s.initialExposureTime, (long long)s.minExposureTime, (long long)s.maxExposureTime);
    }
    if (s.initialGain < s.minGain || s.initialGain > s.maxGain) {
        throwErrorf("Auto-exposure: aeInitialGain (%lld) must be within range [aeMinGain (%lld), aeMaxGain (%lld)]",
            (long long)s.initialGain, (long long)s.minGain, (long long)s.maxGain);
    }
    return s;
}

// Samples a grid: a 640x480 image with the default margin 10 and stride 5 gives 124 by 92, or
// 11408, pixels.
std::uint8_t measureBrightness(const AutoExposureSettings &settings, int width, int height,
    const std::uint8_t *pixels, int colorFormat, int rowLength) {
    const int bytes = bytesPerPixel(colorFormat);
    if (width < 0 || height < 0) throwErrorf("Auto-exposure: invalid image size %dx%d", width, height);
    if (rowLength <= 0) rowLength = width;
    if (rowLength < width) {
        throwErrorf("Auto-exposure: row length %d is shorter than the image width %d", rowLength, width);
    }
    const std::int64_t margin = std::max<std::int64_t>(settings.sampleMargin, 0);
    const std::int64_t stride = settings.stride;
    KELVARO_ASSERT(stride > 0, 1151);

    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    // The 64-bit positions keep y * rowLength from overflowing. A margin of half the height or
    // more leaves the loop empty.
    for (std::int64_t y = margin; y < height - margin; y += stride) {
        for (std::int64_t x = margin; x < width - margin; x += stride) {
            // Checked only when a pixel is needed, so null data with nothing to sample gives 0
            // instead of an error.
            if (!pixels) throwError("Auto-exposure: missing pixel data");
            const std::uint8_t *pixel = pixels + (y * rowLength + x) * bytes;
            // The division drops the remainder, so (10, 10, 11) counts as 10; a fourth byte is
            // ignored.
            sum += bytes == 1 ? pixel[0] : (pixel[0] + pixel[1] + pixel[2]) / 3;
            ++count;
        }
    }
    // The controller treats 0 as a dark image, so a frame with no samples asks for more light.
    if (count == 0) return 0;
    const float mean = static_cast<float>(sum) / static_cast<float>(count);
    return static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, mean)));
}

std::size_t nearestAllowedIndex(const std::vector<std::uint32_t> &allowed, double x) {
    const auto it = std::lower_bound(allowed.begin(), allowed.end(), x,
        [](std::uint32_t value, double target) { return double(value) < target; });
    if (it == allowed.end()) return allowed.size() - 1;
    const std::size_t i = static_cast<std::size_t>(it - allowed.begin());
    if (i == 0) return 0;
    // In {1000, 2000}, 1500 is a tie and gives index 0, while 1501 gives index 1.
    return double(allowed[i]) - x < x - double(allowed[i - 1]) ? i : i - 1;
}

// Example: from 2000 with the list {1000, 2000, 4000, 8000}, the neighbours 1000 and 4000 are
// added first. Factor 1.1 gives 2200, whose nearest entry 2000 is not further out than 4000, so
// the step moves on to 8000; the later factors add nothing.
void buildExposureCandidates(std::uint32_t current, std::uint32_t low, std::uint32_t high,
    const std::vector<std::uint32_t> &allowed, std::vector<std::uint32_t> &candidates) {
    candidates.clear();
    candidates.push_back(current);
    const bool useList = !allowed.empty();
    std::size_t lowerIndex = 0, upperIndex = 0;
    if (useList) {
        const std::size_t k = nearestAllowedIndex(allowed, current);
        lowerIndex = upperIndex = k;
        if (k >= 1) {
            lowerIndex = k - 1;
            candidates.push_back(allowed[lowerIndex]);
        }
        if (k + 1 < allowed.size()) {
            upperIndex = k + 1;
            candidates.push_back(allowed[upperIndex]);
        }
    }

    // Starting at current drops steps that round back to it, such as 3 * 1.1 = 3.3.
    std::uint64_t lastUp = current, lastDown = current;
    for (double factor : EXPOSURE_STEP_FACTORS) {
        std::uint64_t up = std::min<std::uint64_t>(roundHalfUp(double(current) * factor), high);
        std::uint64_t down = std::max<std::uint64_t>(roundHalfUp(double(current) / factor), low);
        bool skipUp = false, skipDown = false;
        if (useList) {
            // Each direction moves at least one list entry further out per step.
            const std::size_t j = nearestAllowedIndex(allowed, double(up));
            if (j > upperIndex) {
                upperIndex = j;
                up = allowed[j];
            } else if (upperIndex + 1 < allowed.size()) {
                up = allowed[++upperIndex];
            } else {
                skipUp = true;
            }
            const std::size_t i = nearestAllowedIndex(allowed, double(down));
            if (i < lowerIndex) {
                lowerIndex = i;
                down = allowed[i];
            } else if (lowerIndex >= 1) {
                down = allowed[--lowerIndex];
            } else {
                skipDown = true;
            }
        }
        // Also drops steps stuck at a bound: from 3000 within [1000, 30000] and no list, dividing
        // by 5 gives 600, raised to 1000, and dividing by 10 gives 1000 again, because both meet
        // the same limit.
        if (up < low || up > high || up == lastUp) skipUp = true;
        if (down < low || down > high || down == lastDown) skipDown = true;
        if (!skipUp) {
            candidates.push_back(static_cast<std::uint32_t>(up));
            lastUp = up;
        }
        if (!skipDown) {
            candidates.push_back(static_cast<std::uint32_t>(down));
            lastDown = down;
        }
    }
}

// Validation runs before the object exists, so bad settings throw without the callback being
// called. The initial output is delivered before this returns.
std::unique_ptr<AutoExposure> AutoExposure::create(const AutoExposureSettings &settings, Callback callback) {
    return std::make_unique<AutoExposureImpl>(validateAutoExposureSettings(settings), std::move(callback));
}

} // namespace util
} // namespace kelvaro
