/*
 * Checks how a replay decides which video frames to use and at what size, first as plain functions
 * over tables of cases, then by setting up real videos. The fixture encodes two small camera
 * videos once and passes its members to setUpReplayVideo() through setUp(); the call returns the
 * opened inputs with their sizes and stride, and also changes the fixture's camera list and colour
 * video. A test changes parameters, options or calibration before calling setUp(), and may call it
 * again to see the effect. Tests that need other files switch to a folder of their own before
 * creating FolderFrames.
 */
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "replay/replay_video_setup.hpp"
#include "util/file_util.hpp"
#include "video_files.hpp"

namespace replay_video_setup_test {

using namespace kelvaro;
using namespace kelvaro::replay;
using namespace kelvaro_video_files;
using ::testing::HasSubstr;

TEST(ReplayVideoRules, FrameStride) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A stride of -1 means that no stride applies. Otherwise it is the frame rate divided by the
    // target rate, rounded: 30 / 10 gives 3. Rates that are unknown, zero or not a number give -1
    // instead of a division result.
    struct Case {
        int frameSubsample;
        double targetFps;
        bool rateKnown;
        double rate;
        int stride;
    };
    const Case cases[] = {
        {1, -1.0, true, 30.0, -1}, // defaults: no subsampling
        {1, 10.0, true, 30.0, 3},
        {1, 10.0, true, 25.0, 3},  // round(2.5): halves away from zero
        {1, 10.0, true, 4.0, 1},   // round(0.4) = 0, raised to 1
        {2, 10.0, true, 30.0, 2},  // an explicit stride wins
        {3, -1.0, false, 0.0, 3},
        {1, 10.0, false, 30.0, -1}, // unknown rate
        {1, 10.0, true, nan, -1},
        {1, 10.0, true, 0.0, -1},
        {0, 0.0, true, 30.0, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decideFrameStride(c.frameSubsample, c.targetFps, c.rateKnown, c.rate), c.stride)
            << c.frameSubsample << " " << c.targetFps << " " << c.rate;
    }
}

TEST(ReplayVideoRules, FrameSize) {
    // The scale is the output width over the input width, and the height follows from it: 640x400
    // with target 320 has scale 0.5 and height 200. A width of -1 means not set.
    struct Case {
        int inputWidth, inputHeight, target, upsample;
        int outputWidth, outputHeight;
        double scale;
    };
    const Case cases[] = {
        {640, 400, -1, -1, 640, 400, 1.0},
        {640, 400, 320, -1, 320, 200, 0.5},
        {200, 100, 320, -1, 200, 100, 1.0},   // never scaled up by the target width
        {640, 400, -1, 1280, 1280, 800, 2.0},
        {640, 400, 320, 1280, 1280, 800, 2.0}, // the upsampling width wins
        {640, 400, -1, 320, 320, 200, 0.5},
        {4, 5, 2, -1, 2, 2, 0.5},              // 2.5 rounds half to even
        {4, 7, 2, -1, 2, 4, 0.5},              // 3.5 rounds half to even
        {640, 480, 320, -1, 320, 240, 0.5},
    };
    for (const Case &c : cases) {
        // Both are output arguments; starting at 0 shows when a call leaves one unset.
        int width = 0, height = 0;
        EXPECT_DOUBLE_EQ(decideFrameSize(c.inputWidth, c.inputHeight, c.target, c.upsample, width, height), c.scale);
        EXPECT_EQ(width, c.outputWidth) << c.inputWidth << "x" << c.inputHeight << " " << c.target << " " << c.upsample;
        EXPECT_EQ(height, c.outputHeight) << c.inputWidth << "x" << c.inputHeight << " " << c.target;
    }
}

TEST(ReplayVideoRules, PerCameraListValues) {
    // A camera past the end of the list takes the first value, so a single entry serves every
    // camera and {320, 640} gives 320 for camera 2. An empty list gives -1, the value for not set.
    EXPECT_EQ(perCameraValue({320}, 0), 320);
    EXPECT_EQ(perCameraValue({320}, 3), 320);
    EXPECT_EQ(perCameraValue({320, 640}, 1), 640);
    EXPECT_EQ(perCameraValue({320, 640}, 2), 320);
    EXPECT_EQ(perCameraValue({}, 0), -1);
}

