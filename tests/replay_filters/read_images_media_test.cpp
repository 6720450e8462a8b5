// The image-reading filter on real frame sources: a folder of PNG frames and
// a losslessly encoded video made from it with ffmpeg.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "replay_filter_fixtures.hpp"
#include "util/command.hpp"

namespace kelvaro {
namespace read_images_media_test {

using namespace replay_filter_fixtures;
using odometry::InputSample;
using namespace replay;

constexpr int MEDIA_WIDTH = 64;
constexpr int MEDIA_HEIGHT = 48;
constexpr int MEDIA_FRAMES = 5;

cv::Mat mediaFrame(int n) {
    cv::Mat m(MEDIA_HEIGHT, MEDIA_WIDTH, CV_8UC1);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) m.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((3 * x + 5 * y + 40 * n) % 256);
    return m;
}

// frames1/00000000.png ... in the folder.
void writePngFrames(const TempFolder &folder) {
    std::filesystem::create_directories(folder.file("frames1"));
    for (int n = 0; n < MEDIA_FRAMES; ++n) {
        cv::Mat m = mediaFrame(n);
        char name[32];
        std::snprintf(name, sizeof(name), "frames1/%08d.png", n);
        ASSERT_TRUE(util::Bitmap::createReference(m)->savePng(folder.file(name)));
    }
}

std::unique_ptr<ReplayVideoSetup> setupFor(const VideoInputConfig &config) {
    auto setup = std::make_unique<ReplayVideoSetup>();
    std::unique_ptr<VideoInput> input = createVideoInput(config);
    VideoFrameSize size;
    input->getResolution(size.inputWidth, size.inputHeight);
    size.outputWidth = size.inputWidth;
    size.outputHeight = size.inputHeight;
    setup->frameSizes[0] = size;
    setup->inputs[0] = std::move(input);
    return setup;
}

// Runs `records` frames records through the filter and checks every image
// against the frame it was made from.
void expectFramesInOrder(std::unique_ptr<ReplayVideoSetup> setup, int records, const std::string &what) {
    std::vector<InputSample> input;
    for (int n = 0; n < records; ++n) {
        input.push_back(framesRecord(n / 10.0, n));
        input.push_back(imuRecord(n / 10.0 + 0.05));
    }
    std::vector<int> cameras = {0};
    odometry::Parameters parameters;
    FilterReadImages filter(scripted(input), cameras, std::move(setup), parameters);
    testing::internal::CaptureStderr();
    const std::vector<InputSample> out = drain(filter);
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), input.size()) << what;
    for (int n = 0; n < records; ++n) {
        const InputSample &r = out[2 * n];
        if (n >= MEDIA_FRAMES) {
            EXPECT_FALSE(r.frames.present) << what << " frame " << n;
            continue;
        }
        ASSERT_TRUE(r.frames.present) << what << " frame " << n;
        const std::shared_ptr<util::Bitmap> &b = r.bitmaps.value.at(0);
        ASSERT_TRUE(b) << what;
        ASSERT_EQ(b->asMat().type(), CV_8UC1) << what;
        ASSERT_EQ(b->asMat().size(), cv::Size(MEDIA_WIDTH, MEDIA_HEIGHT)) << what;
        EXPECT_EQ(cv::countNonZero(b->asMat() != mediaFrame(n)), 0) << what << " frame " << n;
        EXPECT_EQ(r.frames.value[0].colorFormat, static_cast<int>(ColorFormat::GRAY)) << what;
    }
    if (records > MEDIA_FRAMES) {
        EXPECT_EQ(warnings, "Kelvaro WARN: Failed to read frame #" + std::to_string(MEDIA_FRAMES) +
                                " of camera #0. Likely video file ended before expected.\n")
            << what;
    }
}

TEST(ReadImagesMedia, PngFolder) {
    TempFolder folder;
    writePngFrames(folder);
    VideoInputConfig config;
    config.path = folder.file("frames1");
    config.imageFolder = true;
    expectFramesInOrder(setupFor(config), MEDIA_FRAMES + 2, "png");
}

TEST(ReadImagesMedia, LosslessVideo) {
    if (!util::isCommandAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    TempFolder folder;
    writePngFrames(folder);
    const std::string video = folder.file("data.mkv");
    util::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-framerate", "10", "-i",
        folder.file("frames1/%08d.png"), "-c:v", "ffv1", "-pix_fmt", "gray", video});
    for (bool prefetch : {false, true}) {
        VideoInputConfig config;
        config.path = video;
        config.prefetch = prefetch;
        expectFramesInOrder(setupFor(config), MEDIA_FRAMES + 1, prefetch ? "video, prefetch" : "video");
    }
    // Preloaded frames are shared with the source: darkening a replayed image
    // must leave the stored frame alone for a later pass.
    VideoInputConfig config;
    config.path = video;
    config.preload = true;
    std::unique_ptr<ReplayVideoSetup> setup = setupFor(config);
    setup->inputs[0]->preload();
    VideoInput *source = setup->inputs[0].get();
    std::vector<int> cameras = {0};
    odometry::Parameters parameters;
    auto reading = std::make_shared<FilterReadImages>(scripted({framesRecord(0, 0)}), cameras, std::move(setup), parameters);
    InputFilterSimulatedOcclusionImpl occlusion(reading, 0.0f);
    occlusion.toggle();
    InputSample out;
    ASSERT_TRUE(occlusion.process(out));
    EXPECT_EQ(cv::countNonZero(out.bitmaps.value.at(0)->asMat()), 0);
    EXPECT_EQ(cv::countNonZero(source->read(0)->asMat() != mediaFrame(0)), 0);
}

} // namespace read_images_media_test
} // namespace kelvaro
