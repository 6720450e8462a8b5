#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parameters/parameter_parser.hpp"
#include "parameters/parameter_setter.hpp"
#include "parameters/parameters.hpp"

namespace {

using kelvaro::ParameterParser;
using kelvaro::odometry::Parameters;
using StringList = std::vector<std::string>;

void applyArgs(Parameters &parameters, const StringList &args) {
    std::vector<const char *> argv{"program"};
    for (const std::string &a : args) argv.push_back(a.c_str());
    ParameterParser parser;
    parser.loadCommandLine(static_cast<int>(argv.size()), argv.data());
    kelvaro::odometry::applyParameters(parameters, parser);
    parser.checkUnused();
}

void applyJson(Parameters &parameters, const std::string &text) {
    std::istringstream stream(text);
    parameters.setFromJson(stream);
}

void applyYaml(Parameters &parameters, const std::string &text) {
    std::istringstream stream(text);
    parameters.setFromYaml(stream);
}

// The fields that the tests set, printed in one line.
std::string fingerprint(const Parameters &p) {
    std::ostringstream s;
    s << p.odometry.useVisualUpdate << " " << p.odometry.visualUpdateFrameInterval << " "
      << p.odometry.trackScoringMethod << " " << p.odometry.depthPointCovarianceScale << " "
      << p.odometry.frameQueueSize << " " << p.odometry.maxGnssUncertainty << " ["
      << p.odometry.recordingPath << "] {";
    for (int v : p.odometry.aeAllowedExposureValues) s << v << ",";
    s << "} " << p.tracker.useStereo << " " << p.slam.useSlam;
    return s.str();
}

template <typename E> std::string errorText(const std::function<void()> &f) {
    try {
        f();
    } catch (const E &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("<other exception> ") + e.what();
    }
    return "<no exception>";
}

TEST(ParameterSetter, SameRecordFromCommandLineJsonAndYaml) {
    const std::string expected = "0 -3 2 0.25 7 2.5 [out/rec] {100,200,} 1 1";

    Parameters fromArgs;
    applyArgs(fromArgs, {"-useVisualUpdate=false", "-visualUpdateFrameInterval=-3",
        "-trackScoringMethod=baseline", "-depthPointCovarianceScale=0.25", "-frameQueueSize=7",
        "-maxGnssUncertainty=2.5", "-recordingPath=out/rec", "-aeAllowedExposureValues=100,200",
        "-useStereo", "-useSlam"});
    EXPECT_EQ(expected, fingerprint(fromArgs));

    Parameters fromJson;
    applyJson(fromJson, R"({
        "useSlam": "true", "useStereo": "true", "useVisualUpdate": "false",
        "visualUpdateFrameInterval": "-3", "trackScoringMethod": "Baseline",
        "depthPointCovarianceScale": "0.25", "frameQueueSize": "7", "maxGnssUncertainty": "2.5",
        "recordingPath": "out/rec", "aeAllowedExposureValues": "100,200"})");
    EXPECT_EQ(expected, fingerprint(fromJson));