// The frame-source side of the reader of recorded data, over a folder.
class FolderFrames : public odometry::InputI {
public:
    // The path is copied, so a test that changes the fixture's folder has to do so before it
    // creates this object.
    explicit FolderFrames(const std::string &folder) : folder(folder) {}
    bool process(odometry::InputSample &) override { return false; }
    std::string videoPath(int k, bool &imageFolder) const override { return findVideoFile(folder, k, imageFolder); }
    std::string dataPath() const override { return util::joinPath(folder, "data.jsonl"); }
    // Counts upward from camera 0 and stops at the first number without a video, so a video after
    // a gap is not counted.
    int cameraCount() const override {
        int count = 0;
        bool imageFolder = false;
        while (!findVideoFile(folder, count, imageFolder).empty()) ++count;
        return count;
    }
    // Reports failure until a test sets a positive measuredRate, which leaves the video's own rate
    // to decide the stride.
    bool estimateFrameRate(double &fps) override {
        fps = measuredRate;
        return measuredRate > 0;
    }
    double measuredRate = -1;

private:
    std::string folder;
};

class ReplayVideoSetupTest : public ::testing::Test {
protected:
    static constexpr int W = 64;
    static constexpr int H = 40;

    // The two camera videos are made once for the suite; a test that adds
    // files works on its own copy.
    static void SetUpTestSuite() {
        sharedFolder = makeTempFolder("setup");
        encodeGrayFfv1(util::joinPath(sharedFolder, "data.mkv"), 6, W, H);
        encodeGrayFfv1(util::joinPath(sharedFolder, "data2.mkv"), 6, W, H);
    }
    static void TearDownTestSuite() { removeFolder(sharedFolder); }

    void SetUp() override {
        // Catches a failed creation of the suite's folder, which makeTempFolder() reports as an
        // empty string.
        ASSERT_FALSE(sharedFolder.empty());
        folder = sharedFolder;
        parameters.tracker.decodeVideoAhead = false;
    }
    // The shared folder has to survive for the tests that follow, so only a folder the test put in
    // its place is deleted here.
    void TearDown() override {
        if (folder != sharedFolder) removeFolder(folder);
    }

    // Call this before creating FolderFrames, which keeps the folder it was given. Files added
    // afterwards stay out of the shared folder, where other tests would find them.
    void useOwnCopy() {
        folder = makeTempFolder("setup_copy");
        for (const char *name : {"data.mkv", "data2.mkv"}) {
            util::runCommand({"cp", "--", util::joinPath(sharedFolder, name), util::joinPath(folder, name)});
        }
    }

    static std::string sharedFolder;

    std::unique_ptr<ReplayVideoSetup> setUp(FolderFrames &frames) {
        return setUpReplayVideo({folder, true}, parameters, options, frames, cameras, rgbVideo, calibration);
    }

    std::string folder;
    odometry::Parameters parameters;
    CommandLineOptions options;
    // Camera 7 has no video, so a test can tell that the setup replaced this list.
    std::vector<int> cameras = {7};
    std::unique_ptr<VideoInput> rgbVideo;
    nlohmann::json calibration = nlohmann::json::object();
};

std::string ReplayVideoSetupTest::sharedFolder;

TEST_F(ReplayVideoSetupTest, DefaultsOpenEveryCameraWithoutResizingOrStride) {
    // With default parameters the frames keep their 64x40 size, no stride is set and, as the
    // folder has no colour video, rgbVideo stays null.
    FolderFrames frames(folder);
    std::unique_ptr<ReplayVideoSetup> setup = setUp(frames);
    EXPECT_EQ(cameras, (std::vector<int>{0, 1}));
    EXPECT_EQ(setup->frameStride, -1);
    ASSERT_EQ(setup->inputs.size(), 2u);
    for (int k : {0, 1}) {
        const VideoFrameSize &size = setup->frameSizes.at(k);
        EXPECT_EQ(size.inputWidth, W);
        EXPECT_EQ(size.outputWidth, W);
        EXPECT_EQ(size.outputHeight, H);
        EXPECT_DOUBLE_EQ(size.scale, 1.0);
        EXPECT_EQ(setup->inputs.at(k)->read(0)->getWidth(), W);
    }
    EXPECT_EQ(rgbVideo, nullptr);

    // Without stereo only the first camera is opened, although the second video is still in the
    // folder.
    parameters.tracker.useStereo = false;
    setup = setUp(frames);
    EXPECT_EQ(cameras, (std::vector<int>{0}));
    EXPECT_EQ(setup->inputs.size(), 1u);
}

