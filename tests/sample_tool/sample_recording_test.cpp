/*
 * Runs the recording generator end to end into temporary folders and checks the files it leaves
 * against the options given and the summary returned. Each test starts from the same small
 * options, changes some of them, generates, and then inspects the folder directly or through the
 * sample file readers. The parameterised test covers combinations of cameras, lens and frame
 * format; the others compare runs by seed, reuse a folder, and provoke refusals and write
 * failures. Every test makes its own temporary folder, so none depends on another having run. The
 * tests that decode or probe videos need ffmpeg and ffprobe to be runnable.
 */
#include <cmath>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "sample_tool/sample_files.hpp"
#include "support/sample_recording.hpp"
#include "tracker/camera.hpp"
#include "util/temp_dir.hpp"

namespace sample_recording_test {

using namespace kelvaro::test;
using namespace kelvaro_sample_files;
using kelvaro_test::TempDir;

// True for directories as well as files, which the checks on frame folders rely on. Any failure of
// stat counts as absent.
bool exists(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Small and quick: 9 frames of 160x100 pixels, one sample per pixel.
SampleRecordingOptions smallOptions() {
    // The folder test spells out nine frames and 160x100 in its expected strings and loop bounds,
    // so a change to the duration or size here has to be made there too. Fields not set keep the
    // generator's defaults.
    SampleRecordingOptions o;
    o.duration = 0.3;
    o.width = 160;
    o.height = 100;
    o.supersampling = 1;
    return o;
}

// One setup of the folder test: the first four fields go into the generator's options, the last
// two are what the calibration must then contain. A new case has to state both sides consistently.
struct FolderCase {
    SampleCameras cameras;
    SampleLens lens;
    SampleFrameFormat format;
    bool lossless;
    int model;            // tracker::CameraModel of the calibration
    std::size_t coefficients; // distortion coefficients in the calibration
};

class SampleFolderTest : public ::testing::TestWithParam<FolderCase> {};

// Every setup yields a folder the recording format describes: a frames line
// per frame with the right image entries, sensor lines, a calibration the
// reader accepts with the chosen lens, one ground-truth line per frame and
// frame files of the right count and size.
TEST_P(SampleFolderTest, WritesAReadableRecording) {
    const FolderCase c = GetParam();
    TempDir dir;
    const std::string folder = dir / "rec";
    SampleRecordingOptions o = smallOptions();
    o.cameras = c.cameras;
    o.lens = c.lens;
    o.format = c.format;
    o.lossless = c.lossless;
    const SampleRecordingSummary summary = generateSampleRecording(folder, o);
    // Fatal on purpose, because the checks on probed videos and PNG names further down assume nine
    // frames.
    ASSERT_EQ(summary.frameCount, 9);

    const bool stereo = c.cameras == SampleCameras::stereo, rgbd = c.cameras == SampleCameras::rgbd;
    int frameLines = 0, gyroLines = 0, accLines = 0;
    // Starting below zero lets a first record at time 0 pass. Equal times are accepted, so records
    // may share a timestamp, but none may step backwards.
    double previousTime = -1;
    for (const nlohmann::json &r : readRecords(folder)) {
        const double time = r.at("time").get<double>();
        EXPECT_GE(time, previousTime);
        previousTime = time;
        if (r.contains("sensor")) {
            const std::string type = r["sensor"]["type"];
            // The comparison adds 1 or 0, so a sensor of another type is counted in neither total.
            gyroLines += type == "gyroscope";
            accLines += type == "accelerometer";
            continue;
        }
        // Sensor lines have already been skipped, so any other kind of record fails here.
        ASSERT_TRUE(r.contains("frames")) << r.dump();
        const nlohmann::json &frames = r["frames"];
        ASSERT_EQ(frames.size(), stereo || rgbd ? 2u : 1u);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const nlohmann::json &f = frames[i];
            // A frame's camera index has to equal its place in the array, which ties each entry to
            // its stream.
            EXPECT_EQ(f.at("cameraInd").get<int>(), static_cast<int>(i));
            EXPECT_EQ(f.at("width").get<int>(), 160);
            EXPECT_EQ(f.at("height").get<int>(), 100);
            EXPECT_FALSE(f.contains("missingBitmap")) << f.dump();
            const std::string format = f.at("colorFormat");
            // With RGB-D the colour image must come first and the depth second; all other setups
            // expect grey throughout.
            EXPECT_EQ(format, rgbd ? (i == 0 ? "rgb" : "gray16") : "gray");
        }
        // The counter still holds the index of this frame, as it is raised afterwards: the third
        // frame line is checked against the first frame time plus 2 / frameRate. Working from the
        // index keeps rounding errors from adding up.
        EXPECT_NEAR(time, summary.firstFrameTime + frameLines / o.frameRate, 1e-9);
        ++frameLines;
    }
    EXPECT_EQ(frameLines, summary.frameCount);
    // Each IMU sample is expected as one gyroscope line and one accelerometer line, hence the same
    // count for both.
    EXPECT_EQ(gyroLines, summary.imuSampleCount);
    EXPECT_EQ(accLines, summary.imuSampleCount);
    EXPECT_EQ(readTruth(folder).size(), static_cast<std::size_t>(summary.frameCount));

    const kelvaro::CommandLineParameters calibration = readCalibration(folder);
    // RGB-D: the colour camera and the depth sensor beside it.
    ASSERT_EQ(calibration.cameras.size(), stereo || rgbd ? 2u : 1u);
    for (const auto &camera : calibration.cameras) {
        EXPECT_EQ(camera.cameraModel.model, c.model);
        EXPECT_EQ(camera.cameraModel.distortionCoefficients.size(), c.coefficients);
        EXPECT_EQ(camera.imageWidth, 160);
        EXPECT_EQ(camera.imageHeight, 100);
    }
    // The tracker's fisheye switch is separate from the model stored per camera, and both have to
    // agree with the chosen lens.
    EXPECT_EQ(calibration.parameters.tracker.useFisheyeModel, c.lens == SampleLens::fisheye);

    ASSERT_EQ(summary.framePaths.size(), stereo || rgbd ? 2u : 1u);
    for (std::size_t s = 0; s < summary.framePaths.size(); ++s) {
        const std::string &path = summary.framePaths[s];
        if (c.format == SampleFrameFormat::video) {
            // The first video has no number in its name and the second has a 2, whereas frame
            // folders count from 1: stream 1 is "/data2.mkv" or "/frames2".
            EXPECT_EQ(path, folder + (s == 0 ? "/data.mkv" : "/data2.mkv"));
            EXPECT_EQ(probeVideo(path), "160,100,9") << path;
            EXPECT_FALSE(exists(folder + "/frames" + std::to_string(s + 1)));
        } else {
            EXPECT_EQ(path, folder + "/frames" + std::to_string(s + 1));
            for (int k = 0; k < 9; ++k) {
                std::vector<unsigned char> png;
                unsigned w = 0, h = 0;
                lodepng::State state;
                ASSERT_EQ(lodepng::load_file(png, path + pngName(k)), 0u) << k;
                // Inspecting reads just the PNG header, which is enough for the size and bit depth
                // without decoding pixels.
                ASSERT_EQ(lodepng_inspect(&w, &h, &state, png.data(), png.size()), 0u);
                EXPECT_EQ(w, 160u);
                EXPECT_EQ(h, 100u);
                // Depth is 16-bit grey, images 8-bit.
                EXPECT_EQ(state.info_png.color.bitdepth, rgbd && s == 1 ? 16u : 8u);
            }
            // Names count from 0, so the ninth frame is number 8 and a file numbered 9 would be
            // one too many.
            EXPECT_FALSE(exists(path + pngName(9)));
            // No video or raw file that the replay would take instead.
            const std::string base = folder + (s == 0 ? "/data" : "/data" + std::to_string(s + 1));
            for (const char *extension : {".mkv", ".bin", ".bin.json"}) EXPECT_FALSE(exists(base + extension));
        }
    }
}

constexpr int PINHOLE = static_cast<int>(kelvaro::tracker::CameraModel::PINHOLE);
constexpr int BROWN = static_cast<int>(kelvaro::tracker::CameraModel::BROWN_CONRADY);
constexpr int KANNALA = static_cast<int>(kelvaro::tracker::CameraModel::KANNALA_BRANDT);

// A pinhole lens expects no distortion coefficients, radial-tangential eight and fisheye four. The
// last argument builds the test names, which must be unique within the suite; the lossless suffix
// keeps a case apart from an otherwise equal lossy one.
INSTANTIATE_TEST_SUITE_P(Setups, SampleFolderTest,
    ::testing::Values(FolderCase{SampleCameras::mono, SampleLens::pinhole, SampleFrameFormat::video, false, PINHOLE, 0},
        FolderCase{SampleCameras::stereo, SampleLens::radialTangential, SampleFrameFormat::png, false, BROWN, 8},
        FolderCase{SampleCameras::stereo, SampleLens::fisheye, SampleFrameFormat::video, true, KANNALA, 4},
        FolderCase{SampleCameras::rgbd, SampleLens::pinhole, SampleFrameFormat::png, false, PINHOLE, 0},
        FolderCase{SampleCameras::rgbd, SampleLens::fisheye, SampleFrameFormat::video, false, KANNALA, 4}),
    [](const ::testing::TestParamInfo<FolderCase> &info) {
        const FolderCase &c = info.param;
        std::string name = std::string(kelvaro::test::sampleCamerasName(c.cameras)) + "_"
            + kelvaro::test::sampleLensName(c.lens) + "_" + kelvaro::test::sampleFrameFormatName(c.format)
            + (c.lossless ? "_lossless" : "");
        // GoogleTest allows letters, digits and underscores in parameterised test names, so
        // hyphens have to be replaced.
        for (char &ch : name) if (ch == '-') ch = '_';
        return name;
    });

// Same seed: byte-identical data lines, ground truth and PNG files, and
// videos that decode to identical frames. Another seed changes the noise.
TEST(SampleRecordingDeterminism, SameSeedSameRecording) {
    TempDir dir;
    SampleRecordingOptions o = smallOptions();
    o.duration = 0.5;
    // Works on a copy of the shared options, so the seed and format of one run do not carry over
    // to the next.
    const auto generate = [&](const std::string &name, unsigned seed, SampleFrameFormat format) {
        SampleRecordingOptions options = o;
        options.seed = seed;
        options.format = format;
        return generateSampleRecording(dir / name, options);
    };
    const SampleRecordingSummary a = generate("a", 11, SampleFrameFormat::video);
    const SampleRecordingSummary b = generate("b", 11, SampleFrameFormat::video);
    const SampleRecordingSummary other = generate("c", 12, SampleFrameFormat::video);
    EXPECT_EQ(kelvaro::util::readFile(a.dataPath), kelvaro::util::readFile(b.dataPath));
    EXPECT_EQ(kelvaro::util::readFile(a.groundTruthPath), kelvaro::util::readFile(b.groundTruthPath));
    EXPECT_NE(kelvaro::util::readFile(a.dataPath), kelvaro::util::readFile(other.dataPath));
    // The camera setup is left at its default, which has to give two streams; the loops below
    // index both without further checks.
    ASSERT_EQ(a.framePaths.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
        const std::string frames = decodeVideo(a.framePaths[s]);
        EXPECT_EQ(frames.size(), 160u * 100u * static_cast<std::size_t>(a.frameCount));
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole raw videos into the
        // log, as EXPECT_EQ would.
        EXPECT_TRUE(frames == decodeVideo(b.framePaths[s])) << "stream " << s;
        EXPECT_FALSE(frames == decodeVideo(other.framePaths[s])) << "stream " << s;
    }

    const SampleRecordingSummary pngA = generate("pa", 11, SampleFrameFormat::png);
    const SampleRecordingSummary pngB = generate("pb", 11, SampleFrameFormat::png);
    EXPECT_EQ(kelvaro::util::readFile(pngA.dataPath), kelvaro::util::readFile(pngB.dataPath));
    for (std::size_t s = 0; s < 2; ++s) {
        for (int k = 0; k < pngA.frameCount; ++k) {
            const std::string first = kelvaro::util::readFile(pngA.framePaths[s] + pngName(k));
            // Two empty files would compare equal, so the content is required to be non-empty
            // first.
            EXPECT_FALSE(first.empty());
            EXPECT_TRUE(first == kelvaro::util::readFile(pngB.framePaths[s] + pngName(k))) << s << " " << k;
        }
    }
}

// A folder used again holds only the new recording: a stale video would be
// read instead of new PNG folders, stale PNGs would outlive a video.
TEST(SampleRecordingFolder, ReplacesAnEarlierRecording) {
    TempDir dir;
    const std::string folder = dir / "again";
    SampleRecordingOptions o = smallOptions();
    o.duration = 0.2;
    generateSampleRecording(folder, o);
    // Proves that the second video was really there; without it, finding it gone later would show
    // nothing.
    ASSERT_TRUE(exists(folder + "/data2.mkv"));
    o.format = SampleFrameFormat::png;
    // Going down to one camera as well means the second stream's video has no successor and must
    // be removed, not merely replaced.
    o.cameras = SampleCameras::mono;
    generateSampleRecording(folder, o);
    EXPECT_FALSE(exists(folder + "/data.mkv"));
    EXPECT_FALSE(exists(folder + "/data2.mkv"));
    EXPECT_TRUE(exists(folder + "/frames1" + pngName(0)));
    // The options are still mono here, so one video is expected and the PNG folder of the previous
    // run has to go.
    o.format = SampleFrameFormat::video;
    generateSampleRecording(folder, o);
    EXPECT_FALSE(exists(folder + "/frames1"));
    EXPECT_TRUE(exists(folder + "/data.mkv"));
}

// Each entry spoils otherwise valid options, so a missing exception points at the one rule named
// in its text. The NaN is handed in as an argument because the lambdas have to be captureless to
// convert to plain function pointers.
TEST(SampleRecordingOptionsCheck, RefusesInvalidOptionsAndNames) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Bad {
        const char *what;
        void (*change)(SampleRecordingOptions &, double);
    };
    const Bad bad[] = {
        {"zero duration", [](SampleRecordingOptions &o, double) { o.duration = 0; }},
        {"NaN duration", [](SampleRecordingOptions &o, double n) { o.duration = n; }},
        {"tiny frame", [](SampleRecordingOptions &o, double) { o.width = 8; }},
        {"negative image noise", [](SampleRecordingOptions &o, double) { o.imageNoise = -1; }},
        {"NaN IMU noise", [](SampleRecordingOptions &o, double n) { o.imuNoiseScale = n; }},
        {"NaN accelerometer density", [](SampleRecordingOptions &o, double n) { o.accelerometerNoise = n; }},
        {"negative gyroscope walk", [](SampleRecordingOptions &o, double) { o.gyroscopeBiasRandomWalk = -1e-5; }},
        {"negative gyroscope bias", [](SampleRecordingOptions &o, double) { o.gyroscopeBiasSize = -0.001; }},
        {"huge accelerometer bias", [](SampleRecordingOptions &o, double) { o.accelerometerBiasSize = 100; }},
        {"IMU slower than frames", [](SampleRecordingOptions &o, double) { o.imuRate = 10; }},
        {"no supersampling", [](SampleRecordingOptions &o, double) { o.supersampling = 0; }},
        {"NaN pace", [](SampleRecordingOptions &o, double n) { o.pace = n; }},
        {"zero pace", [](SampleRecordingOptions &o, double) { o.pace = 0; }},
        {"room loop through the furniture", [](SampleRecordingOptions &o, double) {
             // Neither value is refused for itself here; it is the pair that must be rejected.
             o.scene = SampleScene::furnished;
             o.motion = SampleMotion::roomLoop;
         }},
    };
    TempDir dir;
    for (const Bad &b : bad) {
        SampleRecordingOptions o = smallOptions();
        b.change(o, nan);
        EXPECT_THROW(generateSampleRecording(dir / "bad", o), std::runtime_error) << b.what;
    }
    // Refusal has to come before anything is created, so none of the bad options may leave a
    // folder behind.
    EXPECT_FALSE(exists(dir / "bad"));
    EXPECT_THROW(generateSampleRecording("", smallOptions()), std::runtime_error);
    // A folder that cannot be made (a file is in the way).
    dir.write("plain", "x");
    // The parent "plain" is a regular file, so no directory can be created beneath it.
    EXPECT_THROW(generateSampleRecording(dir / "plain/rec", smallOptions()), std::runtime_error);

