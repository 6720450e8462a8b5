// Calibration datasets: a generated calibration recording, bare videos, the
// choice between video files, image access in time order, paths and video
// filters that would break a shell, and hostile datasets (refused with an
// error naming what is wrong, never a crash).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camcalib/io/dataset_io.hpp"
#include "camcalib/io/video_input_ffmpeg.hpp"
#include "error_text.hpp"
#include "support/sample_recording.hpp"
#include "util/command.hpp"
#include "util/temp_dir.hpp"

namespace calibration_dataset_test {

using namespace camcalib;
using kelvaro::test::errorText;

// A lossless grey video of `frames` frames of one colour (an ffmpeg colour
// name or 0xRRGGBB), 10 frames per second.
void makeVideo(const std::string &path, int frames, int width, int height, const std::string &colour = "white") {
    kelvaro::util::runCommand({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f",
        "lavfi", "-i",
        "color=c=" + colour + ":s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=10", "-frames:v",
        std::to_string(frames), "-c:v", "ffv1", "-pix_fmt", "gray", "file:" + path});
    ASSERT_TRUE(std::ifstream(path).good()) << path;
}

// A lossless grey video at 10 frames per second of `frames` frames written
// (32 x 24): frame k is 20 × k in its top rows and textured below, so that
// each takes some bytes. The frames in `lost` are left out: they leave gaps
// in its frame times, as in a video damaged there, and the frames written
// go on after them. Frame `repeated` is written twice with its time, as by a
// recorder that stored it twice.
void makeNumberedVideo(const std::string &path, int frames, const std::vector<int> &lost, int repeated = -1) {
    std::string keep = "1";
    for (int k : lost) keep += "*not(eq(n," + std::to_string(k) + "))";
    const std::string number = repeated < 0 ? "N" : "(N-gt(N," + std::to_string(repeated) + "))";
    kelvaro::util::runCommand({"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
        "color=c=black:s=32x24:r=10,format=gray,geq=lum='20*" + number + "+gt(Y,8)*mod(X*7+Y*13,5)'", "-frames:v",
        std::to_string(frames), "-vf", "setpts='" + number + "',select='" + keep + "'", "-vsync", "passthrough",
        "-c:v", "ffv1", "-pix_fmt", "gray", "file:" + path});
    ASSERT_TRUE(std::ifstream(path).good()) << path;
}

// `path` cut in the middle of its video packet `packet`, as a recorder
// killed while writing it leaves it.
void cutInPacket(const std::string &path, int packet) {
    // One line "size=...|pos=..." per packet.
    const std::string packets = kelvaro::util::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0",
        "-show_entries", "packet=pos,size", "-of", "compact=p=0", "file:" + path});
    std::size_t line = 0;
    for (int k = 0; k < packet && line != std::string::npos; ++k) line = packets.find('\n', line + 1);
    ASSERT_NE(line, std::string::npos) << packets;
    const std::string text = packets.substr(line == 0 ? 0 : line + 1, packets.find('\n', line + 1) - line);
    long long position = -1, size = 0;
    const std::size_t sizeAt = text.find("size="), positionAt = text.find("pos=");
    ASSERT_TRUE(sizeAt != std::string::npos && positionAt != std::string::npos) << packets;
    ASSERT_EQ(std::sscanf(text.c_str() + sizeAt, "size=%lld", &size), 1) << packets;
    ASSERT_EQ(std::sscanf(text.c_str() + positionAt, "pos=%lld", &position), 1) << packets;
    ASSERT_EQ(::truncate(path.c_str(), position + size / 2), 0) << path;
}

// The 16-bit value of each image of each time (-1: no image).
std::vector<int> imageValues(VioDataset &dataset) {
    std::vector<int> values;
    for (int64_t t : dataset.frameTimestamps()) {
        const std::vector<DatasetImage> images = dataset.imagesAt(t);
        for (const DatasetImage &image : images) values.push_back(image.img ? (*image.img)(3, 2) : -1);
    }
    return values;
}

