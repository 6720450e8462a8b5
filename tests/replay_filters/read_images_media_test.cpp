// The image-reading filter on real frame sources: a folder of PNG frames and
// a losslessly encoded video made from it with ffmpeg.

#include <sstream>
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

// Every frame in these tests has this size, and the image checks compare against it. MEDIA_FRAMES
// is both the default number of PNGs written and the index from which expectFramesInOrder expects
// no image, so a source given to that function must hold exactly this many frames.
constexpr int MEDIA_WIDTH = 64;
constexpr int MEDIA_HEIGHT = 48;
constexpr int MEDIA_FRAMES = 5;

// Each pixel depends on its position and on the frame number, so a shifted, scaled or wrong frame
// shows up in a comparison. The top left pixel of frame 2 is 80, and neighbouring frames differ by
// 40 modulo 256 at every pixel. The pattern repeats after 32 frames, so a longer sequence would no
// longer tell all its frames apart.
cv::Mat mediaFrame(int n) {
    cv::Mat m(MEDIA_HEIGHT, MEDIA_WIDTH, CV_8UC1);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) m.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((3 * x + 5 * y + 40 * n) % 256);
    return m;
}

// frames1/00000000.png ... in the folder.
void writePngFrames(const TempFolder &folder, int count = MEDIA_FRAMES) {
    std::filesystem::create_directories(folder.file("frames1"));
    for (int n = 0; n < count; ++n) {
        cv::Mat m = mediaFrame(n);
        char name[32];
        // Eight digits padded with zeros, numbered from 0, so frame 3 becomes
        // frames1/00000003.png. The ffmpeg input pattern in writeLosslessVideo has to match this
        // name.
        std::snprintf(name, sizeof(name), "frames1/%08d.png", n);
        ASSERT_TRUE(util::Bitmap::createReference(m)->savePng(folder.file(name)));
    }
}

std::unique_ptr<ReplayVideoSetup> setupFor(const VideoInputConfig &config) {
    auto setup = std::make_unique<ReplayVideoSetup>();
    std::unique_ptr<VideoInput> input = createVideoInput(config);
    VideoFrameSize size;
    // The size is asked for before the input is moved into the setup, because `input` is null
    // afterwards. Output size equals input size, so the images can be compared pixel by pixel with
    // mediaFrame.
    input->getResolution(size.inputWidth, size.inputHeight);
    size.outputWidth = size.inputWidth;
    size.outputHeight = size.inputHeight;
    setup->frameSizes[0] = size;
    setup->inputs[0] = std::move(input);
    return setup;
}

// What the filter hands on for `input` from camera 0 of `setup`, and the
// warnings it wrote.
struct Filtered {
    std::vector<InputSample> out;
    std::string warnings;
};

Filtered readThroughFilter(const std::vector<InputSample> &input, std::unique_ptr<ReplayVideoSetup> setup) {
    std::vector<int> cameras = {0};
    odometry::Parameters parameters;
    FilterReadImages filter(scripted(input), cameras, std::move(setup), parameters);
    // Capturing starts after the filter is constructed, so `warnings` holds just what is written
    // to stderr while the records are drained.
    testing::internal::CaptureStderr();
    Filtered result;
    result.out = drain(filter);
    result.warnings = testing::internal::GetCapturedStderr();
    return result;
}

