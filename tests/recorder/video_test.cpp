/*
 * Checks how images become video, from the ffmpeg argument list up to the files that a whole
 * Recorder session leaves. A typical test feeds generated images in an inner scope, so that the
 * recorder is destroyed and its encoder has ended before the files are read. It then compares two
 * accounts of the session: the lines of data.jsonl, and the video itself, counted with probe and
 * unpacked with decode. Other tests break an encoder, an output file or a buffer on purpose and
 * check what is reported as lost.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvaro/input_frame_set.hpp"
#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recording_pipe.hpp"
#include "recorder/video_recorder.hpp"
#include "support/synthetic_sequence.hpp"
#include "tests/recorder/recording_files.hpp"
#include "tests/util/temp_dir.hpp"
#include "util/command.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace video_test {

using kelvaro_recording_test::readRecords;
using nlohmann::json;

// Largest mean absolute difference, in grey levels, accepted between a
// rendered frame and its decoded lossy video frame.
// (The renderer adds grey-level noise, which the encoder smooths away.)
constexpr double LOSSY_MEAN_ERROR_LIMIT = 4.0;

// What ffprobe says of the first video stream of a file, with the name of the container around it.
struct ProbedStream {
    std::string codec, pixelFormat, container;
    int width = 0, height = 0, frames = 0;
};

ProbedStream probe(const std::string &path, const std::string &format = "") {
    // With -count_frames ffprobe decodes the stream to count it, so the number is of frames that
    // can be read back, not a figure taken from the container's header.
    std::vector<std::string> command = {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
        "-show_entries", "stream=codec_name,width,height,pix_fmt,nb_read_frames:format=format_name", "-of", "json"};
    // The format option applies to the input named after it, so it has to go in before the path.
    // Without it ffprobe detects the container by itself.
    if (!format.empty()) command.insert(command.end(), {"-f", format});
    command.push_back(path);
    const json info = json::parse(util::runCommand(command));
    // A file without a video stream throws here or at the lookup before, so a test fails at once
    // and does not go on with the zero defaults of ProbedStream.
    const json &stream = info.at("streams").at(0);
    ProbedStream p;
    p.codec = stream.at("codec_name");
    p.pixelFormat = stream.value("pix_fmt", "");
    p.width = stream.at("width");
    p.height = stream.at("height");
    // ffprobe prints this count as a JSON string, unlike width and height, so it is converted by
    // hand.
    p.frames = std::stoi(stream.at("nb_read_frames").get<std::string>());
    p.container = info.at("format").at("format_name");
    return p;
}

// Unpacks a video into bare pixels on standard output. Raw video has neither headers nor row
// padding, so frame k starts at k times the frame size, and the length of the result gives the
// number of frames.
std::string decode(const std::string &path, const std::string &pixelFormat) {
    return util::runCommand({"ffmpeg", "-v", "quiet", "-i", path, "-f", "rawvideo", "-pix_fmt", pixelFormat, "-"});
}

// Splits at each bar, so that an expected argument may hold spaces or semicolons and still count
// as one. Empty pieces are kept: "a||b" gives "a", "" and "b". An argument that holds a bar itself
// cannot be written this way.
std::vector<std::string> argumentsOf(const std::string &joined) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t bar = joined.find('|'); bar != std::string::npos; bar = joined.find('|', start)) {
        out.push_back(joined.substr(start, bar - start));
        start = bar + 1;
    }
    // The piece after the last bar has no bar to end it, so the loop leaves it over.
    out.push_back(joined.substr(start));
    return out;
}

// Compares argument lists without starting ffmpeg, which is why this test does not use the fixture
// and runs on machines that lack it.
TEST(EncoderArguments, OneArgumentPerTokenAndPathsWhole) {
    recorder::FfmpegPipeSettings s;
    s.fps = 30;
    s.width = 640;
    s.height = 400;
    s.bytesPerPixel = 1;
    s.inputPixelFormat = "gray";
    s.inputFormat = "rawvideo";
    s.outputPixelFormat = "yuv420p";
    s.outputFormat = "matroska";
    // The double space is deliberate: the options are split at blanks, and the expected list shows
    // that no empty argument comes out of it.
    s.encoder = "libx264 -crf 15  -preset ultrafast";
    s.outputPath = "rec/data.mkv";
    EXPECT_EQ(recorder::ffmpegEncodeArguments(s),
        argumentsOf("ffmpeg|-y|-hide_banner|-nostats|-loglevel|quiet|-f|rawvideo|-pix_fmt|gray|-s|640x400|-r|30|-i|-|"
                    "-an|-pix_fmt|yuv420p|-c:v|libx264|-crf|15|-preset|ultrafast|-f|matroska|-"));

    // Without the write buffer ffmpeg gets the file's path as its output, where the list above
    // ends in "-f matroska -" for standard output.
    s.useWriteBuffer = false;
    s.fps = 25.5;
    s.verbose = true;
    // The preview is a second output of the same command. An interval of 10 keeps frames 0, 10, 20
    // and so on, and a scale of 0.5 turns 640x400 into 320x200. The images go to a folder named
    // after the video without its extension.
    s.previewInterval = 10;
    s.previewScale = 0.5;
    // Spaces and a semicolon would split or end a shell command. Here the path has to stay a
    // single argument, both as the video's name and inside the preview's pattern.
    s.outputPath = "my rec/data; rm -rf x.mkv";
    EXPECT_EQ(recorder::ffmpegEncodeArguments(s),
        argumentsOf("ffmpeg|-y|-hide_banner|-stats|-loglevel|warning|-f|rawvideo|-pix_fmt|gray|-s|640x400|-r|25.5|-i|"
                    "-|-an|-pix_fmt|yuv420p|-c:v|libx264|-crf|15|-preset|ultrafast|my rec/data; rm -rf x.mkv|-vf|"
                    "select=not(mod(n\\,10)),setpts=N/(FRAME_RATE*TB),scale=iw*0.5:-1|"
                    "my rec/data; rm -rf x_preview/%08d.png"));

    // The preview settings from above are still in place, and they cannot be combined with the
    // write buffer.
    s.useWriteBuffer = true;
    EXPECT_THROW(recorder::ffmpegEncodeArguments(s), std::runtime_error);

    // Input that is already encoded, with no encoder set, is copied and not encoded again. The
    // size is set but must not appear in the arguments, nor may a frame rate.
    recorder::FfmpegPipeSettings remux;
    remux.width = 640;
    remux.height = 400;
    remux.inputFormat = "h264";
    remux.outputFormat = "mpegts";
    EXPECT_EQ(recorder::ffmpegEncodeArguments(remux),
        argumentsOf("ffmpeg|-y|-hide_banner|-nostats|-loglevel|quiet|-f|h264|-i|-|-an|-c|copy|-vsync|passthrough|"
                    "-copyts|-f|mpegts|-"));
}

// Skips its tests where ffmpeg or ffprobe is not installed. A skip in SetUp also keeps the test
// body from running, so the bodies can call both without asking again.
class VideoRecording : public testing::Test {
protected:
    void SetUp() override {
        if (!util::isCommandAvailable("ffmpeg") || !util::isCommandAvailable("ffprobe")) {
            GTEST_SKIP() << "ffmpeg is not installed";
        }
    }
};

TEST_F(VideoRecording, RenderedGraySessionGivesItsFramesAndLines) {
    kelvaro_test::TempDir dir;
    odometry::Parameters parameters;
    test::SequenceSettings settings;
    settings.cameraCount = 1;
    settings.duration = 1.0;
    test::SyntheticSequence sequence(settings, parameters);
    // Keeps the source images until the video has been decoded, to compare the two pixel by pixel.
    std::vector<cv::Mat> rendered;
    {
        auto rec = recorder::Recorder::build(dir.path(), parameters, "data.jsonl");
        std::size_t nextImu = 0;
        const auto &imu = sequence.imu();
        for (int k = 0; k < sequence.frameCount(); ++k) {
            const double t = sequence.frameTime(k);
            // Sensor samples up to and including the frame's time go in before the frame. The
            // check of rising times further down depends on this order.
            for (; nextImu < imu.size() && imu[nextImu].time <= t; ++nextImu) {
                const auto &s = imu[nextImu];
                rec->recordGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
                rec->recordAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
            }
            rendered.push_back(sequence.render(k)[0]);
            rec->recordMonoFrame(t, 640, 400, rendered.back().data, nullptr, ColorFormat::GRAY, 30.0);
        }
    }
    const auto records = readRecords(dir.path());
    int frameLines = 0;
    double lastTime = -1;
    for (const json &r : records) {
        // Equal times are allowed, since the gyroscope and accelerometer lines of one sample share
        // a time.
        ASSERT_GE(r.at("time").get<double>(), lastTime);
        lastTime = r.at("time");
        if (r.contains("frames")) {
            // Frame lines are numbered from 0 on their own; the sensor lines between them do not
            // move the count.
            EXPECT_EQ(r["number"], frameLines);
            EXPECT_EQ(r["frames"][0]["colorFormat"], "gray");
            ++frameLines;
        } else {
            EXPECT_TRUE(r["sensor"]["type"] == "gyroscope" || r["sensor"]["type"] == "accelerometer");
        }
    }
    EXPECT_EQ(frameLines, sequence.frameCount());

    const ProbedStream p = probe(dir / "data.mkv");
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.pixelFormat, "yuv420p");
    EXPECT_EQ(p.container, "matroska,webm");
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 400);
    EXPECT_EQ(p.frames, sequence.frameCount());
    const std::string decoded = decode(dir / "data.mkv", "gray");
    // One grey frame is 640 * 400 = 256000 bytes. This has to be an ASSERT, because the loop below
    // indexes into decoded by that size.
    ASSERT_EQ(decoded.size(), rendered.size() * 256000);
    for (std::size_t k = 0; k < rendered.size(); ++k) {
        double error = 0;
        for (std::size_t i = 0; i < 256000; ++i) {
            // The cast matters where char is signed: a decoded byte of 200 would otherwise read as
            // -56. The source is read as one run of bytes, so its rows must lie without gaps.
            error += std::abs(int(static_cast<std::uint8_t>(decoded[k * 256000 + i])) - int(rendered[k].data[i]));
        }
        // The limit holds for each frame's mean, so one bad frame cannot hide among good ones. A
        // summed difference of 512000, for example, is a mean of 2.0 and passes.
        EXPECT_LT(error / 256000, LOSSY_MEAN_ERROR_LIMIT) << "frame " << k;
    }
}

// Colour may lose detail in the video but depth may not, so the two images of one call are
// expected in separate files with different encoders.
TEST_F(VideoRecording, ColourAndDepthStreamsUseTheirEncoders) {
    kelvaro_test::TempDir dir;
    const int w = 64, h = 48, frames = 8;
    std::vector<std::vector<std::uint8_t>> colour(frames, std::vector<std::uint8_t>(w * h * 3));
    std::vector<std::vector<std::uint16_t>> depth(frames, std::vector<std::uint16_t>(w * h));
    for (int k = 0; k < frames; ++k) {
        for (int i = 0; i < w * h; ++i) {
            // The frame index shifts this channel, so that consecutive colour frames differ; the
            // sum wraps at 256.
            colour[k][3 * i] = std::uint8_t(i + k);
            colour[k][3 * i + 1] = std::uint8_t(2 * i);
            colour[k][3 * i + 2] = std::uint8_t(100);
            // Fills both bytes of the 16-bit value, so a path that kept only 8 bits would be
            // noticed. The value wraps at 65536: for pixel 3071 of frame 0 it is 114627, stored as
            // 49091.
            depth[k][i] = std::uint16_t(1000 + 37 * i + k);
        }
    }
    {
        auto rec = recorder::Recorder::build(dir.path(), odometry::Parameters(), "data.jsonl");
        for (int k = 0; k < frames; ++k) {
            rec->recordRGBDFrame(k / 30.0, w, h, w, h, colour[k].data(),
                reinterpret_cast<const std::uint8_t *>(depth[k].data()), ColorFormat::RGB, ColorFormat::GRAY16, 0.001,
                30.0, true);
        }
    }
    const ProbedStream rgb = probe(dir / "data.mkv");
    EXPECT_EQ(rgb.codec, "h264");
    EXPECT_EQ(rgb.pixelFormat, "yuv420p");
    EXPECT_EQ(rgb.frames, frames);
    // The second image of the frame goes to data2.mkv, in a lossless codec that keeps all 16 bits.
    const ProbedStream d = probe(dir / "data2.mkv");
    EXPECT_EQ(d.codec, "ffv1");
    EXPECT_EQ(d.pixelFormat, "gray16le");
    EXPECT_EQ(d.container, "matroska,webm");
    EXPECT_EQ(d.frames, frames);
    const std::string decoded = decode(dir / "data2.mkv", "gray16le");
    ASSERT_EQ(decoded.size(), std::size_t(frames) * w * h * 2);
    for (int k = 0; k < frames; ++k) {
        // Depth has to come back byte for byte. A frame takes 64 * 48 * 2 = 6144 bytes, so frame 2
        // is compared from byte 12288. The source is used in the host's byte order, which has to
        // be little-endian to match gray16le.
        EXPECT_EQ(decoded.compare(std::size_t(k) * w * h * 2, w * h * 2,
                      std::string(reinterpret_cast<const char *>(depth[k].data()), w * h * 2)),
            0)
            << "depth frame " << k;
    }
    const auto records = readRecords(dir.path());
    // Colour and depth of one call share a line, so there are as many lines as calls, not twice as
    // many.
    ASSERT_EQ(records.size(), std::size_t(frames));
    // The parsed JSON keeps its keys sorted, so the text compared here does not depend on the
    // order in which the recorder wrote them.
    EXPECT_EQ(records[0]["frames"].dump(),
        R"([{"cameraInd":0,"colorFormat":"rgb","height":48,"width":64},{"aligned":true,"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,"hasDepth":true,"height":48,"number":0,"type":"depth","width":64}])");
}

TEST_F(VideoRecording, FourChannelImagesKeepTheirColours) {
    const int w = 32, h = 16, frames = 4;
    std::vector<std::uint8_t> rgba(w * h * 4);
    for (int i = 0; i < w * h; ++i) {
        // Each channel has its own factor, so swapped channels would show. Pixel 1 is 3, 7, 11,
        // and pixel 100 wraps to 44, 188, 76.
        rgba[4 * i] = std::uint8_t(3 * i);
        rgba[4 * i + 1] = std::uint8_t(7 * i);
        rgba[4 * i + 2] = std::uint8_t(11 * i);
        rgba[4 * i + 3] = 255;
    }
    std::string expected;
    // The fourth byte of each pixel is left out, because the video is decoded to rgb24, which has
    // no alpha. One expected frame is 32 * 16 * 3 = 1536 bytes.
    for (int i = 0; i < w * h; ++i) expected.append(reinterpret_cast<const char *>(&rgba[4 * i]), 3);
    recorder::VideoRecordingSettings settings;
    // A lossless codec with an RGB layout makes an exact comparison possible; a conversion to YUV
    // would already change the values.
    settings.videoEncoder = "ffv1";
    settings.outputPixelFormat = "bgr0";
    // Runs once with no stride given and once with 128 bytes, which is just the packed row of 32
    // pixels.
    for (int stride : {0, w * 4}) {
        kelvaro_test::TempDir dir;
        testing::internal::CaptureStderr();
        {
            auto video = recorder::VideoRecorder::buildFfmpeg(dir.path(), settings, false);
            for (int k = 0; k < frames; ++k) {
                EXPECT_TRUE(video->recordStream(w, h, rgba.data(), ColorFormat::RGBA, false, 30, 0, stride));
            }
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // A stride above zero must bring the warning and a stride of 0 must not. The images are
        // recorded in both runs, and as 128 is the packed length, their pixels come out the same.
        EXPECT_EQ(err.find("row stride not supported") != std::string::npos, stride > 0) << err;
        EXPECT_EQ(probe(dir / "data.mkv").frames, frames);
        const std::string decoded = decode(dir / "data.mkv", "rgb24");
        ASSERT_EQ(decoded.size(), expected.size() * frames);
        for (int k = 0; k < frames; ++k) EXPECT_EQ(decoded.substr(k * expected.size(), expected.size()), expected);
    }
}

// Sides of odd length are stored at their size with the default encoding,
// not lost with an encoder that refuses them.
TEST_F(VideoRecording, OddSizesAreRecordedAtTheirSize) {
    struct Case {
        int width, height;
        ColorFormat format;
        int channels;
    };
    // Both sides odd, then only the height, then only the width in colour, and last an even size
    // for comparison. The yuv420p layout halves its colour planes in both directions, which is why
    // odd sides need other handling.
    const Case cases[] = {{33, 17, ColorFormat::GRAY, 1}, {32, 17, ColorFormat::GRAY, 1}, {33, 16, ColorFormat::RGB, 3},
        {32, 16, ColorFormat::GRAY, 1}};
    for (const Case &c : cases) {
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
        kelvaro_test::TempDir dir;
        {
            auto rec = recorder::Recorder::build(dir.path(), odometry::Parameters(), "data.jsonl");
            for (int n = 0; n < 3; ++n) {
                // Each frame is one flat value, 60, 100 or 140. Flat images survive encoding
                // nearly unchanged, so a single pixel per frame is enough to tell which frame it
                // is and that it is in its place.
                const std::vector<std::uint8_t> pixels(
                    static_cast<std::size_t>(c.width * c.height * c.channels), std::uint8_t(60 + 40 * n));
                rec->recordMonoFrame(n / 30.0, c.width, c.height, pixels.data(), nullptr, c.format, 30);
            }
        }
        for (const json &r : readRecords(dir.path())) {
            // The lines must agree with the video: a refused image would show up here as a dropped
            // frame or a missing bitmap.
            EXPECT_FALSE(r.contains("droppedFrame")) << what;
            if (r.contains("frames")) EXPECT_FALSE(r["frames"][0].contains("missingBitmap")) << what;
        }
        const ProbedStream p = probe(dir / "data.mkv");
        EXPECT_EQ(p.frames, 3) << what;
        EXPECT_EQ(p.width, c.width) << what;
        EXPECT_EQ(p.height, c.height) << what;
        const std::string decoded = decode(dir / "data.mkv", "gray");
        ASSERT_EQ(decoded.size(), static_cast<std::size_t>(3 * c.width * c.height)) << what;
        for (int n = 0; n < 3; ++n) {
            // First pixel of frame n. For 33x17 and n = 2 that is byte 2 * 33 * 17 = 1122, which
            // would hit the wrong place if the stored size had been rounded.
            const int value = static_cast<std::uint8_t>(decoded[static_cast<std::size_t>(n * c.width * c.height)]);
            EXPECT_NEAR(value, 60 + 40 * n, 2) << what << " frame " << n;
        }
    }
}

TEST_F(VideoRecording, RefusedImagesAndUnknownContainers) {
    kelvaro_test::TempDir dir;
    recorder::VideoRecordingSettings settings;
    settings.container = "avi";
    // Large enough for each size and format named below: 16x16 RGB takes 768 bytes and 32x16 grey
    // takes 512.
    std::vector<std::uint8_t> pixels(16 * 16 * 3, 50);
    testing::internal::CaptureStderr();
    {
        auto video = recorder::VideoRecorder::buildFfmpeg(dir.path(), settings, false);
        EXPECT_TRUE(video->recordMono(16, 16, pixels.data(), ColorFormat::GRAY, 30));
        // The first image fixes the format and size of the stream. A later image that differs in
        // either is refused with false, and the stream stays usable, as the stereo call below
        // shows.
        EXPECT_FALSE(video->recordMono(16, 16, pixels.data(), ColorFormat::RGB, 30));
        EXPECT_FALSE(video->recordMono(32, 16, pixels.data(), ColorFormat::GRAY, 30));
        // A format that cannot be recorded at all throws, unlike a mere mismatch with the stream.
        EXPECT_THROW(video->recordStream(16, 16, pixels.data(), ColorFormat::GRAY32F, false, 30, 1, 0),
            std::runtime_error);
        // A null second image fails alone. The first image joins the earlier mono image in the
        // same stream, which gives the two frames counted below.
        const auto stereo = video->recordStereo(16, 16, pixels.data(), nullptr, ColorFormat::GRAY, 30);
        EXPECT_TRUE(stereo[0]);
        EXPECT_FALSE(stereo[1]);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Kelvaro WARN: Unregonized video container 'avi', video may not be recorded correctly"),
        std::string::npos);
    // Without a known container the stream goes out as a transport stream.
    EXPECT_EQ(probe(dir / "data.avi", "mpegts").frames, 2);

    kelvaro_test::TempDir depthOnlyDir;
    {
        // With the last argument true the calls report success although no data.mkv may appear. A
        // null depth image counts as success here too.
        auto video = recorder::VideoRecorder::buildFfmpeg(depthOnlyDir.path(), recorder::VideoRecordingSettings(), true);
        EXPECT_TRUE(video->recordMono(16, 16, pixels.data(), ColorFormat::GRAY, 30));
        const auto rgbd = video->recordRgbd(16, 16, 16, 16, pixels.data(), nullptr, ColorFormat::RGB,
            ColorFormat::GRAY16, 30);
        EXPECT_TRUE(rgbd[0] && rgbd[1]);
    }
    EXPECT_FALSE(util::fileReadable(depthOnlyDir / "data.mkv"));
}

// Children of this process that run ffmpeg.
std::vector<pid_t> ffmpegChildren() {
    std::vector<pid_t> children;
    DIR *proc = opendir("/proc");
    // Without /proc the list is empty, and the caller's check for exactly one child then fails.
    if (!proc) return children;
    while (dirent *entry = readdir(proc)) {
        // Entries that are not processes, such as "self", convert to 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name stands in parentheses and may itself hold blanks or parentheses, so the fields
        // are counted from the last one. In "812 (ffmpeg) S 640" it is at position 11, and reading
        // from 13 gives state S and parent 640. A process that ended meanwhile leaves an empty
        // line and is skipped.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("(ffmpeg)") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        // Keeps to encoders that this process started, so that no other ffmpeg on the machine gets
        // killed.
        if (parent == getpid()) children.push_back(pid);
    }
    closedir(proc);
    return children;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The part must not be empty, or
// the search would never move on.
int occurrences(const std::string &text, const std::string &part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// One word per line of a recording: "drop" for a dropped-frame line; for a
// frames line its images joined by "|", each its colour format or "missing"
// when the line says the video does not hold it; else the sensor type.
std::vector<std::string> lineKinds(const std::vector<json> &records) {
    std::vector<std::string> kinds;
    for (const json &r : records) {
        if (r.contains("droppedFrame")) {
            kinds.push_back("drop");
        } else if (r.contains("frames")) {
            std::string images;
            for (const json &f : r["frames"]) {
                if (!images.empty()) images += "|";
                // A line without the missingBitmap key counts as holding the image. A stereo line
                // whose second image was lost gives "gray|missing".
                images += f.value("missingBitmap", false) ? std::string("missing") : f.value("colorFormat", "?");
            }
            kinds.push_back(images);
        } else {
            kinds.push_back(r["sensor"]["type"]);
        }
    }
    return kinds;
}

TEST_F(VideoRecording, KilledEncoderMarksEveryLaterImageMissingAndTheHostLivesOn) {
    // Images the encoder took before it died may be lost with it; from the
    // first write that finds it gone, every line says the video lacks the
    // image (each image is larger than a pipe holds, so the first write after
    // the kill cannot complete).
    kelvaro_test::TempDir dir;
    // One image is 256000 bytes, while a Linux pipe holds 65536 by default.
    std::vector<std::uint8_t> pixels(640 * 400, 128);
    testing::internal::CaptureStderr();
    {
        auto rec = recorder::Recorder::build(dir.path(), odometry::Parameters(), "data.jsonl");
        for (int k = 0; k < 3; ++k) rec->recordMonoFrame(k, 640, 400, pixels.data(), nullptr, ColorFormat::GRAY, 30);
        // The video takes its name with the encoder's first output: killed
        // after that, its first images count as recorded.
        for (int i = 0; i < 1000 && !util::fileReadable(dir / "data.mkv"); ++i) usleep(10000);
        // The wait above gives up after 1000 steps of 10 ms, about ten seconds, so an encoder that
        // never starts fails the test here.
        ASSERT_TRUE(util::fileReadable(dir / "data.mkv"));
        const std::vector<pid_t> children = ffmpegChildren();
        // With exactly one child there is no doubt which process the signal goes to.
        ASSERT_EQ(children.size(), 1u);
        ::kill(children[0], SIGKILL);
        for (int k = 3; k < 10; ++k) rec->recordMonoFrame(k, 640, 400, pixels.data(), nullptr, ColorFormat::GRAY, 30);
        // Sensor data has to go on being recorded after the video is lost.
        rec->recordAcc(10, {0, 0, 9.81});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Seven images come after the kill, yet the error may appear only once. The recorder is
    // already destroyed at this point, so messages from its end are counted too.
    EXPECT_EQ(occurrences(err, "Kelvaro ERROR: Failed to write to ffmpeg stdin pipe: the video encoder of " +
                                   (dir / "data.mkv") + " has stopped"),
        1)
        << err;
    // The images it took may be gone too, though their lines say recorded.
    EXPECT_EQ(occurrences(err, "the video may lack the last images it took before"), 1) << err;
    std::vector<std::string> expected(3, "gray");
    // Each lost image leaves two lines, a dropped-frame line and then a frames line marked
    // missing. With the three good ones and the sensor line that makes 3 + 14 + 1 = 18.
    for (int k = 3; k < 10; ++k) expected.insert(expected.end(), {"drop", "missing"});
    expected.push_back("accelerometer");
    EXPECT_EQ(lineKinds(readRecords(dir.path())), expected);
}

// Names in a folder, sorted.
std::vector<std::string> folderNames(const std::string &folder) {
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty list as an empty one.
    if (!d) return names;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    // readdir gives names in no fixed order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Encoder options ffmpeg takes, and an encoder then refuses at its start
// (after the first image): the images it took are lost with it, so no line
// may name them and no empty video may stay.
TEST_F(VideoRecording, EncoderThatFailsAtItsStartLeavesNoImageNamedAndNoVideo) {
    // Sized for RGB, 64 * 48 * 3 = 9216 bytes, which also covers the 16-bit depth images that are
    // read from the same buffer.
    std::vector<std::uint8_t> pixels(64 * 48 * 3, 100);
    const InputFrame gray = [&] {
        InputFrame f;
        f.data = pixels.data();
        f.width = 64;
        f.height = 48;
        f.colorFormat = ColorFormat::GRAY;
        return f;
    }();
    // The frames point into pixels and the frame set points to this array, so both have to outlive
    // the calls to record.
    const InputFrame pair[2] = {gray, gray};
    // Wraps one way of handing images to the recorder, so that the same checks run for each of
    // them.
    struct Case {
        const char *name;
        std::function<void(recorder::Recorder &, double)> record;
    };
    const Case cases[] = {
        {"mono", [&](recorder::Recorder &r, double t) {
             r.recordMonoFrame(t, 64, 48, pixels.data(), nullptr, ColorFormat::GRAY, 30);
         }},
        {"stereo", [&](recorder::Recorder &r, double t) {
             r.recordStereoFrame(t, 64, 48, pixels.data(), pixels.data(), nullptr, nullptr, ColorFormat::GRAY, 30);
         }},
        {"RGB-D", [&](recorder::Recorder &r, double t) {
             r.recordRGBDFrame(t, 64, 48, 64, 48, pixels.data(), pixels.data(), ColorFormat::RGB, ColorFormat::GRAY16,
                 0.001, 30, true);
         }},
        {"stereo depth", [&](recorder::Recorder &r, double t) {
             r.recordStereoDepthFrame(t, 64, 48, nullptr, 0, pixels.data(), ColorFormat::GRAY16, pixels.data(),
                 nullptr, ColorFormat::GRAY, 0.001, 30);
         }},
        {"frame set", [&](recorder::Recorder &r, double t) {
             InputFrameSet set;
             set.time = t;
             set.frames = pair;
             set.frameCount = 2;
             r.recordFrameSet(set, 30);
         }},
    };
    odometry::Parameters parameters;
    // The baseline profile has no 4:4:4 colour, so libx264 refuses to open although ffmpeg accepts
    // each option by itself.
    parameters.odometry.videoEncoderOptions = "libx264 -profile:v baseline -pix_fmt yuv444p";
    // Depth uses the lossless options, so they have to fail as well, or the depth stream would be
    // recorded.
    parameters.odometry.losslessVideoEncoderOptions = parameters.odometry.videoEncoderOptions;
    for (const Case &c : cases) {
        // The failure is noticed by different means depending on whether the output passes through
        // the recorder or ffmpeg writes the file, so each way of recording is tried with both.
        for (const bool writeBuffer : {true, false}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(writeBuffer ? "write buffer" : "ffmpeg writes the file");
            parameters.odometry.ffmpegOutputToPipe = writeBuffer;
            kelvaro_test::TempDir dir;
            testing::internal::CaptureStderr();
            {
                auto rec = recorder::Recorder::build(dir.path(), parameters, "data.jsonl");
                for (int k = 0; k < 6; ++k) c.record(*rec, k);
            }
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("the video encoder of " + (dir / "data.mkv") + " stopped before it wrote anything"),
                std::string::npos)
                << err;
            const std::vector<std::string> kinds = lineKinds(readRecords(dir.path()));
            int frameLines = 0;
            for (std::size_t i = 0; i < kinds.size(); ++i) {
                if (kinds[i] == "drop") continue;
                ++frameLines;
                // A stored image would show its colour format in the line. "gray" also matches
                // "gray16", so this covers depth.
                EXPECT_EQ(kinds[i].find("gray"), std::string::npos) << i << ": " << kinds[i];
                EXPECT_EQ(kinds[i].find("rgb"), std::string::npos) << i << ": " << kinds[i];
                // Guards the look at the line before: a frames line that came first would have no
                // drop line in front of it.
                ASSERT_GT(i, 0u);
                EXPECT_EQ(kinds[i - 1], "drop") << i;
            }
            EXPECT_EQ(frameLines, 6);
            // Neither an empty video nor a file under a temporary name may be left behind.
            EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"data.jsonl"});
        }
    }
}

// Until the encoder's first output is in it, the video is not under its
// name: a program killed then leaves no empty video that a replay would take
// for the recording's. An encoder that never writes leaves none at all.
TEST_F(VideoRecording, VideoTakesItsNameWithTheEncodersFirstOutput) {
    kelvaro_test::TempDir bin;
    // Takes every image and writes nothing, like an encoder still starting.
    {
        std::ofstream script(bin / "ffmpeg");
        // Reads its input to the end, so writing images to it succeeds. With exec the shell is
        // replaced by cat, which ends when its input is closed.
        script << "#!/bin/sh\nexec cat > /dev/null\n";
    }
    // A file made through ofstream is not executable, and the search along PATH would pass over
    // it.
    ASSERT_EQ(::chmod((bin / "ffmpeg").c_str(), 0755), 0);
    const char *oldPath = std::getenv("PATH");
    // Copied into a string before PATH is changed, since setenv may overwrite the memory that
    // getenv returned.
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", (bin.path() + ":" + savedPath).c_str(), 1);
    kelvaro_test::TempDir dir;
    // An old video under the same name must not remain, or the new lines would be matched with its
    // images.
    std::ofstream(dir / "data.mkv") << "an earlier recording's video";
    std::vector<std::uint8_t> pixels(64 * 48, 100);
    std::vector<std::string> during;
    {
        auto rec = recorder::Recorder::build(dir.path(), odometry::Parameters(), "data.jsonl");
        for (int k = 0; k < 3; ++k) rec->recordMonoFrame(k, 64, 48, pixels.data(), nullptr, ColorFormat::GRAY, 30);
        // Taken while the recorder is still alive, to see the state that a killed program would
        // leave.
        during = folderNames(dir.path());
    }
    ::setenv("PATH", savedPath.c_str(), 1);
    // PATH is already restored at this point, because a failed ASSERT leaves the test at once and
    // later tests need the real ffmpeg.
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[0], "data.jsonl");
    // Searching backwards from position 0 tests for a prefix: the output exists, but under a
    // longer name than data.mkv.
    EXPECT_EQ(during[1].rfind("data.mkv.", 0), 0u) << during[1];
    EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"data.jsonl"});
    std::vector<std::string> expected;
    // The encoder took the images without complaint, but as it wrote nothing, none of them may be
    // named as recorded.
    for (int k = 0; k < 3; ++k) expected.insert(expected.end(), {"drop", "missing"});
    EXPECT_EQ(lineKinds(readRecords(dir.path())), expected);
}

TEST_F(VideoRecording, StreamWhoseFileCannotBeMadeHoldsNoImageAndSaysSo) {
    // As in a read-only recording folder whose data.jsonl is writable (a
    // folder in the way of the file fails for every user, root included):
    // the second stream never stores an image, every line says so, and the
    // first stream records on.
    std::vector<std::uint8_t> pixels(64 * 48, 7);
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw frames" : "ffmpeg");
        kelvaro_test::TempDir dir;
        const std::string blocked = dir / (raw ? "data2.bin" : "data2.mkv");
        // The folder takes the name that the second stream's file would get.
        ASSERT_TRUE(util::createDirectories(blocked));
        odometry::Parameters parameters;
        parameters.odometry.recordRawFrames = raw;
        testing::internal::CaptureStderr();
        {
            auto rec = recorder::Recorder::build(dir.path(), parameters, "data.jsonl");
            for (int k = 0; k < 4; ++k) {
                rec->recordStereoFrame(
                    k, 64, 48, pixels.data(), pixels.data(), nullptr, nullptr, ColorFormat::GRAY, 30);
            }
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // Four images fail but the error is expected once. The line break at the end of the
        // searched text makes sure that the whole path matches.
        EXPECT_EQ(occurrences(err, "Kelvaro ERROR: Failed to open output file: " + blocked + "\n"), 1) << err;
        std::vector<std::string> expected;
        // One failed image is enough for a drop line, while the frames line after it still names
        // the first image as recorded.
        for (int k = 0; k < 4; ++k) expected.insert(expected.end(), {"drop", "gray|missing"});
        EXPECT_EQ(lineKinds(readRecords(dir.path())), expected);
        if (raw) {
            // Raw frames are stored without any header, so four grey images take exactly 4 * 64 *
            // 48 = 12288 bytes.
            EXPECT_EQ(kelvaro_recording_test::readAll(dir / "data.bin").size(), 4u * 64 * 48);
        } else {
            EXPECT_EQ(probe(dir / "data.mkv").frames, 4);
        }
    }
}

TEST_F(VideoRecording, AnEncoderEndsWhileALaterOneStillRuns) {
    // Only close-on-exec parent ends let the first encoder see the end of
    // its input while the second (started later) is alive; otherwise this
    // test would hang in the first pipe's destructor.
    kelvaro_test::TempDir dir;
    recorder::FfmpegPipeSettings s;
    s.fps = 30;
    s.width = 16;
    s.height = 16;
    s.bytesPerPixel = 1;
    s.inputPixelFormat = "gray";
    s.inputFormat = "rawvideo";
    s.outputFormat = "matroska";
    s.encoder = "ffv1";
    s.useWriteBuffer = false;
    s.outputPath = dir / "first.mkv";
    std::vector<std::uint8_t> pixels(16 * 16, 77);
    auto first = recorder::FfmpegRecordingPipe::build(s);
    s.outputPath = dir / "second.mkv";
    auto second = recorder::FfmpegRecordingPipe::build(s);
    for (int k = 0; k < 3; ++k) {
        first->writeFrame(pixels.data());
        second->writeFrame(pixels.data());
    }
    // The order is the point of the test: the older pipe is destroyed while the newer encoder is
    // alive. Its file can be probed right after, because the destructor waits for the encoder to
    // end.
    first.reset();
    EXPECT_EQ(probe(dir / "first.mkv").frames, 3);
    second.reset();
    EXPECT_EQ(probe(dir / "second.mkv").frames, 3);
}

TEST_F(VideoRecording, WriteBufferTroubleIsReportedAndNeverHangs) {
    std::vector<std::uint8_t> pixels(64 * 64, 9);
    recorder::FfmpegPipeSettings s;
    s.fps = 30;
    s.width = 64;
    s.height = 64;
    s.bytesPerPixel = 1;
    s.inputPixelFormat = "gray";
    s.inputFormat = "rawvideo";
    s.outputFormat = "matroska";
    s.encoder = "ffv1";
    kelvaro_test::TempDir dir;
    // Both cases put the trouble on the encoder's output side, while its input works as usual.
    const struct {
        const char *name;
        std::uint64_t ringBytes;
        std::string path;
        const char *message;
        // With the small ring the images still count as written, but without an output file each
        // of the five is refused.
        bool written; // what writeFrame reports
    } cases[] = {
        {"ring smaller than one read", 16, dir / "small.mkv", "Kelvaro ERROR: ffmpegWriteBuffer is too small (16 bytes)",
            true},
        {"output file cannot be made", 1 << 20, dir / "missing/data.mkv",
            "Kelvaro ERROR: Failed to open output file: ", false},
    };
    for (const auto &c : cases) {
        s.writeBufferBytes = c.ringBytes;
        s.outputPath = c.path;
        testing::internal::CaptureStderr();
        {
            auto pipe = recorder::FfmpegRecordingPipe::build(s);
            for (int k = 0; k < 5; ++k) EXPECT_EQ(pipe->writeFrame(pixels.data()), c.written) << c.name;
        }
        // Reached only after the pipe's destructor has returned, so a hang at shutdown would stop
        // the test before this line.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }

    // Above the fill limit every stream refuses new images.
    recorder::VideoRecordingSettings settings;
    // Even an empty buffer is above -1, so the very first image is refused and no buffer has to be
    // filled for the test.
    settings.bufferFullThreshold = -1;
    testing::internal::CaptureStderr();
    {
        auto video = recorder::VideoRecorder::buildFfmpeg(dir.path(), settings, false);
        EXPECT_FALSE(video->recordMono(64, 64, pixels.data(), ColorFormat::GRAY, 30));
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Kelvaro WARN: ffmpegWriteBuffer is full, camera frame will not be recorded."),
        std::string::npos);
}

TEST_F(VideoRecording, EncodedH264FramesAreRemuxed) {
    kelvaro_test::TempDir dir;
    const std::string source = dir / "source.h264";
    // A live camera's stream: no B-frames, so each packet can be given a
    // time as it arrives.
    util::runCommand({"ffmpeg", "-v", "quiet", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "5",
        "-c:v", "libx264", "-bf", "0", "-f", "h264", source});
    const std::string bytes = kelvaro_recording_test::readAll(source);
    ASSERT_FALSE(bytes.empty());
    {
        auto rec = recorder::Recorder::build(dir.path(), odometry::Parameters(), "data.jsonl");
        InputFrame frame;
        // A single input frame carries the whole stream of five pictures. Its length has to be
        // given, since the size of encoded data does not follow from width and height.
        frame.data = bytes.data();
        frame.dataSize = bytes.size();
        frame.width = 64;
        frame.height = 48;
        frame.colorFormat = ColorFormat::H264;
        rec->recordFrameSet(InputFrameSet{&frame, 1, 0.0, 0}, 10);
    }
    // H.264 input goes to a transport stream, so the file is data.ts and not data.mkv.
    const ProbedStream p = probe(dir / "data.ts");
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.container, "mpegts");
    // Five frames come out of one call, so the count follows the pictures in the stream and not
    // the calls.
    EXPECT_EQ(p.frames, 5);
}

} // namespace video_test
} // namespace kelvaro