std::string frameLine(double time, int cameras, int missingCamera = -1, int number = -1) {
    std::string line = "{\"time\": " + std::to_string(time) + (number >= 0 ? ", \"number\": " + std::to_string(number) : "") +
        ", \"frames\": [";
    for (int c = 0; c < cameras; ++c) {
        if (c) line += ", ";
        line += "{\"cameraInd\": " + std::to_string(c) + (c == missingCamera ? ", \"missingBitmap\": true" : "") + "}";
    }
    return line + "]}\n";
}

// Times in whole binary fractions of a second, so that nanoseconds come out exact.
constexpr double IMU_STEP = 1.0 / 64;
constexpr double ACCEL_DELAY = 1.0 / 512;

// A gyroscope sample at `time` and an accelerometer sample ACCEL_DELAY
// later whose x is 10 × `time`.
std::string imuLines(double time) {
    char text[256];
    std::snprintf(text, sizeof(text),
        "{\"time\": %.9f, \"sensor\": {\"type\": \"gyroscope\", \"values\": [0.1, 0.2, 0.3]}}\n"
        "{\"time\": %.9f, \"sensor\": {\"type\": \"accelerometer\", \"values\": [%.9f, 0, 9.8]}}\n",
        time, time + ACCEL_DELAY, time * 10);
    return text;
}

std::shared_ptr<VioDataset> load(const std::string &path, double shift = 0, const std::string &filter = "") {
    LoadDatasetArgs args;
    args.datasetPath = path;
    args.frameTimeShiftSeconds = shift;
    args.videoFilter = filter;
    return loadDataset(args);
}

