/*
 * Checks how keys from a command line, JSON or YAML are stored in a parameter record, and which
 * error and which partial result a bad name or value leaves behind. Three helpers each feed one
 * kind of source into a record owned by the test, and a printed fingerprint of the fields in use
 * lets a whole result be compared as one string. The cases pin down an order: preset lists are
 * read first, known keys are stored next in table order, and unknown names are reported last.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_setter.hpp"
#include "parameters/parameters.hpp"
#include "tests/error_text.hpp"
#include "tests/parameters/argument_vector.hpp"

namespace {

using kelvaro::ParameterParser;
using kelvaro::odometry::Parameters;
using kelvaro::test::errorText;
using StringList = std::vector<std::string>;

// The order of calls matters: the parser is loaded, its keys are read into the record, and only
// then can it tell which keys nobody read. If applyParameters throws, checkUnused is not reached,
// and whatever was stored by then stays in the caller's record.
void applyArgs(Parameters &parameters, const StringList &args) {
    const std::vector<const char *> argv = kelvaro::test::argvOf(args);
    ParameterParser parser;
    parser.loadCommandLine(static_cast<int>(argv.size()), argv.data());
    kelvaro::odometry::applyParameters(parameters, parser);
    parser.checkUnused();
}

// The record is passed by reference so that a test can look at it after an exception, or apply
// several texts to it one after another.
void applyJson(Parameters &parameters, const std::string &text) {
    std::istringstream stream(text);
    parameters.setFromJson(stream);
}

void applyYaml(Parameters &parameters, const std::string &text) {
    std::istringstream stream(text);
    parameters.setFromYaml(stream);
}

// The one free-text key these tests use; kept in one place so it can be
// swapped for another text key of the table.
const std::string TEXT_KEY = "vpsMapPath";
// Must return the field that TEXT_KEY names, so change both together. The const overload serves
// fingerprint, the other one the code that stores a value.
std::string &textField(Parameters &p) { return p.odometry.vpsMapPath; }
const std::string &textField(const Parameters &p) { return p.odometry.vpsMapPath; }

// The fields that the tests set, printed in one line.
std::string fingerprint(const Parameters &p) {
    // A test that sets a further field must add it here, or a wrong store to that field goes
    // unseen. The brackets keep an empty text visible, and a list of 100 and 200 prints as
    // {100,200,}. Numbers use the stream's default precision of six significant digits, so values
    // that differ only beyond that print alike.
    std::ostringstream s;
    s << p.odometry.useVisualUpdate << " " << p.odometry.visualUpdateFrameInterval << " "
      << p.odometry.trackScoringMethod << " " << p.odometry.depthPointCovarianceScale << " "
      << p.odometry.frameQueueSize << " " << p.odometry.maxGnssUncertainty << " ["
      << textField(p) << "] {";
    for (int v : p.odometry.aeAllowedExposureValues) s << v << ",";
    s << "} " << p.tracker.useStereo << " " << p.slam.useSlam;
    return s.str();
}

// The fingerprint of a default record after `change`.
std::string defaultsWith(const std::function<void(Parameters &)> &change) {
    // Expected results are built from the defaults plus a change, so they follow along when a
    // default value is altered.
    Parameters p;
    change(p);
    return fingerprint(p);
}

TEST(ParameterSetter, SameRecordFromCommandLineJsonAndYaml) {
    // Every value differs from its default, so each store is seen.
    const std::string stereo = Parameters().tracker.useStereo ? "false" : "true";
    const std::string expected = defaultsWith([&](Parameters &p) {
        p.odometry.useVisualUpdate = false;
        p.odometry.visualUpdateFrameInterval = -3;
        // The position of baseline among the method names; the three sources below spell it in
        // three different cases.
        p.odometry.trackScoringMethod = 2;
        p.odometry.depthPointCovarianceScale = 0.25f;
        p.odometry.frameQueueSize = 7;
        p.odometry.maxGnssUncertainty = 2.5;
        textField(p) = "out/rec";
        p.odometry.aeAllowedExposureValues = {100, 200};
        p.tracker.useStereo = stereo == "true";
        p.slam.useSlam = true;
    });
    // If the expected print equalled that of a default record, the comparisons below would pass
    // without anything being stored, so the test stops here.
    ASSERT_NE(fingerprint(Parameters()), expected);

    Parameters fromArgs;
    // A flag without a value, as -useSlam is here, means true. The list is given as one argument
    // with commas.
    applyArgs(fromArgs, {"-useVisualUpdate=false", "-visualUpdateFrameInterval=-3",
        "-trackScoringMethod=baseline", "-depthPointCovarianceScale=0.25", "-frameQueueSize=7",
        "-maxGnssUncertainty=2.5", "-" + TEXT_KEY + "=out/rec", "-aeAllowedExposureValues=100,200",
        "-useStereo=" + stereo, "-useSlam"});
    EXPECT_EQ(expected, fingerprint(fromArgs));

    // Every JSON value is a string, even numbers and flags. The raw literal is closed and reopened
    // to insert the stereo value and the text key, so the quotes around those two belong to the
    // JSON text.
    Parameters fromJson;
    applyJson(fromJson, R"({
        "useSlam": "true", "useStereo": ")" + stereo + R"(", "useVisualUpdate": "false",
        "visualUpdateFrameInterval": "-3", "trackScoringMethod": "Baseline",
        "depthPointCovarianceScale": "0.25", "frameQueueSize": "7", "maxGnssUncertainty": "2.5",
        ")" + TEXT_KEY + R"(": "out/rec", "aeAllowedExposureValues": "100,200"})");
    EXPECT_EQ(expected, fingerprint(fromJson));

    // YAML uses its own forms: yes for a flag, plain numbers and a real list in brackets. All must
    // end in the same fields as the string values of the other two sources.
    Parameters fromYaml;
    applyYaml(fromYaml,
        "useSlam: yes\n"
        "useStereo: " + stereo + "\n"
        "useVisualUpdate: false\n"
        "visualUpdateFrameInterval: -3\n"
        "trackScoringMethod: BASELINE\n"
        "depthPointCovarianceScale: 0.25\n"
        "frameQueueSize: 7\n"
        "maxGnssUncertainty: 2.5\n" +
        TEXT_KEY + ": out/rec\n"
        "aeAllowedExposureValues: [100, 200]\n");
    EXPECT_EQ(expected, fingerprint(fromYaml));
}

// JSON null and an empty JSON array count as text without keys, and so does YAML that is empty or
// holds only a comment. None of them may throw or touch a field.
TEST(ParameterSetter, TextWithoutKeysChangesNothing) {
    const std::string defaults = fingerprint(Parameters());
    for (const std::string text : {"{}", "null", "[]"}) {
        Parameters parameters;
        applyJson(parameters, text);
        EXPECT_EQ(defaults, fingerprint(parameters)) << text;
    }
    for (const std::string text : {"", "{}", "# nothing\n"}) {
        Parameters parameters;
        applyYaml(parameters, text);
        EXPECT_EQ(defaults, fingerprint(parameters)) << text;
    }
    Parameters parameters;
    applyArgs(parameters, {});
    EXPECT_EQ(defaults, fingerprint(parameters));
}

// The value is put in upper case before it is compared, which is why the message for foo says FOO.
// It is not trimmed, so "motion " fails, and the number of a position, such as 1, is not accepted
// in place of its name.
TEST(ParameterSetter, EnumeratedValuesMatchInAnyCase) {
    struct Case {
        std::string text;
        int position;      // when it matches
        std::string error; // else
    };
    const Case cases[] = {
        {"uniform", 0, ""},
        {"Motion", 1, ""},
        {"bAsElInE", 2, ""},
        {"CONSTANT", 3, ""},
        {"foo", -1, "Unknown parameter for trackScoringMethod: FOO"},
        {"", -1, "Unknown parameter for trackScoringMethod: "},
        {"motion ", -1, "Unknown parameter for trackScoringMethod: MOTION "},
        {"1", -1, "Unknown parameter for trackScoringMethod: 1"},
    };
    for (const Case &c : cases) {
        Parameters parameters;
        // 9 is no valid position, so a 0 for uniform must have been stored, and a 9 after a
        // failure shows that the field was left alone.
        parameters.odometry.trackScoringMethod = 9;
        const std::string error = errorText<std::invalid_argument>(
            [&] { applyArgs(parameters, {"-trackScoringMethod=" + c.text}); });
        if (c.error.empty()) {
            // This text is what errorText returns when the call throws nothing.
            EXPECT_EQ("<no exception>", error) << c.text;
            EXPECT_EQ(c.position, parameters.odometry.trackScoringMethod) << c.text;
        } else {
            EXPECT_EQ(c.error, error) << c.text;
            EXPECT_EQ(9, parameters.odometry.trackScoringMethod) << c.text;
        }
    }
    Parameters fromYaml;
    applyYaml(fromYaml, "trackScoringMethod: uNiFoRm\n");
    EXPECT_EQ(0, fromYaml.odometry.trackScoringMethod);
}

// The SLAM camera model takes both the model class names and the short names
// that earlier configuration files were written with.
TEST(ParameterSetter, SlamCameraModelTakesClassAndShortNames) {
    const std::pair<std::string, int> cases[] = {
        {"NORMALIZED", 0},
        {"NormalizedModel", 0},
        {"normalized_pinhole", 1},
        {"NormalizedPinholeModel", 1},
        {"NORMALIZED_BAL", 2},
        {"NormalizedBALModel", 2},
    };
    // Each position is reached by two names, in any case. The field starts at 9 again so that the
    // expected 0 cannot be a leftover default.
    for (const auto &c : cases) {
        Parameters parameters;
        parameters.slam.slamCameraModel = 9;
        applyArgs(parameters, {"-slamCameraModel=" + c.first});
        EXPECT_EQ(c.second, parameters.slam.slamCameraModel) << c.first;
    }
    Parameters fromYaml;
    applyYaml(fromYaml, "slamCameraModel: NormalizedBALModel\n");
    EXPECT_EQ(2, fromYaml.slam.slamCameraModel);
    // Two accepted names joined by a bar are not a name themselves, so the value is refused as a
    // whole and the field keeps its default of 0.
    Parameters unknown;
    EXPECT_EQ("Unknown parameter for slamCameraModel: NORMALIZED|NORMALIZEDMODEL",
        errorText<std::invalid_argument>([&] { applyArgs(unknown, {"-slamCameraModel=Normalized|NormalizedModel"}); }));
    EXPECT_EQ(0, unknown.slam.slamCameraModel);
}

// The value of a deprecated key is never converted: abc and a list both pass with just the
// warning, and no field changes.
TEST(ParameterSetter, DeprecatedKeyOnlyWarns) {
    const std::string before = fingerprint(Parameters());
    Parameters parameters;
    // Each capture must be ended by GetCapturedStderr before the next one begins, since GoogleTest
    // allows only one stderr capture at a time.
    testing::internal::CaptureStderr();
    applyArgs(parameters, {"-maxLeadingImuCount=abc"});
    EXPECT_EQ("Kelvaro WARN: the 'maxLeadingImuCount' parameter is deprecated\n",
        testing::internal::GetCapturedStderr());
    EXPECT_EQ(before, fingerprint(parameters));

    testing::internal::CaptureStderr();
    applyYaml(parameters, "maxLeadingImuCount: [1, 2]\nuseSlam: true\n");
    EXPECT_EQ("Kelvaro WARN: the 'maxLeadingImuCount' parameter is deprecated\n",
        testing::internal::GetCapturedStderr());

    // The same record without the deprecated key must print nothing, so the warning depends on the
    // key being present in the text.
    testing::internal::CaptureStderr();
    applyArgs(parameters, {"-useSlam"});
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(ParameterSetter, UnknownKeysFailAfterKnownKeysAreStored) {
    struct Case {
        std::string json, yaml, error;
    };
    // Key names are case sensitive and take no group prefix, so UseSlam and slam.useSlam are both
    // unknown. All unknown names come in one message, sorted by character code: the capital U puts
    // UseSlam first although the text names it last.
    const Case cases[] = {
        {R"({"useSlam": "true", "notAKey": "1"})", "useSlam: true\nnotAKey: 1\n",
            "invalid parameter(s): notAKey"},
        {R"({"useSlam": "true", "slam.useSlam": "true", "UseSlam": "true"})",
            "useSlam: true\nslam.useSlam: true\nUseSlam: true\n",
            "invalid parameter(s): UseSlam slam.useSlam"},
    };
    for (const Case &c : cases) {
        Parameters fromJson;
        // Unknown names raise runtime_error, while bad values raise invalid_argument. Neither type
        // derives from the other, so a caller that handles both must catch both or a common base.
        EXPECT_EQ(c.error, errorText<std::runtime_error>([&] { applyJson(fromJson, c.json); }));
        EXPECT_TRUE(fromJson.slam.useSlam) << c.json;
        Parameters fromYaml;
        EXPECT_EQ(c.error, errorText<std::runtime_error>([&] { applyYaml(fromYaml, c.yaml); }));
        EXPECT_TRUE(fromYaml.slam.useSlam) << c.yaml;
    }
}

// Keys are stored in table order; a failing key leaves every later key alone.
TEST(ParameterSetter, FailingConversionStopsAtThatKey) {
    struct Case {
        StringList args;
        std::string error;
        std::function<void(Parameters &)> storedBeforeFailure;
    };
    // The order of the arguments plays no part. In the first case frameQueueSize=5 is given first,
    // yet only useVisualUpdate is stored, because its table entry comes before the failing
    // visualUpdateFrameInterval and that of frameQueueSize after it. In the last case the 1 in
    // "1,x" is readable, but the list field keeps its default since a list is stored whole or not
    // at all. Moving keys within the table can change which fields are expected here.
    const Case cases[] = {
        {{"-frameQueueSize=5", "-visualUpdateFrameInterval=abc", "-useSlam", "-useVisualUpdate=false"},
            "invalid integer value for visualUpdateFrameInterval: abc",
            [](Parameters &p) { p.odometry.useVisualUpdate = false; }},
        // A float field is read as float: this value fits a double but not a float.
        {{"-depthPointCovarianceScale=1e60", "-trackScoringMethod=constant", "-frameQueueSize=5"},
            "invalid float value for depthPointCovarianceScale: 1e60",
            [](Parameters &p) { p.odometry.trackScoringMethod = 3; }},
        {{"-trackScoringMethod=none", "-frameQueueSize=5", "-useVisualUpdate=false"},
            "Unknown parameter for trackScoringMethod: NONE",
            [](Parameters &p) { p.odometry.useVisualUpdate = false; }},
        {{"-aeAllowedExposureValues=1,x", "-useSlam", "-maxGnssUncertainty=1"},
            "invalid int value for std::vector<aeAllowedExposureValues>: 1,x",
            [](Parameters &p) { p.odometry.maxGnssUncertainty = 1; }},
    };
    for (const Case &c : cases) {
        Parameters parameters;
        EXPECT_EQ(c.error, errorText<std::invalid_argument>([&] { applyArgs(parameters, c.args); }));
        // Comparing the full print shows both sides of the failure: the earlier key was stored,
        // and the later ones given in the same arguments were not.
        EXPECT_EQ(defaultsWith(c.storedBeforeFailure), fingerprint(parameters)) << c.error;
    }
}

// YAML values the library cannot convert once failed with its own text
// ("bad conversion" at a line of the merged text), naming no key.
TEST(ParameterSetter, YamlValueOfTheWrongKindNamesItsKey) {
    // For a single value the message quotes the offending text; for a list it names only the key
    // and the expected element type, not the element that failed.
    const struct {
        const char *yaml;
        const char *error;
    } cases[] = {
        {"useSlam: true\nvisualUpdateFrameInterval: abc\n",
            "invalid value for visualUpdateFrameInterval: `abc` is not an integer (bad conversion)"},
        {"useVisualUpdate: maybe\n", "invalid value for useVisualUpdate: `maybe` is not a boolean (bad conversion)"},
        {"aeAllowedExposureValues: [1, x]\n",
            "invalid value for aeAllowedExposureValues: it is not a list of integers (bad conversion)"},
    };
    for (const auto &c : cases) {
        Parameters parameters;
        EXPECT_EQ(c.error, errorText<std::invalid_argument>([&] { applyYaml(parameters, c.yaml); })) << c.yaml;
    }
}

// One record goes through three sources in turn, and each may change only the keys it names.
TEST(ParameterSetter, LaterTextOverwritesAndListsAreReplaced) {
    Parameters parameters;
    applyArgs(parameters, {"-aeAllowedExposureValues=100,200", "-" + TEXT_KEY + "=a", "-useSlam"});
    applyYaml(parameters, "aeAllowedExposureValues: [5]\n" + TEXT_KEY + ": b\n");
    // The list from the later text replaces the earlier 100 and 200 instead of being appended to
    // them.
    EXPECT_EQ((std::vector<int>{5}), parameters.odometry.aeAllowedExposureValues);
    EXPECT_EQ("b", textField(parameters));
    // The YAML text did not mention this key, so the value from the command line must still stand.
    EXPECT_TRUE(parameters.slam.useSlam);
    // A key with an empty value is not the same as an absent key: it clears the list and the text.
    applyJson(parameters, R"({"aeAllowedExposureValues": "", ")" + TEXT_KEY + R"(": ""})");
    EXPECT_TRUE(parameters.odometry.aeAllowedExposureValues.empty());
    EXPECT_EQ("", textField(parameters));
}

TEST(ParameterSetter, PresetListsAreReadBeforeAnyKey) {
    struct Case {
        StringList args;
        std::string error; // empty: applies
    };
    // An empty value means no presets, but a lone comma yields an empty name, which is unknown
    // like any other. As in the YAML lists, None with a capital is not the word none.
    const Case cases[] = {
        {{"-parameterSets=", "-useSlam"}, ""},
        {{"-parameterSets=none", "-useSlam"}, ""},
        {{"-parameterSets=none,none", "-extendParameterSets=none", "-useSlam"}, ""},
        {{"-parameterSets=x", "-useSlam"}, "Unknown parameter set: x"},
        {{"-parameterSets=None", "-useSlam"}, "Unknown parameter set: None"},
        {{"-parameterSets=,", "-useSlam"}, "Unknown parameter set: "},
        {{"-parameterSets=none", "-extendParameterSets=none,y", "-useSlam"}, "Unknown parameter set: y"},
    };
    for (const Case &c : cases) {
        Parameters parameters;
        const std::string error =
            errorText<std::invalid_argument>([&] { applyArgs(parameters, c.args); });
        if (c.error.empty()) {
            EXPECT_EQ("<no exception>", error) << c.args.front();
            // The explicit key has to be stored even though preset lists were given with it.
            EXPECT_TRUE(parameters.slam.useSlam) << c.args.front();
        } else {
            EXPECT_EQ(c.error, error) << c.args.front();
            // The failure comes before any key is stored.
            EXPECT_FALSE(parameters.slam.useSlam) << c.args.front();
        }
    }
    Parameters fromYaml;
    applyYaml(fromYaml, "parameterSets: [none]\nextendParameterSets: []\nuseSlam: true\n");
    EXPECT_TRUE(fromYaml.slam.useSlam);
}

// Checks the key table through its summary, so an entry that breaks a rule is found without
// listing the keys here.
TEST(ParameterKeyTable, NamesAreUniqueAndEnumerationsHaveChoices) {
    const auto summary = kelvaro::odometry::parameterKeyTableSummary();
    // Each key is counted under exactly one kind. A new kind of key needs its own count in this
    // sum, or the totals no longer agree.
    EXPECT_EQ(summary.keys,
        summary.boolKeys + summary.intKeys + summary.unsignedKeys + summary.floatKeys +
            summary.doubleKeys + summary.stringKeys + summary.enumeratedKeys + summary.intListKeys +
            summary.doubleListKeys + summary.stringListKeys);
    // Holds only if no name occurs twice, neither among the active keys nor between them and the
    // deprecated ones; one repeated name would make distinctNames smaller by 1.
    EXPECT_EQ(summary.keys + summary.deprecatedKeys.size(), summary.distinctNames);
    EXPECT_EQ(summary.enumeratedKeys, summary.enumeratedNameCounts.size());
    // An enumeration with a single name would leave nothing to choose.
    for (std::size_t count : summary.enumeratedNameCounts) EXPECT_GE(count, 2u);
    std::set<std::string> deprecated;
    for (const auto &entry : summary.deprecatedKeys) deprecated.insert(entry.first);
    EXPECT_EQ(1u, deprecated.count("maxLeadingImuCount"));
}

} // namespace
