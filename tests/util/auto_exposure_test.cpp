/*
 * Checks automatic exposure control from the bottom up: settings validation, brightness
 * measurement, the list of candidate exposures, and the controller that joins them. Tables drive
 * the free functions first; then uniform frames with made-up timestamps go through process(), and
 * a Recorder collects the decisions handed to the callback. Creation itself reports the initial
 * pair, so with a callback the output count starts at one before any frame arrives. The last two
 * tests repeat the checks through the parameter record instead of a settings object. Error
 * messages are compared as whole strings, so rewording one in the library breaks these tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "util/auto_exposure.hpp"

namespace {

using kelvaro::AutoExposureOutput;
using namespace kelvaro::util;

// Pixel format numbers as measureBrightness() and process() take them. Formats 5 and 6 are
// accepted as well and appear as plain numbers in the tables, while 4 and 7 are refused.
constexpr int GRAY = 1;
constexpr int RGB = 2;
constexpr int RGBA = 3;

// Turns the outcome of a validation into text so that a table can compare it: the message on a
// std::runtime_error, an empty string when the settings are accepted. An exception of another type
// is not caught and fails the calling test. The adjusted settings that validation returns are
// dropped here.
std::string validationError(const AutoExposureSettings &settings) {
    try {
        validateAutoExposureSettings(settings);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// Each case changes default settings in one respect and names the full message expected. Where two
// values are wrong at once, the expected message shows which check runs first, so reordering the
// checks in the library makes such cases fail.
TEST(AutoExposureValidation, MessagesInCheckOrder) {
    struct Case {
        const char *name;
        std::function<void(AutoExposureSettings &)> change;
        std::string expected; // empty: accepted
    };
    const std::string prefix = "Kelvaro error: ";
    // The messages quote the defaults, which makes them readable here: initial exposure 3000,
    // exposure range 1000 to 30000, gain range 100 to 800. Both ends of the damping interval, 0.05
    // and 1.0, are accepted. NaN needs its own case because it compares false with everything, so
    // a check made of "too small or too large" would let it pass.
    const std::vector<Case> cases = {
        {"defaults", [](AutoExposureSettings &) {}, ""},
        {"empty list means no list", [](AutoExposureSettings &s) { s.allowedExposureValues.clear(); }, ""},
        {"list with a zero", [](AutoExposureSettings &s) { s.allowedExposureValues = {0, 1000}; },
            prefix + "All values in 'aeAllowedExposureValues' must be positive."},
        {"list checked before the target",
            [](AutoExposureSettings &s) {
                // Both values are invalid. The message about the list wins, so the list is looked
                // at before the target brightness.
                s.allowedExposureValues = {-5};
                s.targetBrightness = 300;
            },
            prefix + "All values in 'aeAllowedExposureValues' must be positive."},
        {"initial exposure not in list", [](AutoExposureSettings &s) { s.allowedExposureValues = {5000, 1000, 20000}; },
            prefix + "Auto-exposure: aeInitialExposureTime (3000) must be included in aeAllowedExposureValues"},
        {"initial exposure in list",
            [](AutoExposureSettings &s) {
                // The list may come in any order; the initial exposure has to equal one of its
                // entries, not merely lie between the smallest and the largest. The default 3000
                // of the previous case lies between 1000 and 20000 and is still refused.
                s.allowedExposureValues = {5000, 1000, 20000};
                s.initialExposureTime = 5000;
            },
            ""},
        {"list replaces the exposure bounds",
            [](AutoExposureSettings &s) {
                // 50000 is above the default maximum of 30000. It passes because a list takes the
                // place of the exposure bounds, here giving a range with the single value 50000.
                s.allowedExposureValues = {50000};
                s.initialExposureTime = 50000;
            },
            ""},
        {"target 255", [](AutoExposureSettings &s) { s.targetBrightness = 255; }, ""},
        {"target 256", [](AutoExposureSettings &s) { s.targetBrightness = 256; },
            prefix + "Auto-exposure: invalid target brightness value 256 (0-255)"},
        {"damping 0.05", [](AutoExposureSettings &s) { s.dampingFactor = 0.05f; }, ""},
        {"damping 1.0", [](AutoExposureSettings &s) { s.dampingFactor = 1.0f; }, ""},
        {"damping 0.04", [](AutoExposureSettings &s) { s.dampingFactor = 0.04f; },
            prefix + "Auto-exposure: aeDampingFactor (0.040000) must be in interval (0.05, 1.0)"},
        {"damping 1.5", [](AutoExposureSettings &s) { s.dampingFactor = 1.5f; },
            prefix + "Auto-exposure: aeDampingFactor (1.500000) must be in interval (0.05, 1.0)"},
        {"damping NaN", [](AutoExposureSettings &s) { s.dampingFactor = std::nanf(""); },
            prefix + "Auto-exposure: aeDampingFactor (nan) must be in interval (0.05, 1.0)"},
        {"stride 0", [](AutoExposureSettings &s) { s.stride = 0; }, prefix + "Auto-exposure: aeStride must be > 0"},
        {"damping checked before stride",
            [](AutoExposureSettings &s) {
                // Both values are invalid again; the damping message is the one that comes out.
                s.stride = 0;
                s.dampingFactor = 0.04f;
            },
            prefix + "Auto-exposure: aeDampingFactor (0.040000) must be in interval (0.05, 1.0)"},
        {"exposure bounds crossed",
            [](AutoExposureSettings &s) {
                // The default initial exposure of 3000 lies outside these bounds too, yet the
                // message is about the bounds, so they are compared with each other before the
                // initial value is tested against them.
                s.minExposureTime = 5000;
                s.maxExposureTime = 4000;
            },
            prefix + "Auto-exposure: aeMinExposureTime (5000) must be less than aeMaxExposureTime (4000)"},
        {"exposure bounds equal",
            [](AutoExposureSettings &s) {
                // Equal bounds are allowed and pin the exposure to one value. They are 3000
                // because the default initial exposure must still fall within them.
                s.minExposureTime = 3000;
                s.maxExposureTime = 3000;
            },
            ""},
        {"gain bounds crossed",
            [](AutoExposureSettings &s) {
                // The default initial gain of 500 exceeds this maximum as well; as with the
                // exposure, the crossed bounds are reported first.
                s.minGain = 500;
                s.maxGain = 400;
            },
            prefix + "Auto-exposure: aeMinGain (500) must be less than aeMaxGain (400)"},
        {"good gain above range", [](AutoExposureSettings &s) { s.maxGoodGain = 900; },
            prefix + "Auto-exposure: aeMaxGoodGain (900) must be within range [aeMinGain (100), aeMaxGain (800)]"},
        {"good gain below range", [](AutoExposureSettings &s) { s.maxGoodGain = 99; },
            prefix + "Auto-exposure: aeMaxGoodGain (99) must be within range [aeMinGain (100), aeMaxGain (800)]"},
        {"initial exposure out of range", [](AutoExposureSettings &s) { s.initialExposureTime = 40000; },
            prefix + "Auto-exposure: aeInitialExposureTime (40000) must be within range "
                     "[aeMinExposureTime (1000), aeMaxExposureTime (30000)]"},
        {"initial gain out of range", [](AutoExposureSettings &s) { s.initialGain = 50; },
            prefix + "Auto-exposure: aeInitialGain (50) must be within range [aeMinGain (100), aeMaxGain (800)]"},
    };
    for (const Case &c : cases) {
        // Fresh settings for every case, so that a change made by one row cannot leak into the
        // next.
        AutoExposureSettings settings;
        c.change(settings);
        EXPECT_EQ(c.expected, validationError(settings)) << c.name;
    }
}

// Validation takes its argument by const reference and hands back an adjusted copy, so code that
// goes on with the original misses the sorting and the new bounds. Here 5000, 1000, 20000 becomes
// 1000, 5000, 20000, and the maximum drops from the default 30000 to the last entry, 20000.
TEST(AutoExposureValidation, AllowedListIsSortedAndBecomesTheBounds) {
    AutoExposureSettings settings;
    settings.allowedExposureValues = {5000, 1000, 20000};
    settings.initialExposureTime = 5000;
    const AutoExposureSettings used = validateAutoExposureSettings(settings);
    EXPECT_EQ((std::vector<int>{1000, 5000, 20000}), used.allowedExposureValues);
    EXPECT_EQ(1000, used.minExposureTime);
    EXPECT_EQ(20000, used.maxExposureTime);
}

// Fills every byte with the same value, so the mean over any set of samples is that value and
// tests can state brightness directly. The size is multiplied as int before the cast, so the
// arguments must be non-negative and their product must fit in an int.
std::vector<std::uint8_t> uniformImage(int width, int height, int bytesPerPixel, std::uint8_t value) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * bytesPerPixel), value);
}

TEST(AutoExposureBrightness, Measurement) {
    const AutoExposureSettings defaults; // margin 10, stride 5
    struct Case {
        const char *name;
        int width, height, format, rowLength;
        std::vector<std::uint8_t> pixels;
        int expected;
    };
    // With margin 10 a 40 x 40 image is sampled from 10 up to, but not including, 30. If one side
    // is just 20 long, that span is empty, and the result is 0 although the pixels are 200: having
    // no samples counts as black, not as an error.
    std::vector<Case> cases = {
        {"grey", 40, 40, GRAY, 0, uniformImage(40, 40, 1, 100), 100},
        {"black", 40, 40, GRAY, 0, uniformImage(40, 40, 1, 0), 0},
        {"white", 40, 40, GRAY, 0, uniformImage(40, 40, 1, 255), 255},
        {"narrower than two margins", 20, 40, GRAY, 0, uniformImage(20, 40, 1, 200), 0},
        {"lower than two margins", 40, 20, GRAY, 0, uniformImage(40, 20, 1, 200), 0},
        {"empty", 0, 0, GRAY, 0, {}, 0},
    };
    // Colour: the integer mean of the first three bytes, alpha ignored.
    std::vector<std::uint8_t> rgb(40 * 40 * 3);
    std::vector<std::uint8_t> rgba(40 * 40 * 4);
    for (int i = 0; i < 40 * 40; ++i) {
        rgb[3 * i] = 10, rgb[3 * i + 1] = 20, rgb[3 * i + 2] = 33;
        // The colours add up to 181, and 181 / 3 = 60.33 gives 60. If alpha were counted, the mean
        // would be 436 / 4 = 109. The RGB pixel gives 63 / 3 = 21 exactly.
        rgba[4 * i] = 30, rgba[4 * i + 1] = 60, rgba[4 * i + 2] = 91, rgba[4 * i + 3] = 255;
    }
    cases.push_back({"rgb", 40, 40, RGB, 0, rgb, 21});
    cases.push_back({"three-byte format 5", 40, 40, 5, 0, rgb, 21});
    cases.push_back({"rgba", 40, 40, RGBA, 0, rgba, 60});
    cases.push_back({"four-byte format 6", 40, 40, 6, 0, rgba, 60});

    // Rows padded to 48 pixels: the bright padding must not be sampled.
    std::vector<std::uint8_t> padded(48 * 40, 255);
    // Pixel (x, y) lies at y * 48 + x. Were the row length ignored, sample (25, 10) would be read
    // from index 10 * 40 + 25 = 425, which is column 41 of row 8 and thus padding with the value
    // 255.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) padded[y * 48 + x] = 50;
    cases.push_back({"padded rows", 40, 40, GRAY, 48, padded, 50});

    // Only the sampled grid (10, 15, ... in both directions) is bright.
    std::vector<std::uint8_t> grid(40 * 40, 0);
    // The loops visit 10, 15, 20 and 25 both ways, 16 pixels in all. A sampler with another start,
    // step or end would pick up zeros and fall below 200. The row length is given as 40, the image
    // width, to show that it means the same as 0.
    for (int y = 10; y < 30; y += 5)
        for (int x = 10; x < 30; x += 5) grid[y * 40 + x] = 200;
    cases.push_back({"sampling grid", 40, 40, GRAY, 40, grid, 200});

    // Mean of 16 samples: 15 x 100 + 1 x 111 = 1611, 100.69 truncated.
    std::vector<std::uint8_t> mixed = uniformImage(40, 40, 1, 100);
    // Index 10 * 40 + 10 is the first sampled pixel. A change to a pixel off the grid would have
    // no effect on the mean.
    mixed[10 * 40 + 10] = 111;
    cases.push_back({"mean truncated", 40, 40, GRAY, 0, mixed, 100});
    // 15 x 100 + 116 = 1616, and 1616 / 16 is exactly 101. This is the smallest value that lifts
    // the result, since 115 gives 1615 / 16 = 100.94, cut to 100.
    mixed[10 * 40 + 10] = 116;
    cases.push_back({"mean truncated up", 40, 40, GRAY, 0, mixed, 101});

    for (const Case &c : cases) {
        EXPECT_EQ(c.expected,
            int(measureBrightness(defaults, c.width, c.height, c.pixels.data(), c.format, c.rowLength)))
            << c.name;
    }

    AutoExposureSettings negativeMargin;
    // A negative margin has to act like 0; taken literally it would start sampling before the
    // buffer. With stride 5 a 3 x 3 image then has one sample, the corner, and the zeros around it
    // do not pull 90 down.
    negativeMargin.sampleMargin = -5;
    std::vector<std::uint8_t> corner(3 * 3, 0);
    corner[0] = 90;
    EXPECT_EQ(90, measureBrightness(negativeMargin, 3, 3, corner.data(), GRAY, 0));
}

TEST(AutoExposureBrightness, RejectsBadInput) {
    const AutoExposureSettings defaults;
    // Four bytes per pixel, so the buffer is large enough for the widest format the tests use, and
    // a case that wrongly gets as far as reading still stays inside it.
    const std::vector<std::uint8_t> image = uniformImage(40, 40, 4, 100);
    struct Case {
        const char *name;
        int width, height, format, rowLength;
        const std::uint8_t *pixels;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"format 4", 40, 40, 4, 0, image.data(), "Kelvaro error: Auto-exposure: Unsupported color format: 4"},
        {"format 7", 40, 40, 7, 0, image.data(), "Kelvaro error: Auto-exposure: Unsupported color format: 7"},
        {"row shorter than width", 40, 40, GRAY, 39, image.data(),
            "Kelvaro error: Auto-exposure: row length 39 is shorter than the image width 40"},
        {"negative size", -40, 40, GRAY, 0, image.data(), "Kelvaro error: Auto-exposure: invalid image size -40x40"},
        {"no pixels", 40, 40, GRAY, 0, nullptr, "Kelvaro error: Auto-exposure: missing pixel data"},
    };
    for (const Case &c : cases) {
        try {
            measureBrightness(defaults, c.width, c.height, c.pixels, c.format, c.rowLength);
            // Reached when the call returns normally. The failure is recorded without leaving the
            // test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(c.expected, e.what()) << c.name;
        }
    }
    // Nothing to sample: no pixel is read.
    EXPECT_EQ(0, measureBrightness(defaults, 10, 10, nullptr, GRAY, 0));
}

TEST(AutoExposureCandidates, NearestAllowedIndex) {
    const std::vector<std::uint32_t> allowed = {1000, 2000, 4000, 8000};
    struct Case {
        double x;
        std::size_t expected;
    };
    // Positions outside the list map to its first or last index. A tie goes to the lower entry:
    // 1500 is midway between 1000 and 2000 and gives index 0, and 3000, midway between 2000 and
    // 4000, gives index 1.
    for (const Case &c : std::vector<Case>{
             {500, 0}, {1000, 0}, {1499, 0}, {1500, 0}, {1501, 1}, {3000, 1}, {3001, 2}, {8000, 3}, {9000, 3}}) {
        EXPECT_EQ(c.expected, nearestAllowedIndex(allowed, c.x)) << c.x;
    }
}

TEST(AutoExposureCandidates, StepsOutward) {
    struct Case {
        const char *name;
        std::uint32_t current, low, high;
        std::vector<std::uint32_t> allowed;
        std::vector<std::uint32_t> expected;
    };
    // Without a list, the current exposure comes first, followed by growing steps up and down by
    // factors 1.1, 1.5, 2, 5 and 10. From 3000 this gives 3300 and 2727 (2727.27 rounded), then
    // 4500 and 2000, and so on. Steps past a bound are cut to it and repeats are dropped: 3000 / 5
    // = 600 becomes 1000, so 3000 / 10 adds nothing. With a list, the steps go by position: the
    // lower neighbour, the upper one, two up, two down, then the rest.
    const std::vector<Case> cases = {
        {"free range", 3000, 1000, 30000, {},
            {3000, 3300, 2727, 4500, 2000, 6000, 1500, 15000, 1000, 30000}},
        {"at the top", 30000, 1000, 30000, {}, {30000, 27273, 20000, 15000, 6000, 3000, 1000}},
        {"at the bottom", 1000, 1000, 30000, {}, {1000, 1100, 1500, 2000, 5000, 10000, 30000}},
        {"allowed list", 2000, 1000, 8000, {1000, 2000, 4000, 8000}, {2000, 1000, 4000, 8000}},
        {"long allowed list", 3000, 1000, 20000, {1000, 2000, 3000, 5000, 8000, 12000, 20000},
            {3000, 2000, 5000, 8000, 1000, 12000, 20000}},
    };
    for (const Case &c : cases) {
        std::vector<std::uint32_t> candidates = {7, 7, 7}; // stale content is replaced
        buildExposureCandidates(c.current, c.low, c.high, c.allowed, candidates);
        EXPECT_EQ(c.expected, candidates) << c.name;
    }
}

// Records every callback.
struct Recorder {
    std::vector<AutoExposureOutput> outputs;
    AutoExposure::Callback callback() {
        // The lambda holds a pointer to this Recorder, which therefore must stay in place and
        // outlive its use by the controller. The tests declare the recorder before the controller,
        // so it is destroyed after it.
        return [this](const AutoExposureOutput &o) { outputs.push_back(o); };
    }
};

// Compares a whole output at once. The second exposure and gain are held against the same numbers
// as the first pair, so both pairs must agree. The time is compared exactly, which works because
// the controller is expected to pass on the caller's timestamp unchanged.
void expectOutput(const AutoExposureOutput &o, int error, int brightness, unsigned exposure, unsigned gain,
    double time, int tag, const char *name) {
    EXPECT_EQ(error, o.brightnessError) << name;
    EXPECT_EQ(brightness, int(o.brightness)) << name;
    EXPECT_EQ(exposure, o.exposureTime) << name;
    EXPECT_EQ(exposure, o.secondExposureTime) << name;
    EXPECT_EQ(gain, o.gain) << name;
    EXPECT_EQ(gain, o.secondGain) << name;
    EXPECT_EQ(time, o.time) << name;
    EXPECT_EQ(tag, o.tag) << name;
}

// Creation calls the callback before it returns, with time -1 and tag -1 marking a report that
// belongs to no frame. With invalid settings it throws before any report, so a receiver never sees
// values that failed the checks.
TEST(AutoExposureController, InitialSettingsAreReported) {
    Recorder recorder;
    const auto controller = AutoExposure::create(AutoExposureSettings(), recorder.callback());
    ASSERT_EQ(1u, recorder.outputs.size());
    expectOutput(recorder.outputs[0], 0, 0, 3000, 500, -1.0, -1, "initial");
    EXPECT_FALSE(controller->isInitialized());

    AutoExposureSettings bad;
    bad.stride = 0;
    Recorder unused;
    EXPECT_THROW(AutoExposure::create(bad, unused.callback()), std::runtime_error);
    EXPECT_TRUE(unused.outputs.empty());
}

// The error is target minus brightness: 150 - 0 = 150 for black and 150 - 255 = -105 for white.
// The products of exposure and gain confirm the steps: 30000 x 500 is ten times 3000 x 500, and
// 3000 x 100 is a fifth of it. A frame on target still produces an output on this first decision,
// with the pair unchanged.
TEST(AutoExposureController, FirstDecisions) {
    const std::vector<std::uint8_t> black = uniformImage(64, 48, 1, 0);
    const std::vector<std::uint8_t> white = uniformImage(64, 48, 1, 255);
    const std::vector<std::uint8_t> onTarget = uniformImage(64, 48, 1, 150);
    struct Case {
        const char *name;
        const std::vector<std::uint8_t> *image;
        int error, brightness;
        unsigned exposure, gain;
        bool initialized;
    };
    const std::vector<Case> cases = {
        // s = 10: the longest exposure at the same gain brightens tenfold.
        {"too dark", &black, 150, 0, 30000, 500, false},
        // s = 0.2: the current exposure with a fifth of the gain.
        {"too bright", &white, -105, 255, 3000, 100, false},
        // Converged at once; nothing beats staying put.
        {"on target", &onTarget, 0, 150, 3000, 500, true},
    };
    for (const Case &c : cases) {
        Recorder recorder;
        const auto controller = AutoExposure::create(AutoExposureSettings(), recorder.callback());
        // The two trailing zeros mean that the camera reported neither exposure nor gain, so the
        // controller relies on the pair it tracks itself.
        controller->process(1.5, 64, 48, c.image->data(), GRAY, 0, 7, 0.0f, 0.0f);
        ASSERT_EQ(2u, recorder.outputs.size()) << c.name;
        expectOutput(recorder.outputs[1], c.error, c.brightness, c.exposure, c.gain, 1.5, 7, c.name);
        EXPECT_EQ(c.initialized, controller->isInitialized()) << c.name;
    }
}

TEST(AutoExposureController, HoldsUntilTheCameraHasSwitched) {
    const std::vector<std::uint8_t> black = uniformImage(64, 48, 1, 0);
    Recorder recorder;
    const auto controller = AutoExposure::create(AutoExposureSettings(), recorder.callback());
    controller->process(0.0, 64, 48, black.data(), GRAY, 0, 1, 0.0f, 0.0f);
    ASSERT_EQ(2u, recorder.outputs.size());
    expectOutput(recorder.outputs[1], 150, 0, 30000, 500, 0.0, 1, "first");

    // A decision takes time to reach the camera. This frame would still show the old exposure, and
    // reacting to it would correct the same error twice.
    controller->process(0.1, 64, 48, black.data(), GRAY, 0, 2, 0.0f, 0.0f);
    EXPECT_EQ(2u, recorder.outputs.size()); // within the hold time: ignored

    // The pending pair is current now; at the longest exposure only the gain can rise.
    controller->process(0.2, 64, 48, black.data(), GRAY, 0, 3, 0.0f, 0.0f);
    ASSERT_EQ(3u, recorder.outputs.size());
    // The exposure already sits at its maximum of 30000. A tenfold step would need gain 5000, so
    // the gain stops at its upper bound of 800.
    expectOutput(recorder.outputs[2], 150, 0, 30000, 800, 0.2, 3, "after hold");
}

TEST(AutoExposureController, ReportedCameraSettingsReplaceTheCurrentOnes) {
    const std::vector<std::uint8_t> onTarget = uniformImage(64, 48, 1, 150);
    struct Case {
        const char *name;
        float exposureSeconds, gain;
        unsigned expectedExposure, expectedGain;
    };
    // Exposure arrives in seconds and is kept in microseconds, so 0.002 becomes 2000; it is cut to
    // the range 1000 to 30000, which turns 1.0 into 30000 and 0.0001 into 1000. The gain loses its
    // fraction, 200.7 becoming 200, but is not held to the range 100 to 800: an infinite one ends
    // at the largest 32-bit value. Zero and NaN count as not reported and leave the tracked value
    // alone.
    const std::vector<Case> cases = {
        {"absent", 0.0f, 0.0f, 3000, 500},
        {"reported", 0.002f, 200.7f, 2000, 200},
        {"clamped long", 1.0f, 300.0f, 30000, 300},
        {"clamped short", 0.0001f, 0.0f, 1000, 500},
        {"infinite", std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), 30000,
            std::numeric_limits<std::uint32_t>::max()},
        {"not a number", std::nanf(""), std::nanf(""), 3000, 500},
    };
    for (const Case &c : cases) {
        Recorder recorder;
        const auto controller = AutoExposure::create(AutoExposureSettings(), recorder.callback());
        controller->process(1.0, 64, 48, onTarget.data(), GRAY, 0, 0, c.exposureSeconds, c.gain);
        ASSERT_EQ(2u, recorder.outputs.size()) << c.name;
        // On target: the decision keeps the (reported) current pair.
        EXPECT_EQ(c.expectedExposure, recorder.outputs[1].exposureTime) << c.name;
        EXPECT_EQ(c.expectedGain, recorder.outputs[1].gain) << c.name;
    }
}

// Two limits are at work around the target of 150. Until the controller has converged, a frame
// converges it when the error is below the larger of the tolerance and 10; from then on, a frame
// within the tolerance brings no decision.
TEST(AutoExposureController, ConvergenceAndTolerance) {
    struct Case {
        const char *name;
        std::int64_t tolerance;
        std::uint8_t first, second;
        bool initialized;
        std::size_t decisions; // after the initial report
    };
    const std::vector<Case> cases = {
        // Converged on the first frame; the second is within tolerance.
        {"close", 10, 145, 155, true, 1},
        // |error| 10 is not below max(10, 10).
        {"at the edge", 10, 140, 140, false, 2},
        // Converged under max(30, 10); the second frame's error 25 needs no change.
        {"wide tolerance", 30, 125, 125, true, 1},
        // Convergence needs |error| < 10 even with a tolerance of 5; afterwards 5 counts.
        {"narrow tolerance", 5, 142, 144, true, 2},
    };
    for (const Case &c : cases) {
        AutoExposureSettings settings;
        settings.brightnessTolerance = c.tolerance;
        // Takes the hold time out of the picture, so a missing second decision can come from the
        // tolerance alone.
        settings.holdSeconds = 0.0f;
        Recorder recorder;
        const auto controller = AutoExposure::create(settings, recorder.callback());
        const std::vector<std::uint8_t> first = uniformImage(64, 48, 1, c.first);
        const std::vector<std::uint8_t> second = uniformImage(64, 48, 1, c.second);
        controller->process(1.0, 64, 48, first.data(), GRAY, 0, 0, 0.0f, 0.0f);
        controller->process(2.0, 64, 48, second.data(), GRAY, 0, 0, 0.0f, 0.0f);
        EXPECT_EQ(c.initialized, controller->isInitialized()) << c.name;
        // The extra one is the report made by creation.
        EXPECT_EQ(c.decisions + 1, recorder.outputs.size()) << c.name;
    }
}

TEST(AutoExposureController, WarnsWhileNotConverging) {
    const std::vector<std::uint8_t> black = uniformImage(64, 48, 1, 0);
    // Expected twice by the waiting case. The timer has to restart after a warning: measured from
    // 0 throughout, the frames at 10.5, 11, 20, 21 and 21.5 would all be late and give five
    // warnings.
    const std::string warning = "Kelvaro WARN: Auto-exposure has not finished initializing in 10s.\n";
    struct Case {
        const char *name;
        bool wait;
        std::string expected;
    };
    for (const Case &c : std::vector<Case>{{"waiting", true, warning + warning}, {"not waiting", false, ""}}) {
        AutoExposureSettings settings;
        settings.waitForInitialization = c.wait;
        // No callback: no decisions, so no frame is held back.
        const auto controller = AutoExposure::create(settings, nullptr);
        // GoogleTest allows one capture of stderr at a time, so each round must fetch its text
        // before the next one starts capturing.
        testing::internal::CaptureStderr();
        // Timer from 0; warning at 10.5; restarted at 11; warning at 21.5.
        for (double t : {0.0, 5.0, 10.0, 10.5, 11.0, 20.0, 21.0, 21.5}) {
            controller->process(t, 64, 48, black.data(), GRAY, 0, 0, 0.0f, 0.0f);
        }
        EXPECT_EQ(c.expected, testing::internal::GetCapturedStderr()) << c.name;
        EXPECT_FALSE(controller->isInitialized()) << c.name;
    }
}

// The error from the brightness measurement comes out of process() with its text unchanged, even
// when no callback is set, and the controller does not count as initialized afterwards.
TEST(AutoExposureController, UnsupportedFormatFailsTheStep) {
    const auto controller = AutoExposure::create(AutoExposureSettings(), nullptr);
    const std::vector<std::uint8_t> image = uniformImage(64, 48, 2, 0);
    try {
        controller->process(0.0, 64, 48, image.data(), 4, 0, 0, 0.0f, 0.0f);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("Kelvaro error: Auto-exposure: Unsupported color format: 4", e.what());
    }
    EXPECT_FALSE(controller->isInitialized());
}

TEST(AutoExposureController, DegenerateRangesDoNotBreakTheChoice) {
    // Zero exposure and gain are accepted by the checks; the achieved ratio is
    // then undefined and the controller keeps its pair instead of dividing by zero.
    AutoExposureSettings settings;
    // The good gain has to stay within the gain range and the initial values within theirs, so all
    // of them can go to zero once the minimums do. The current product of exposure and gain is
    // then 0, which makes any ratio to it undefined.
    settings.minExposureTime = 0;
    settings.initialExposureTime = 0;
    settings.minGain = 0;
    settings.maxGoodGain = 0;
    settings.initialGain = 0;
    Recorder recorder;
    const auto controller = AutoExposure::create(settings, recorder.callback());
    const std::vector<std::uint8_t> black = uniformImage(64, 48, 1, 0);
    controller->process(0.0, 64, 48, black.data(), GRAY, 0, 0, 0.0f, 0.0f);
    ASSERT_EQ(2u, recorder.outputs.size());
    EXPECT_EQ(0u, recorder.outputs[1].exposureTime);
    EXPECT_EQ(0u, recorder.outputs[1].gain);

    // A negative dark threshold lets a black frame reach the measured-ratio
    // branch; it is treated as too dark to measure instead of dividing by 0.
    AutoExposureSettings lowThreshold;
    lowThreshold.darkThreshold = -1;
    Recorder recorder2;
    const auto controller2 = AutoExposure::create(lowThreshold, recorder2.callback());
    controller2->process(0.0, 64, 48, black.data(), GRAY, 0, 0, 0.0f, 0.0f);
    ASSERT_EQ(2u, recorder2.outputs.size());
    // The same result as for an ordinary black frame: ten times the exposure at an unchanged gain.
    expectOutput(recorder2.outputs[1], 150, 0, 30000, 500, 0.0, 0, "negative dark threshold");
}

} // namespace

namespace {

using kelvaro::odometry::Parameters;

// Sends the same record through validateAutoExposureParameters() and through
// AutoExposure::create(). Both must give the same text, so a record that passes the check on its
// own is not refused later at creation, and the other way round.
TEST(AutoExposureRecord, ValidationOfTheKeys) {
    struct Case {
        const char *name;
        std::function<void(Parameters &)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"defaults", [](Parameters &) {}, ""},
        {"stride 0", [](Parameters &p) { p.odometry.aeStride = 0; }, "Kelvaro error: Auto-exposure: aeStride must be > 0"},
        {"target 256", [](Parameters &p) { p.odometry.aeTargetBrightness = 256; },
            "Kelvaro error: Auto-exposure: invalid target brightness value 256 (0-255)"},
        {"list without the initial exposure", [](Parameters &p) { p.odometry.aeAllowedExposureValues = {5000, 1000, 20000}; },
            "Kelvaro error: Auto-exposure: aeInitialExposureTime (3000) must be included in aeAllowedExposureValues"},
        {"good gain", [](Parameters &p) { p.odometry.aeMaxGoodGain = 900; },
            "Kelvaro error: Auto-exposure: aeMaxGoodGain (900) must be within range [aeMinGain (100), aeMaxGain (800)]"},
    };
    for (const Case &c : cases) {
        Parameters parameters;
        c.change(parameters);
        std::string text;
        try {
            validateAutoExposureParameters(parameters.odometry);
        } catch (const std::runtime_error &e) {
            text = e.what();
        }
        EXPECT_EQ(c.expected, text) << c.name;
        std::string created;
        try {
            AutoExposure::create(parameters, nullptr);
        } catch (const std::runtime_error &e) {
            created = e.what();
        }
        EXPECT_EQ(c.expected, created) << c.name;
    }
}

TEST(AutoExposureRecord, KeysDriveTheController) {
    struct Case {
        const char *name;
        std::function<void(Parameters &)> change;
        int width, height;
        std::vector<std::pair<double, std::uint8_t>> frames; // (time, uniform grey level)
        std::size_t outputs;                               // including the initial report
        unsigned exposure, gain;                           // of the last output
        bool initialized;
    };
    // The expected pairs follow from the product 3000 x 500 = 1,500,000. A dark factor of 2 asks
    // for 3,000,000, met by 15000 x 200; a bright divisor of 2 asks for 750,000, met by 3000 x
    // 250. With an interval of 0.5 the frame at 0.3 is ignored, leaving two outputs. With the
    // default border a 10 x 10 frame has no samples and is handled as black, although its pixels
    // are on target. A tolerance of 40 covers the error of 30 in the second frame.
    const std::vector<Case> cases = {
        {"defaults, dark", [](Parameters &) {}, 64, 48, {{0.0, 0}}, 2, 30000, 500, false},
        // The step factor for dark frames aims at f = 2: 15000 us at gain 200
        // reaches it with the lowest gain and exposure sum.
        {"dark step factor", [](Parameters &p) { p.odometry.aeDarkStepFactor = 2.0f; }, 64, 48, {{0.0, 0}}, 2,
            15000, 200, false},
        // The divisor for bright frames aims at f = 1/2.
        {"bright step factor", [](Parameters &p) { p.odometry.aeBrightStepFactor = 2.0f; }, 64, 48, {{0.0, 255}},
            2, 3000, 250, false},
        {"update interval", [](Parameters &p) { p.odometry.aeUpdateInterval = 0.5f; }, 64, 48,
            {{0.0, 0}, {0.3, 0}}, 2, 30000, 500, false},
        {"target", [](Parameters &p) { p.odometry.aeTargetBrightness = 100; }, 64, 48, {{0.0, 100}}, 2, 3000, 500,
            true},
        // A 10x10 frame lies entirely inside the default 10-pixel border.
        {"border margin", [](Parameters &p) { p.odometry.aeBorderMargin = 0; }, 10, 10, {{0.0, 150}}, 2, 3000,
            500, true},
        {"default border margin", [](Parameters &) {}, 10, 10, {{0.0, 150}}, 2, 30000, 500, false},
        {"tolerance", [](Parameters &p) { p.odometry.aeBrightnessTolerance = 40; }, 64, 48, {{0.0, 150}, {1.0, 120}},
            2, 3000, 500, true},
    };
    for (const Case &c : cases) {
        Parameters parameters;
        c.change(parameters);
        Recorder recorder;
        const auto controller = AutoExposure::create(parameters, recorder.callback());
        for (const auto &frame : c.frames) {
            // The pixels are gone at the end of each round, so process() must be done with them
            // when it returns.
            const std::vector<std::uint8_t> image = uniformImage(c.width, c.height, 1, frame.second);
            controller->process(frame.first, c.width, c.height, image.data(), GRAY, 0, 0, 0.0f, 0.0f);
        }
        // Stops the test on a wrong count, so that back() below is not read from an output list of
        // unexpected length.
        ASSERT_EQ(c.outputs, recorder.outputs.size()) << c.name;
        EXPECT_EQ(c.exposure, recorder.outputs.back().exposureTime) << c.name;
        EXPECT_EQ(c.gain, recorder.outputs.back().gain) << c.name;
        EXPECT_EQ(c.initialized, controller->isInitialized()) << c.name;
    }
}

} // namespace