// What the sample tool records loads as the calibration expects it: one
// entry per camera, frame times from the first record, IMU pairs at the
// gyroscope's times, and a frame time shift that moves frames only.
TEST(CalibrationDataset, GeneratedCalibrationRecording) {
    kelvaro_test::TempDir dir;
    kelvaro::test::SampleRecordingOptions o;
    o.cameras = kelvaro::test::SampleCameras::stereo;
    o.lens = kelvaro::test::SampleLens::fisheye;
    o.target = kelvaro::test::SampleTarget::checkerboard;
    o.width = 320;
    o.height = 240;
    o.frameRate = 10;
    o.duration = 1.0;
    o.supersampling = 1;
    o.lossless = true;
    o.cameraTimeOffset = 0.01;
    const kelvaro::test::SampleRecordingSummary summary = kelvaro::test::generateSampleRecording(dir.path(), o);

    const auto dataset = load(dir.path());
    const auto shifted = load(dir.path(), 0.5);
    ASSERT_EQ(dataset->cameraCount(), 2u);
    ASSERT_TRUE(dataset->supportsImu());
    int width = 0, height = 0;
    dataset->resolution(width, height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    const std::vector<int64_t> &times = dataset->frameTimestamps();
    ASSERT_EQ(int(times.size()), summary.frameCount);
    ASSERT_EQ(shifted->frameTimestamps().size(), times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (i > 0) EXPECT_NEAR(double(times[i] - times[i - 1]), 1e8, 1e3);
        // Within the nanosecond that truncating a shifted double may lose.
        EXPECT_NEAR(double(shifted->frameTimestamps()[i]), double(times[i] + 500000000), 1.0);
        EXPECT_NEAR(double(dataset->recordedFrameTimestamps()[i] - dataset->recordedFrameTimestamps()[0]), double(times[i] - times[0]), 2.0);
    }
    EXPECT_EQ(dataset->cameraTimestamps(1), times);
    EXPECT_THROW(dataset->cameraTimestamps(2), std::out_of_range);
    const std::vector<GyroData> &gyro = dataset->gyroSamples();
    const std::vector<AccelData> &accel = dataset->accelSamples();
    ASSERT_GT(gyro.size(), 100u);
    ASSERT_EQ(accel.size(), gyro.size());
    for (std::size_t i = 0; i < gyro.size(); ++i) ASSERT_EQ(accel[i].timestamp_ns, gyro[i].timestamp_ns);
    EXPECT_EQ(shifted->gyroSamples().front().timestamp_ns, gyro.front().timestamp_ns);
    EXPECT_NEAR(accel[gyro.size() / 2].data.norm(), 9.81, 3.0); // gravity with the sweep's motion

    // Every image set of both cameras comes out, grey, at the frame size.
    for (int64_t t : times) {
        const std::vector<DatasetImage> images = dataset->imagesAt(t);
        ASSERT_EQ(images.size(), 2u);
        for (const DatasetImage &image : images) {
            ASSERT_TRUE(image.img);
            EXPECT_EQ(image.img->w, 320u);
            EXPECT_EQ(image.img->h, 240u);
        }
    }
}

// A hand-made recording: data.jsonl with frames, IMU and poses next to its
// videos.
class HandMadeRecording : public ::testing::Test {
protected:
    void write(const std::string &jsonl) { dir.write("data.jsonl", jsonl); }
    kelvaro_test::TempDir dir;
};

TEST_F(HandMadeRecording, ImuPairsAndPoses) {
    std::string jsonl = "{\"sdkVersion\": \"1.0\"}\n";
    for (int i = 0; i < 5; ++i) jsonl += imuLines(8.0 + IMU_STEP * i);
    jsonl += frameLine(8.0, 1);
    jsonl += "{\"time\": 8.25, \"groundTruth\": {\"position\": {\"x\": 1, \"y\": 2, \"z\": 3}, \"orientation\": {\"w\": 2, \"x\": 0, \"y\": 0, \"z\": 0}}}\n";
    jsonl += "{\"time\": 8.375, \"groundTruth\": {\"position\": {\"x\": 1, \"y\": 2, \"z\": 3}, \"orientation\": {\"w\": 0, \"x\": 0, \"y\": 0, \"z\": 0}}}\n";
    jsonl += "{\"time\": 8.5, \"groundTruth\": {\"position\": {\"x\": 4, \"y\": 2, \"z\": 3}, \"orientation\": {\"w\": 0, \"x\": 1, \"y\": 0, \"z\": 0}}}\n";
    write(jsonl);
    makeVideo(dir / "data.mkv", 1, 32, 24);
    testing::internal::CaptureStderr();
    const auto dataset = load(dir.path());
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("Kelvaro WARN: pose at time 8.375"), std::string::npos) << warnings;
    // The first gyroscope sample has no accelerometer sample before it; the
    // first sample handed on (the second, at 8 + 1/64) is the time origin.
    const auto &gyro = dataset->gyroSamples();
    ASSERT_EQ(gyro.size(), 4u);
    EXPECT_EQ(gyro[0].timestamp_ns, 0);
    EXPECT_EQ(gyro[1].timestamp_ns, 15625000);
    EXPECT_EQ(dataset->accelSamples()[1].timestamp_ns, 15625000);
    EXPECT_EQ(dataset->frameTimestamps(), std::vector<int64_t>{-15625000});
    // Accelerometer x is 10 (t - ACCEL_DELAY) at t: interpolated at the gyroscope's t.
    EXPECT_NEAR(dataset->accelSamples()[0].data.x(), 10 * (8.0 + IMU_STEP - ACCEL_DELAY), 1e-9);
    ASSERT_EQ(dataset->poses().size(), 2u);
    EXPECT_EQ(dataset->poseTimestamps()[0], 234375000);
    EXPECT_TRUE(dataset->poses()[0].unit_quaternion().isApprox(Eigen::Quaterniond::Identity()));
    EXPECT_TRUE(dataset->poses()[1].translation().isApprox(Eigen::Vector3d(4, 2, 3)));
}

