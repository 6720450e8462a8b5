/*
 * Checks how a Replay is put together from a recording folder and a Vio::Builder, mostly without
 * running it. Tests that alter a recording work on a scratch copy, turn a failed build into its
 * error text and compare that with the expected wording. Others build successfully and look
 * through InternalReplay at the merged parameters. The last two go below the builder: one
 * assembles the input chain directly and compares its filter names, the other switches filters on
 * and off around a chain's head.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/internal_api.hpp"
#include "error_text.hpp"
#include "api/vio_builder.hpp"
#include "kelvaro/replay.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameters.hpp"
#include "replay/input_chain.hpp"
#include "replay/input_filter.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/internal_replay.hpp"
#include "replay/replay_video_setup.hpp"
#include "replay_recordings.hpp"

namespace kelvaro {
namespace construction_test {

namespace fs = std::filesystem;
using replay_test::RecordingKind;
using replay_test::replayRecording;

// A copy of the small PNG recording that a test may change.
std::string copyOfPngRecording(const std::string &name) {
    // replayRecording hands out a recording that other tests read too, so changes are made only in
    // the copy. Removing the target first keeps files of an earlier run, such as a
    // vio_config.yaml, from mixing with the copied ones.
    const std::string source = replayRecording(RecordingKind::pngStereo).folder;
    const std::string target = replay_test::replayScratchFolder(name);
    fs::remove_all(target);
    fs::copy(source, target, fs::copy_options::recursive);
    return target;
}

// Turns the outcome of a build into text, so one comparison covers both ways it can go wrong: a
// different message, or no exception, which reads "(no error)". Only exceptions derived from
// std::exception are caught; others end the test.
std::string buildError(const std::function<void()> &build) {
    try {
        build();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no error)";
}

// Linux lists one directory per live thread of the process under /proc/self/task, so counting the
// entries counts the threads. Comparing the count before and after failed builds shows whether one
// left a thread behind.
int threadCount() {
    int count = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Casting to a reference throws std::bad_cast if the Replay is of another type, so callers need no
// null check.
replay::InternalReplay &internal(Replay &replay) { return dynamic_cast<replay::InternalReplay &>(replay); }

TEST(ReplayConstruction, FailuresGiveTheirTextsAndLeaveNothingRunning) {
    const std::string noCalibration = copyOfPngRecording("replay_no_calibration");
    // Each folder is broken in one way only, so that a build can fail for one reason: here the
    // calibration is missing, below it is malformed, and the last folder is empty. badPause stays
    // intact, since its failure comes from the configuration.
    fs::remove(noCalibration + "/calibration.json");
    const std::string badCalibration = copyOfPngRecording("replay_bad_calibration");
    replay_test::writeWholeFile(badCalibration + "/calibration.json", "{ not json");
    const std::string badPause = copyOfPngRecording("replay_bad_pause");
    const std::string noData = replay_test::replayScratchFolder("replay_no_data");
    fs::create_directories(noData);

    struct Case {
        const char *name;
        std::string folder;
        std::string yaml;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty folder name", "", "", "Kelvaro error: no dataFolder"},
        {"no calibration", noCalibration, "",
            "Kelvaro error: No calibration found. Place `calibration.json` in the data folder."},
        {"no data file", noData, "", "Kelvaro error: Could not open " + noData + "/data.jsonl."},
    };
    // Taken before the first build. All the failing builds below come before the second count, so
    // one thread left by any of them shows up there.
    const int threadsBefore = threadCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Vio::Builder vioBuilder = Vio::builder();
        // The empty folder has no calibration either, and the case above shows that this alone
        // stops a build. Handing over an intact calibration lets the build get as far as the
        // missing data.jsonl.
        if (c.folder == noData) {
            vioBuilder.setCalibrationJSON(replay_test::readWholeFile(badPause + "/calibration.json"));
        }
        EXPECT_EQ(buildError([&] { Replay::builder(c.folder, vioBuilder).build(); }), c.expected);
    }
    // The error names the file and where the text stops being JSON.
    const std::string notJson = buildError([&] { Replay::builder(badCalibration, Vio::builder()).build(); });
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text. The parser's own wording follows it and is checked separately.
    EXPECT_EQ(notJson.rfind("Kelvaro error: The calibration `" + badCalibration + "/calibration.json` is not valid "
                            "JSON: ",
                  0),
        0u)
        << notJson;
    // In "{ not json" the brace is column 1, the space 2 and the n 3. The n could begin null, so
    // the parser gives up at the o, column 4.
    EXPECT_NE(notJson.find("parse error at line 1, column 4"), std::string::npos) << notJson;
    // A filter option that fails after the Vio and the worker exist.
    const std::string pauseError = buildError([&] {
        Replay::builder(badPause, Vio::builder().setConfigurationYAML("pauseData: \"nonsense\"")).build();
    });
    EXPECT_NE(pauseError.find("Kelvaro error: "), std::string::npos) << pauseError;
    // The pauseData build fails late, so this also requires a half-built replay to stop and join
    // its worker while the exception unwinds.
    EXPECT_EQ(threadCount(), threadsBefore);
}

// A replay recording into the folder it replays would replace the recording
// it reads as it goes (its data lines truncated, its videos rewritten): it
// is refused before anything is touched, however the folder is spelled.
TEST(ReplayConstruction, RecordingIntoTheReplayedFolderIsRefused) {
    const std::string folder = copyOfPngRecording("replay_records_itself");
    const std::string data = replay_test::readWholeFile(folder + "/data.jsonl");
    const std::string calibration = replay_test::readWholeFile(folder + "/calibration.json");
    // Three names for one directory: as given, with a trailing slash, and up to the parent and
    // down again, as in "x/replay_records_itself/../replay_records_itself". Comparing the strings
    // would catch only the first, so the paths have to be resolved.
    const std::vector<std::string> spellings = {
        folder, folder + "/", folder + "/../" + fs::path(folder).filename().string()};
    for (const std::string &recording : spellings) {
        SCOPED_TRACE(recording);
        const std::string error =
            buildError([&] { Replay::builder(folder, Vio::builder().setRecordingFolder(recording)).build(); });
        EXPECT_NE(error.find("records into the folder it replays"), std::string::npos) << error;
        EXPECT_NE(error.find(folder), std::string::npos) << error;
        // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both files in
        // full.
        EXPECT_TRUE(replay_test::readWholeFile(folder + "/data.jsonl") == data);
        EXPECT_TRUE(replay_test::readWholeFile(folder + "/calibration.json") == calibration);
    }
    // Another folder records.
    const std::string again = replay_test::replayScratchFolder("replay_records_elsewhere");
    fs::remove_all(again);
    // The counterpart of the loop: the same source folder is accepted once the target differs, so
    // the refusal depends on the pair of folders and not on recording as such. The replay is built
    // and destroyed without being run.
    EXPECT_NO_THROW(Replay::builder(folder, Vio::builder().setRecordingFolder(again)).build());
}

// NaN would silently mean "no start or stop time".
TEST(ReplayConstruction, TimesThatAreNoNumberAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Each row has one bad value. Where the stop time is at fault the start is 0, which
    // setStartTime accepts, so the chain below reaches setStopTime. In the first row setStartTime
    // throws and setStopTime is not called.
    const struct {
        double start, stop;
        const char *expected;
    } cases[] = {
        {nan, 1, "Kelvaro error: setStartTime: the time must be a finite number of seconds, not nan."},
        {0, nan, "Kelvaro error: setStopTime: the time must be a finite number of seconds, not nan."},
        {0, inf, "Kelvaro error: setStopTime: the time must be a finite number of seconds, not inf."},
        // Zero and less once meant "no limit" and replayed everything.
        {0, 0, "Kelvaro error: setStopTime: the stop time must be after the first record (more than 0 seconds), "
               "not 0; leave it unset for no limit."},
        {0, -1, "Kelvaro error: setStopTime: the stop time must be after the first record (more than 0 seconds), "
                "not -1; leave it unset for no limit."},
    };
    for (const auto &c : cases) {
        // build() is not called here: the setters themselves must throw, before the folder name is
        // put to use.
        EXPECT_EQ(test::errorText<std::invalid_argument>(
                      [&] { Replay::builder("folder", Vio::builder()).setStartTime(c.start).setStopTime(c.stop); }),
            c.expected);
    }
    // Checked when built, whichever was set first.
    for (const bool stopFirst : {false, true}) {
        // 2 and 3 are each valid alone, so neither setter can object; only build() sees the pair.
        // Running both orders shows that the result does not depend on which setter came last.
        Replay::Builder builder = Replay::builder("folder", Vio::builder());
        if (stopFirst) builder.setStopTime(2);
        builder.setStartTime(3);
        if (!stopFirst) builder.setStopTime(2);
        EXPECT_EQ(test::errorText<std::invalid_argument>([&] { builder.build(); }),
            "Kelvaro error: the stop time (2 s) is not after the start time (3 s): nothing would be replayed.");
    }
}

TEST(ReplayConstruction, CallerCalibrationMakesTheFolderFileUnnecessary) {
    const std::string folder = copyOfPngRecording("replay_caller_calibration");
    const std::string calibration = replay_test::readWholeFile(folder + "/calibration.json");
    fs::remove(folder + "/calibration.json");
    // The calibration text was read before the file was removed, so the caller's string is now its
    // only source. A successful build shows that the folder's file is not demanded once the caller
    // has supplied one.
    std::unique_ptr<Replay> replay =
        Replay::builder(folder, Vio::builder().setCalibrationJSON(calibration)).build();
    EXPECT_NE(internal(*replay).getVio(), nullptr);
}

TEST(ReplayConstruction, ConfigurationMergesFolderThenCallerAndForcesSynchronousDelivery) {
    const std::string folder = copyOfPngRecording("replay_configuration");
    // The folder and the caller both set replayQueueSize, so the result tells which wins, while
    // useStereo comes from the folder alone and shows that its text is kept. This file also serves
    // the two later blocks.
    replay_test::writeWholeFile(folder + "/vio_config.yaml", "useStereo: true\nreplayQueueSize: 2\n");
    {
        Vio::Builder vioBuilder = Vio::builder().setConfigurationYAML("replayQueueSize: 7");
        std::unique_ptr<Replay> replay =
            Replay::builder(folder, vioBuilder).setStartTime(2).setStopTime(10).build();
        const CommandLineParameters &p = internal(*replay).getParameters();
        // The caller's 7 overrides the folder's 2, because the caller's text is applied after the
        // folder's.
        EXPECT_EQ(p.parameters.odometry.replayQueueSize, 7);
        // The builder's times end up in two places: the stop time 10 among the command line
        // options, the start time 2 as skipInputSeconds among the odometry parameters.
        EXPECT_EQ(p.options.runUntilSeconds, 10);
        EXPECT_EQ(p.parameters.odometry.skipInputSeconds, 2);
        // Neither YAML text mentions these settings; the replay build fixes them itself. Together
        // they mean that no separate thread is used for the odometry or its outputs, and that no
        // output is dropped for being late.
        EXPECT_FALSE(p.parameters.odometry.vioThread);
        EXPECT_FALSE(p.parameters.odometry.discardOldOutputs);
        EXPECT_FALSE(p.parameters.odometry.pollVioOutputs);
        EXPECT_FALSE(p.parameters.odometry.suppressVioOutputs);
        EXPECT_FALSE(p.parameters.slam.slamLimitQueuedInputs);
        EXPECT_FALSE(p.parameters.odometry.outputThreads);
        // The merged text is what a recording made during the replay copies:
        // the overrides as a document of their own, so that it reads back the
        // same without a repeated key.
        const auto &data = dynamic_cast<const api::BuilderData &>(*vioBuilder.data);
        EXPECT_EQ(data.configurationYaml, "useStereo: true\nreplayQueueSize: 2\n\n---\nreplayQueueSize: 7");
        odometry::Parameters copied;
        std::istringstream copy(data.configurationYaml);
        // The merged text is parsed once more into fresh parameters. Anything the parser prints is
        // captured, and empty output means it accepted both documents without a complaint, with
        // the second still overriding the first.
        testing::internal::CaptureStderr();
        copied.setFromYaml(copy);
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_EQ(copied.odometry.replayQueueSize, 7);
    }
    {
        // threadedReplay reverses some of the values checked above: the odometry thread and the
        // limit on queued SLAM inputs are now on. Polling and output threads stay off in both
        // modes.
        std::unique_ptr<Replay> replay =
            Replay::builder(folder, Vio::builder().setConfigurationYAML("threadedReplay: true")).build();
        const CommandLineParameters &p = internal(*replay).getParameters();
        EXPECT_TRUE(p.parameters.odometry.vioThread);
        EXPECT_TRUE(p.parameters.slam.slamLimitQueuedInputs);
        EXPECT_FALSE(p.parameters.odometry.pollVioOutputs);
        // Delivery stays on the producing thread so the end loses nothing.
        EXPECT_FALSE(p.parameters.odometry.outputThreads);
    }
    {
        std::unique_ptr<Replay> replay =
            Replay::builder(folder, Vio::builder()).setIgnoreFolderConfiguration(true).build();
        // The folder file still asks for 2, so finding 4, the value that applies when nobody sets
        // one, proves that the file was not read into the parameters.
        EXPECT_EQ(internal(*replay).getParameters().parameters.odometry.replayQueueSize, 4);
    }
}

// Builds an input chain as a replay would, without a Replay or a Vio, and returns its filter
// names. set edits default parameters before the reader and the chain are made, so both see the
// same settings. Exceptions from either step pass through to the caller.
std::vector<std::string> chainFor(const std::string &folder, const std::function<void(CommandLineParameters &)> &set) {
    CommandLineParameters parameters;
    set(parameters);
    std::vector<int> cameras = {0, 1};
    auto reader = replay::createInputJSONL(folder, parameters.parameters, false);
    return replay::buildInputChain(reader, parameters, cameras, std::make_unique<replay::ReplayVideoSetup>(), folder)
        .filterNames;
}

TEST(ReplayConstruction, InputChainHasTheFiltersTheSettingsAskFor) {
    const std::string folder = replayRecording(RecordingKind::pngStereo).folder;
    using Names = std::vector<std::string>;
    struct Case {
        const char *name;
        std::function<void(CommandLineParameters &)> set;
        Names expected;
    };
    // Zero does not mean "off" everywhere, and the rows pin down which is which: a maximum of 0
    // frames adds its filter, while a heading offset, run-until or skip time of 0 adds none. A NaN
    // heading offset differs from 0 and so does add one. Repeating the input or allowing missing
    // frames takes FilterConsecutiveCheck out.
    const std::vector<Case> cases = {
        {"defaults", [](CommandLineParameters &) {}, {"FilterReadImages", "FilterConsecutiveCheck"}},
        {"repeat 3", [](CommandLineParameters &p) { p.parameters.odometry.replayRepeatCount = 3; },
            {"FilterRepeatInput", "FilterReadImages"}},
        {"missing frames allowed",
            [](CommandLineParameters &p) { p.parameters.odometry.replayRecordedFeatures = true; },
            {"FilterReadImages"}},
        {"heading offset 0", [](CommandLineParameters &p) { p.options.headingOffset = 0; },
            {"FilterReadImages", "FilterConsecutiveCheck"}},
        {"heading offset NaN",
            [](CommandLineParameters &p) { p.options.headingOffset = std::numeric_limits<float>::quiet_NaN(); },
            {"FilterReadImages", "FilterConsecutiveCheck", "FilterHeadingOffset"}},
        {"max frames 0", [](CommandLineParameters &p) { p.options.maxFrames = 0; },
            {"FilterReadImages", "FilterConsecutiveCheck", "FilterMaxFrames"}},
        {"skip and run until 0",
            [](CommandLineParameters &p) {
                p.options.runUntilSeconds = 0;
                p.parameters.odometry.skipInputSeconds = 0;
            },
            {"FilterReadImages", "FilterConsecutiveCheck"}},
        {"time limits, IMU thinning, keyframes, initialisation",
            [](CommandLineParameters &p) {
                // Several settings at once fix the order of the filters as well as their presence,
                // since the name vectors are compared element by element. recordingInitSeconds
                // adds its filter even at 0.
                p.options.runUntilSeconds = 5;
                p.parameters.odometry.skipInputSeconds = 1;
                p.parameters.tracker.imuSubsampling = 2;
                p.options.keyframeBitmapFilter = 3;
                p.options.recordingInitSeconds = 0;
            },
            {"FilterReadImages", "FilterConsecutiveCheck", "FilterImuSub", "FilterRunUntil", "FilterSkipUntil",
                "FilterKeyframeBitmaps", "FilterRecordingInitTiming"}},
        {"intensity matching",
            [](CommandLineParameters &p) {
                // Each of the two settings brings a filter of its own under the same name, so the
                // name is expected twice.
                p.parameters.tracker.matchIntensityBlend = 0.5;
                p.parameters.tracker.matchStereoIntensities = true;
            },
            {"FilterReadImages", "FilterConsecutiveCheck", "FilterMatchIntensities", "FilterMatchIntensities"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chainFor(folder, c.set), c.expected);
    }
    // These options are refused while the chain is being assembled, so chainFor throws instead of
    // returning names, and buildError turns that into text.
    EXPECT_EQ(buildError([&] { chainFor(folder, [](CommandLineParameters &p) { p.options.openvx = true; }); }),
        "Kelvaro error: Compiled without OpenVX support.");
    EXPECT_EQ(
        buildError([&] { chainFor(folder, [](CommandLineParameters &p) { p.options.openCvFrontend = true; }); }),
        "Kelvaro error: Compiled without OpenCV frontend support.");
}

// The smallest filter that can serve as the head of a chain: it lets every sample through. The
// test below looks only at which object is the head, so no sample needs to pass.
class ReplayPassThroughStage : public odometry::InputFilter {
public:
    bool process(odometry::InputSample &) override { return true; }
};

// triggerInputFilter takes the head and both filter slots by reference and changes them; its
// result tells whether the requested filter is on afterwards. The calls build on each other, so
// their order matters.
TEST(ReplayConstruction, OnRequestFiltersWrapTheHeadOnceAndToggle) {
    std::shared_ptr<odometry::InputFilter> head = std::make_shared<ReplayPassThroughStage>();
    const auto inner = head;
    std::shared_ptr<odometry::InputFilter> gnss, occlusion;
    // 2 selects neither filter: the result is false and the head is still the original object,
    // which inner keeps for the comparison.
    EXPECT_FALSE(replay::triggerInputFilter(2, 0.05f, head, gnss, occlusion));
    EXPECT_EQ(head, inner);
    // 0 puts the gnss filter in front of the head; the second call with 0 finds it there and
    // switches it off. Then 1 puts occlusion in front, and the third 0 switches gnss on again
    // without wrapping anew, which would have made gnss the head.
    EXPECT_TRUE(replay::triggerInputFilter(0, 0.05f, head, gnss, occlusion));
    EXPECT_EQ(head, gnss);
    EXPECT_FALSE(replay::triggerInputFilter(0, 0.05f, head, gnss, occlusion));
    EXPECT_TRUE(replay::triggerInputFilter(1, 0.05f, head, gnss, occlusion));
    EXPECT_EQ(head, occlusion);
    EXPECT_TRUE(replay::triggerInputFilter(0, 0.05f, head, gnss, occlusion));
    EXPECT_EQ(head, occlusion); // the later filter stays outermost
}

} // namespace construction_test
} // namespace kelvaro
