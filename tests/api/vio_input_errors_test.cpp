// Inputs a caller gets wrong, each refused at the call with an error that
// names the input and what is wrong with it; nothing of it is recorded and
// the session takes the next good input.

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../error_text.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_inputs.hpp"
#include "support/camera_rig.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace test {
namespace vio_input_errors {

// Makes one wrong call per case on a new session and checks the start of the error text as well as
// what was recorded. The cases are a table of a call, the expected text and the number of
// calibrated cameras, and one loop runs them all. Around the wrong call the loop adds two good
// gyroscope samples, then destroys the session and counts the lines of its recording. A refused
// input that was written anyway would show up there as an extra line.
Covariance3 diagonal(double variance) { return {{{variance, 0, 0}, {0, variance, 0}, {0, 0, variance}}}; }

// Sets all fields the cases need to valid values, with a time between the two gyroscope samples at
// 0.4 and 0.6. `kind` is a plain integer here, so a case can pass 3, which names no known kind.
InputGlobalPose globalPose(double latitude, double longitude, double altitude, std::int32_t kind) {
    InputGlobalPose pose;
    pose.time = 0.5;
    pose.coordinates = {latitude, longitude, altitude};
    pose.covariance = diagonal(1.0);
    pose.kind = kind;
    return pose;
}

// A last line without a line break counts too, and nothing is counted after a final line break. A
// file that cannot be opened gives 0, which fails the check for 3 lines.
std::size_t lineCount(const std::string &path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

TEST(VioInputErrors, BadInputsAreRefusedWithWhatIsWrong) {
    // `error` is compared as a prefix, so it may stop where the rest is not fixed: the JSON cases
    // end at the bracket, after which the details of the parse error follow.
    struct Case {
        const char *name;
        std::function<void(Vio &)> call;
        std::string error; // the start of the error text
        int cameras = 2;   // in the calibration
    };
    const StereoFeature stereoFeature{1, 10.0f, 10.0f, 12.0f, 10.0f};
    // Null lists that the cases pass with a count of 5. It is the count that makes them wrong: no
    // features at all may come with a null list.
    const MonocularFeature *noMonoFeatures = nullptr;
    const StereoFeature *noStereoFeatures = nullptr;
    // One more than the limit: 2^20 is 1048576, so the list has 1048577 entries. They are real
    // entries, so the count matches the memory behind the pointer.
    const std::vector<MonocularFeature> tooMany((std::size_t(1) << 20) + 1, MonocularFeature{1, 10.0f, 10.0f});
    std::vector<std::uint8_t> grey(640 * 400, 100);
    std::vector<std::uint16_t> depthValues(640 * 400, 1000);
    std::uint8_t *const depth = reinterpret_cast<std::uint8_t *>(depthValues.data());
    // The lambdas capture the buffers above by reference, so these must outlive the loop below.
    // The `addGnss` cases expect `addGlobalPose` in the text, as that is the name under which
    // their errors are reported.
    const std::vector<Case> cases = {
        {"trigger with a negative tag", [](Vio &vio) { vio.addTrigger(0.5, -1); },
            "Kelvaro error: addTrigger: negative tag -1 (tags are 0 or more)"},
        {"mono features without their list",
            [&](Vio &vio) { vio.addFrameMonoFeatures(0.5, 640, 400, noMonoFeatures, 5, 0); },
            "Kelvaro error: addFrameMonoFeatures: null feature list with 5 features"},
        {"stereo features without their list",
            [&](Vio &vio) { vio.addFrameStereoFeatures(0.5, 640, 400, noStereoFeatures, 5, 0); },
            "Kelvaro error: addFrameStereoFeatures: null feature list with 5 features"},
        {"more features than a frame may have",
            [&](Vio &vio) { vio.addFrameMonoFeatures(0.5, 640, 400, tooMany.data(), tooMany.size(), 0); },
            "Kelvaro error: addFrameMonoFeatures: 1048577 features, more than the 1048576 a frame may have"},
        {"no frame set", [](Vio &vio) { vio.addFrameSet(nullptr); }, "Kelvaro error: addFrameSet: null frame set"},
        {"frame set without frames",
            [](Vio &vio) {
                // No frames are set, so the set goes in with the count of 0 that the error text
                // shows.
                InputFrameSet set;
                set.time = 0.5;
                vio.addFrameSet(&set);
            },
            "Kelvaro error: addFrameSet: invalid frame list (0 frames)"},
        {"depth of a negative scale",
            [&](Vio &vio) {
                vio.addFrameRGBD(0.5, 640, 400, grey.data(), depth, ColorFormat::GRAY, ColorFormat::GRAY16,
                    -0.001, 0);
            },
            "Kelvaro error: addFrameRGBD: depth scale -0.001 is not positive"},
        {"frame set depth of zero scale",
            [&](Vio &vio) {
                // A pair in which only one thing is wrong: sizes, pixels and formats are valid and
                // frame 1 is marked as depth, which leaves the scale of 0 as the reason for the
                // refusal.
                InputFrame frames[2];
                for (InputFrame &frame : frames) {
                    frame.width = 640;
                    frame.height = 400;
                }
                frames[0].data = grey.data();
                frames[0].colorFormat = ColorFormat::GRAY;
                frames[1].data = depth;
                frames[1].colorFormat = ColorFormat::GRAY16;
                frames[1].hasDepth = true;
                frames[1].depthScale = 0;
                InputFrameSet set;
                set.frames = frames;
                set.frameCount = 2;
                set.time = 0.5;
                vio.addFrameSet(&set);
            },
            "Kelvaro error: addFrameSet: depth scale 0 is not positive"},
        {"latitude beyond a pole", [](Vio &vio) { vio.addGnss(0.5, {95.0, 25.0, 10.0}, diagonal(1.0)); },
            "Kelvaro error: addGlobalPose: latitude 95 is outside [-90, 90] degrees"},
        {"longitude beyond a turn", [](Vio &vio) { vio.addGnss(0.5, {60.0, -400.0, 10.0}, diagonal(1.0)); },
            "Kelvaro error: addGlobalPose: longitude -400 is outside [-360, 360] degrees"},
        {"altitude in space", [](Vio &vio) { vio.addGnss(0.5, {60.0, 25.0, 1e7}, diagonal(1.0)); },
            "Kelvaro error: addGlobalPose: altitude 1e+07 m is beyond 1e+06 m"},
        {"global pose of an unknown kind", [](Vio &vio) { vio.addGlobalPose(globalPose(60.0, 25.0, 10.0, 3)); },
            "Kelvaro error: addGlobalPose: unknown kind 3 (0 GNSS, 1 external pose, 2 ground truth)"},
        {"truncated JSON", [](Vio &vio) { vio.addJsonString("{\"note\": "); },
            "Kelvaro error: addJsonString: not valid JSON ("},
        {"JSON of two objects", [](Vio &vio) { vio.addJsonString("{\"a\": 1}\n{\"b\": 2}"); },
            "Kelvaro error: addJsonString: not valid JSON ("},
        {"JSON that is no object", [](Vio &vio) { vio.addJsonString("[1, 2]"); },
            "Kelvaro error: addJsonString: not a JSON object (array)"},
        {"a stereo pair for one calibrated camera",
            [&](Vio &vio) { vio.addFrameStereo(0.5, 640, 400, grey.data(), grey.data(), ColorFormat::GRAY, 0); },
            "Kelvaro error: addFrameStereo: frame #1 has no camera in the calibration, which has 1", 1},
        {"stereo features for one calibrated camera",
            [&](Vio &vio) { vio.addFrameStereoFeatures(0.5, 640, 400, &stereoFeature, 1, 0); },
            "Kelvaro error: addFrameStereoFeatures: frame #1 has no camera in the calibration, which has 1", 1},
    };
    for (const Case &c : cases) {
        // Two cases ask for one camera while the configuration has `useStereo` on. Building such a
        // session must work; the missing camera is reported only when an input needs it.
        const std::string calibration = pinholeCalibrationJson(std::vector<PinholeIntrinsics>(c.cameras),
            std::vector<Eigen::Matrix4d>(c.cameras, imuToCameraTransform()));
        SCOPED_TRACE(c.name);
        // Declared before the session and so destroyed after it: the folder stays in place while
        // the session may still write to it. Each case gets a new one, so no lines carry over.
        const kelvaro_test::TempDir temporary;
        const std::string folder = temporary / "session";
        std::unique_ptr<Vio> vio = Vio::builder()
                                       .setCalibrationJSON(calibration)
                                       .setConfigurationYAML("useStereo: true\nuseGnss: true\n")
                                       .setRecordingFolder(folder)
                                       .build();
        vio->addGyro(0.4, {0, 0, 0});
        const std::string error = errorText<std::runtime_error>([&] { c.call(*vio); });
        EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
        // The session goes on, and the refused input left no line: the
        // recording holds its header and the two gyroscope lines.
        vio->addGyro(0.6, {0, 0, 0});
        // Ends the session before the file is read, so that the recording is complete when its
        // lines are counted.
        vio.reset();
        EXPECT_EQ(lineCount(folder + "/data.jsonl"), 3u);
    }
}

} // namespace vio_input_errors
} // namespace test
} // namespace kelvaro