TEST_F(HandMadeRecording, ImageAccess) {
    // Camera 1 has no image in the second record; the third record repeats
    // the second's time and is read past.
    write(frameLine(1.0, 2) + frameLine(1.125, 2, 1) + frameLine(1.125, 2) + frameLine(1.25, 2) + frameLine(1.375, 1));
    makeVideo(dir / "data.mkv", 5, 32, 24, "white");
    makeVideo(dir / "data2.mkv", 3, 32, 24, "0x808080");
    const auto dataset = load(dir.path());
    const std::vector<int64_t> times = dataset->frameTimestamps();
    ASSERT_EQ(times, (std::vector<int64_t>{0, 125000000, 250000000, 375000000}));
    // The repeated record's image of camera 1 is never used: no time of it.
    EXPECT_EQ(dataset->cameraTimestamps(1), (std::vector<int64_t>{0, 250000000}));

    std::vector<DatasetImage> images = dataset->imagesAt(times[0]);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ((*images[0].img)(5, 5), 65280); // 8-bit 255
    EXPECT_EQ((*images[1].img)(5, 5), 128 * 256);
    EXPECT_EQ(images[0].frameIndex, 0);
    images = dataset->imagesAt(times[1]);
    EXPECT_EQ((*images[1].img)(5, 5), 0); // absent from the record
    images = dataset->imagesAt(times[2]);
    EXPECT_EQ((*images[1].img)(5, 5), 128 * 256); // the repeated record's frames were read past
    EXPECT_EQ(errorText([&] { dataset->imagesAt(times[1]); }), "Kelvaro Unexpected timestamp after skipping frames.");
    // The record with fewer entries than cameras: camera 1 has no image.
    images = dataset->imagesAt(times[3]);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ((*images[1].img)(5, 5), 0);
}

// More records than video frames: the data ends at the first frame that
// cannot be read and stays ended, frames and times never drift apart.
TEST_F(HandMadeRecording, ShortVideoEndsTheData) {
    write(frameLine(1.0, 1) + frameLine(1.1, 1) + frameLine(1.2, 1) + frameLine(1.3, 1));
    makeVideo(dir / "data.mkv", 2, 32, 24);
    const auto dataset = load(dir.path());
    const auto &times = dataset->frameTimestamps();
    ASSERT_EQ(times.size(), 4u);
    EXPECT_EQ(dataset->imagesAt(times[0]).size(), 1u);
    EXPECT_TRUE(dataset->imagesAt(times[2]).empty()); // frame 1 read past, frame 2 missing
    EXPECT_TRUE(dataset->imagesAt(times[3]).empty());
}

// Damaged videos under 8 frame records: every image is its own record's
// frame. A frame the video lacks leaves its record without that camera's
// image (never with another frame's), a frame stored twice is used once, a
// video cut short ends the data; each is named in a warning.
TEST_F(HandMadeRecording, DamagedVideosGiveEachRecordItsOwnFrame) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        std::vector<int> values; // of each image in record order, in frames (-1: none)
        std::string warning[2];  // the warning naming the damage: before and after the video's path
        const char *notWarned;
    };
    const std::vector<Case> cases = {
        {"two frames lost", [](const std::string &video) { makeNumberedVideo(video, 8, {3, 4}); },
            {0, 1, 2, -1, -1, 5, 6, 7},
            {"Kelvaro WARN: Video frames lost or damaged (their image sets are used without them): 2 of camera #0 "
             "in `",
                "` (the first is its frame 3).\n"},
            "ended"},
        {"a frame stored twice", [](const std::string &video) { makeNumberedVideo(video, 9, {}, 3); },
            {0, 1, 2, 3, 4, 5, 6, 7},
            {"Kelvaro WARN: Video `", "`: frame 3 comes again (stored or decoded twice); such repeats are left out.\n"},
            "lost or damaged"},
        {"cut in frame 5",
            [](const std::string &video) {
                makeNumberedVideo(video, 8, {});
                cutInPacket(video, 5);
            },
            {0, 1, 2, 3, 4},
            {"Kelvaro WARN: Video `",
                "` ended after 5 frames, but data.jsonl has 8 frame records with an image of camera #0: the "
                "calibration uses the first 5 image sets and leaves out the last 3.\n"},
            "lost or damaged"},
    };
    std::string jsonl;
    for (int k = 0; k < 8; ++k) jsonl += frameLine(1.0 + 0.1 * k, 1);
    write(jsonl);
    const std::string video = dir / "data.mkv";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make(video);
        testing::internal::CaptureStderr();
        const auto dataset = load(dir.path());
        std::vector<int> values = imageValues(*dataset);
        const std::string warnings = testing::internal::GetCapturedStderr();
        for (int &value : values) value = value < 0 ? -1 : value / (20 * 256);
        EXPECT_EQ(values, c.values);
        EXPECT_NE(warnings.find(c.warning[0] + video + c.warning[1]), std::string::npos) << warnings;
        EXPECT_EQ(warnings.find(c.notWarned), std::string::npos) << warnings;
    }
}

