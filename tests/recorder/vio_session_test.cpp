/*
 * Drives recording-only Vio sessions and checks what they leave on disk or on stderr. The first
 * test feeds synthetic IMU samples and gray frames to a Vio, destroys it, then compares data.jsonl
 * line by line with the same sequence and lets ffprobe count the frames of data.mkv. The second
 * asks for a recording folder that cannot be created: a recording-only build must throw, while an
 * ordinary build must succeed and report the loss on stderr. In both tests the Vio has to be gone
 * before its results are read.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvaro/vio.hpp"
#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"
#include "tests/recorder/recording_files.hpp"
#include "tests/util/temp_dir.hpp"
#include "util/command.hpp"

namespace kelvaro {
namespace vio_session_test {

using nlohmann::json;

TEST(RecordingOnlyVio, RenderedSessionGivesLinesInOrderAndItsVideo) {
    if (!util::isCommandAvailable("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    kelvaro_test::TempDir dir;
    const std::string folder = dir / "session";
    test::SequenceSettings settings;
    settings.cameraCount = 1;
    settings.duration = 1.0;
    test::SyntheticSequence sequence(settings, odometry::Parameters());
    {
        std::unique_ptr<Vio> vio = Vio::builder()
                                       .setCalibrationJSON(sequence.calibrationJson())
                                       .setRecordingFolder(folder)
                                       .setRecordingOnly(true)
                                       .build();
        std::size_t next = 0;
        const auto &imu = sequence.imu();
        for (int k = 0; k < sequence.frameCount(); ++k) {
            const double t = sequence.frameTime(k);
            // next outlives the frame loop, so a sample is fed once, ahead of the first frame
            // whose time is at or after its own. With frames at 0.0 and 0.1, the samples from 0.02
            // to 0.10 go in just before the second frame. Samples later than the last frame are
            // not fed.
            for (; next < imu.size() && imu[next].time <= t; ++next) {
                const auto &s = imu[next];
                vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
                vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
            }
            // The call below passes a size and a pointer but no row stride; clone() gives a buffer
            // whose rows follow each other without gaps.
            cv::Mat image = sequence.render(k)[0].clone();
            vio->addFrameMono(t, image.cols, image.rows, image.data, ColorFormat::GRAY, k);
        }
    }
    const auto lines = kelvaro_recording_test::readLines(folder + "/data.jsonl");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], R"({"sdkVersion":"1.53.1","version":"1.0.0"})");
    int frames = 0, gyroscope = 0, accelerometer = 0;
    std::string previousKind;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const json line = json::parse(lines[i]);
        if (line.contains("frames")) {
            // The running count is also the number expected next: the first frame line must carry
            // 0 and the time of frame 0.
            EXPECT_EQ(line["number"], frames);
            EXPECT_EQ(line["time"].get<double>(), sequence.frameTime(frames));
            EXPECT_EQ(line["frames"][0]["colorFormat"], "gray");
            EXPECT_EQ(line["frames"][0]["width"], 640);
            ++frames;
        } else {
            const std::string kind = line.at("sensor").at("type");
            // Each IMU sample is a gyroscope line followed by its accelerometer line.
            if (kind == "gyroscope") ++gyroscope;
            if (kind == "accelerometer") {
                // Frame lines leave previousKind alone, so one between the two halves of a sample
                // would not fail this check.
                EXPECT_EQ(previousKind, "gyroscope");
                ++accelerometer;
            }
            previousKind = kind;
        }
    }
    EXPECT_EQ(frames, sequence.frameCount());
    EXPECT_GT(gyroscope, 100);
    EXPECT_EQ(gyroscope, accelerometer);

    const json probe = json::parse(util::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
        "v:0", "-show_entries", "stream=width,height,pix_fmt,nb_read_frames", "-of", "json", folder + "/data.mkv"}));
    const json &stream = probe.at("streams").at(0);
    EXPECT_EQ(stream.at("width"), 640);
    EXPECT_EQ(stream.at("height"), 400);
    EXPECT_EQ(stream.at("pix_fmt"), "yuv420p");
    // ffprobe prints nb_read_frames as a JSON string, unlike width and height, so the count is
    // compared as text.
    EXPECT_EQ(stream.at("nb_read_frames"), std::to_string(sequence.frameCount()));
}

TEST(RecordingOnlyVio, UnwritableFolderFailsTheBuildOnlyWhenRecordingIsAllThereIs) {
    kelvaro_test::TempDir dir;
    // A regular file stands where a parent directory would be needed, so "file/session" cannot be
    // created.
    dir.write("file", "x");
    const std::string folder = dir / "file/session";
    test::SequenceSettings settings;
    settings.cameraCount = 1;
    settings.duration = 0.1;
    test::SyntheticSequence sequence(settings, odometry::Parameters());
    // The capture spans both builds and ends after the second Vio is destroyed, so messages
    // written by its destructor are included.
    testing::internal::CaptureStderr();
    try {
        Vio::builder().setCalibrationJSON(sequence.calibrationJson()).setRecordingFolder(folder).setRecordingOnly(true).build();
        ADD_FAILURE() << "built without its recording";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
            "Kelvaro error: cannot record: " + folder + "/data.jsonl could not be opened for writing");
    }
    {
        std::unique_ptr<Vio> vio =
            Vio::builder().setCalibrationJSON(sequence.calibrationJson()).setRecordingFolder(folder).build();
        vio->addGyro(0.0, {0, 0, 0});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Kelvaro ERROR: Couldn't open file in " + folder), std::string::npos) << err;
    EXPECT_NE(err.find("lines were not written"), std::string::npos) << err;
}

} // namespace vio_session_test
} // namespace kelvaro