// Runs `records` frames records through the filter and checks every image
// against the frame it was made from.
void expectFramesInOrder(std::unique_ptr<ReplayVideoSetup> setup, int records, const std::string &what) {
    std::vector<InputSample> input;
    for (int n = 0; n < records; ++n) {
        // Frames and IMU records alternate: frame n goes in at index 2n and its IMU record at 2n +
        // 1. Frame 3 has time 0.3 and index 6, followed by the IMU record at 0.35.
        input.push_back(framesRecord(n / 10.0, n));
        input.push_back(imuRecord(n / 10.0 + 0.05));
    }
    const Filtered filtered = readThroughFilter(input, std::move(setup));
    const std::vector<InputSample> &out = filtered.out;
    const std::string &warnings = filtered.warnings;
    // A frame that cannot be read must still come out as a record, without its frames. This keeps
    // the index 2n valid in the loop below.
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
        // The comparison yields a mask that is nonzero where pixels differ, so zero means an exact
        // match. The type and size are asserted first because the comparison needs matrices of the
        // same shape and countNonZero needs a single channel.
        EXPECT_EQ(cv::countNonZero(b->asMat() != mediaFrame(n)), 0) << what << " frame " << n;
        EXPECT_EQ(r.frames.value[0].colorFormat, static_cast<int>(ColorFormat::GRAY)) << what;
    }
    if (records > MEDIA_FRAMES) {
        // The whole captured text is compared, so the warning must appear once however many
        // records lie past the end. With 7 records and 5 frames, frames 5 and 6 both lack an image
        // but only #5 is named.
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
    // Two records past the end, so that a repeated warning would be noticed.
    expectFramesInOrder(setupFor(config), MEDIA_FRAMES + 2, "png");
}

// data.mkv in the folder, made losslessly from its PNG frames.
std::string writeLosslessVideo(const TempFolder &folder) {
    const std::string video = folder.file("data.mkv");
    // The ffv1 codec with gray pixels keeps each 8-bit value as it was, which the exact
    // comparisons rely on. The PNG frames must already be in the folder.
    util::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-framerate", "10", "-i",
        folder.file("frames1/%08d.png"), "-c:v", "ffv1", "-pix_fmt", "gray", video});
    return video;
}