// Numbered frame lines over a video of 8 frames: each image is the frame of
// its line's number, also after a line that was lost or written twice (one
// shifted image would put every later image at another time, and the
// camera-IMU calibration would fit that shift). A number out of order with
// those around it (a damaged digit) takes the frame after the line before.
TEST_F(HandMadeRecording, FrameNumbersPickTheFrames) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, int>> lines; // per frame line: its frame (time 1 + frame / 10 s) and `number`
        std::vector<int> values;                // of each image in time order, in frames
        std::size_t cameraTimes;
        const char *warning; // "": none
    };
    const auto plain = [](std::vector<int> frames) {
        std::vector<std::pair<int, int>> lines;
        for (int k : frames) lines.push_back({k, k});
        return lines;
    };
    const char *outOfOrder = "1 frame records with a `number` out of order with the records around them";
    const std::vector<Case> cases = {
        {"every line", plain({0, 1, 2, 3, 4, 5, 6, 7}), {0, 1, 2, 3, 4, 5, 6, 7}, 8, ""},
        {"line 3 lost", plain({0, 1, 2, 4, 5, 6, 7}), {0, 1, 2, 4, 5, 6, 7}, 7, ""},
        {"lines 1 and 2 lost", plain({0, 3, 4, 5, 6, 7}), {0, 3, 4, 5, 6, 7}, 6, ""},
        {"line 3 written twice", plain({0, 1, 2, 3, 3, 4, 5, 6, 7}), {0, 1, 2, 3, 4, 5, 6, 7}, 8, ""},
        {"every line written twice", plain({0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}), {0, 1, 2, 3, 4, 5, 6, 7},
            8, ""},
        {"number 3 damaged upwards", {{0, 0}, {1, 1}, {2, 2}, {3, 2000000003}, {4, 4}, {5, 5}, {6, 6}, {7, 7}},
            {0, 1, 2, 3, 4, 5, 6, 7}, 8, outOfOrder},
        {"number 3 damaged downwards", {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 4}, {5, 5}, {6, 6}, {7, 7}},
            {0, 1, 2, 3, 4, 5, 6, 7}, 8, outOfOrder},
        {"the first number damaged", {{0, 900}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}},
            {0, 1, 2, 3, 4, 5, 6, 7}, 8, outOfOrder},
    };
    makeNumberedVideo(dir / "data.mkv", 8, {});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string jsonl;
        for (const auto &line : c.lines) jsonl += frameLine(1.0 + 0.1 * line.first, 1, -1, line.second);
        write(jsonl);
        testing::internal::CaptureStderr();
        const auto dataset = load(dir.path());
        std::vector<int> values = imageValues(*dataset);
        const std::string warnings = testing::internal::GetCapturedStderr();
        for (int &value : values) value = value < 0 ? -1 : value / (20 * 256);
        EXPECT_EQ(values, c.values) << warnings;
        EXPECT_EQ(dataset->cameraTimestamps(0).size(), c.cameraTimes);
        EXPECT_EQ(warnings.find("ended"), std::string::npos) << warnings;
        if (*c.warning) {
            EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
        } else {
            EXPECT_EQ(warnings.find("out of order"), std::string::npos) << warnings;
        }
    }
}

TEST_F(HandMadeRecording, Mp4WinsOverMkv) {
    write(frameLine(1.0, 1));
    makeVideo(dir / "data.mkv", 1, 32, 24);
    kelvaro::util::runCommand({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
        "color=c=white:s=48x32:r=10", "-frames:v", "1", "-c:v", "mpeg4", "file:" + (dir / "data.mp4")});
    int width = 0, height = 0;
    testing::internal::CaptureStderr();
    load(dir.path())->resolution(width, height);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(width, 48);
    EXPECT_EQ(height, 32);
    // The file left out is named, with the one read.
    EXPECT_NE(warnings.find("Camera #0 has two videos: the calibration reads `" + (dir / "data.mp4") + "` and leaves "
                            "out `" + (dir / "data.mkv") + "`"),
        std::string::npos)
        << warnings;
}

