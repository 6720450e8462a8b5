#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "recorder/frame_recording.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recorder_status.hpp"
#include "tests/recorder/recording_files.hpp"
#include "tests/util/temp_dir.hpp"
#include "util/json_matrix.hpp"

namespace kelvaro {
namespace data_lines_test {

using kelvaro_recording_test::readLines;
using kelvaro_recording_test::readRecords;
using nlohmann::json;

const char *const HEADER = R"({"sdkVersion":"1.53.1","version":"1.0.0"})";

odometry::Parameters rawParameters() {
    odometry::Parameters parameters;
    parameters.odometry.recordRawFrames = true;
    return parameters;
}

std::unique_ptr<recorder::Recorder> buildRecorder(const std::string &folder) {
    return recorder::Recorder::build(folder, rawParameters(), "data.jsonl");
}

TEST(RecorderLines, SensorLinesHaveTheirExactText) {
    kelvaro_test::TempDir dir;
    {
        auto rec = buildRecorder(dir.path());
        rec->recordAcc(2, {1.5, 0, -9.81});
        rec->recordGyro(2.5, {0.25, -1, 0});
        rec->recordBarometer(3, 1013.25, {});
        rec->recordBarometer(3, 1013.25, {true, 290.5});
        rec->recordAltitude(4, 0.5f);
        rec->recordSpeed(5, 2.0, 0.25);
        rec->recordWorldMagneticField(6, {1, 2, 3});
        InputGlobalPose pose;
        pose.time = 7;
        pose.kind = 1;
        pose.coordinates = {60.0, 24.0, 10.0};
        rec->recordGlobalPose(pose);
        rec->recordJsonString("{\"a\":1}");
        rec->recordJsonString("{\n  \"b\": [1,\n 2]\n}");
        rec->recordJsonString("{\"c\": 1}\n");
        rec->recordJson(json{{"time", 8.0}, {"trigger", {{"tag", 3}}}});
        const Pose p{9.0, {1, 2, 3}, {0, 0, 0, 1}};
        rec->recordPose("groundTruth", p);
        rec->recordPoseWgs("gps", 10, {60, 24, 5}, {0, 0, 1, 0});
        const std::array<std::array<double, 3>, 3> identity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
        rec->recordExternalPose(p, identity, 0.5);
        rec->recordVelocity(11, {1, 0, 0}, identity);
    }
    const std::vector<std::string> lines = readLines(dir / "data.jsonl");
    const std::vector<std::string> expected = {HEADER,
        R"({"sensor":{"type":"accelerometer","values":[1.5,0.0,-9.81]},"time":2.0})",
        R"({"sensor":{"type":"gyroscope","values":[0.25,-1.0,0.0]},"time":2.5})",
        R"({"barometer":{"pressureHectopascals":1013.25},"time":3.0})",
        R"({"barometer":{"pressureHectopascals":1013.25,"temperatureKelvins":290.5},"time":3.0})",
        R"({"sensor":{"type":"altitude","values":[0.5]},"time":4.0})",
        R"({"sensor":{"type":"speed","values":[2.0],"variance":0.25},"time":5.0})",
        R"({"time":6.0,"worldMagneticField":{"vector":[1.0,2.0,3.0]}})",
        R"({"pose":{"altitude":10.0,"enuPositionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],"latitude":60.0,"longitude":24.0,"name":"external"},"time":7.0})",
        R"({"a":1})", R"({"b":[1,2]})", R"({"c": 1})", R"({"time":8.0,"trigger":{"tag":3}})",
        R"({"pose":{"name":"groundTruth","orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":2.0,"z":3.0}},"time":9.0})",
        R"({"pose":{"altitude":5.0,"enuOrientation":{"w":0.0,"x":0.0,"y":0.0,"z":1.0},"latitude":60.0,"longitude":24.0,"name":"gps","orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0}},"time":10.0})",
        R"({"externalPose":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"orientationVariance":0.5,"position":{"x":1.0,"y":2.0,"z":3.0},"positionCovariance":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]},"time":9.0})",
        R"({"externalVelocity":{"velocity":{"x":1.0,"y":0.0,"z":0.0},"velocityCovariance":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]},"time":11.0})"};
    EXPECT_EQ(lines, expected);
}

