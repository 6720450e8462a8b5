/*
 * Guards the table of command-line options that supplies names, short names, default texts and
 * help texts. One test checks the size, a few fixed positions and that no key is used twice; the
 * other looks up chosen rows by name and compares their texts in full. Adding, removing or moving
 * an option therefore means updating the counts and positions here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/option_help_table.hpp"

namespace {

using kelvaro::util::optionHelpTable;
using kelvaro::util::OptionHelpRow;

// Linear search by full name; short names are not matched. The result refers into the table
// itself, with no copy made. A missing name throws, so the calling test fails instead of comparing
// against some other row.
const OptionHelpRow &row(const std::string &name) {
    for (const OptionHelpRow &r : optionHelpTable) {
        if (r.name == name) return r;
    }
    throw std::out_of_range(name);
}

TEST(OptionHelpTable, SizeOrderAndUniqueKeys) {
    // ASSERT rather than EXPECT: with a wrong size the test stops here, before the fixed indices
    // below could reach past the end.
    ASSERT_EQ(56u, optionHelpTable.size());
    EXPECT_EQ("inputPath", optionHelpTable.front().name);
    EXPECT_EQ("randomSeed", optionHelpTable.back().name);
    EXPECT_EQ("logLevel", optionHelpTable[11].name);
    EXPECT_EQ("mode", optionHelpTable[49].name);

    // Names and short names together are the accepted keys: no key may repeat.
    std::set<std::string> keys;
    // Counts each key offered to the set, while the set drops repeats, so the two totals differ as
    // soon as one key occurs twice. The expected 65 is 56 names plus 9 short names; rows without a
    // short name add only one key.
    std::size_t keyCount = 0;
    for (const OptionHelpRow &r : optionHelpTable) {
        keys.insert(r.name);
        ++keyCount;
        if (!r.shortName.empty()) {
            keys.insert(r.shortName);
            ++keyCount;
        }
    }
    EXPECT_EQ(65u, keyCount);
    EXPECT_EQ(keyCount, keys.size());
}

TEST(OptionHelpTable, SelectedRows) {
    struct Expected {
        const char *name, *shortName, *defaultText, *help;
    };
    // Defaults are compared as display text, not as parsed values, so "0.0" and "0" would differ,
    // and the braces in "{-1}" count. An empty short name means the option has none.
    const Expected rows[] = {
        {"inputPath", "i", "", "input video path"},
        {"stepMode", "step", "false", "start video playback paused"},
        {"targetFrameWidthUpsample", "width", "{-1}",
            "algorithm image widths (longer side), allowing upsampling. overrides "
            "-targetFrameWidth"},
        {"maxFrames", "frames", "-1", "process only this many frames"},
        {"displayStereoEpipolarCurves", "epipolar", "NONE",
            "Enable extra computations for visualizations."},
        {"demoCircling", "", "false", ""},
        {"frameSize", "", "0.2", ""},
        {"theme", "", "0", ""},
        {"guiJumpFilterAlpha", "", "0.1", ""},
        {"windowWidth", "", "-1", "Viewer window height in pixels"},
        {"windowHeight", "", "-1", "Viewer window height in pixels"},
        {"replaySpeed", "", "-1",
            "Replay speed for replay and the viewer. 1 is real-time, -1 at the speed of data processing."},
        {"viewerAerialMapZoom", "", "17", "Static aerial map zoom level, only affects viewer visualizations"},
        {"viewerAerialMapRadius", "", "3000",
            "Static aerial map radius in meters, only affects viewer visualizations"},
        {"viewerAerialMapAltitudeOffset", "", "0",
            "Added to altitude of aerial maps, only affects viewer visualizations"},
        {"antiAliasing", "", "false", "Enables viewer anti-aliasing"},
        {"mode", "", "BUNDLE_ADJUSTMENT", "Post processing mode"},
        {"intrinsicSigma", "", "0.0", "Standard deviation of the camera intrinsic perturbations."},
    };
    for (const Expected &e : rows) {
        const OptionHelpRow &r = row(e.name);
        EXPECT_EQ(e.shortName, r.shortName) << e.name;
        EXPECT_EQ(e.defaultText, r.defaultText) << e.name;
        EXPECT_EQ(e.help, r.help) << e.name;
    }
}

} // namespace
