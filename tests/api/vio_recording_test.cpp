// A Vio with a recording folder: configuration copies, input lines written
// before the Vio is gone, recording-only mode recording without processing.

#include <cstdlib>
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


std::string readText(const std::string &path) {
    std::ifstream in(path);
    if (!in) return "<missing>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<nlohmann::json> readLines(const std::string &path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

std::string sensorType(const nlohmann::json &line) {
    return line.contains("sensor") ? line["sensor"]["type"].get<std::string>() : std::string();
}

std::string calibration() {
    return pinholeCalibrationJson(std::vector<PinholeIntrinsics>(2), std::vector<Eigen::Matrix4d>(2, imuToCameraTransform()));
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
    vio.reset();

    EXPECT_EQ(readText(folder + "/calibration.json"), calibration() + "\n");
    EXPECT_EQ(readText(folder + "/vio_config.yaml"), yaml + "\n");
    EXPECT_EQ(readText(folder + "/configuration.json"), "<missing>");
    const std::vector<nlohmann::json> lines = readLines(folder + "/data.jsonl");
    bool gyro = false, trigger = false, note = false;
    for (const nlohmann::json &line : lines) {
        gyro = gyro || sensorType(line) == "gyroscope";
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
    dynamic_cast<api::InternalAPI &>(*vio).setFrameSetCallback(
        [&](std::shared_ptr<const tracker::FrameSet>) { ++processed; });
    vio->addAcc(0.5, {0, 0, 9.8});
    vio->addMagnetometer(0.5, {20, 0, 40});
    vio->addTrigger(0.6, 1);
    vio.reset();
    EXPECT_EQ(processed, 0);
    const std::vector<nlohmann::json> lines = readLines(folder + "/data.jsonl");
    int sensorLines = 0;
    for (const nlohmann::json &line : lines) {
        const std::string type = sensorType(line);
        sensorLines += type == "accelerometer" || type == "magnetometer" || line.contains("trigger");
    }
    EXPECT_EQ(sensorLines, 3) << readText(folder + "/data.jsonl");
}

} // namespace vio_recording
} // namespace test
} // namespace kelvaro
