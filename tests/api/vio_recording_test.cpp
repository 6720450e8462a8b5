// A Vio with a recording folder: configuration copies, input lines written
// before the Vio is gone, recording-only mode recording without processing.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internal_api.hpp"
#include "kelvaro/vio.hpp"
#include "support/camera_rig.hpp"
#include "tracker/frame_set.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace test {
namespace vio_recording {


// Each test builds a Vio on a folder inside its own temporary directory, feeds it a few inputs,
// destroys it, and only then reads the folder back with the small readers below. Lines of
// data.jsonl are told apart by the keys they hold (sensor, trigger, note, frames), not by their
// position. The TempDir is declared before the Vio, so the directory outlives the object writing
// into it. A file that cannot be opened reads as a fixed marker text, which lets a test assert
// that a file was not made.
std::string readText(const std::string &path) {
    std::ifstream in(path);
    if (!in) return "<missing>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A missing file gives an empty vector, so callers notice it through their counts or flags. A
// blank or cut-off line makes parse throw, which fails the test: reading back also checks that
// each line is complete JSON.
std::vector<nlohmann::json> readLines(const std::string &path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// The contains check has to come first, because operator[] on a const json must not be given an
// absent key. Lines without a sensor give an empty string, which equals none of the type names
// compared.
std::string sensorType(const nlohmann::json &line) {
    return line.contains("sensor") ? line["sensor"]["type"].get<std::string>() : std::string();
}

// Every camera gets default intrinsics and the same IMU-to-camera transform. The text must come
// out the same for the same count, since a test compares the recorded copy with a second call.
std::string calibration(int cameras = 2) {
    return pinholeCalibrationJson(
        std::vector<PinholeIntrinsics>(cameras), std::vector<Eigen::Matrix4d>(cameras, imuToCameraTransform()));
}

int framesLines(const std::string &path) {
    int n = 0;
    // The bool adds 0 or 1, so this counts lines with a frames key, not the images inside them.
    for (const nlohmann::json &line : readLines(path)) n += line.contains("frames");
    return n;
}

TEST(VioRecording, FolderReceivesConfigurationCopiesAndInputLines) {
    const kelvaro_test::TempDir temporary;
    const std::string folder = temporary / "session"; // a missing folder is made
    const std::string yaml = "useStereo: true";
    std::unique_ptr<Vio> vio =
        Vio::builder().setCalibrationJSON(calibration()).setConfigurationYAML(yaml).setRecordingFolder(folder).build();
    vio->addGyro(0.5, {0.1, 0.2, 0.3});
    vio->addAcc(0.5, {0, 0, 9.8});
    vio->addTrigger(0.6, 3);
    vio->addJsonString("{\"note\":1}");
    // Destroying the Vio comes before any reading: the checks below rely on its end having
    // completed the files, not on an earlier flush.
    vio.reset();

    EXPECT_EQ(readText(folder + "/calibration.json"), calibration() + "\n");
    EXPECT_EQ(readText(folder + "/vio_config.yaml"), yaml + "\n");
    // The configuration was given as YAML only, so the marker text is expected here: no JSON
    // configuration file may appear.
    EXPECT_EQ(readText(folder + "/configuration.json"), "<missing>");
    const std::vector<nlohmann::json> lines = readLines(folder + "/data.jsonl");
    bool gyro = false, trigger = false, note = false;
    for (const nlohmann::json &line : lines) {
        gyro = gyro || sensorType(line) == "gyroscope";
        // The time is compared exactly, so 0.6 must survive being written as text and parsed
        // again.
        trigger = trigger || (line.contains("trigger") && line["trigger"]["tag"] == 3 && line["time"] == 0.6);
        note = note || line.contains("note");
    }
    EXPECT_TRUE(gyro && trigger && note) << readText(folder + "/data.jsonl");
}

TEST(VioRecording, RecordingOnlyRecordsWithoutProcessing) {
    const kelvaro_test::TempDir temporary;
    const std::string folder = temporary / "session"; // a missing folder is made
    std::unique_ptr<Vio> vio =
        Vio::builder().setCalibrationJSON(calibration()).setRecordingFolder(folder).setRecordingOnly(true).build();
    int processed = 0;
    // The cast is to a reference, so an object of another type throws std::bad_cast and fails the
    // test instead of giving a null pointer.
    dynamic_cast<api::InternalAPI &>(*vio).setFrameSetCallback(
        [&](std::shared_ptr<const tracker::FrameSet>) { ++processed; });
    vio->addAcc(0.5, {0, 0, 9.8});
    vio->addMagnetometer(0.5, {20, 0, 40});
    vio->addTrigger(0.6, 1);
    // The callback holds a reference to processed, which is declared after vio and would be
    // destroyed before it. Resetting here ends the Vio while the counter still exists.
    vio.reset();
    EXPECT_EQ(processed, 0);
    const std::vector<nlohmann::json> lines = readLines(folder + "/data.jsonl");
    int sensorLines = 0;
    for (const nlohmann::json &line : lines) {
        const std::string type = sensorType(line);
        // One accelerometer, one magnetometer and one trigger line give 1 + 1 + 1 = 3, so a line
        // written twice fails as well as a lost one.
        sensorLines += type == "accelerometer" || type == "magnetometer" || line.contains("trigger");
    }
    EXPECT_EQ(sensorLines, 3) << readText(folder + "/data.jsonl");
}

// A frame refused by the call, also by a check made while it is prepared,
// is not in the recording: a replay must not meet it again.
TEST(VioRecording, RefusedFrameIsNotRecorded) {
    // Default intrinsics are also what calibration() uses, so the images have the calibrated size
    // and are not refused for that.
    const PinholeIntrinsics size;
    const int w = size.width, h = size.height;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w * h), 100);
    InputFrame image{};
    image.data = pixels.data();
    image.width = w;
    image.height = h;
    image.colorFormat = ColorFormat::GRAY;
    // Differs from image only in its null data, so the missing pixels are the one thing left to
    // refuse.
    InputFrame none = image;
    none.data = nullptr;
    const StereoFeature feature{1, 10, 10, 12, 10};
    struct Case {
        const char *name;
        int cameras;
        std::function<void(Vio &)> input;
        const char *error; // a part of the error the call throws
    };
    const std::vector<Case> cases = {
        {"one image in a stereo session", 2,
            [&](Vio &vio) { vio.addFrameMono(1.0, w, h, pixels.data(), ColorFormat::GRAY, 1); }, "no image for camera #1"},
        {"a frame set of one image", 2,
            [&](Vio &vio) {
                InputFrameSet set{};
                set.frames = &image;
                set.frameCount = 1;
                set.time = 1.0;
                vio.addFrameSet(&set);
            },
            "no image for camera #1"},
        {"a frame set without its second image", 2,
            [&](Vio &vio) {
                // The set stores only a pointer to this array, which therefore has to live until
                // addFrameSet returns.
                InputFrame frames[2] = {image, none};
                InputFrameSet set{};
                set.frames = frames;
                set.frameCount = 2;
                set.time = 1.0;
                vio.addFrameSet(&set);
            },
            "no image for camera #1"},
        {"stereo features with one camera", 1,
            [&](Vio &vio) { vio.addFrameStereoFeatures(1.0, w, h, &feature, 1, 1); }, "camera"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const kelvaro_test::TempDir temporary;
        const std::string folder = temporary / "session";
        std::string error;
        {
            // The inner scope destroys the Vio before the recording is read, also when the input
            // has thrown.
            std::unique_ptr<Vio> vio = Vio::builder()
                                           .setCalibrationJSON(calibration(c.cameras))
                                           .setConfigurationYAML("useStereo: true\nskipFirstFrames: 0\nvioThread: false")
                                           .setRecordingFolder(folder)
                                           .build();
            // One good frame first: it sets what the session tracks.
            if (c.cameras == 2) {
                vio->addFrameStereo(0.5, w, h, pixels.data(), pixels.data(), ColorFormat::GRAY, 0);
            } else {
                vio->addFrameMono(0.5, w, h, pixels.data(), ColorFormat::GRAY, 0);
            }
            // If nothing is thrown, error stays empty, the search below finds no match and the
            // case fails.
            try {
                c.input(*vio);
            } catch (const std::exception &e) {
                error = e.what();
            }
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The single line is the good frame at 0.5. Two would mean the refused frame was written
        // too, zero that the good one was lost.
        EXPECT_EQ(framesLines(folder + "/data.jsonl"), 1) << readText(folder + "/data.jsonl");
    }
}

} // namespace vio_recording
} // namespace test
} // namespace kelvaro