TEST(RecorderLines, VpsUsesTheDefaultCameraAndWritesVariancesOnlyWhenGiven) {
    kelvaro_test::TempDir dir;
    {
        odometry::Parameters parameters = rawParameters();
        parameters.odometry.vpsDefaultCameraIndex = 2;
        auto rec = recorder::Recorder::build(dir.path(), parameters, "data.jsonl");
        CameraRayTo3DMatch a{{0, 0, 1}, {1, 2, 3}, -1};
        rec->recordVps(1, std::vector<CameraRayTo3DMatch>{a}, -1);
        CameraRayToWgsMatch b{{0, 1, 0}, {60, 24, 5}, 0.5};
        rec->recordVps(2, std::vector<CameraRayToWgsMatch>{b}, 1);
    }
    const auto records = readRecords(dir.path());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].dump(), R"({"time":1.0,"vps":{"cameraInd":2,"points":[[1.0,2.0,3.0]],"rays":[[0.0,0.0,1.0]]}})");
    EXPECT_EQ(records[1].dump(),
        R"({"time":2.0,"vps":{"cameraInd":1,"latLonAlt":[[60.0,24.0,5.0]],"rays":[[0.0,1.0,0.0]],"variances":[0.5]}})");
}

TEST(RecorderLines, EveryLineRecordedBeforeDestructionIsWrittenInOrder) {
    kelvaro_test::TempDir dir;
    dir.write("data.jsonl", "old line\nanother\n");
    const std::string nested = dir / "a/b/c";
    {
        auto rec = buildRecorder(nested);
        for (int i = 0; i < 5000; ++i) rec->recordGyro(i, {0, 0, double(i)});
    }
    const auto lines = readLines(nested + "/data.jsonl");
    ASSERT_EQ(lines.size(), 5001u);
    EXPECT_EQ(lines[0], HEADER);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(json::parse(lines[i + 1])["time"].get<double>(), i);

    // A new recorder on a folder with data.jsonl starts it over.
    { auto rec = buildRecorder(nested); }
    EXPECT_EQ(readLines(nested + "/data.jsonl"), std::vector<std::string>{HEADER});
}

TEST(RecorderLines, ConfigurationCopiesAreCompleteOnReturn) {
    kelvaro_test::TempDir dir;
    dir.write("calibration.json", "an older, longer calibration text");
    auto rec = buildRecorder(dir.path());
    rec->recordCalibrationJson("{\"cameras\":[]}");
    rec->recordConfigurationYaml("useSlam: true");
    rec->recordConfigurationJson("{}");
    EXPECT_EQ(kelvaro_recording_test::readAll(dir / "calibration.json"), "{\"cameras\":[]}\n");
    EXPECT_EQ(kelvaro_recording_test::readAll(dir / "vio_config.yaml"), "useSlam: true\n");
    EXPECT_EQ(kelvaro_recording_test::readAll(dir / "configuration.json"), "{}\n");
}