// Records without an entry of camera 1 are records without its image: its
// video holds no frame for them. When it does hold more frames than the
// records with its image, the entries were lost: camera 1's images cannot
// be given their times, and the load names camera 1.
TEST_F(HandMadeRecording, RecordsLackingACameraWhoseVideoHasTheFrames) {
    struct Case {
        const char *name;
        std::vector<int> lacking; // records without camera 1's entry, of 6
        int secondVideoFrames;
        const char *error; // empty: loads
    };
    const std::vector<Case> cases = {
        {"every record lacks camera 1, its video is full", {0, 1, 2, 3, 4, 5}, 6,
            "6 of 6 frame records have no entry for camera #1 (the first at time 1 s), yet its video"},
        {"two records lack camera 1, its video is full", {2, 4}, 6,
            "2 of 6 frame records have no entry for camera #1 (the first at time 1.2 s), yet its video"},
        {"two records lack camera 1, its video lacks their frames", {2, 4}, 4, ""},
        {"the last record lacks camera 1, its video lacks its frame", {5}, 5, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string jsonl;
        for (int k = 0; k < 6; ++k) {
            const bool lacking = std::find(c.lacking.begin(), c.lacking.end(), k) != c.lacking.end();
            jsonl += frameLine(1.0 + 0.1 * k, lacking ? 1 : 2);
        }
        write(jsonl);
        makeVideo(dir / "data.mkv", 6, 32, 24);
        makeVideo(dir / "data2.mkv", c.secondVideoFrames, 32, 24);
        const std::string error = errorText([&] { load(dir.path()); });
        if (std::string(c.error).empty()) {
            EXPECT_EQ(error, "<no exception>");
            continue;
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find("data2.mkv` holds " + std::to_string(c.secondVideoFrames) + " frames"), std::string::npos)
            << error;
    }
}

TEST(CalibrationDataset, BareVideo) {
    kelvaro_test::TempDir dir;
    makeVideo(dir / "cam.mkv", 4, 40, 30);
    const auto dataset = load(dir / "cam.mkv");
    EXPECT_EQ(dataset->cameraCount(), 1u);
    EXPECT_FALSE(dataset->supportsImu());
    EXPECT_EQ(dataset->frameTimestamps(), (std::vector<int64_t>{0, 100000000, 200000000, 300000000}));
    for (int64_t t : dataset->frameTimestamps()) {
        const std::vector<DatasetImage> images = dataset->imagesAt(t);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ((*images[0].img)(39, 29), 65280);
    }
    EXPECT_TRUE(dataset->imagesAt(400000000).empty());
}

// The k-th image of a bare video is its frame k, or none when the video
// lacks that frame; the frames beyond ffprobe's count are named, and so is a
// frame the video holds twice.
TEST(CalibrationDataset, BareVideoLackingOrRepeatingAFrame) {
    kelvaro_test::TempDir dir;
    makeNumberedVideo(dir / "cam.mkv", 5, {1}); // frames 0, 2, 3, 4, 5
    testing::internal::CaptureStderr();
    const auto dataset = load(dir / "cam.mkv");
    const std::vector<int> values = imageValues(*dataset);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(values, (std::vector<int>{0, -1, 40 * 256, 60 * 256, 80 * 256}));
    EXPECT_NE(warnings.find("1 of camera #0 in `" + (dir / "cam.mkv") + "` (the first is its frame 1)"),
        std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("has frames beyond the 5 that ffprobe counted"), std::string::npos) << warnings;

    // A frame stored twice is used once; ffprobe counted it twice.
    makeNumberedVideo(dir / "twice.mkv", 5, {}, 2); // frames 0, 1, 2, 2, 3
    testing::internal::CaptureStderr();
    const auto twice = load(dir / "twice.mkv");
    const std::vector<int> twiceValues = imageValues(*twice);
    const std::string twiceWarnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(twiceValues, (std::vector<int>{0, 20 * 256, 40 * 256, 60 * 256}));
    EXPECT_NE(twiceWarnings.find("frame 2 comes again"), std::string::npos) << twiceWarnings;
    EXPECT_NE(twiceWarnings.find("ended after 4 of the 5 frames ffprobe counted: the calibration uses 4 of them."),
        std::string::npos)
        << twiceWarnings;
}

TEST(CalibrationDataset, LargeFramesAreWhole) {
    kelvaro_test::TempDir dir;
    makeVideo(dir / "hd.mkv", 2, 1280, 720);
    VideoInputFfmpeg input(dir / "hd.mkv", "");
    cv::Mat frame;
    int index = -1;
    ASSERT_TRUE(input.readFrame(frame, index));
    EXPECT_EQ(frame.total() * frame.elemSize(), 2764800u);
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(input.readFrame(frame, index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(input.readFrame(frame, index));
}

// A folder name a shell would expand and a filter text a shell would split
// reach ffmpeg untouched; a filter that halves the frame size is read at
// the size it delivers.
TEST(CalibrationDataset, ShellCharactersAreJustText) {
    kelvaro_test::TempDir dir;
    const std::string folder = dir / "my data 'q' \"dq\" $(touch pwned) ;x";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(folder + "/data.jsonl") << frameLine(1.0, 1) << frameLine(1.1, 1);
    makeVideo(folder + "/data.mkv", 2, 64, 48);
    const std::string filter = "scale=w='iw/2':h='ih/2',format=pix_fmts=gray|rgb24";
    const auto dataset = load(folder, 0, filter);
    int width = 0, height = 0;
    dataset->resolution(width, height);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 24);
    for (int64_t t : dataset->frameTimestamps()) {
        const auto images = dataset->imagesAt(t);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].img->w, 32u);
        EXPECT_EQ((*images[0].img)(31, 23), 65280);
    }
    EXPECT_FALSE(std::ifstream("pwned").good());
    EXPECT_FALSE(std::ifstream(dir / "pwned").good());
}