TEST_F(ReplayVideoSetupTest, TargetWidthsResizeTheFrames) {
    FolderFrames frames(folder);
    // One width per camera: 32 / 64 halves camera 0 to 32x20, while 128 exceeds the 64 pixels of
    // camera 1 and leaves it as it is.
    parameters.tracker.targetFrameWidth = {32, 128};
    std::unique_ptr<ReplayVideoSetup> setup = setUp(frames);
    EXPECT_DOUBLE_EQ(setup->frameSizes.at(0).scale, 0.5);
    EXPECT_EQ(setup->frameSizes.at(0).outputHeight, 20);
    EXPECT_DOUBLE_EQ(setup->frameSizes.at(1).scale, 1.0); // no upscaling
    const auto frame = setup->inputs.at(0)->read(0);
    EXPECT_EQ(frame->getWidth(), 32);
    EXPECT_EQ(frame->getHeight(), 20);

    // A single value for both cameras that wins over the target widths still set above: 128 / 64
    // doubles the frames to 128x80. The setup warns about it on standard error.
    options.targetFrameWidthUpsample = {128};
    ::testing::internal::CaptureStderr();
    setup = setUp(frames);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Kelvaro WARN: Upsampling algorithm frame input."));
    for (int k : {0, 1}) {
        EXPECT_DOUBLE_EQ(setup->frameSizes.at(k).scale, 2.0);
        EXPECT_EQ(setup->inputs.at(k)->read(0)->getHeight(), 80);
    }
}

TEST_F(ReplayVideoSetupTest, StrideFromTheMeasuredOrTheVideoRate) {
    FolderFrames frames(folder);
    parameters.slam.targetFps = 10;
    EXPECT_EQ(setUp(frames)->frameStride, 3); // the video's 30 fps
    // A measured rate takes the place of the video's: 15 / 10 is 1.5, which rounds to 2.
    frames.measuredRate = 15;
    EXPECT_EQ(setUp(frames)->frameStride, 2); // round(1.5)
    // An explicit stride wins over both rates.
    parameters.odometry.replayFrameStride = 4;
    EXPECT_EQ(setUp(frames)->frameStride, 4);
}

TEST_F(ReplayVideoSetupTest, PreloadingIsBoundedByMaxFramesTimesStride) {
    useOwnCopy();
    encodeH264(util::joinPath(folder, "rgb_video.mp4"), 6, W, H);
    FolderFrames frames(folder);
    parameters.odometry.preloadVideo = true;
    parameters.odometry.replayFrameStride = 2;
    // The limit is 2 frames times stride 2, and index 4 itself is still included. Index 5 exists
    // in the six-frame video but was not loaded, so reading it throws.
    options.maxFrames = 2;
    std::unique_ptr<ReplayVideoSetup> setup = setUp(frames);
    for (int k : {0, 1}) {
        for (int i = 0; i <= 4; ++i) EXPECT_EQ(setup->inputs.at(k)->read(i)->getWidth(), W) << k << " " << i;
        EXPECT_THROW(setup->inputs.at(k)->read(5), std::runtime_error);
    }
    ASSERT_NE(rgbVideo, nullptr);
    // The colour video is opened but left for its user to preload.
    rgbVideo->preload();
    EXPECT_EQ(rgbVideo->read(2)->getWidth(), W);
    // The stride does not count for the colour video: its limit is maxFrames alone, so indices 0
    // to 2 can be read.
    EXPECT_THROW(rgbVideo->read(3), std::runtime_error);
}

TEST_F(ReplayVideoSetupTest, RawVideoTakesItsSizeFromTheCalibration) {
    // Replaces the shared folder for this test, so TearDown() deletes it. It has to be set before
    // FolderFrames copies the path.
    folder = makeTempFolder("setup_raw");
    writeRawFrames(util::joinPath(folder, "data.bin"), 3, W, H, 1);
    FolderFrames frames(folder);
    EXPECT_THAT([&] { setUp(frames); }, ::testing::ThrowsMessage<std::runtime_error>(
                                            HasSubstr("Could not determine video dimensions")));
    // The braces build an object whose "cameras" is a list with one entry, enough for the one raw
    // video here. A raw file has no header, so the frame size has to come from such an entry.
    calibration = {{"cameras", {{{"imageWidth", W}, {"imageHeight", H}}}}};
    std::unique_ptr<ReplayVideoSetup> setup = setUp(frames);
    EXPECT_EQ(setup->frameSizes.at(0).inputWidth, W);
    EXPECT_EQ(setup->frameSizes.at(0).inputHeight, H);

    // A calibration of the wrong shape has to surface as a JSON type error and not pass as one
    // that merely lacks the size.
    calibration = {{"cameras", "not a list"}};
    EXPECT_THROW(setUp(frames), nlohmann::json::type_error);
    calibration = nlohmann::json::array();
    EXPECT_THROW(setUp(frames), nlohmann::json::type_error);
}

} // namespace replay_video_setup_test