TEST(RecorderLines, UnwritableFolderIsReportedAndEveryCallStillReturns) {
    kelvaro_test::TempDir dir;
    dir.write("file", "x");
    const std::string folder = dir / "file/sub";
    testing::internal::CaptureStderr();
    {
        auto rec = buildRecorder(folder);
        EXPECT_FALSE(recorder::writesDataLines(*rec));
        rec->recordAcc(1, {0, 0, 0});
        rec->recordJsonString("not json");
        rec->recordCalibrationJson("{}");
        std::vector<std::uint8_t> gray(4 * 4, 7);
        rec->recordMonoFrame(1, 4, 4, gray.data(), nullptr, ColorFormat::GRAY, 30);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Kelvaro ERROR: Couldn't open file in " + folder), std::string::npos) << err;
    EXPECT_NE(err.find("lines were not written"), std::string::npos) << err;
}

// A data file that opens but takes nothing (a full disk) is as lost as one
// that cannot be opened: said at once, and not taken for a working recording.
TEST(RecorderLines, ADataFileThatTakesNothingIsReportedAtOnce) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    kelvaro_test::TempDir dir;
    std::filesystem::create_symlink("/dev/full", dir / "data.jsonl");
    testing::internal::CaptureStderr();
    {
        auto rec = buildRecorder(dir.path());
        EXPECT_FALSE(recorder::writesDataLines(*rec));
        rec->recordAcc(1, {0, 0, 0});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to write output file: " + (dir / "data.jsonl")), std::string::npos) << err;
    EXPECT_NE(err.find("2 lines were not written"), std::string::npos) << err;
}

// The copies of calibration and configuration are what a replay needs: one
// that cannot be written is reported, never lost silently.
TEST(RecorderLines, ACopyThatCannotBeWrittenIsReported) {
    struct Case {
        const char *file;
        void (recorder::Recorder::*record)(const std::string &);
    };
    const Case cases[] = {{"calibration.json", &recorder::Recorder::recordCalibrationJson},
        {"calibration.json", &recorder::Recorder::recordCalibrationText},
        {"configuration.json", &recorder::Recorder::recordConfigurationJson},
        {"vio_config.yaml", &recorder::Recorder::recordConfigurationYaml}};
    for (const Case &c : cases) {
        kelvaro_test::TempDir dir;
        std::filesystem::create_directories(dir / c.file); // a folder where the file belongs
        testing::internal::CaptureStderr();
        {
            auto rec = buildRecorder(dir.path());
            ((*rec).*c.record)("{}");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Failed to write output file: " + (dir / c.file)), std::string::npos) << c.file << err;
    }
}

// Limits the size of files this process writes, as a full disk does: a
// write beyond it fails (the signal it would raise is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &former);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = former;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &former);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit former{};
    void (*previousHandler)(int) = SIG_DFL;
};

// The files a replay reads whole (the configuration copies, the raw video's
// description) are written whole or not at all: a write cut halfway, as by
// a full disk or a killed program, leaves the former file, never half of
// the new one. (The raw video's description of an earlier recording went
// with that recording's video when this one started.)
TEST(RecorderLines, AFileCutWhileWrittenIsNeverLeftHalfWritten) {
    struct Case {
        const char *file;
        std::function<void(recorder::Recorder &)> write;
        rlim_t limit; // bytes a file may have; also cuts the captured error text
        bool formerKept = true;
    };
    const std::string text = "{\"note\": \"" + std::string(8000, 'x') + "\"}";
    std::vector<std::uint8_t> pixels(8 * 6, 7);
    const std::vector<Case> cases = {
        {"calibration.json", [&](recorder::Recorder &r) { r.recordCalibrationJson(text); }, 4096},
        {"calibration.json", [&](recorder::Recorder &r) { r.recordCalibrationText(text); }, 4096},
        {"configuration.json", [&](recorder::Recorder &r) { r.recordConfigurationJson(text); }, 4096},
        {"vio_config.yaml", [&](recorder::Recorder &r) { r.recordConfigurationYaml(text); }, 4096},
        {"data.bin.json",
            [&](recorder::Recorder &r) { r.recordMonoFrame(1, 8, 6, pixels.data(), nullptr, ColorFormat::GRAY, 30); },
            24, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        kelvaro_test::TempDir dir;
        const std::string former = "{\"former\": 1}\n";
        {
            std::ofstream out(dir / c.file);
            out << former;
        }
        testing::internal::CaptureStderr();
        {
            auto rec = buildRecorder(dir.path());
            FileSizeLimit limit(c.limit);
            c.write(*rec);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.formerKept) {
            EXPECT_EQ(kelvaro_recording_test::readAll(dir / c.file), former) << err;
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir / c.file)) << err;
        }
        if (c.limit > 1000) EXPECT_NE(err.find(dir / c.file), std::string::npos) << err;
        for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
        }
    }
}

// A recording folder deleted while recording: the lines go on into a file
// that is gone. The loss is reported, never a recording that seems whole.
TEST(RecorderLines, AFolderDeletedWhileRecordingIsReported) {
    for (const int lines : {10, 3000}) {
        SCOPED_TRACE(lines);
        kelvaro_test::TempDir dir;
        const std::string folder = dir / "session";
        testing::internal::CaptureStderr();
        {
            auto rec = buildRecorder(folder);
            rec->recordAcc(1, {0, 0, 9.8});
            std::filesystem::remove_all(folder);
            for (int i = 0; i < lines; ++i) rec->recordAcc(1 + 0.01 * i, {0, 0, 9.8});
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string report = "Kelvaro ERROR: " + folder + "/data.jsonl was removed or replaced during the recording";
        const std::size_t at = err.find(report);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(report, at + 1), std::string::npos) << err;
    }
}

// A NUL byte ends a path for the system: a folder named with one recorded
// into the folder named by the text before it, another one.
TEST(RecorderLines, FolderWithANulByteIsRefused) {
    kelvaro_test::TempDir dir;
    try {
        buildRecorder(dir / std::string("rec\0other", 9));
        ADD_FAILURE() << "a recorder was built";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("The recording folder " + (dir / "rec\\x00other") + " holds a NUL byte"),
            std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "rec"));
}

