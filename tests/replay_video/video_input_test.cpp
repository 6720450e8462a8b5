/*
 * Checks the reader that turns recorded videos, raw frame files and PNG folders into bitmaps
 * addressed by frame index. Some tests look at the pieces alone: the ffmpeg argument list, the
 * pixel format rules and the parsers of ffmpeg's log lines. The others write small sources with
 * known pixels, open them through createVideoInput() and compare what read() returns. The rule
 * behind many of them is that an index stands for a moment in the video: a lost or damaged frame
 * leaves a null at its index and does not move the frames after it, whether decoding runs on
 * demand, ahead or up front.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "replay/video_input.hpp"
#include "util/decoded_frame_index.hpp"
#include "util/file_util.hpp"
#include "video_files.hpp"

namespace video_input_test {

using namespace kelvaro;
using namespace kelvaro::replay;
using namespace kelvaro_video_files;
using ::testing::HasSubstr;

// A gray frame of this size has 2560 bytes and half of one 1280, the numbers expected in the
// warnings about short frames.
constexpr int W = 64;
constexpr int H = 40;

class VideoInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = makeTempFolder("input");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { removeFolder(folder); }

    std::string path(const std::string &name) const { return util::joinPath(folder, name); }

    // Sets the path alone, so a test states just the settings it cares about.
    static VideoInputConfig configFor(const std::string &p) {
        VideoInputConfig config;
        config.path = p;
        return config;
    }

    // Every frame until the end marker (null where the source has no image
    // for an index); checks the marker repeats.
    static std::vector<std::shared_ptr<util::Bitmap>> readAll(VideoInput &input) {
        std::vector<std::shared_ptr<util::Bitmap>> frames;
        // The bound ends the loop if a broken source never gives its end marker.
        for (int i = 0; i < 1000; ++i) {
            std::shared_ptr<util::Bitmap> frame = input.read(i);
            // The end is a bitmap of size 0x0, while null stands for a frame without an image.
            // Nulls are stored, so that a position in the result equals the frame index.
            if (frame && frame->getWidth() == 0 && frame->getHeight() == 0) break;
            frames.push_back(frame);
        }
        for (int i = 0; i < 2; ++i) {
            // Starts at the index where the marker was found and goes one further.
            std::shared_ptr<util::Bitmap> after = input.read(int(frames.size()) + i);
            EXPECT_EQ(after->getWidth(), 0);
            EXPECT_EQ(after->getHeight(), 0);
        }
        return frames;
    }

    // Mode 0 decodes on the caller's thread, 1 ahead on a worker, 2 all up front.
    static std::unique_ptr<VideoInput> openInMode(const std::string &video, int mode) {
        VideoInputConfig config = configFor(video);
        config.prefetch = mode == 1;
        config.preload = mode == 2;
        std::unique_ptr<VideoInput> input = createVideoInput(config);
        // Called in each mode, as a user of the input may do; modes 0 and 1 must still deliver
        // every frame from index 0 afterwards.
        input->preload();
        return input;
    }

    // Compares raw bytes, which needs rows without padding between them. The sizes are compared
    // first, so memcmp() stays inside both buffers and a frame of the wrong size counts as
    // different.
    static bool samePixels(const util::Bitmap &bitmap, const std::vector<std::uint8_t> &pixels) {
        const cv::Mat &mat = bitmap.asMat();
        if (!mat.isContinuous() || mat.total() * mat.elemSize() != pixels.size()) return false;
        return std::memcmp(mat.data, pixels.data(), pixels.size()) == 0;
    }

    std::string folder;
};

// Gives the message of the exception the action throws, or an empty string if it throws none, so a
// test that expects some text fails when nothing is thrown.
std::string errorOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

TEST(FfmpegArguments, RawVideoDecodeCommandKeepsEveryPieceAsOneArgument) {
    FfmpegDecodeSettings settings;
    // Spaces, quotes and $( ) in the path have to stay inside one argument, as the list is passed
    // on without shell quoting.
    settings.path = "/rec/a b \"c\" $(rm -rf x)/data.bin";
    settings.rawInput = true;
    settings.inputPixelFormat = "gray";
    settings.width = 640;
    settings.height = 400;
    settings.outputPixelFormat = "gray";
    const std::vector<std::string> plain = ffmpegDecodeArguments(settings);
    // The order matters to ffmpeg: options before "-i" describe the input, here the format and
    // size that a raw file cannot tell, and those after it describe the output.
    const std::vector<std::string> expected = {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-loglevel",
        "quiet", "-f", "rawvideo", "-pixel_format", "gray", "-video_size", "640x400", "-flags", "bitexact",
        "-fflags", "+bitexact", "-noautorotate", "-i", "file:/rec/a b \"c\" $(rm -rf x)/data.bin", "-f", "rawvideo", "-vcodec",
        "rawvideo", "-vsync", "0", "-pix_fmt", "gray", "-"};
    EXPECT_EQ(plain, expected);

    // Decoder threads are an input option: they must come before the input.
    settings.threads = 2;
    const std::vector<std::string> threaded = ffmpegDecodeArguments(settings);
    const auto input = std::find(threaded.begin(), threaded.end(), "-i");
    ASSERT_NE(input, threaded.end());
    // Guards the two steps back from the iterator below.
    ASSERT_GE(input - threaded.begin(), 2);
    EXPECT_EQ(*(input - 2), "-threads");
    EXPECT_EQ(*(input - 1), "2");
    EXPECT_EQ(threaded.size(), plain.size() + 2);

    // A compressed file carries its own size, so the raw input options have to disappear.
    settings.rawInput = false;
    settings.verbose = true;
    settings.videoFilter = "scale=320:200, hflip";
    const std::vector<std::string> filtered = ffmpegDecodeArguments(settings);
    EXPECT_THAT(filtered, ::testing::Contains("-stats"));
    EXPECT_THAT(filtered, ::testing::Not(::testing::Contains("-video_size")));
    const auto vf = std::find(filtered.begin(), filtered.end(), "-vf");
    ASSERT_NE(vf, filtered.end());
    // The filter contains a comma and a space and must still be a single argument.
    EXPECT_EQ(*(vf + 1), "scale=320:200, hflip");
}

TEST(FfmpegArguments, OutputPixelFormats) {
    struct Case {
        const char *input;
        bool rgb;
        const char *output;
    };
    // Gray and 16-bit gray keep their format even when colour is asked for. For the other formats
    // the rgb flag chooses between rgb24 and gray, with "rgb32" as the exception.
    const Case cases[] = {
        {"yuv420p", false, "gray"}, {"yuv420p", true, "rgb24"}, {"gray", true, "gray"},
        {"gray16le", true, "gray16le"}, {"gray16le", false, "gray16le"},
        // The recorder's four-channel frames go to ffmpeg by the explicit
        // byte-order name; other four-channel formats are converted.
        {"rgb32", false, "rgba"}, {"rgb32", true, "rgba"}, {"bgra", true, "rgb24"}, {"rgba", false, "gray"},
        {"rgb24", false, "gray"}, {"bgr24", true, "rgb24"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decodeOutputPixelFormat(c.input, c.rgb), c.output) << c.input << " rgb=" << c.rgb;
    }
}

TEST(FfmpegArguments, ProbedFrameRates) {
    struct Case {
        const char *text;
        bool known;
        double fps;
    };
    // The text is a fraction with a line end, as ffprobe prints it: 30000/1001 is about 29.97. A
    // zero denominator or a rate that is not positive counts as unknown.
    const Case cases[] = {
        {"30000/1001\n", true, 30000.0 / 1001.0}, {"30/1\n", true, 30.0}, {"0/0\n", false, 0.0},
        {"30/0\n", false, 0.0}, {"-30/1\n", false, 0.0}, {"0/1\n", false, 0.0}, {"", false, 0.0},
        {"N/A\n", false, 0.0},
    };
    for (const Case &c : cases) {
        // Starting at -1 shows that a failed parse also writes fps, setting it to 0.
        double fps = -1.0;
        EXPECT_EQ(util::parseProbedFrameRate(c.text, fps), c.known) << c.text;
        EXPECT_DOUBLE_EQ(fps, c.fps) << c.text;
    }
}

TEST(FfmpegArguments, RawPixelFormatsComeFromAFixedList) {
    for (const char *name : {"gray", "gray16le", "rgb24", "bgr24", "rgba", "bgra", "rgb32", "bgr32"}) {
        EXPECT_TRUE(isKnownRawPixelFormat(name)) << name;
    }
    // Names have to match exactly, including case and trailing spaces, so text with further
    // options in it is refused as well.
    for (const char *name : {"", "yuv420p", "gray -vf x", "GRAY", "rgb24 "}) {
        EXPECT_FALSE(isKnownRawPixelFormat(name)) << name;
    }
}

TEST_F(VideoInputTest, RawFramesWithSidecarReadExactly) {
    struct Case {
        const char *pixelFormat;
        int bytesPerPixel;
        ColorFormat colorFormat;
    };
    const Case cases[] = {
        {"gray", 1, ColorFormat::GRAY},
        {"gray16le", 2, ColorFormat::GRAY16},
        // The recorder's "rgb32" files hold R, G, B, A bytes: they must come
        // back in that order, not as native-endian BGRA.
        {"rgb32", 4, ColorFormat::RGBA},
    };
    for (const Case &c : cases) {
        const std::string bin = path(std::string("data_") + c.pixelFormat + ".bin");
        writeRawFrames(bin, 5, W, H, c.bytesPerPixel);
        writeSidecar(bin, {{"width", W}, {"height", H}, {"fps", 30}, {"pixelFormat", c.pixelFormat}});
        for (bool prefetch : {false, true}) {
            VideoInputConfig config = configFor(bin);
            config.prefetch = prefetch;
            // Asking for colour must not change the gray formats, which are expected back as they
            // were written.
            config.rgb = true;
            std::unique_ptr<VideoInput> input = createVideoInput(config);
            int width = 0, height = 0;
            // Size and rate come from the sidecar, since the raw bytes hold neither.
            input->getResolution(width, height);
            EXPECT_EQ(width, W);
            EXPECT_EQ(height, H);
            double fps = 0;
            EXPECT_TRUE(input->getFps(fps));
            EXPECT_DOUBLE_EQ(fps, 30.0);
            ColorFormat format = ColorFormat::NONE;
            EXPECT_TRUE(input->getColorFormat(format));
            EXPECT_EQ(format, c.colorFormat) << c.pixelFormat;
            const auto frames = readAll(*input);
            // Fatal, because the loop below indexes five frames.
            ASSERT_EQ(frames.size(), 5u) << c.pixelFormat;
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(frames[i]->getColorFormat(), c.colorFormat);
                EXPECT_TRUE(samePixels(*frames[i], framePixels(i, W, H, c.bytesPerPixel)))
                    << c.pixelFormat << " frame " << i << " prefetch " << prefetch;
            }
        }
    }
}

TEST_F(VideoInputTest, RawBgrFramesComeBackAsRgb) {
    const std::string bin = path("data.bin");
    writeRawFrames(bin, 2, W, H, 3);
    writeSidecar(bin, {{"width", W}, {"height", H}, {"fps", 30}, {"pixelFormat", "bgr24"}});
    VideoInputConfig config = configFor(bin);
    config.rgb = true;
    std::unique_ptr<VideoInput> input = createVideoInput(config);
    const auto frames = readAll(*input);
    ASSERT_EQ(frames.size(), 2u);
    std::vector<std::uint8_t> rgb = framePixels(1, W, H, 3);
    // Swaps the first and third byte of each pixel to get the expected order. The first pixel of
    // frame 1 is written as 17, 78, 139 and must come back as 139, 78, 17.
    for (std::size_t i = 0; i < rgb.size(); i += 3) std::swap(rgb[i], rgb[i + 2]);
    EXPECT_EQ(frames[1]->getColorFormat(), ColorFormat::RGB);
    EXPECT_TRUE(samePixels(*frames[1], rgb));
}

TEST_F(VideoInputTest, RawVideoWithoutSidecarUsesTheCalibratedSize) {
    const std::string bin = path("data.bin");
    writeRawFrames(bin, 3, W, H, 1);
    VideoInputConfig config = configFor(bin);
    // With neither a sidecar nor a calibrated size the same bytes could be frames of many shapes,
    // so opening has to fail.
    EXPECT_THAT(errorOf([&] { createVideoInput(config); }),
        HasSubstr("Kelvaro error: Could not determine video dimensions for `" + bin + "`."));
    // The size is enough: without a sidecar the bytes are read as 8-bit gray, and the 7680 bytes
    // make three frames.
    config.imageWidth = W;
    config.imageHeight = H;
    std::unique_ptr<VideoInput> input = createVideoInput(config);
    const auto frames = readAll(*input);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(samePixels(*frames[2], framePixels(2, W, H, 1)));
}

TEST_F(VideoInputTest, BadSidecarsAreRefused) {
    // The message is a part of the expected error, not the whole of it.
    struct Case {
        nlohmann::json sidecar;
        std::string message;
    };
    const std::string bin = path("data.bin");
    const std::string sidecar = bin + ".json";
    writeRawFrames(bin, 2, W, H, 1);
    // Each case breaks one field: missing, of the wrong type, not an integer, negative, or far too
    // large, where 1 << 20 squared would be 2^40 pixels. The pixel format with extra option text
    // must not reach the ffmpeg command.
    const Case cases[] = {
        {{{"width", W}, {"height", H}, {"pixelFormat", "gray"}}, sidecar + ": Missing field `fps`."},
        {{{"height", H}, {"pixelFormat", "gray"}}, sidecar + ": Missing field `width`."},
        {{{"width", W}, {"height", H}, {"fps", 30}, {"pixelFormat", "yuv420p -vf x"}},
            "Unsupported pixel format `yuv420p -vf x`"},
        {{{"width", W}, {"height", H}, {"fps", "30"}, {"pixelFormat", "gray"}}, "`fps` must be a number"},
        {{{"width", W}, {"height", H}, {"fps", 30}, {"pixelFormat", 3}}, "`pixelFormat` must be a string"},
        {{{"width", 1 << 20}, {"height", 1 << 20}, {"fps", 30}, {"pixelFormat", "gray"}}, "Unusable video size"},
        {{{"width", -4}, {"height", H}, {"fps", 30}, {"pixelFormat", "gray"}}, "Unusable video size"},
        {{{"width", 2.5}, {"height", H}, {"fps", 30}, {"pixelFormat", "gray"}}, "must be integers"},
    };
    for (const Case &c : cases) {
        // Overwrites the sidecar of the case before; the raw file stays the same, so the sidecar
        // alone causes the error.
        writeSidecar(bin, c.sidecar);
        EXPECT_THAT(errorOf([&] { createVideoInput(configFor(bin)); }), HasSubstr(c.message)) << c.sidecar.dump();
    }
    // Cut or damaged: the error names the file.
    for (const char *text : {"{\"width\": 64,", "", "{\"width\": 64, \"height\": 4\x01}"}) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the file is opened for reading.
        std::ofstream(sidecar) << text;
        EXPECT_THAT(errorOf([&] { createVideoInput(configFor(bin)); }), HasSubstr(sidecar + ": Not valid JSON"))
            << text;
    }
}

TEST_F(VideoInputTest, EmptyVideoSaysItIsEmpty) {
    // A recording stopped before its first image reached the video.
    for (const char *name : {"data.mkv", "data2.mp4"}) {
        const std::string video = path(name);
        // Creates the file with no content.
        std::ofstream(video).close();
        ::testing::internal::CaptureStderr();
        const std::string error = errorOf([&] { createVideoInput(configFor(video)); });
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(error, HasSubstr("Video `" + video + "` is empty (0 bytes)"));
        // The exception says it all; the warning about missing resolution information must not be
        // printed as well.
        EXPECT_EQ(err, "");
    }
}

TEST_F(VideoInputTest, ShortFramesAreReportedAndNeverReadPast) {
    // A raw file cut inside its fourth frame: three frames, and a warning.
    const std::string bin = path("data.bin");
    writeRawFrames(bin, 3, W, H, 1);
    std::vector<std::uint8_t> half = framePixels(3, W, H, 1);
    // Leaves 1280 of the 2560 bytes; writeBytes() appends, so they follow the three whole frames.
    half.resize(half.size() / 2);
    writeBytes(bin, half);
    writeSidecar(bin, {{"width", W}, {"height", H}, {"fps", 30}, {"pixelFormat", "gray"}});
    ::testing::internal::CaptureStderr();
    std::unique_ptr<VideoInput> input = createVideoInput(configFor(bin));
    const auto frames = readAll(*input);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(samePixels(*frames[2], framePixels(2, W, H, 1)));
    // Frames are counted from 0, so the cut fourth frame is number 3.
    EXPECT_THAT(err, HasSubstr("Kelvaro WARN: Raw video `" + bin + "` ends inside frame 3 (1280 of 2560 bytes)"));

    // A decoder stream that stops inside a frame (here a filter halves the
    // frames): the partial frame is reported and the stream ends there.
    const std::string video = path("data.mkv");
    encodeGrayFfv1(video, 3, W, H);
    VideoInputConfig config = configFor(video);
    // The reader still expects 2560 bytes a frame, but the filter gives 1280. Three frames make
    // 3840 bytes: one full frame, then 1280 bytes inside frame 1.
    config.videoFilter = "crop=iw/2:ih:0:0";
    ::testing::internal::CaptureStderr();
    input = createVideoInput(config);
    const auto cropped = readAll(*input);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cropped.size(), 1u);
    EXPECT_THAT(err, HasSubstr("Kelvaro WARN: Video `" + video + "` ended inside frame 1 (1280 of 2560 bytes)"));
}

TEST_F(VideoInputTest, LosslessVideoDecodesFrameByFrameInEveryMode) {
    const std::string video = path("data.mkv");
    // FFV1 is lossless, so decoded frames can be compared byte by byte with the pixels written.
    encodeGrayFfv1(video, 6, W, H);
    std::vector<std::vector<std::shared_ptr<util::Bitmap>>> runs;
    for (int mode = 0; mode < 3; ++mode) {
        std::unique_ptr<VideoInput> input = openInMode(video, mode);
        double fps = 0;
        EXPECT_TRUE(input->getFps(fps));
        EXPECT_DOUBLE_EQ(fps, 30.0);
        ColorFormat format = ColorFormat::NONE;
        EXPECT_TRUE(input->getColorFormat(format));
        EXPECT_EQ(format, ColorFormat::GRAY);
        runs.push_back(readAll(*input));
        // Fatal, as the loop below reads six entries.
        ASSERT_EQ(runs.back().size(), 6u) << "mode " << mode;
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(samePixels(*runs.back()[i], framePixels(i, W, H, 1))) << "mode " << mode << " frame " << i;
        }
    }
}

// A frame the decoder does not deliver (as where a file is damaged) leaves its
// index without an image; every later frame keeps its own index, in every
// mode, also when indices are skipped.
TEST_F(VideoInputTest, AFrameTheVideoLacksGivesNoImageAndNoOtherFrameMoves) {
    const std::string video = path("data.mkv");
    // The filter drops frame 3 and "passthrough" keeps the times of the rest, so the file has
    // seven images and a gap in time where the eighth would be.
    encodeVideo(video, 8, W, H, "gray", 1, {"-vf", "select='not(eq(n,3))'", "-vsync", "passthrough", "-c:v", "ffv1"});
    for (int mode = 0; mode < 3; ++mode) {
        std::unique_ptr<VideoInput> input = openInMode(video, mode);
        const auto frames = readAll(*input);
        // The gap counts as an index of its own, so there are eight entries for seven images.
        ASSERT_EQ(frames.size(), 8u) << "mode " << mode;
        for (int i = 0; i < 8; ++i) {
            if (i == 3) {
                EXPECT_EQ(frames[i], nullptr) << "mode " << mode;
            } else {
                ASSERT_NE(frames[i], nullptr) << "mode " << mode << " frame " << i;
                EXPECT_TRUE(samePixels(*frames[i], framePixels(i, W, H, 1))) << "mode " << mode << " frame " << i;
            }
        }
        std::unique_ptr<VideoInput> skipping = openInMode(video, mode);
        EXPECT_TRUE(samePixels(*skipping->read(1), framePixels(1, W, H, 1)));
        // Jumps across the gap. Counting delivered images instead of using their times would give
        // frame 7 here, the image at position 6 of 0, 1, 2, 4, 5, 6, 7.
        EXPECT_TRUE(samePixels(*skipping->read(6), framePixels(6, W, H, 1))) << "mode " << mode;
    }
}

// A frame that comes again with the time of one before it (as one a recorder
// stored twice) is left out with a warning; the frames after it keep their
// own indices, in every mode.
TEST_F(VideoInputTest, AFrameThatComesAgainIsLeftOutAndNoOtherFrameMoves) {
    const std::string video = path("data.mkv");
    // Written frame 4 has the time of frame 3; frame k > 4 that of k - 1.
    encodeVideo(video, 9, W, H, "gray", 1, {"-vf", "setpts='N-gt(N,3)'", "-vsync", "passthrough", "-c:v", "ffv1"});
    for (int mode = 0; mode < 3; ++mode) {
        // Started before opening and read after the last frame, so the warning is caught whether
        // the mode decodes at opening or while reading.
        testing::internal::CaptureStderr();
        std::unique_ptr<VideoInput> input = openInMode(video, mode);
        const auto frames = readAll(*input);
        const std::string warnings = testing::internal::GetCapturedStderr();
        // Nine frames were written, but two share a time, which leaves indices 0 to 7.
        ASSERT_EQ(frames.size(), 8u) << "mode " << mode;
        for (int i = 0; i < 8; ++i) {
            ASSERT_NE(frames[i], nullptr) << "mode " << mode << " frame " << i;
            // Written frame 4 is the one left out, so index 4 holds written frame 5 and index 7
            // holds written frame 8.
            EXPECT_TRUE(samePixels(*frames[i], framePixels(i < 4 ? i : i + 1, W, H, 1)))
                << "mode " << mode << " frame " << i;
        }
        EXPECT_NE(warnings.find("frame 3 comes again"), std::string::npos) << warnings;
    }
}

// A frame whose bytes were damaged on disk: the lossless decoder finds a
// slice checksum wrong and hands out the frame with concealed pixels, and
// conceals that part again in the frames after it up to the next key frame.
// Those frames give no image; every other frame keeps its own image.
TEST_F(VideoInputTest, FramesSpoiledByAChecksumMismatchGiveNoImage) {
    constexpr int width = 160, height = 100, damagedFrame = 1;
    const std::string video = path("data.mkv");
    // "-g 4" makes frames 0 and 4 key frames, and "-slicecrc 1" stores the checksums that reveal
    // the damage.
    encodeVideo(video, 8, width, height, "gray", 1,
        {"-c:v", "ffv1", "-level", "3", "-g", "4", "-slices", "4", "-slicecrc", "1", "-threads", "1"});
    // Position and size of each packet, in file order ("size=..." and
    // "pos=..." lines, in ffprobe's order of fields).
    std::istringstream packets(util::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0",
        "-show_entries", "packet=pos,size", "-of", "default=noprint_wrappers=1", "file:" + video}));
    std::vector<std::pair<long long, long long>> spans; // (position, size)
    // The size line of a packet comes before its position line, so the size is kept until the
    // position completes the pair.
    long long size = -1;
    std::string line;
    while (std::getline(packets, line)) {
        if (line.rfind("size=", 0) == 0) size = std::stoll(line.substr(5));
        if (line.rfind("pos=", 0) == 0) spans.emplace_back(std::stoll(line.substr(4)), size);
    }
    // The damage below is placed by packet number, which holds only if there is one packet for
    // each frame.
    ASSERT_EQ(spans.size(), 8u);
    {
        // Opening for both input and output keeps the content; output alone would empty the file.
        // The block closes the stream, so the changes are on disk before decoding starts.
        std::fstream file(video, std::ios::in | std::ios::out | std::ios::binary);
        // The middle of the packet lies in the frame's data, away from its start.
        const long long middle = spans[damagedFrame].first + spans[damagedFrame].second / 2;
        for (long long i = middle; i < middle + 16; ++i) {
            file.seekg(i);
            const char byte = static_cast<char>(file.get() ^ 0x5a);
            // Reading moved the position past the byte, so it has to go back. A file stream also
            // needs a seek between reading and writing.
            file.seekp(i);
            file.put(byte);
        }
    }
    for (int mode = 0; mode < 3; ++mode) {
        testing::internal::CaptureStderr();
        std::unique_ptr<VideoInput> input = openInMode(video, mode);
        const auto frames = readAll(*input);
        // Closes the input while standard error is still captured, so log lines handled up to its
        // end are part of the text.
        input.reset();
        const std::string stderrText = testing::internal::GetCapturedStderr();
        ASSERT_EQ(frames.size(), 8u) << "mode " << mode;
        for (int i = 0; i < 8; ++i) {
            // Damage in frame 1 spoils 1, 2 and 3, each built on the one before. Frame 4 is a key
            // frame and starts afresh.
            if (i >= damagedFrame && i < 4) {
                EXPECT_EQ(frames[i], nullptr) << "mode " << mode << " frame " << i;
            } else {
                ASSERT_NE(frames[i], nullptr) << "mode " << mode << " frame " << i;
                EXPECT_TRUE(samePixels(*frames[i], framePixels(i, width, height, 1)))
                    << "mode " << mode << " frame " << i;
            }
        }
        // (The decoder may drop the damaged frame itself.)
        EXPECT_THAT(stderrText, HasSubstr("frame 3 is damaged (a checksum does not match); the frame has no image"));
    }
}

TEST(FfmpegArguments, DamagedFramesAreReadFromTheDecodersLog) {
    // The return value says whether the line reports damage, and known whether it also gives a
    // usable time. So 6.067 seconds become 6067000 microseconds, while a line without a time, or
    // with "nan", is still damage.
    long long microseconds = -1;
    bool known = false;
    EXPECT_TRUE(parseDamagedFrameLine("[ffv1 @ 0x559b233464c0] slice CRC mismatch 4CCA41CD!at 6.067000 seconds",
        microseconds, known));
    EXPECT_TRUE(known);
    EXPECT_EQ(microseconds, 6067000);
    EXPECT_TRUE(parseDamagedFrameLine("[ffv1 @ 0x1] slice CRC mismatch 12!", microseconds, known));
    EXPECT_FALSE(known);
    EXPECT_TRUE(parseDamagedFrameLine("[ffv1 @ 0x1] slice CRC mismatch 12!at nan seconds", microseconds, known));
    EXPECT_FALSE(known);
    // The second line has the right words but lacks the decoder's bracketed prefix, so it does not
    // count.
    for (const char *other : {"[metadata@kelvaro_frame_time @ 0x1] frame:0    pts:0   pts_time:0",
             "slice CRC mismatch 12!at 1.0 seconds", "[h264 @ 0x2] error while decoding MB 3 4", ""}) {
        EXPECT_FALSE(parseDamagedFrameLine(other, microseconds, known)) << other;
    }
}

// Lossy decoders conceal damage without a time: ffmpeg says so as the frame
// comes out, or that a packet gave no frame.
TEST(FfmpegArguments, DecodingDamageIsReadFromTheDecodersLog) {
    const struct {
        const char *line;
        bool damage;
        bool frameLost;
    } cases[] = {
        {"file:/rec/data.mkv: corrupt decoded frame in stream 0", true, false},
        {"[vist#0:0/h264 @ 0x1] corrupt decoded frame in stream 0", true, false},
        {"Error while decoding stream #0:0: Invalid data found when processing input", true, true},
        {"[h264 @ 0x2] error while decoding MB 3 4", false, false},
        {"[metadata@kelvaro_frame_time @ 0x1] frame:0    pts:0   pts_time:0", false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        // Starts as the opposite of the expected value, so the check below passes only if the call
        // sets it.
        bool frameLost = !c.frameLost;
        EXPECT_EQ(isDecodingDamageLine(c.line, frameLost), c.damage) << c.line;
        // For a line that is no damage the value of frameLost is left open.
        if (c.damage) EXPECT_EQ(frameLost, c.frameLost) << c.line;
    }
}

TEST(FfmpegArguments, DecodedFrameTimesAreReadFromTheDecodersLog) {
    FfmpegDecodeSettings settings;
    settings.path = "/rec/data.mkv";
    settings.frameTimes = true;
    settings.videoFilter = "hflip";
    settings.outputPixelFormat = "gray";
    const std::vector<std::string> arguments = ffmpegDecodeArguments(settings);
    const auto vf = std::find(arguments.begin(), arguments.end(), "-vf");
    ASSERT_NE(vf, arguments.end());
    // The caller's filter comes first. AVTB then makes the time unit a microsecond, the metadata
    // filters attach a key and print it with the frame's time, and setpts replaces the times by
    // frame numbers only after they were logged.
    EXPECT_EQ(*(vf + 1), "hflip,settb=AVTB,metadata=mode=add:key=kelvaro_frame_time:value=1,"
                         "metadata@kelvaro_frame_time=mode=print,setpts=N");
    const auto level = std::find(arguments.begin(), arguments.end(), "-loglevel");
    ASSERT_NE(level, arguments.end());
    // The metadata filter prints at the info level, so the "quiet" of the plain command would hide
    // the times.
    EXPECT_EQ(*(level + 1), "info");

    long long microseconds = -1;
    bool known = false;
    EXPECT_TRUE(util::parseDecodedFrameLine(
        "[metadata@kelvaro_frame_time @ 0x55dbe9dd8880] frame:2    pts:67000   pts_time:0.067", microseconds, known));
    EXPECT_TRUE(known);
    // The pts is already in microseconds: 67000 is the 0.067 seconds at the end of the line.
    EXPECT_EQ(microseconds, 67000);
    EXPECT_TRUE(util::parseDecodedFrameLine(
        "[metadata@kelvaro_frame_time @ 0x1] frame:0    pts:NOPTS   pts_time:NOPTS", microseconds, known));
    // A frame without a time is still a frame line and returns true; known alone tells that the
    // time is missing.
    EXPECT_FALSE(known);
    // The printed key follows each frame line, so accepting it too would count a frame twice.
    for (const char *other : {"[metadata@kelvaro_frame_time @ 0x1] kelvaro_frame_time=1",
             "[h264 @ 0x2] error while decoding MB 3 4, bytestream -5", "Stream mapping:", ""}) {
        EXPECT_FALSE(util::parseDecodedFrameLine(other, microseconds, known)) << other;
    }
}

TEST_F(VideoInputTest, PreloadStopsAtTheLimit) {
    const std::string video = path("data.mkv");
    encodeGrayFfv1(video, 6, W, H);
    VideoInputConfig config = configFor(video);
    config.preload = true;
    config.preloadLimit = 2;
    std::unique_ptr<VideoInput> input = createVideoInput(config);
    input->preload();
    // The limit is the last index that is loaded, so 2 gives three frames. Index 3 is in the
    // video, but reading it throws instead of giving the end marker.
    for (int i = 0; i <= 2; ++i) EXPECT_TRUE(samePixels(*input->read(i), framePixels(i, W, H, 1)));
    EXPECT_THROW(input->read(3), std::runtime_error);
}

TEST_F(VideoInputTest, CompressedVideoGivesTheAskedFormatAndIdenticalFramesTwice) {
    const std::string video = path("data.mp4");
    encodeH264(video, 5, W, H);
    std::vector<std::vector<std::uint8_t>> first;
    // Gray once and colour twice, so that the two colour runs can be compared with each other.
    for (bool rgb : {false, true, true}) {
        VideoInputConfig config = configFor(video);
        config.rgb = rgb;
        config.prefetch = true;
        std::unique_ptr<VideoInput> input = createVideoInput(config);
        const auto frames = readAll(*input);
        ASSERT_EQ(frames.size(), 5u);
        for (const auto &frame : frames) {
            EXPECT_EQ(frame->getWidth(), W);
            EXPECT_EQ(frame->getHeight(), H);
            EXPECT_EQ(frame->getColorFormat(), rgb ? ColorFormat::RGB : ColorFormat::GRAY);
        }
        if (!rgb) continue;
        std::vector<std::vector<std::uint8_t>> bytes;
        for (const auto &frame : frames) {
            const cv::Mat &m = frame->asMat();
            // Copies the pixels out, so that the first run can be compared after its input is
            // gone.
            bytes.emplace_back(m.data, m.data + m.total() * m.elemSize());
        }
        // H.264 is lossy here, so the frames are not compared with framePixels(); what must hold
        // is that a second decode gives the same bytes.
        if (first.empty()) {
            first = bytes;
        } else {
            EXPECT_TRUE(bytes == first) << "two decodes of one file differ";
        }
    }
}

TEST_F(VideoInputTest, RotationMetadataDoesNotReshapeFrames) {
    const std::string plain = path("plain.mkv");
    const std::string rotated = path("data.mp4");
    encodeH264(plain, 3, W, H);
    // Copies the encoded stream unchanged and adds a rotation tag, so both files hold the same
    // images.
    util::runCommand({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", "file:" + plain, "-c", "copy",
        "-metadata:s:v", "rotate=90", "file:" + rotated});
    std::unique_ptr<VideoInput> a = createVideoInput(configFor(plain));
    std::unique_ptr<VideoInput> b = createVideoInput(configFor(rotated));
    const auto expected = readAll(*a);
    const auto frames = readAll(*b);
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i]->getWidth(), W);
        // The largest difference is 0 only if all pixels agree. Had the tag been applied, the
        // frames would be 40x64.
        EXPECT_EQ(cv::norm(frames[i]->asMat(), expected[i]->asMat(), cv::NORM_INF), 0.0) << i;
    }
}

TEST_F(VideoInputTest, SixteenBitVideoStaysSixteenBit) {
    const std::string video = path("depth.mkv");
    encodeVideo(video, 3, W, H, "gray16le", 2, {"-c:v", "ffv1"});
    VideoInputConfig config = configFor(video);
    // Asking for colour must not reduce the samples to 8 bits or turn them into RGB.
    config.rgb = true;
    std::unique_ptr<VideoInput> input = createVideoInput(config);
    const auto frames = readAll(*input);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]->getColorFormat(), ColorFormat::GRAY16);
    EXPECT_TRUE(samePixels(*frames[1], framePixels(1, W, H, 2)));
}

TEST_F(VideoInputTest, AwkwardFolderNamesNeverReachAShell) {
    // In a shell, the $( ) and the backticks would run their touch commands, and the quotes and
    // the semicolon would split the path.
    const std::string awkward = path("a b 'q' \"d\" $(touch pwned) `touch pwned2`; x");
    ASSERT_TRUE(util::createDirectories(awkward));
    const std::string video = util::joinPath(awkward, "data.mkv");
    encodeGrayFfv1(video, 3, W, H);
    std::unique_ptr<VideoInput> input = createVideoInput(configFor(video));
    const auto frames = readAll(*input);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(samePixels(*frames[2], framePixels(2, W, H, 1)));
    // A file made by such a command would appear in the working directory; the test's own folder
    // is checked too.
    EXPECT_FALSE(util::fileReadable("pwned"));
    EXPECT_FALSE(util::fileReadable(path("pwned")));
}

TEST_F(VideoInputTest, OutputResolutionAndReset) {
    const std::string video = path("data.mkv");
    encodeGrayFfv1(video, 4, W, H);
    VideoInputConfig config = configFor(video);
    config.prefetch = true;
    std::unique_ptr<VideoInput> input = createVideoInput(config);
    // Set before the first read, so that frame 0 already comes out at 32x20. getResolution() below
    // still reports the 64x40 of the source.
    input->setOutputResolution(32, 20);
    std::shared_ptr<util::Bitmap> first = input->read(0);
    EXPECT_EQ(first->getWidth(), 32);
    EXPECT_EQ(first->getHeight(), 20);
    int width = 0, height = 0;
    input->getResolution(width, height);
    EXPECT_EQ(width, W);
    EXPECT_EQ(height, H);
    // Moves past the first frame, so that reset() really has to go back.
    input->read(1);
    // clone() copies the pixels; a plain cv::Mat would share them with the bitmap and change along
    // with it.
    const cv::Mat kept = first->asMat().clone();
    input->reset();
    std::shared_ptr<util::Bitmap> again = input->read(0);
    EXPECT_EQ(cv::norm(again->asMat(), kept, cv::NORM_INF), 0.0);
    // The bitmap handed out before the reset is untouched.
    EXPECT_EQ(cv::norm(first->asMat(), kept, cv::NORM_INF), 0.0);
}

TEST_F(VideoInputTest, UnopenableSourcesGiveTheirErrors) {
    VideoInputConfig missing = configFor(path("nothing.mp4"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { createVideoInput(missing); }), "Kelvaro error: Could not open video: " + missing.path);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
        HasSubstr("Kelvaro WARN: Failed to extract resolution information from video."));

    // The file does not exist, yet the error is about the build, so the switch is checked before
    // the file is looked for.
    VideoInputConfig noFfmpeg = configFor(path("data.mkv"));
    noFfmpeg.useFfmpeg = false;
    EXPECT_EQ(errorOf([&] { createVideoInput(noFfmpeg); }), "Kelvaro error: Only ImageReader is supported in this build.");

    // For an image folder the error names the first frame's file, as the reader starts from number
    // 0.
    VideoInputConfig noFolder = configFor(path("frames1"));
    noFolder.imageFolder = true;
    EXPECT_EQ(errorOf([&] { createVideoInput(noFolder); }),
        "Kelvaro error: No such file " + path("frames1") + "/00000000.png");
}

// A missing, unreadable or odd-sized file is a frame without an image, named
// on standard error; the files after it are read on.
TEST_F(VideoInputTest, PngFoldersReadAsGrayOrGray16AndGiveNoImageForABadFile) {
    const std::string eight = path("frames1");
    const std::string sixteen = path("frames2");
    util::createDirectories(eight);
    util::createDirectories(sixteen);
    // File 3 is left out; file 5 gets half the width and file 6 is damaged below. Those three have
    // to come back as null among eight frames.
    for (int i : {0, 1, 2, 4, 6, 7}) writePng8(eight, i, W, H);
    writePng8(eight, 5, W / 2, H);
    writePng8(eight, 5000, W, H); // a stray file far beyond the sequence is no frame of it
    for (int i : {0, 1}) writePng16(sixteen, i, W, H);
    const std::string broken = util::joinPath(eight, "00000006.png");
    std::vector<unsigned char> bytes;
    lodepng::load_file(bytes, broken);
    // Damages 16 bytes in the middle, which leaves the header intact, so the file fails in
    // decoding and not by its size.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16; ++i) bytes[i] ^= 0x5a;
    lodepng::save_file(bytes, broken);

    VideoInputConfig config = configFor(eight);
    config.imageFolder = true;
    for (const bool prefetch : {false, true}) {
        config.prefetch = prefetch;
        std::unique_ptr<VideoInput> input = createVideoInput(config);
        ColorFormat format = ColorFormat::NONE;
        EXPECT_TRUE(input->getColorFormat(format));
        EXPECT_EQ(format, ColorFormat::GRAY);
        double fps = 0;
        // A folder of images holds no frame rate.
        EXPECT_FALSE(input->getFps(fps));
        ::testing::internal::CaptureStderr();
        const auto frames = readAll(*input);
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(frames.size(), 8u);
        for (int i : {3, 5, 6}) EXPECT_EQ(frames[i], nullptr) << i;
        for (int i : {0, 1, 2, 4, 7}) {
            const std::vector<std::uint8_t> rgba = framePixels(i, W, H, 4);
            cv::Mat gray;
            // The expected gray is made with OpenCV's own conversion from the RGBA pixels. The
            // const_cast is needed because cv::Mat takes a mutable pointer; the pixels are only
            // read.
            cv::cvtColor(cv::Mat(H, W, CV_8UC4, const_cast<std::uint8_t *>(rgba.data())), gray, cv::COLOR_RGBA2GRAY);
            ASSERT_NE(frames[i], nullptr) << i;
            EXPECT_EQ(cv::norm(frames[i]->asMat(), gray, cv::NORM_INF), 0.0) << i;
        }
        EXPECT_THAT(warnings, HasSubstr("Kelvaro WARN: PNG frame `" + eight + "/00000003.png` is missing"));
        EXPECT_THAT(warnings, HasSubstr("Kelvaro WARN: PNG frame `" + eight + "/00000005.png` is 32x40, not 64x40"));
        EXPECT_THAT(warnings, HasSubstr("Kelvaro WARN: PNG frame `" + eight + "/00000006.png`: decode() error "));
    }

    config.path = sixteen;
    std::unique_ptr<VideoInput> input = createVideoInput(config);
    const auto deep = readAll(*input);
    ASSERT_EQ(deep.size(), 2u);
    EXPECT_EQ(deep[1]->getColorFormat(), ColorFormat::GRAY16);
    // framePixels wrote big-endian samples: byte pairs come back swapped.
    const std::vector<std::uint8_t> bigEndian = framePixels(1, W, H, 2);
    const cv::Mat &m = deep[1]->asMat();
    // Row 3, column 5 starts at byte (3 * 64 + 5) * 2 = 394. The bytes there are 47 and 108, so
    // the sample is 47 * 256 + 108 = 12140.
    EXPECT_EQ(m.at<std::uint16_t>(3, 5), std::uint16_t(bigEndian[(3 * W + 5) * 2] << 8 | bigEndian[(3 * W + 5) * 2 + 1]));
}

TEST_F(VideoInputTest, PngHeaderSizeIsCheckedBeforeDecoding) {
    const std::string frames = path("frames1");
    util::createDirectories(frames);
    writePng8(frames, 0, 4, 4);
    // Rewrite the header to claim 100000 x 100000 pixels, with a valid CRC.
    const std::string file = util::joinPath(frames, "00000000.png");
    std::vector<unsigned char> png;
    lodepng::load_file(png, file);
    // The signature and the header chunk take 33 bytes, so the offsets used below lie inside the
    // file.
    ASSERT_GT(png.size(), 33u);
    // Width is at byte 16 and height at byte 20, both big-endian; 00 01 86 a0 is 100000.
    for (int field : {16, 20}) {
        png[field] = 0, png[field + 1] = 0x01, png[field + 2] = 0x86, png[field + 3] = 0xa0;
    }
    // The checksum covers the four bytes of the chunk's type and its 13 data bytes, 17 from byte
    // 12. Left as it was, it could make the file fail for a bad checksum and not for its size.
    const unsigned crc = lodepng_crc32(&png[12], 17);
    // Stores the checksum at bytes 29 to 32, highest byte first.
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    lodepng::save_file(png, file);
    VideoInputConfig config = configFor(frames);
    config.imageFolder = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { createVideoInput(config); }), "Kelvaro error: Could not open video: " + frames);
    // The size claims 10^10 pixels, so it has to be refused from the header, before memory is
    // reserved for the image.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("unusable size 100000x100000"));
}

TEST_F(VideoInputTest, FindVideoFileOrder) {
    // Starts true to show that the call sets it to false when it finds nothing.
    bool imageFolder = true;
    EXPECT_EQ(findVideoFile(folder, 0, imageFolder), "");
    EXPECT_FALSE(imageFolder);
    std::ofstream(path("data.mkv")) << "x";
    std::ofstream(path("data.mp4")) << "x";
    // With both present, mp4 is taken before mkv.
    EXPECT_EQ(findVideoFile(folder, 0, imageFolder), path("data.mp4"));
    std::ofstream(path("data2.bin")) << "x";
    // Camera 0 has no number in its file name and camera 1 has 2, so the number is the index plus
    // one.
    EXPECT_EQ(findVideoFile(folder, 1, imageFolder), path("data2.bin"));
    util::createDirectories(path("frames3"));
    // An empty folder does not count; it becomes a source once it holds a frame.
    EXPECT_EQ(findVideoFile(folder, 2, imageFolder), "");
    writePng8(path("frames3"), 0, 4, 4);
    EXPECT_EQ(findVideoFile(folder, 2, imageFolder), path("frames3"));
    EXPECT_TRUE(imageFolder);
    std::ofstream(path("data3.ts")) << "x";
    // A video file wins over an image folder of the same camera, and the flag goes back to false
    // with it.
    EXPECT_EQ(findVideoFile(folder, 2, imageFolder), path("data3.ts"));
    EXPECT_FALSE(imageFolder);
}

} // namespace video_input_test