TEST(ReadImagesMedia, LosslessVideo) {
    if (!util::isCommandAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    TempFolder folder;
    writePngFrames(folder);
    const std::string video = writeLosslessVideo(folder);
    // Prefetching must not change the result, so both modes are held to the same expectations.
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
    // The pointer is taken before `setup` is moved into the filter, since `setup` is null
    // afterwards. It lets the test read the stored frame again behind the filter's back.
    VideoInput *source = setup->inputs[0].get();
    std::vector<int> cameras = {0};
    odometry::Parameters parameters;
    auto reading = std::make_shared<FilterReadImages>(scripted({framesRecord(0, 0)}), cameras, std::move(setup), parameters);
    InputFilterSimulatedOcclusionImpl occlusion(reading, 0.0f);
    occlusion.toggle();
    InputSample out;
    ASSERT_TRUE(occlusion.process(out));
    EXPECT_EQ(cv::countNonZero(out.bitmaps.value.at(0)->asMat()), 0);
    // Frame 0 is not black itself (the pixel at x = 1, y = 0 is 3), so a stored frame that had
    // been darkened along with the output would differ here.
    EXPECT_EQ(cv::countNonZero(source->read(0)->asMat() != mediaFrame(0)), 0);
}

// Frames lines out of their recorded order or damaged: every image a line gets
// is its own frame's, whatever came before it. In `lines`, "e" marks a line
// whose camera list is empty and "p" a line whose frame a source that is read
// forward has passed already (a repeat or a step back): such a line gets no
// image, with a warning naming it, where the source cannot go back; a
// preloaded video still has the frame.
TEST(ReadImagesMedia, EveryLineGetsItsOwnFrameWhateverTheLineOrder) {
    struct Case {
        const char *what;
        const char *lines;
    };
    const std::vector<Case> cases = {
        {"empty camera list", "0 1 2e 3 4 5"},
        {"duplicated line, to the end of the video", "0 1 2 2p 3 4 5 6 7"},
        {"swapped pair of lines", "0 1 3 2p 4 5"},
        {"first lines lost and a skipped number", "2 3 5 6"},
        {"backward number", "0 1 2 3 1p 4"},
    };
    // The highest number in the cases is 7, so every line names a frame that exists and no source
    // should report an early end.
    constexpr int frames = 8;
    TempFolder folder;
    writePngFrames(folder, frames);
    struct Source {
        const char *what;
        VideoInputConfig config;
    };
    std::vector<Source> sources;
    VideoInputConfig png;
    png.path = folder.file("frames1");
    png.imageFolder = true;
    sources.push_back({"png", png});
    if (util::isCommandAvailable("ffmpeg")) {
        VideoInputConfig video;
        video.path = writeLosslessVideo(folder);
        sources.push_back({"video", video});
        // The config is copied into `sources`, so the same variable can be changed for the next
        // variant.
        video.prefetch = true;
        sources.push_back({"video, prefetch", video});
        video.prefetch = false;
        video.preload = true;
        sources.push_back({"preloaded video", video});
    }

    for (const Source &source : sources) {
        for (const Case &c : cases) {
            const std::string what = std::string(source.what) + ", " + c.what;
            std::vector<InputSample> input;
            std::vector<std::string> marks;
            std::istringstream words(c.lines);
            for (std::string word; words >> word;) {
                // stoi stops at the first character that is not a digit, so "2p" gives 2, and the
                // text after that one digit is the mark "p". Numbers must be written without
                // leading zeros for the mark to be cut at the right place.
                const int number = std::stoi(word);
                const std::string mark = word.substr(std::to_string(number).size());
                // Time follows the position of the line, not its frame number, so timestamps keep
                // rising where numbers step back. In "0 1 3 2p 4 5" frame 2 gets time 0.3.
                InputSample r = framesRecord(0.1 * static_cast<double>(input.size()), number);
                if (mark == "e") r.frames.value.clear();
                input.push_back(r);
                marks.push_back(mark);
            }
            // Each case gets a fresh source, because reading forward in one case would leave the
            // position advanced for the next.
            std::unique_ptr<ReplayVideoSetup> setup = setupFor(source.config);
            setup->inputs[0]->preload();
            const Filtered filtered = readThroughFilter(input, std::move(setup));
            const std::vector<InputSample> &out = filtered.out;
            const std::string &warnings = filtered.warnings;
            ASSERT_EQ(out.size(), input.size()) << what;
            for (std::size_t i = 0; i < out.size(); ++i) {
                const InputSample &r = out[i];
                // For "0 1 3 2p 4 5" all lines but the fourth expect an image from a plain video,
                // while a preloaded one must deliver the fourth too. A line marked "e" never gets
                // one.
                const bool image = marks[i].empty() || (marks[i] == "p" && source.config.preload);
                EXPECT_EQ(r.frames.present, image) << what << ", line " << i;
                if (!image || !r.frames.present) continue;
                const std::shared_ptr<util::Bitmap> &b = r.bitmaps.value.at(0);
                // A failure is recorded without leaving the test, so the remaining lines and
                // sources are still checked. Skipping the comparison matters because matrices of
                // different sizes cannot be compared.
                if (!b || b->asMat().size() != cv::Size(MEDIA_WIDTH, MEDIA_HEIGHT)) {
                    ADD_FAILURE() << what << ", line " << i << ": no image of the video's size";
                    continue;
                }
                EXPECT_EQ(cv::countNonZero(b->asMat() != mediaFrame(r.frameNumber)), 0)
                    << what << ", line " << i << " (frame " << r.frameNumber << ")";
            }
            EXPECT_EQ(warnings.find("ended before expected"), std::string::npos) << what << ": " << warnings;
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (marks[i] != "p" || source.config.preload) continue;
                // The trailing space ends the number, so "Frame #1 " would not be satisfied by a
                // warning about frame 12.
                EXPECT_NE(warnings.find("Frame #" + std::to_string(input[i].frameNumber) + " "), std::string::npos)
                    << what << ": " << warnings;
            }
        }
    }
}

} // namespace read_images_media_test
} // namespace kelvaro