    Parameters fromYaml;
    applyYaml(fromYaml,
        "useSlam: true\n"
        "useStereo: yes\n"
        "useVisualUpdate: false\n"
        "visualUpdateFrameInterval: -3\n"
        "trackScoringMethod: BASELINE\n"
        "depthPointCovarianceScale: 0.25\n"
        "frameQueueSize: 7\n"
        "maxGnssUncertainty: 2.5\n"
        "recordingPath: out/rec\n"
        "aeAllowedExposureValues: [100, 200]\n");
    EXPECT_EQ(expected, fingerprint(fromYaml));
}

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
        parameters.odometry.trackScoringMethod = 9;
        const std::string error = errorText<std::invalid_argument>(
            [&] { applyArgs(parameters, {"-trackScoringMethod=" + c.text}); });
        if (c.error.empty()) {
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

TEST(ParameterSetter, DeprecatedKeyOnlyWarns) {
    const std::string before = fingerprint(Parameters());
    Parameters parameters;
    testing::internal::CaptureStderr();
    applyArgs(parameters, {"-maxLeadingImuCount=abc"});
    EXPECT_EQ("Kelvaro WARN: the 'maxLeadingImuCount' parameter is deprecated\n",
        testing::internal::GetCapturedStderr());
    EXPECT_EQ(before, fingerprint(parameters));

    testing::internal::CaptureStderr();
    applyYaml(parameters, "maxLeadingImuCount: [1, 2]\nuseSlam: true\n");
    EXPECT_EQ("Kelvaro WARN: the 'maxLeadingImuCount' parameter is deprecated\n",
        testing::internal::GetCapturedStderr());

    testing::internal::CaptureStderr();
    applyArgs(parameters, {"-useSlam"});
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(ParameterSetter, UnknownKeysFailAfterKnownKeysAreStored) {
    struct Case {
        std::string json, yaml, error;
    };
    const Case cases[] = {
        {R"({"useSlam": "true", "notAKey": "1"})", "useSlam: true\nnotAKey: 1\n",
            "invalid parameter(s): notAKey"},
        {R"({"useSlam": "true", "slam.useSlam": "true", "UseSlam": "true"})",
            "useSlam: true\nslam.useSlam: true\nUseSlam: true\n",
            "invalid parameter(s): UseSlam slam.useSlam"},
    };
    for (const Case &c : cases) {
        Parameters fromJson;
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
        std::string record;
    };
    const Case cases[] = {
        {{"-frameQueueSize=5", "-visualUpdateFrameInterval=abc", "-useSlam", "-useVisualUpdate=false"},
            "invalid integer value for visualUpdateFrameInterval: abc",
            "0 1 1 1 10 6 [] {0,} 0 0"},
        // A float field is read as float: this value fits a double but not a float.
        {{"-depthPointCovarianceScale=1e60", "-trackScoringMethod=constant", "-frameQueueSize=5"},
            "invalid float value for depthPointCovarianceScale: 1e60", "1 1 3 1 10 6 [] {0,} 0 0"},
        {{"-trackScoringMethod=none", "-frameQueueSize=5", "-useVisualUpdate=false"},
            "Unknown parameter for trackScoringMethod: NONE", "0 1 1 1 10 6 [] {0,} 0 0"},
        {{"-aeAllowedExposureValues=1,x", "-useStereo", "-maxGnssUncertainty=1"},
            "invalid int value for std::vector<aeAllowedExposureValues>: 1,x",
            "1 1 1 1 10 1 [] {0,} 0 0"},
    };
    for (const Case &c : cases) {
        Parameters parameters;
        EXPECT_EQ(c.error, errorText<std::invalid_argument>([&] { applyArgs(parameters, c.args); }));
        EXPECT_EQ(c.record, fingerprint(parameters)) << c.error;
    }
}

TEST(ParameterSetter, LaterTextOverwritesAndListsAreReplaced) {
    Parameters parameters;
    applyArgs(parameters, {"-aeAllowedExposureValues=100,200", "-recordingPath=a", "-useSlam"});
    applyYaml(parameters, "aeAllowedExposureValues: [5]\nrecordingPath: b\n");
    EXPECT_EQ((std::vector<int>{5}), parameters.odometry.aeAllowedExposureValues);
    EXPECT_EQ("b", parameters.odometry.recordingPath);
    EXPECT_TRUE(parameters.slam.useSlam);
    applyJson(parameters, R"({"aeAllowedExposureValues": "", "recordingPath": ""})");
    EXPECT_TRUE(parameters.odometry.aeAllowedExposureValues.empty());
    EXPECT_EQ("", parameters.odometry.recordingPath);
}

TEST(ParameterSetter, PresetListsAreReadBeforeAnyKey) {
    struct Case {
        StringList args;
        std::string error; // empty: applies
    };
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

TEST(ParameterKeyTable, NamesAreUniqueAndEnumerationsHaveChoices) {
    const auto summary = kelvaro::odometry::parameterKeyTableSummary();
    EXPECT_EQ(summary.keys,
        summary.boolKeys + summary.intKeys + summary.unsignedKeys + summary.floatKeys +
            summary.doubleKeys + summary.stringKeys + summary.enumeratedKeys + summary.intListKeys +
            summary.doubleListKeys + summary.stringListKeys);
    EXPECT_EQ(summary.keys + summary.deprecatedKeys.size(), summary.distinctNames);
    EXPECT_EQ(summary.enumeratedKeys, summary.enumeratedNameCounts.size());
    for (std::size_t count : summary.enumeratedNameCounts) EXPECT_GE(count, 2u);
    std::set<std::string> deprecated;
    for (const auto &entry : summary.deprecatedKeys) deprecated.insert(entry.first);
    EXPECT_EQ(1u, deprecated.count("maxLeadingImuCount"));
}

} // namespace