    EXPECT_EQ(parseSampleCameras("rgbd"), SampleCameras::rgbd);
    EXPECT_EQ(parseSampleLens("radtan"), SampleLens::radialTangential);
    // Hyphenated names are parsed whole: "fast-rotation" and "fast", checked below, must give
    // different motions.
    EXPECT_EQ(parseSampleMotion("fast-rotation"), SampleMotion::fastRotation);
    EXPECT_EQ(parseSampleFrameFormat("png"), SampleFrameFormat::png);
    EXPECT_STREQ(sampleMotionName(SampleMotion::stillStart), "still-start");
    EXPECT_EQ(parseSampleMotion("fast"), SampleMotion::fast);
    EXPECT_THROW(parseSampleCameras("triple"), std::runtime_error);
    // Parsing is case-sensitive, and an empty or unknown name throws instead of falling back to a
    // default.
    EXPECT_THROW(parseSampleLens("Fisheye"), std::runtime_error);
    EXPECT_THROW(parseSampleMotion(""), std::runtime_error);
    EXPECT_THROW(parseSampleFrameFormat("jpeg"), std::runtime_error);
    EXPECT_EQ(parseSampleScene("furnished"), SampleScene::furnished);
    EXPECT_STREQ(sampleSceneName(SampleScene::room), "room");
    EXPECT_THROW(parseSampleScene("Furnished"), std::runtime_error);
}

