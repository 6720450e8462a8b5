/*
 * Checks that command line arguments and the JSON options file end up in the right option and
 * parameter fields, or fail with the expected message. The fixture gives each test a fresh
 * temporary working folder, because the parser looks for ../data/cmd.json relative to where it
 * runs and a stray file there would change the results. Most arguments go through build, which
 * turns a list of strings into an argument array and constructs CommandLineParameters from it,
 * while a default-constructed object takes in only the options file. Help and error texts are
 * compared literally, so rewording them in the parser means editing the expectations here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "parameters/command_line_parameters.hpp"
#include "tests/error_text.hpp"
#include "tests/parameters/argument_vector.hpp"

namespace {

using kelvaro::CommandLineOptions;
using kelvaro::CommandLineParameters;
using kelvaro::HelpRequested;
using kelvaro::test::argvOf;
using kelvaro::test::errorText;
using StringList = std::vector<std::string>;
namespace fs = std::filesystem;

// Runs each test from <tmp>/run, so that "../data/cmd.json" is <tmp>/data/cmd.json.
class CommandLineTest : public testing::Test {
protected:
    void SetUp() override {
        // Saved before anything can fail: gtest calls TearDown even after a fatal failure in
        // SetUp, and TearDown needs a valid folder to return to.
        previous = fs::current_path();
        // mkdtemp replaces the six trailing X characters in place, so the pattern has to be a
        // writable string and must end with them.
        std::string pattern = (fs::temp_directory_path() / "kelvaro-cmd-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        root = pattern;
        fs::create_directories(root / "run");
        fs::current_path(root / "run");
    }

    void TearDown() override {
        // Leave the temporary folder before deleting it, otherwise the process would be left in a
        // working folder that no longer exists.
        fs::current_path(previous);
        std::error_code ignored;
        // The error_code overload reports a failed cleanup through its argument instead of
        // throwing, so leftovers on disk do not fail a test.
        fs::remove_all(root, ignored);
    }

    // Creates the data folder on demand, so a test that never calls this runs without an options
    // file. Writing again truncates the earlier text, and the temporary stream is flushed and
    // closed at the end of its statement, before any parser opens the file.
    void writeOptionsFile(const std::string &text) {
        fs::create_directories(root / "data");
        std::ofstream(root / "data" / "cmd.json") << text;
    }

    fs::path previous;
    fs::path root;
};

// The argument array holds plain pointers, and args stays alive in the caller until the
// constructor has finished parsing. With applyParameters false, configuration keys are checked but
// not stored.
CommandLineParameters build(const StringList &args, bool applyParameters = true) {
    const std::vector<const char *> argv = argvOf(args);
    return CommandLineParameters(static_cast<int>(argv.size()), argv.data(), applyParameters);
}

TEST_F(CommandLineTest, DefaultsWithoutArgumentsOrOptionsFile) {
    // Even the default constructor reads the options file, so these values are the built-in ones
    // only because the fixture has not written one.
    const CommandLineParameters p;
    const CommandLineOptions &o = p.options;
    EXPECT_EQ("", o.inputPath);
    EXPECT_EQ(-1.0f, o.replaySpeed);
    EXPECT_EQ(1, o.keyframeBitmapFilter);
    EXPECT_EQ(1, o.logLevel);
    EXPECT_EQ(std::vector<int>{-1}, o.targetFrameWidthUpsample);
    EXPECT_EQ(-1, o.maxFrames);
    EXPECT_EQ(-1.0, o.runUntilSeconds);
    EXPECT_EQ(1.0f, o.depthScaleCorrection);
    // The literal's type matters in these exact comparisons: 0.2f and 0.2 are different values, so
    // a float field compared with the double literal would fail.
    EXPECT_EQ(0.2f, o.frameSize);
    EXPECT_EQ(0.1, o.guiJumpFilterAlpha);
    EXPECT_EQ(17, o.viewerAerialMapZoom);
    EXPECT_EQ(3000.0f, o.viewerAerialMapRadius);
    EXPECT_EQ(1, o.iters);
    EXPECT_TRUE(o.recordingInitUseVelocity);
    EXPECT_TRUE(o.recordingInitUseOrientation);
    EXPECT_FALSE(o.recordingOnly);
    EXPECT_EQ(-1, o.windowWidth);
    EXPECT_EQ(-1, o.windowHeight);
    EXPECT_EQ(0, o.displayOpticalFlow);
    EXPECT_EQ(0, o.displayStereoEpipolarCurves);
    EXPECT_EQ(0, o.mode);
    EXPECT_TRUE(p.cameras.empty());
}

TEST_F(CommandLineTest, OptionsOfEveryTypeByNameAndShortName) {
    // Mixes long and short names. A boolean without a value, such as -step, becomes true, and only
    // the first = separates name from value, so -comment=a b=c keeps "a b=c".
    const CommandLineParameters p = build({"-i=in.mp4", "-outputPath=out.jsonl", "-recordingOnly",
        "-replaySpeed=2.5", "-v=3", "-step", "-width=640,480", "-frames=10",
        "-runUntilSeconds=1.25", "-recordingInitUseVelocity=false", "-comment=a b=c",
        "-guiJumpFilterAlpha=0.5", "-randomSeed=-7"});
    const CommandLineOptions &o = p.options;
    EXPECT_EQ("in.mp4", o.inputPath);
    EXPECT_EQ("out.jsonl", o.outputPath);
    EXPECT_TRUE(o.recordingOnly);
    EXPECT_EQ(2.5f, o.replaySpeed);
    EXPECT_EQ(3, o.logLevel);
    EXPECT_TRUE(o.stepMode);
    EXPECT_EQ((std::vector<int>{640, 480}), o.targetFrameWidthUpsample);
    EXPECT_EQ(10, o.maxFrames);
    EXPECT_EQ(1.25, o.runUntilSeconds);
    EXPECT_FALSE(o.recordingInitUseVelocity);
    // Guards against the similarly named velocity option, set to false above, changing this one
    // too.
    EXPECT_TRUE(o.recordingInitUseOrientation);
    EXPECT_EQ("a b=c", o.comment);
    EXPECT_EQ(0.5, o.guiJumpFilterAlpha);
    EXPECT_EQ(-7, o.randomSeed);

    EXPECT_EQ(3, build({"-logLevel=3"}).options.logLevel);
    EXPECT_EQ("r.jsonl", build({"-r=r.jsonl"}).options.recordingPath);
}

TEST_F(CommandLineTest, EnumeratedOptionsMatchInAnyCase) {
    // The pointer to member lets one loop check different integer fields of the options.
    struct Case {
        std::string argument;
        int CommandLineOptions::*member;
        int value;
    };
    const Case cases[] = {
        {"-flow=none", &CommandLineOptions::displayOpticalFlow, 0},
        {"-displayOpticalFlow=Stereo", &CommandLineOptions::displayOpticalFlow, 2},
        {"-flow=TRACKS_ONLY", &CommandLineOptions::displayOpticalFlow, 3},
        {"-epipolar=rejected", &CommandLineOptions::displayStereoEpipolarCurves, 3},
        {"-mode=bundle_adjustment", &CommandLineOptions::mode, 0},
        {"-mode=Pose_Graph", &CommandLineOptions::mode, 1},
    };
    for (const Case &c : cases) {
        // Member access binds tighter than .*, so c.member is read first and then applied to the
        // options of the freshly built object.
        EXPECT_EQ(c.value, build({c.argument}).options.*c.member) << c.argument;
    }
    // The text is upper-cased before it is compared with the allowed names, which is why foo is
    // reported as FOO. The message uses the name as typed, here the short one.
    EXPECT_EQ("Unknown parameter for epipolar: FOO",
        errorText<std::invalid_argument>([] { build({"-epipolar=foo"}); }));
    // Unlike a boolean, an enumerated option has no implied value: a bare -mode is looked up as
    // empty text and rejected.
    EXPECT_EQ("Unknown parameter for mode: ",
        errorText<std::invalid_argument>([] { build({"-mode"}); }));
}

TEST_F(CommandLineTest, BadArgumentsFail) {
    struct Case {
        StringList args;
        std::string error;
    };
    // An unknown name is listed without its dash and value, and the valid -i beside it does not
    // prevent the failure. An argument lacking the leading dash is quoted whole. In 1,,2 the empty
    // middle element fails, but the message shows the entire list text.
    const Case cases[] = {
        {{"-noSuchOption=1", "-i=x"}, "invalid parameter(s): noSuchOption"},
        {{"inputPath=x"}, "invalid parameter inputPath=x"},
        {{"-logLevel=abc"}, "invalid integer value for logLevel: abc"},
        {{"-width=1,,2"}, "invalid int value for std::vector<width>: 1,,2"},
        {{"-replaySpeed=fast"}, "invalid float value for replaySpeed: fast"},
        {{"-recordingOnly=yes"}, "invalid boolean value for recordingOnly: yes"},
        {{"-v=1", "-v=2"}, "Got parameter `-v` multiple times."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.error, errorText([&] { build(c.args); }))
            << testing::PrintToString(c.args);
    }
}

// Builds the left padding of a help line. Names are right-aligned, dash included, in a field of 25
// characters: -i takes 2, so it needs 23 spaces, and -recordingOnly takes 14, so it needs 11.
std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

TEST_F(CommandLineTest, HelpListing) {
    const std::string help = kelvaro::commandLineHelpText();
    const std::string head =
        "Supported arguments\n" + spaces(23) + "-i   input video path []\n" + spaces(23) +
        "-o   VIO output JSONL path. See also `-outputJsonExtras`. []\n" + spaces(14) +
        "-outputType   extra output for `-outputPath` CSV format. Options: '', 'tail' []\n" +
        spaces(11) + "-recordingOnly   Used with -recordingPath, do not run the VIO [false]\n";
    EXPECT_EQ(head, help.substr(0, head.size()));
    // The leading newline anchors each match to the start of a line, so surplus padding is caught
    // as well. An empty description leaves four spaces before the default: three after the name
    // and one before the bracket.
    for (const std::string line : {
             "\n" + spaces(20) + "-step   start video playback paused [false]\n",
             "\n" + spaces(18) + "-frames   process only this many frames [-1]\n",
             "\n" + spaces(19) + "-width   algorithm image widths (longer side), allowing " +
                 "upsampling. overrides -targetFrameWidth [{-1}]\n",
             "\n" + spaces(16) + "-epipolar   Enable extra computations for visualizations. " +
                 "[NONE]\n",
             "\n" + spaces(12) + "-demoCircling    [false]\n",
             "\n" + spaces(20) + "-mode   Post processing mode [BUNDLE_ADJUSTMENT]\n",
             // Longer than the field: printed whole, no padding.
             std::string("\n-viewerAerialMapAltitudeOffset   Added to altitude of aerial maps, ") +
                 "only affects viewer visualizations [0]\n",
         }) {
        EXPECT_NE(std::string::npos, help.find(line)) << line;
    }
    const std::string tail =
        spaces(10) + "-intrinsicSigma   Standard deviation of the camera intrinsic " +
        "perturbations. [0.0]\n" + spaces(14) +
        "-randomSeed   Random seed used to set the state of the pseudo random number generator " +
        "used to generate the perturbations [0]\n" +
        "\n ... or any of the values in codegen/parameter_definitions\n" +
        " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n\n";
    // Stops the test here if the help is shorter than the tail, since the unsigned subtraction
    // below would wrap around and make substr throw.
    ASSERT_GE(help.size(), tail.size());
    EXPECT_EQ(tail, help.substr(help.size() - tail.size()));
    // Title, one line per option, the two closing lines and two empty lines.
    EXPECT_EQ(1 + 56 + 4, std::count(help.begin(), help.end(), '\n'));
}

TEST_F(CommandLineTest, HelpIsPrintedAndReportedEvenWithUnknownKeys) {
    for (const StringList &args : {StringList{"-help"}, StringList{"-h", "-noSuchKey=1"},
             StringList{"--help", "-v=2"}}) {
        // Capturing has to start before build prints, and GetCapturedStdout both returns the text
        // and ends the capture, so each round needs its own pair.
        testing::internal::CaptureStdout();
        EXPECT_THROW(build(args), HelpRequested);
        EXPECT_EQ(kelvaro::commandLineHelpText(), testing::internal::GetCapturedStdout());
    }
    // A value that does not convert fails before help is considered.
    testing::internal::CaptureStdout();
    EXPECT_EQ("invalid integer value for v: x",
        errorText<std::invalid_argument>([] { build({"-help", "-v=x"}); }));
    // Also ends the capture started above, besides proving that no help was printed before the
    // conversion error.
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(CommandLineTest, OptionsFileAppliesBeforeArguments) {
    // Numbers are written as JSON strings, and short names work here just as on the command line.
    writeOptionsFile(R"({"v": "2", "inputPath": "from-file.mp4", "flow": "temporal"})");
    const CommandLineParameters fromFile;
    EXPECT_EQ(2, fromFile.options.logLevel);
    EXPECT_EQ("from-file.mp4", fromFile.options.inputPath);
    EXPECT_EQ(1, fromFile.options.displayOpticalFlow);

    // The file sets this option as v and the argument as logLevel, yet this is an override, not a
    // duplicate: 2 becomes 3. Options not named on the command line keep the file's value.
    const CommandLineParameters overridden = build({"-logLevel=3"});
    EXPECT_EQ(3, overridden.options.logLevel);
    EXPECT_EQ("from-file.mp4", overridden.options.inputPath);
}

TEST_F(CommandLineTest, OptionsFileAcceptsOnlyOptions) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        // Configuration keys do not belong in this file.
        {R"({"useSlam": "true", "v": "2"})", "invalid parameter(s): useSlam"},
        {R"({"noSuchOption": "1"})", "invalid parameter(s): noSuchOption"},
        {R"({"flow": "sideways"})", "Unknown parameter for flow: SIDEWAYS"},
    };
    // The file is found relative to wherever the program runs: its errors name it.
    const std::string where = " (in the options file ../data/cmd.json, relative to the working folder)";
    for (const Case &c : cases) {
        writeOptionsFile(c.text);
        EXPECT_EQ(c.error + where, errorText([] { CommandLineParameters p; })) << c.text;
    }
    writeOptionsFile("{not json");
    // Only the location suffix is checked, leaving the wording of the JSON error itself free to
    // change.
    const std::string notJson = errorText([] { CommandLineParameters p; });
    EXPECT_NE(std::string::npos, notJson.find(where)) << notJson;
}

TEST_F(CommandLineTest, OptionsFileThatIsNotARegularFileIsIgnored) {
    // A folder takes the file's name, so the path exists but cannot be read as options; the
    // default log level must survive.
    fs::create_directories(root / "data" / "cmd.json");
    EXPECT_EQ(1, CommandLineParameters().options.logLevel);
}

TEST_F(CommandLineTest, ConfigurationKeysReachTheRecord) {
    const CommandLineParameters applied =
        build({"-useSlam", "-visualUpdateFrameInterval=3", "-v=2"});
    EXPECT_TRUE(applied.parameters.slam.useSlam);
    EXPECT_EQ(3, applied.parameters.odometry.visualUpdateFrameInterval);
    EXPECT_EQ(2, applied.options.logLevel);

    // Without applying, the keys are still checked but the record keeps its values.
    const CommandLineParameters checked =
        build({"-useSlam", "-visualUpdateFrameInterval=3"}, false);
    EXPECT_FALSE(checked.parameters.slam.useSlam);
    EXPECT_EQ(1, checked.parameters.odometry.visualUpdateFrameInterval);
    // Unknown keys raise runtime_error and unconvertible values invalid_argument. Neither type
    // derives from the other, so a handler for one does not catch the other.
    EXPECT_EQ("invalid parameter(s): noSuchKey",
        errorText<std::runtime_error>([] { build({"-useSlam", "-noSuchKey"}, false); }));
    EXPECT_EQ("invalid integer value for visualUpdateFrameInterval: x",
        errorText<std::invalid_argument>([] { build({"-visualUpdateFrameInterval=x"}, false); }));
}

TEST_F(CommandLineTest, ParseOnExistingTargetKeepsEarlierValues) {
    CommandLineParameters target = build({"-i=a.mp4", "-v=2"});
    // The strings must outlive the pointers argvOf hands out.
    const StringList args = {"-v=4"};
    const std::vector<const char *> argv = argvOf(args);
    // A second parse changes only what its arguments name: the log level goes from 2 to 4 and the
    // input path stays. Repeating -v in a separate call does not count as giving it multiple
    // times.
    kelvaro::parseCommandLineArguments(target, static_cast<int>(argv.size()), argv.data(), true);
    EXPECT_EQ(4, target.options.logLevel);
    EXPECT_EQ("a.mp4", target.options.inputPath);
}

} // namespace