TEST(CalibrationDataset, HostileDatasetsAreRefused) {
    struct Case {
        const char *name;
        std::function<void(const std::string &folder)> make; // builds the dataset in `folder`
        std::string path;                                     // relative to the folder; empty: the folder
        const char *error;                                    // part of the error text
        std::string filter = "";
        std::string warning = ""; // part of standard error, naming the file
    };
    const std::vector<Case> cases = {
        {"missing path", [](const std::string &) {}, "absent", "No dataset found in: "},
        {"no videos", [](const std::string &f) { std::ofstream(f + "/data.jsonl") << frameLine(1, 1); }, "",
            "Failed to find any input video data. In "},
        {"PNG frames",
            [](const std::string &f) {
                std::ofstream(f + "/data.jsonl") << frameLine(1, 1);
                std::filesystem::create_directory(f + "/frames1");
            },
            "", "the calibration reads camera 0 from data.ts, data.mov, data.avi, data.mp4 or data.mkv (camera 1 from "
                "data2.*, ...); PNG frame folders (frames1/, ...) are not read: make a lossless video of them."},
        {"no data.jsonl", [](const std::string &f) { makeVideo(f + "/data.mkv", 1, 32, 24); }, "",
            "data.jsonl file not found"},
        {"no frame records",
            [](const std::string &f) {
                std::ofstream(f + "/data.jsonl") << imuLines(1.0) << imuLines(1.1);
                makeVideo(f + "/data.mkv", 2, 32, 24);
            },
            "", "/data.jsonl has no frame records (lines with \"frames\"): no image of the videos can be given a time."},
        {"a bare video cut short",
            [](const std::string &f) {
                makeVideo(f + "/whole.mkv", 10, 32, 24);
                std::ifstream in(f + "/whole.mkv", std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                std::ofstream(f + "/cut.mkv", std::ios::binary) << bytes.substr(0, 600);
            },
            "cut.mkv", "Failed to count frames in input video. `"},
        {"two cameras of different sizes",
            [](const std::string &f) {
                std::ofstream(f + "/data.jsonl") << frameLine(1, 2);
                makeVideo(f + "/data.mkv", 1, 32, 24);
                makeVideo(f + "/data2.mkv", 1, 64, 48);
            },
            "", "Multiple cameras with different resolutions are not supported. Found 32x24 and 64x48"},
        {"a video that is not a video",
            [](const std::string &f) {
                std::ofstream(f + "/data.jsonl") << frameLine(1, 1);
                std::ofstream(f + "/data.mkv") << "not a video at all";
            },
            "", "Failed to determine input video resolution.", "",
            "/data.mkv` gives no frame size: it is cut short, damaged or not a video.\n"},
        // A killed recorder leaves an MP4 without its index (written last).
        {"an MP4 cut short",
            [](const std::string &f) {
                std::ofstream(f + "/data.jsonl") << frameLine(1, 1);
                makeVideo(f + "/whole.mkv", 10, 32, 24);
                kelvaro::util::runCommand({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", "file:" + f
                    + "/whole.mkv", "-c:v", "mpeg4", "file:" + f + "/data.mp4"});
                std::ifstream whole(f + "/data.mp4", std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
                std::ofstream(f + "/data.mp4", std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
            },
            "", "Failed to determine input video resolution.", "", "/data.mp4` gives no frame size"},
        {"a bare video that is empty", [](const std::string &f) { std::ofstream(f + "/cam.mp4"); }, "cam.mp4",
            "Failed to determine input video resolution.", "", "/cam.mp4` gives no frame size"},
        {"a filter ffmpeg does not know",
            [](const std::string &f) {
                std::ofstream(f + "/data.jsonl") << frameLine(1, 1);
                makeVideo(f + "/data.mkv", 1, 32, 24);
            },
            "", "Failed to determine input video resolution.", "nosuchfilter=3",
            "or not a video, or video filter `nosuchfilter=3` gives no frames.\n"},
        {"a line that is not JSON",
            [](const std::string &f) {
                std::ofstream(f + "/data.jsonl") << frameLine(1, 1) << "{\"time\": 2, \"frames\": [\n" << frameLine(3, 1);
                makeVideo(f + "/data.mkv", 1, 32, 24);
            },
            "", "data.jsonl line 2 is not JSON"},
        {"a first time beyond the clock",
            [](const std::string &f) {
                std::ofstream(f + "/data.jsonl") << frameLine(1e300, 1) << frameLine(1, 1);
                makeVideo(f + "/data.mkv", 1, 32, 24);
            },
            "", "Time 1e+300 s is out of range. (data.jsonl line 1)"},
        // ffprobe would wait for a writer forever.
        {"a FIFO as the video",
            [](const std::string &f) {
                std::ofstream(f + "/data.jsonl") << frameLine(1, 1);
                ASSERT_EQ(::mkfifo((f + "/data.mkv").c_str(), 0600), 0);
            },
            "", "/data.mkv` is a FIFO, not a regular file."},
        {"a file as the dataset", [](const std::string &f) { std::ofstream(f + "/data.jsonl") << frameLine(1, 1); },
            "data.jsonl", "is a file, not a recording folder or a video file"},
        {"a camera index beyond 32 bits",
            [](const std::string &f) {
                std::ofstream(f + "/data.jsonl") << "{\"time\": 1, \"frames\": [{\"cameraInd\": 1e12}]}\n";
                makeVideo(f + "/data.mkv", 1, 32, 24);
            },
            "", "cameraInd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kelvaro_test::TempDir dir;
        c.make(dir.path());
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const std::string error = errorText([&] { load(c.path.empty() ? dir.path() : dir / c.path, 0, c.filter); });
        testing::internal::GetCapturedStdout();
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
}

TEST(CalibrationDataset, ImageFolderDatasetHasNoSize) {
    kelvaro_test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "video").c_str(), 0700), 0);
    dir.write("data.jsonl", frameLine(1, 1));
    const auto dataset = load(dir.path());
    int width = 0, height = 0;
    testing::internal::CaptureStderr();
    EXPECT_NE(errorText([&] { dataset->resolution(width, height); }).find("image size"), std::string::npos);
    testing::internal::GetCapturedStderr();
}

} // namespace calibration_dataset_test