// Two sessions recording into one folder would write over each other's
// lines and videos: the second is refused and the first goes on whole; once
// the first has ended, the folder can be recorded into again.
TEST(RecorderLines, OneFolderTakesOneRecordingAtATime) {
    kelvaro_test::TempDir dir;
    const std::string folder = dir / "session";
    {
        auto first = buildRecorder(folder);
        first->recordAcc(1, {0, 0, 9.8});
        try {
            buildRecorder(folder);
            ADD_FAILURE() << "a second recorder was built";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(folder + " is being recorded by another session"), std::string::npos)
                << e.what();
        }
        first->recordAcc(2, {0, 0, 9.8});
    }
    const std::vector<json> records = readRecords(folder);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["time"], 2.0);
    EXPECT_NO_THROW(buildRecorder(folder));
}

// A recording into a folder that holds an earlier one replaces it: the
// earlier videos of streams not recorded now would be replayed as cameras of
// the new one. Files of other names stay, and so does a raw H.264 stream,
// which a new recording continues. (file or folder, removed)
TEST(RecorderLines, ARecordingReplacesTheVideosOfAnEarlierOneInItsFolder) {
    struct Case {
        const char *name;
        bool folder;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"data.mkv", false, true}, {"data2.mkv", false, true}, {"data3.ts", false, true},
        {"data4.mp4", false, true}, {"data5.avi", false, true}, {"data6.mov", false, true},
        {"data12.mkv", false, true}, {"data2.bin", false, true}, {"data2.bin.json", false, true},
        {"data.h264", false, false}, {"data2.h264", false, false}, {"data1.mkv", false, false},
        {"data02.mkv", false, false}, {"mydata.mkv", false, false}, {"data2.mkv.txt", false, false},
        {"notes.txt", false, false}, {"data3.mkv", true, false}, {"frames2", true, false},
    };
    kelvaro_test::TempDir dir;
    const std::string folder = dir / "session";
    std::filesystem::create_directories(folder);
    for (const Case &c : cases) {
        const std::string path = folder + "/" + c.name;
        if (c.folder) {
            std::filesystem::create_directories(path);
        } else {
            std::ofstream(path) << "earlier";
        }
    }
    { buildRecorder(folder)->recordAcc(1, {0, 0, 9.8}); }
    for (const Case &c : cases) {
        EXPECT_EQ(std::filesystem::exists(folder + "/" + c.name), !c.removed) << c.name;
    }
    EXPECT_EQ(readRecords(folder).size(), 1u);
}

// The PNG frames, descriptor files and previews of an earlier recording
// stayed when a folder was recorded into again, and a replay of the new
// recording read frames2/ as a camera of its own (or descriptor files by
// count). Their numbered files go; the folders and other files stay.
TEST(RecorderLines, ARecordingReplacesTheFramesAndDescriptorsOfAnEarlierOne) {
    struct Case {
        const char *path;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"frames1/00000000.png", true}, {"frames2/00000000.png", true}, {"frames2/00000417.png", true},
        {"frames12/00000003.png", true}, {"freak1/00000000.bin", true}, {"freak2/00000009.bin", true},
        {"freak-bin1/00000004.bin", true}, {"data_preview/00000000.png", true},
        {"data3_preview/00000010.png", true}, {"rgb_video.mp4", true},
        {"frames2/notes.txt", false}, {"frames2/0000000.png", false}, {"frames2/00000000.jpg", false},
        {"frames0/00000000.png", false}, {"frames02/00000000.png", false}, {"frames/00000000.png", false},
        {"freak1/00000000.png", false}, {"freak-bin01/00000000.bin", false}, {"mydata_preview/00000000.png", false},
        {"photos/00000000.png", false}, {"rgb_video.mkv", false},
    };
    kelvaro_test::TempDir dir;
    const std::string folder = dir / "session";
    for (const Case &c : cases) {
        const std::filesystem::path path = std::filesystem::path(folder) / c.path;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path.string()) << "earlier";
    }
    { buildRecorder(folder)->recordAcc(1, {0, 0, 9.8}); }
    for (const Case &c : cases) {
        EXPECT_EQ(std::filesystem::exists(folder + "/" + c.path), !c.removed) << c.path;
        // The folder stays, also where nothing is left in it.
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(folder + "/" + c.path).parent_path()))
            << c.path;
    }
    EXPECT_EQ(readRecords(folder).size(), 1u);
}