// A folder where a file of the recording belongs cannot be written over: the
// generation fails naming the file instead of reporting a finished recording.
TEST(SampleRecordingFolder, AFileThatCouldNotBeWrittenFailsTheGeneration) {
    // Each pass blocks a single file, so a failure shows which write went unnoticed. The video
    // name applies because the small options keep the default video format.
    for (const std::string name : {"calibration.json", "vio_config.yaml", "data.mkv", "data.jsonl"}) {
        TempDir dir;
        const std::string folder = dir / "rec";
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        // Not empty, so that clearing an earlier recording leaves it.
        ASSERT_EQ(0, ::mkdir((folder + "/" + name).c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((folder + "/" + name + "/x").c_str(), 0755));
        // Keeps messages printed during the expected failure out of the test log. GoogleTest
        // permits one stderr capture at a time, so it must be ended before the next pass; catching
        // the exception below makes sure that line is reached.
        testing::internal::CaptureStderr();
        // Stays in place if nothing is thrown, so the search below fails and its message says why.
        std::string error = "<no exception>";
        try {
            generateSampleRecording(folder, smallOptions());
        } catch (const std::exception &e) {
            error = e.what();
        }
        testing::internal::GetCapturedStderr();
        // The full path is looked for, not just the name, so an error about a different file or
        // folder does not pass.
        EXPECT_NE(std::string::npos, error.find(folder + "/" + name)) << name << " -> " << error;
    }
}

} // namespace sample_recording_test
