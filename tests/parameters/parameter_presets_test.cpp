/*
 * Checks how presets named in parameter text change a parameter record. Most tests parse a short
 * YAML or JSON text into a record, then read single fields or list the fields that differ from a
 * starting record. The tests for repeated and equal effects run the preset table's apply functions
 * on copies of records, because table entries are found there by index and not by name. Every test
 * builds its own records, so none depends on another having run before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameter_presets.hpp"
#include "parameters/parameter_validation.hpp"
#include "parameters/parameters.hpp"
#include "support/parameter_tables.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::odometry::parameterPresets;
using kelvaro::test::differingFields;
using kelvaro::test::differingSettings;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

// The starting record is taken by value, so the caller's copy stays as it was. If parsing throws,
// the partly changed copy is lost with the call; a test that wants to see it must call setFromYaml
// on its own record.
Parameters fromYaml(const std::string &text, Parameters record = Parameters()) {
    std::istringstream stream(text);
    record.setFromYaml(stream);
    return record;
}

// JSON texts here give every value as a string, and a preset list as one string with commas, such
// as "fast-vio,wrapper-base".
Parameters fromJson(const std::string &text, Parameters record = Parameters()) {
    std::istringstream stream(text);
    record.setFromJson(stream);
    return record;
}

// The names the OAK plug-in writes into its parameter text.
const std::vector<std::string> PLUG_IN_PRESETS = {
    "wrapper-base", "oak-d", "live", "fast-vio", "relocalization", "april-tags", "low-latency"};

// The table holds a digest for each preset instead of its name, so the test can only ask whether a
// given name matches an entry.
TEST(ParameterPresets, TableHasFiftySixDistinctNamesAndKnowsThePlugInNames) {
    const auto &presets = parameterPresets();
    ASSERT_EQ(56u, presets.size());
    std::set<kelvaro::ParameterNameDigest> digests;
    for (const auto &preset : presets) {
        EXPECT_NE(nullptr, preset.apply);
        // The word none is accepted in preset lists but must not be an entry, or it would stop
        // meaning "change nothing".
        EXPECT_FALSE(kelvaro::digestMatches(preset.nameDigest, "none"));
        digests.insert(preset.nameDigest);
    }
    // The set drops repeated digests, so equal sizes prove that no two entries share one.
    EXPECT_EQ(presets.size(), digests.size());
    for (const std::string &name : PLUG_IN_PRESETS) {
        int matches = 0;
        // Each match adds 1. A total of 0 would mean the plug-in writes a name the table lacks,
        // and 2 would make the name ambiguous.
        for (const auto &preset : presets) matches += kelvaro::digestMatches(preset.nameDigest, name);
        EXPECT_EQ(1, matches) << name;
    }
}

struct PresetCase {
    std::string name;
    // Every field the preset changes in a default record; empty when the
    // preset also sets a field that is not checked here.
    std::vector<std::string> changedFields;
    // May also read fields missing from changedFields. For oak-d, visualMeasurementStd must be
    // 0.05 although it is not listed as changed, so the check pins the default there.
    std::function<void(const Parameters &)> check;
};

// Tests each preset alone on a default record, in two ways: exact values through check, and the
// full set of touched fields where the case lists them.
TEST(ParameterPresets, SelectedPresetStoresItsValues) {
    const std::vector<PresetCase> cases = {
        {"april-tags",
            {"slam.vioMapPoints", "slam.markerDetection", "slam.useLandmarks", "slam.useSlam",
                "slam.useVioAbsolutePrior"},
            [](const Parameters &p) {
                EXPECT_FALSE(p.slam.vioMapPoints);
                EXPECT_TRUE(p.slam.markerDetection);
                EXPECT_TRUE(p.slam.useLandmarks);
                EXPECT_TRUE(p.slam.useSlam);
                EXPECT_FALSE(p.slam.useVioAbsolutePrior);
            }},
        {"oak-d",
            {"odometry.aeMaxGain", "odometry.aeMinExposureTime", "odometry.gyroAnomalyFilter",
                "odometry.imuStationarityTest", "odometry.initialTimeShiftStd", "odometry.skipFirstFrames",
                "tracker.useDirectFrameInput"},
            [](const Parameters &p) {
                EXPECT_EQ(30000u, p.odometry.aeMaxExposureTime);
                EXPECT_EQ(1600u, p.odometry.aeMaxGain);
                EXPECT_EQ(100u, p.odometry.aeMinExposureTime);
                EXPECT_EQ(100u, p.odometry.aeMinGain);
                EXPECT_EQ(1e-06, p.odometry.initialTimeShiftStd);
                EXPECT_EQ(10u, p.odometry.skipFirstFrames);
                EXPECT_EQ(0.05, p.odometry.visualMeasurementStd);
            }},
        // Its visual figure is the key's default: what the tracker errs by.
        {"depth-slam-sparse-keyframes",
            {"odometry.depthPointCovarianceScale", "slam.keyframeCandidateInterval", "slam.gaugeDistanceScale",
                "slam.slamUpdateMinKeyframes", "slam.finalKeyframesDropped",
                "odometry.trackingStatusInitSeconds"},
            [](const Parameters &p) {
                EXPECT_EQ(6u, p.slam.keyframeCandidateInterval);
                EXPECT_EQ(0.05, p.odometry.visualMeasurementStd);
            }},
        {"low-latency",
            {"odometry.useFrontEnd", "odometry.outputAtFrameTimes", "odometry.outputAtImuTimes",
                "odometry.vioOutputQueueSize"},
            [](const Parameters &p) {
                EXPECT_TRUE(p.odometry.outputAtImuTimes);
                EXPECT_FALSE(p.odometry.outputAtFrameTimes);
                EXPECT_EQ(1u, p.odometry.vioOutputQueueSize);
            }},
        {"relocalization", {"slam.fixedMap", "slam.proximityDetectionInterval", "slam.useSlam"},
            [](const Parameters &p) {
                EXPECT_TRUE(p.slam.fixedMap);
                EXPECT_EQ(0u, p.slam.proximityDetectionInterval);
            }},
        {"fast-vio", {},
            [](const Parameters &p) {
                EXPECT_EQ(8, p.odometry.cameraTrailLength);
                EXPECT_EQ(5, p.odometry.maxUpdateTracks);
                EXPECT_EQ(90, p.tracker.maxTracks);
                EXPECT_EQ(5, p.odometry.maxTriangulatedTracks);
                EXPECT_EQ(8, p.tracker.opticalFlowMaxIterations);
            }},
        {"wrapper-base", {},
            [](const Parameters &p) {
                EXPECT_EQ(8, p.odometry.trailLogarithmicSlots);
                EXPECT_EQ(12, p.odometry.cameraTrailLength);
                EXPECT_EQ(2u, p.slam.delayFrames);
                EXPECT_EQ(2, p.odometry.stateFeaturePointCount);
                EXPECT_EQ(2u, p.slam.slamMaxQueuedInputs);
                EXPECT_EQ(1.0, p.odometry.systemMetricsRecordIntervalSeconds);
                EXPECT_EQ(3.0, p.odometry.outlierThreshold);
                EXPECT_EQ(1.3, p.odometry.outlierThresholdGrowth);
                EXPECT_EQ(0.5f, p.odometry.trackingStatusInitSeconds);
                EXPECT_TRUE(p.odometry.pollVioOutputs);
            }},
        {"factor-graph", {},
            [](const Parameters &p) {
                EXPECT_FALSE(p.slam.loopClosureDetection);
                EXPECT_EQ(4u, p.slam.delayFrames);
                // The f suffix matters in these exact comparisons: 0.3f and 0.3 are different
                // numbers once both are widened to double.
                EXPECT_EQ(0.3f, p.odometry.frontEndSmoothingTime);
                EXPECT_EQ(0.0001f, p.slam.mapOptimizerInitialDamping);
                EXPECT_EQ(1.41e-06, p.odometry.gyroscopeBiasRandomWalk);
                EXPECT_TRUE(p.slam.useFactorGraphBackEnd);
                // What the tracker errs by, not less.
                EXPECT_EQ(0.05, p.odometry.visualMeasurementStd);
            }},
        {"distant-features-vps-detector", {},
            [](const Parameters &p) {
                EXPECT_EQ(14, p.tracker.fastThreshold);
                EXPECT_EQ(1, p.tracker.cameraOverlapMode);
                EXPECT_EQ(-1.0, p.tracker.duplicateFrameMaxGap);
                EXPECT_EQ(1.03, p.odometry.vpsOutlierThresholdGrowth);
                EXPECT_EQ(0.05, p.odometry.vpsPixelUncertainty);
            }},
    };
    for (const PresetCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Parameters record = fromYaml("parameterSets: [" + c.name + "]\n");
        c.check(record);
        if (!c.changedFields.empty()) {
            // Order does not count, but the two sets must be equal. A preset that starts to change
            // one more field fails here even when all values read by check are still right.
            EXPECT_THAT(differingSettings(Parameters(), record), UnorderedElementsAreArray(c.changedFields));
        }
    }
}

TEST(ParameterPresets, LiveBoundsTheSlamInputQueue) {
    Parameters start;
    // Switched off first, so that true after parsing cannot simply be left over from the starting
    // record.
    start.slam.slamLimitQueuedInputs = false;
    EXPECT_TRUE(fromYaml("parameterSets: [live]\n", start).slam.slamLimitQueuedInputs);
}

// Which of two presets, a later list and an explicit key wins; the text
// order of the keys never matters.
TEST(ParameterPresets, LaterPresetsAndExplicitKeysWin) {
    struct Case {
        std::string text;
        bool json;
        int cameraTrailLength;
    };
    // The number tells which setting was stored last: fast-vio gives 8, wrapper-base gives 12, and
    // 30 comes only from the explicit key. So [fast-vio, wrapper-base] ends at 12, while
    // wrapper-base in parameterSets with fast-vio in extendParameterSets ends at 8, even when the
    // extending list is written first. The explicit 30 survives both lists wherever it stands.
    const std::vector<Case> cases = {
        {"parameterSets: [fast-vio, wrapper-base]\n", false, 12},
        {"parameterSets: [wrapper-base, fast-vio]\n", false, 8},
        {"extendParameterSets: [fast-vio]\nparameterSets: [wrapper-base]\n", false, 8},
        {"extendParameterSets: [wrapper-base]\nparameterSets: [fast-vio]\n", false, 12},
        {"cameraTrailLength: 30\nparameterSets: [fast-vio]\n", false, 30},
        {"parameterSets: [fast-vio]\ncameraTrailLength: 30\n", false, 30},
        {"parameterSets: [wrapper-base]\nextendParameterSets: [fast-vio]\ncameraTrailLength: 30\n", false, 30},
        {"parameterSets: [none, fast-vio, none]\n", false, 8},
        {R"({"cameraTrailLength": "30", "parameterSets": "fast-vio"})", true, 30},
        {R"({"extendParameterSets": "fast-vio", "parameterSets": "wrapper-base"})", true, 8},
        {R"({"parameterSets": "fast-vio,wrapper-base"})", true, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Parameters record = c.json ? fromJson(c.text) : fromYaml(c.text);
        EXPECT_EQ(c.cameraTrailLength, record.odometry.cameraTrailLength);
    }
}

// Covers both ways of asking for no preset, an empty list and the word none, in either list key.
// The whole record is compared with the defaults, so a stray change to some unrelated setting is
// seen too.
TEST(ParameterPresets, EmptyListsAndNoneChangeNothing) {
    const Parameters defaults;
    for (const std::string text : {"parameterSets: []\n", "parameterSets: [none]\n",
             "extendParameterSets: [none]\nparameterSets: []\n", "parameterSets:\n  - none\n"}) {
        SCOPED_TRACE(text);
        EXPECT_THAT(differingSettings(defaults, fromYaml(text)), IsEmpty());
    }
    // JSON carries the list as a string, so here the empty string plays the part of YAML's empty
    // brackets.
    for (const std::string text : {R"({"parameterSets": ""})", R"({"parameterSets": "none"})",
             R"({"parameterSets": "none", "extendParameterSets": ""})"}) {
        SCOPED_TRACE(text);
        EXPECT_THAT(differingSettings(defaults, fromJson(text)), IsEmpty());
    }
}

// Preset names must match exactly. Capitals are not folded, and blanks are not trimmed: the quotes
// in ' live' keep the leading blank, which is why that message has two blanks after the colon.
TEST(ParameterPresets, UnknownNameFailsAfterTheNamesBeforeIt) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"parameterSets: [Fast-vio]\n", "Unknown parameter set: Fast-vio"},
        {"parameterSets: [OAK-D]\n", "Unknown parameter set: OAK-D"},
        {"parameterSets: [NONE]\n", "Unknown parameter set: NONE"},
        {"extendParameterSets: [nonexistent]\n", "Unknown parameter set: nonexistent"},
        {"parameterSets: [fast-vio, ' live']\n", "Unknown parameter set:  live"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            fromYaml(c.text);
            // Reached only when nothing was thrown. It records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "no failure";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(c.message, e.what());
        }
    }
    // Parses into a local record instead of using fromYaml, because the record must still be
    // readable after the exception.
    Parameters record;
    std::istringstream text("parameterSets: [fast-vio, unknown-set]\n");
    EXPECT_THROW(record.setFromYaml(text), std::invalid_argument);
    // The 8 comes from fast-vio, which was applied before unknown-set was looked up. Nothing is
    // rolled back, so a record whose parsing failed can be partly changed.
    EXPECT_EQ(8, record.odometry.cameraTrailLength);
}

// A preset that stores constants passes. One that adds to or scales the current value would give a
// different result the second time, and this is what the test guards against.
TEST(ParameterPresets, ApplyingTwiceEqualsOnce) {
    const Parameters start = kelvaro::test::nonDefaultConfiguration().expected;
    for (std::size_t i = 0; i < parameterPresets().size(); ++i) {
        Parameters once = start;
        Parameters twice = start;
        parameterPresets()[i].apply(once);
        parameterPresets()[i].apply(twice);
        parameterPresets()[i].apply(twice);
        EXPECT_THAT(differingFields(once, twice), IsEmpty()) << "preset #" << i;
    }
    // The same rule through the text: oak-d is named three times over the two lists and must leave
    // the same settings as naming it once.
    EXPECT_THAT(differingSettings(fromYaml("parameterSets: [oak-d]\n"),
                    fromYaml("parameterSets: [oak-d, oak-d]\nextendParameterSets: [oak-d]\n")),
        IsEmpty());
}

// Every preset is applied both to a default record and to one in which every
// field differs from its default: whatever constant a preset stores, it
// shows in at least one of the two.
TEST(ParameterPresets, OnlyTheFivePairedPresetsHaveTheSameEffect) {
    const std::vector<Parameters> starts = {Parameters(), kelvaro::test::nonDefaultConfiguration().expected};
    const auto &presets = parameterPresets();
    // Every row begins as a copy of both starting records, so results[i][k] becomes preset i
    // applied to start k.
    std::vector<std::vector<Parameters>> results(presets.size(), starts);
    for (std::size_t i = 0; i < presets.size(); ++i) {
        for (Parameters &record : results[i]) presets[i].apply(record);
    }
    // Two rows count as equal only if no field differs for either start; one difference is enough
    // to tell them apart.
    const auto sameEffect = [&](const std::vector<Parameters> &a, const std::vector<Parameters> &b) {
        for (std::size_t k = 0; k < starts.size(); ++k) {
            if (!differingFields(a[k], b[k]).empty()) return false;
        }
        return true;
    };

    std::vector<std::pair<std::size_t, std::size_t>> equalPairs;
    for (std::size_t i = 0; i < presets.size(); ++i) {
        // Compared with the untouched starts, this catches a preset that alters neither record.
        EXPECT_FALSE(sameEffect(starts, results[i])) << "preset #" << i << " changes nothing";
        // Starting at i + 1 visits each pair once with the smaller index first, which is also the
        // order of the expected list below.
        for (std::size_t j = i + 1; j < presets.size(); ++j) {
            if (sameEffect(results[i], results[j])) equalPairs.emplace_back(i, j);
        }
    }
    using Pair = std::pair<std::size_t, std::size_t>;
    // The numbers are positions in the table, and the partners stand 29 entries apart. Inserting,
    // removing or moving an entry before position 35 shifts them and needs new numbers here. A
    // further pair with equal effect fails as well, since the list must match completely.
    EXPECT_THAT(equalPairs, ElementsAre(Pair(2, 31), Pair(3, 32), Pair(4, 33), Pair(5, 34), Pair(6, 35)));
}

// The parameter text the OAK plug-in writes with SLAM on must build: its
// presets leave a pose trail long enough for the SLAM handler and need no
// support this build lacks.
TEST(ParameterPresets, PlugInPresetListsPassTheBuildChecks) {
    // The bracket is left open so that each extra can be appended inside the list: ",fast-vio"
    // makes [wrapper-base,oak-d,live,fast-vio].
    const std::string base = "useSlam: True\nparameterSets: [wrapper-base,oak-d,live";
    for (const std::string extra :
        {"", ",fast-vio", ",relocalization", ",april-tags", ",low-latency", ",fast-vio,relocalization,low-latency",
            ",fast-vio,april-tags,low-latency"}) {
        SCOPED_TRACE(extra);
        std::string text = base + extra + "]\n";
        // The relocalization preset turns on fixedMap, so these texts also name a map to load
        // before the map configuration is validated.
        if (extra.find("relocalization") != std::string::npos) text += "mapLoadPath: map.bin\n";
        const Parameters record = fromYaml(text);
        EXPECT_TRUE(record.slam.useSlam);
        // Set by wrapper-base, the first name in the list; no preset after it may switch it off
        // again.
        EXPECT_TRUE(record.odometry.pollVioOutputs);
        EXPECT_NO_THROW(kelvaro::odometry::validateSlamConfiguration(record));
        EXPECT_NO_THROW(kelvaro::odometry::validateMapLoadConfiguration(record.slam));
        EXPECT_NO_THROW(kelvaro::odometry::validateVpsSupport(record.odometry));
        EXPECT_NO_THROW(kelvaro::odometry::validatePythonBackendSupport(record));
    }
}

} // namespace