// A frames, descriptor or preview folder that was a link to a folder
// elsewhere stayed, so a replay of the new recording read the files behind
// it as a camera of its own. The link goes; the folder it led to and its
// files are the user's and stay as they were. A link of another name stays.
TEST(RecorderLines, ARecordingRemovesALinkInPlaceOfAnEarlierFramesFolder) {
    kelvaro_test::TempDir dir;
    const std::filesystem::path folder = dir / "session";
    const std::filesystem::path elsewhere = dir / "kept";
    const std::vector<std::pair<std::string, bool>> links = {
        {"frames2", true}, {"freak1", true}, {"data_preview", true}, {"photos", false}};
    std::filesystem::create_directories(folder);
    for (const auto &link : links) {
        std::filesystem::create_directories(elsewhere / link.first);
        std::ofstream((elsewhere / link.first / "00000000.png").string()) << "the user's";
        std::ofstream((elsewhere / link.first / "00000000.bin").string()) << "the user's";
        std::filesystem::create_directory_symlink(elsewhere / link.first, folder / link.first);
    }
    { buildRecorder(folder.string())->recordAcc(1, {0, 0, 9.8}); }
    for (const auto &link : links) {
        EXPECT_EQ(std::filesystem::is_symlink(folder / link.first), !link.second) << link.first;
        EXPECT_TRUE(std::filesystem::exists(elsewhere / link.first / "00000000.png")) << link.first;
        EXPECT_TRUE(std::filesystem::exists(elsewhere / link.first / "00000000.bin")) << link.first;
    }
    EXPECT_EQ(readRecords(folder.string()).size(), 1u);
}

TEST(RecorderLines, InvalidJsonTextCostsOnlyItsOwnLine) {
    kelvaro_test::TempDir dir;
    testing::internal::CaptureStderr();
    {
        auto rec = buildRecorder(dir.path());
        EXPECT_TRUE(recorder::writesDataLines(*rec));
        rec->recordJsonString("{broken");
        rec->recordAcc(1, {0, 0, 0});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Kelvaro ERROR: "), std::string::npos);
    const auto records = readRecords(dir.path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["sensor"]["type"], "accelerometer");
}

TEST(RecorderLines, ColorFormatNamesBothWays) {
    const std::vector<std::pair<ColorFormat, const char *>> names = {{ColorFormat::NONE, "none"},
        {ColorFormat::GRAY, "gray"}, {ColorFormat::RGB, "rgb"}, {ColorFormat::RGBA, "rgb"}, {ColorFormat::BGR, "rgb"},
        {ColorFormat::BGRA, "rgb"}, {ColorFormat::YUYV, "rgb"}, {static_cast<ColorFormat>(4), "rgba"},
        {ColorFormat::GRAY16, "gray16"}, {ColorFormat::H264, "encoded_h264"}};
    for (const auto &entry : names) EXPECT_EQ(recorder::colorFormatToRecorderString(entry.first), entry.second);
    EXPECT_THROW(recorder::colorFormatToRecorderString(ColorFormat::GRAY32F), std::runtime_error);
    EXPECT_THROW(recorder::colorFormatToRecorderString(static_cast<ColorFormat>(11)), std::runtime_error);

    EXPECT_EQ(recorder::colorFormatFromRecorderString("rgba"), ColorFormat::RGB);
    EXPECT_EQ(recorder::colorFormatFromRecorderString("gray16"), ColorFormat::GRAY16);
    EXPECT_EQ(recorder::colorFormatFromRecorderString("none"), ColorFormat::NONE);
    try {
        recorder::colorFormatFromRecorderString("encoded_h264");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Kelvaro error: Unsupported recorder color format encoded_h264");
    }
}

TEST(JsonMatrixWriting, FourByFourRowsReadBack) {
    Eigen::Matrix4d m;
    m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 1;
    EXPECT_EQ(util::matrix4dToJson(Eigen::Matrix4d::Identity()).dump(),
        "[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],[0.0,0.0,0.0,1.0]]");
    const json stored = {{"m", util::matrix4dToJson(m)}};
    EXPECT_EQ(util::readJsonMatrix4d(stored, "m"), m);
}

} // namespace data_lines_test
} // namespace kelvaro
