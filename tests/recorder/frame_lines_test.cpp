/*
 * Exercises the recorder by writing short sessions to a temporary folder and comparing what lands
 * on disk with exact expected text and bytes. One session yields a JSON-lines file with a line per
 * frame call, one raw image file per stream, a small JSON sidecar describing each raw file, and
 * descriptor files when a frame carries them. The recorder usually lives in an inner block, so its
 * destructor has run before the files are read back; one raw video test reads them while the
 * recorder is still open. The later tests drive the video writer directly and, where ffmpeg is
 * available, replay its files to check pixels and frame rate.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "recorder/video_recorder.hpp"
#include "replay/video_input.hpp"
#include "support/synthetic_sequence.hpp"
#include "tests/recorder/recording_files.hpp"
#include "tests/util/temp_dir.hpp"
#include "util/command.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace frame_lines_test {

using kelvaro_recording_test::readAll;
using kelvaro_recording_test::readRecords;
using nlohmann::json;

// With this flag the images go uncompressed to data.bin, data2.bin and so on, so tests can compare
// exact bytes and need no ffmpeg. The test about a missing ffmpeg uses default parameters instead.
odometry::Parameters rawFrameParameters() {
    odometry::Parameters parameters;
    parameters.odometry.recordRawFrames = true;
    return parameters;
}

std::unique_ptr<recorder::Recorder> rawRecorder(const std::string &folder) {
    return recorder::Recorder::build(folder, rawFrameParameters(), "data.jsonl");
}

// The frame borrows the vector's memory, so the vector must outlive each recording call that gets
// the frame. Fields not set here, such as stride, dataSize and extraData, keep their defaults, and
// some tests override them or rely on that.
InputFrame grayFrame(const std::vector<std::uint8_t> &pixels, int width, int height) {
    InputFrame frame;
    frame.data = pixels.data();
    frame.width = width;
    frame.height = height;
    frame.colorFormat = ColorFormat::GRAY;
    return frame;
}

// Records one second of rendered images and checks that data.bin is their plain concatenation in
// order, with no header or padding between frames.
TEST(RecorderFrames, RawGrayRecordingOfARenderedSession) {
    kelvaro_test::TempDir dir;
    odometry::Parameters parameters;
    test::SequenceSettings settings;
    settings.cameraCount = 1;
    settings.duration = 1.0;
    test::SyntheticSequence sequence(settings, parameters);
    std::vector<std::string> expectedPixels;
    {
        auto rec = rawRecorder(dir.path());
        for (int k = 0; k < sequence.frameCount(); ++k) {
            const cv::Mat image = sequence.render(k)[0];
            // The copy below takes total() bytes in one run. That is right only if the rows have
            // no gaps and a pixel is one byte, since total() counts pixels rather than bytes.
            ASSERT_TRUE(image.isContinuous());
            expectedPixels.emplace_back(reinterpret_cast<const char *>(image.data), image.total());
            const recorder::Intrinsics intrinsics{400, 400, 319.5, 199.5};
            rec->recordMonoFrame(sequence.frameTime(k), image.cols, image.rows, image.data, &intrinsics,
                ColorFormat::GRAY, 30.0);
        }
    }
    const std::string raw = readAll(dir / "data.bin");
    // 256000 is 640 * 400 at one byte per pixel, so frame k starts at byte 256000 * k; frame 2,
    // for example, starts at 512000.
    ASSERT_EQ(raw.size(), 256000u * expectedPixels.size());
    for (std::size_t k = 0; k < expectedPixels.size(); ++k) {
        ASSERT_EQ(raw.compare(256000 * k, 256000, expectedPixels[k]), 0) << "frame " << k;
    }
    EXPECT_EQ(readAll(dir / "data.bin.json"), "{\"fps\":30,\"height\":400,\"pixelFormat\":\"gray\",\"width\":640}\n");
    const auto records = readRecords(dir.path());
    ASSERT_EQ(records.size(), expectedPixels.size());
    // The whole line is compared as text. The JSON library sorts object keys, which fixes their
    // order, and the expected time passes through the same library so that its digits match.
    EXPECT_EQ(records[1].dump(),
        "{\"frames\":[{\"cameraInd\":0,\"cameraParameters\":{\"focalLengthX\":400.0,\"focalLengthY\":400.0,"
        "\"principalPointX\":319.5,\"principalPointY\":199.5},\"colorFormat\":\"gray\",\"height\":400,\"width\":640}],"
        "\"number\":1,\"time\":" +
            json(sequence.frameTime(1)).dump() + "}");
}

// Four calls give five lines. The image, the features, the stereo pair and the frame set take
// numbers 0 to 3, while the line for the refused image has no number and uses none up.
TEST(RecorderFrames, FrameNumbersCountFramesLinesOfEveryKind) {
    kelvaro_test::TempDir dir;
    std::vector<std::uint8_t> pixels(8 * 6, 100), otherSize(4 * 4, 1);
    {
        auto rec = rawRecorder(dir.path());
        rec->recordMonoFrame(1, 8, 6, pixels.data(), nullptr, ColorFormat::GRAY, 30);
        const MonocularFeature feature{5, 1.5f, 2.5f};
        rec->recordMonoFeatures(2, 8, 6, &feature, 1);
        // A later image of another size on stream 0 is refused, never read
        // past its end.
        rec->recordStereoFrame(3, 4, 4, otherSize.data(), otherSize.data(), nullptr, nullptr, ColorFormat::GRAY, 30);
        const InputFrame frames[1] = {grayFrame(pixels, 8, 6)};
        rec->recordFrameSet(InputFrameSet{frames, 1, 4.0, 0}, 30);
    }
    const auto records = readRecords(dir.path());
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0]["number"], 0);
    EXPECT_EQ(records[1]["number"], 1);
    EXPECT_EQ(records[2].dump(), R"({"droppedFrame":true,"time":3.0})");
    EXPECT_EQ(records[3]["number"], 2);
    EXPECT_EQ(records[3]["frames"][0]["missingBitmap"], true);
    // This number belongs to the element and is counted apart from the line: it is 0 here although
    // the line itself is number 2.
    EXPECT_EQ(records[3]["frames"][0]["number"], 0);
    EXPECT_EQ(records[3]["frames"][1]["colorFormat"], "gray");
    EXPECT_EQ(records[4]["number"], 3);
    // Stream 0 holds two 8x6 images, from the first call and the frame set, which makes 96 bytes.
    // The refused 4x4 left image adds nothing, yet its right partner is the first image of stream
    // 1 and is kept there as 16 bytes.
    EXPECT_EQ(readAll(dir / "data.bin").size(), 2u * 8 * 6);
    EXPECT_EQ(readAll(dir / "data2.bin").size(), 4u * 4);
}

TEST(RecorderFrames, ElementsCarryNothingFromEarlierLines) {
    kelvaro_test::TempDir dir;
    {
        auto rec = rawRecorder(dir.path());
        const MonocularFeature feature{5, 1.5f, 2.5f};
        const recorder::Intrinsics intrinsics{300, 300, 10, 10};
        rec->recordMonoFrame(1, 8, 6, &feature, 1, nullptr, &intrinsics, ColorFormat::GRAY, 30);
        // A zero width and height with no image must leave both size keys out of the line, not
        // write them as 0.
        rec->recordMonoFrame(2, 0, 0, nullptr, nullptr, ColorFormat::GRAY, 30);
        // One stereo feature is split over two elements with the same id: the point (10, 20) goes
        // to camera 0 and (30, 40) to camera 1.
        const StereoFeature stereo{1, 10, 20, 30, 40};
        rec->recordStereoFeatures(3, 8, 6, &stereo, 1);
    }
    const auto records = readRecords(dir.path());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["frames"][0].dump(),
        R"({"cameraInd":0,"cameraParameters":{"focalLengthX":300.0,"focalLengthY":300.0,"principalPointX":10.0,"principalPointY":10.0},"features":[{"id":5,"point":[1.5,2.5]}],"height":6,"missingBitmap":true,"width":8})");
    EXPECT_EQ(records[1]["frames"][0].dump(), R"({"cameraInd":0,"missingBitmap":true})");
    EXPECT_EQ(records[2]["frames"].dump(),
        R"([{"cameraInd":0,"features":[{"id":1,"point":[10.0,20.0]}],"height":6,"missingBitmap":true,"width":8},{"cameraInd":1,"features":[{"id":1,"point":[30.0,40.0]}],"height":6,"missingBitmap":true,"width":8}])");
}

// Depth is stream 0 and the gray image is stream 1 in both kinds of depth call, and each element
// carries its own number beside the line's number.
TEST(RecorderFrames, DepthLinesAndPerStreamNumbers) {
    kelvaro_test::TempDir dir;
    std::vector<std::uint8_t> gray(4 * 4, 1), depth(2 * 4 * 4, 2), smallDepth(2 * 2 * 2, 3);
    const MonocularFeature feature{9, 1.0f, 2.0f};
    {
        auto rec = rawRecorder(dir.path());
        for (int k = 0; k < 2; ++k) {
            rec->recordStereoDepthFrame(k, 4, 4, &feature, 1, depth.data(), ColorFormat::GRAY16, gray.data(), nullptr,
                ColorFormat::GRAY, 0.001, 30);
        }
        // No depth image is passed here, only its 2x2 size and scale. The line must still say
        // hasDepth and give the depth size, but with colour format "none" and missingBitmap set.
        // The null feature pointer with count 0 becomes an empty list, not an absent key.
        rec->recordUnalignedStereoDepth(
            2, 4, 4, nullptr, 0, 2, 2, nullptr, ColorFormat::GRAY16, 0.002, gray.data(), ColorFormat::GRAY, 30);
    }
    const auto records = readRecords(dir.path());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].dump(),
        R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,"features":[{"id":9,"point":[1.0,2.0]}],"hasDepth":true,"height":4,"number":1,"type":"depth","width":4},{"cameraInd":1,"colorFormat":"gray","height":4,"number":1,"width":4}],"number":1,"time":1.0})");
    EXPECT_EQ(records[2].dump(),
        R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"none","depthHeight":2,"depthScale":0.002,"depthWidth":2,"features":[],"hasDepth":true,"height":4,"missingBitmap":true,"number":2,"type":"depth","width":4},{"cameraInd":1,"colorFormat":"gray","height":4,"number":2,"width":4}],"number":2,"time":2.0})");
    // Only the two aligned calls supplied depth, at 2 bytes for each of 16 pixels, so the file has
    // 64 bytes. The third depth element is still number 2, so that number is no index into the
    // images of the file. The gray stream got an image from all three calls, 48 bytes.
    EXPECT_EQ(readAll(dir / "data.bin").size(), 2u * 32);
    EXPECT_EQ(readAll(dir / "data2.bin").size(), 3u * 16);
}

// Separates an image that is absent from one that is refused. A null image only sets
// missingBitmap, while a refused one also adds a droppedFrame line before the line of its set.
// Three sets and two refusals make five lines.
TEST(RecorderFrames, FrameSetMissingImagesAndRefusedImages) {
    kelvaro_test::TempDir dir;
    std::vector<std::uint8_t> a(4 * 4, 1), c(4 * 4, 3), wide(6 * 4, 9);
    {
        auto rec = rawRecorder(dir.path());
        InputFrame frames[3] = {grayFrame(a, 4, 4), grayFrame(a, 4, 4), grayFrame(c, 4, 4)};
        frames[1].data = nullptr;
        frames[2].exposureTimeSeconds = 0.01f;
        rec->recordFrameSet(InputFrameSet{frames, 3, 1.0, 0}, 30);
        frames[1].data = a.data();
        frames[2] = grayFrame(wide, 6, 4); // stream 2 was made for 4x4
        rec->recordFrameSet(InputFrameSet{frames, 3, 2.0, 0}, 30);
        frames[2] = grayFrame(c, 4, 4);
        frames[2].stride = 2; // shorter than a row: unusable
        rec->recordFrameSet(InputFrameSet{frames, 3, 3.0, 0}, 30);
    }
    const auto records = readRecords(dir.path());
    ASSERT_EQ(records.size(), 5u);
    // The exposure is a float, so 0.01f widens to the double 0.009999999776482582 in the text.
    // Elements 0 and 1 lack the key because they were written before the first non-zero exposure
    // turned up in element 2.
    EXPECT_EQ(records[0].dump(),
        R"({"frames":[{"cameraInd":0,"height":4,"missingBitmap":false,"width":4},{"cameraInd":1,"height":4,"missingBitmap":true,"width":4},{"cameraInd":2,"exposureTimeSeconds":0.009999999776482582,"height":4,"missingBitmap":false,"width":4}],"number":0,"time":1.0})");
    EXPECT_EQ(records[1].dump(), R"({"droppedFrame":true,"time":2.0})");
    EXPECT_EQ(records[2]["frames"][2]["missingBitmap"], true);
    // The line reports the size the caller gave, even though the image was refused for that very
    // size.
    EXPECT_EQ(records[2]["frames"][2]["width"], 6);
    EXPECT_EQ(records[2]["frames"][0]["exposureTimeSeconds"], 0.0); // once written, always written
    EXPECT_EQ(records[3].dump(), R"({"droppedFrame":true,"time":3.0})");
    EXPECT_EQ(records[4]["frames"][2]["missingBitmap"], true);
    // Stream 0 took an image from each set. Stream 1 missed the first set, where its data was
    // null, and stream 2 kept just the first image, as the next two were refused. At 16 bytes an
    // image this gives 48, 32 and 16 bytes.
    EXPECT_EQ(readAll(dir / "data.bin").size(), 3u * 16);
    EXPECT_EQ(readAll(dir / "data2.bin").size(), 2u * 16);
    EXPECT_EQ(readAll(dir / "data3.bin").size(), 1u * 16);
}

TEST(RecorderFrames, FreakDescriptorFilesAndTheirPaths) {
    kelvaro_test::TempDir dir;
    std::vector<std::uint8_t> pixels(4 * 4, 1);
    std::vector<InputFreakFeature> features(3);
    for (std::size_t i = 0; i < features.size(); ++i) {
        // Each feature gets its own fill value, 1, 2 and 3, so a read at a wrong record offset is
        // noticed.
        std::memset(features[i].descriptor, int(i + 1), 64);
        features[i].x = 1.5f + i;
        features[i].y = 2.5f;
        features[i].attribute1 = 0.75f;
        features[i].attributeBytes[0] = 11;
        features[i].attributeBytes[1] = 200;
        features[i].size = 7;
    }
    const InputFreakFeatures freak{features.data(), features.size()};
    {
        auto rec = rawRecorder(dir.path());
        for (int line = 0; line < 3; ++line) rec->recordMonoFrame(line, 4, 4, nullptr, nullptr, ColorFormat::GRAY, 30);
        InputFrame frames[2] = {grayFrame(pixels, 4, 4), grayFrame(pixels, 4, 4)};
        frames[1].extraData = &freak;
        frames[1].extraDataType = InputFrame::EXTRA_DATA_FREAK_FEATURES;
        frames[0].extraData = &freak;
        frames[0].extraDataType = 3; // not descriptors
        rec->recordFrameSet(InputFrameSet{frames, 2, 10.0, 0}, 30);
        // With no descriptors on the last set, the key remains on both elements but holds an empty
        // path.
        frames[1].extraData = nullptr;
        rec->recordFrameSet(InputFrameSet{frames, 2, 11.0, 0}, 30);
    }
    const std::string file = readAll(dir / "freak2/00000003.bin");
    // A record has 78 bytes, as the layout string 64BfffBB says: 64 descriptor bytes, three 4-byte
    // floats and two single bytes. The floats thus start at offset 64 and the last two bytes sit
    // at 76 and 77.
    ASSERT_EQ(file.size(), 3u * 78);
    EXPECT_EQ(static_cast<std::uint8_t>(file[78 + 10]), 2);
    float x;
    // Record 1 has x = 1.5 + 1 = 2.5. The bytes are copied out because a char buffer gives no
    // promise of float alignment at this offset.
    std::memcpy(&x, file.data() + 78 + 64, 4);
    EXPECT_EQ(x, 2.5f);
    EXPECT_EQ(static_cast<std::uint8_t>(file[76]), 11);
    EXPECT_EQ(static_cast<std::uint8_t>(file[77]), 200);
    EXPECT_FALSE(util::isDirectory(dir / "freak1"));
    // Both sides are parsed before comparing, so spacing and key order in info.json do not matter.
    EXPECT_EQ(json::parse(readAll(dir / "info.json")),
        json::parse(R"({"data":[{"name":"freak1/","binary layout":"64BfffBB"}]})"));
    const auto records = readRecords(dir.path());
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[3]["frames"][1]["descriptorPath"], "freak2/00000003.bin");
    EXPECT_FALSE(records[3]["frames"][0].contains("descriptorPath")); // the key starts at frame 1
    EXPECT_EQ(records[4]["frames"][0]["descriptorPath"], "");
    EXPECT_EQ(records[4]["frames"][1]["descriptorPath"], "");
}

// A plain file already has the name of the descriptor folder, so the folder cannot be made. The
// recorder must report this on stderr and still write the frame line, without a path to a file
// that does not exist.
TEST(RecorderFrames, UnwritableDescriptorFileLeavesNoPath) {
    kelvaro_test::TempDir dir;
    dir.write("freak1", "a file where the folder should be");
    std::vector<std::uint8_t> pixels(4 * 4, 1);
    InputFreakFeature feature{};
    const InputFreakFeatures freak{&feature, 1};
    // The capture starts before the recorder is built and ends after it is destroyed, so messages
    // from closing are included too.
    testing::internal::CaptureStderr();
    {
        auto rec = rawRecorder(dir.path());
        InputFrame frame = grayFrame(pixels, 4, 4);
        frame.extraData = &freak;
        frame.extraDataType = InputFrame::EXTRA_DATA_FREAK_FEATURES;
        rec->recordFrameSet(InputFrameSet{&frame, 1, 1.0, 0}, 30);
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Kelvaro ERROR: "), std::string::npos);
    const auto records = readRecords(dir.path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0]["frames"][0].contains("descriptorPath"));
}

// grayFrame sets no dataSize, so after the format is changed to H264 the length of the encoded
// data is unknown. The image is dropped with a warning, the frame line still follows, and no
// encoded video file may be created.
TEST(RecorderFrames, EncodedFrameWithoutSizeIsDropped) {
    kelvaro_test::TempDir dir;
    std::vector<std::uint8_t> bytes(16, 0);
    testing::internal::CaptureStderr();
    {
        auto rec = rawRecorder(dir.path());
        InputFrame frame = grayFrame(bytes, 4, 4);
        frame.colorFormat = ColorFormat::H264;
        rec->recordFrameSet(InputFrameSet{&frame, 1, 1.0, 0}, 30);
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Kelvaro WARN: Data is encoded video, yet dataSize is zero, cannot record video!"),
        std::string::npos);
    const auto records = readRecords(dir.path());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["droppedFrame"], true);
    EXPECT_EQ(records[1]["frames"][0]["missingBitmap"], true);
    EXPECT_FALSE(util::fileReadable(dir / "data.ts"));
    EXPECT_FALSE(util::fileReadable(dir / "data.h264"));
}

// Uses default parameters, so the images need ffmpeg, and hides ffmpeg by pointing PATH at an
// empty folder. The recording calls must not throw, and each frame must still leave its line.
TEST(RecorderFrames, VideoTroubleLosesImagesNotTheSession) {
    kelvaro_test::TempDir dir, emptyBin;
    const char *oldPath = std::getenv("PATH");
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable. PATH is put back before the first ASSERT, so a failing check cannot leave
    // later tests with the empty folder.
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", emptyBin.path().c_str(), 1); // no ffmpeg to be found
    std::vector<std::uint8_t> pixels(4 * 4 * 4, 1);
    testing::internal::CaptureStderr();
    {
        auto rec = recorder::Recorder::build(dir.path(), odometry::Parameters(), "data.jsonl");
        for (int k = 0; k < 3; ++k) {
            EXPECT_NO_THROW(rec->recordMonoFrame(k, 4, 4, pixels.data(), nullptr, ColorFormat::GRAY, 30));
        }
    }
    ::setenv("PATH", savedPath.c_str(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string message = "Recording requires `ffmpeg` to be installed.";
    ASSERT_NE(err.find(message), std::string::npos) << err;
    // The second search starts one character after the first hit, so it finds nothing only if the
    // message appears once, although three frames failed.
    EXPECT_EQ(err.find(message, err.find(message) + 1), std::string::npos) << "reported once: " << err;
    const auto records = readRecords(dir.path());
    ASSERT_EQ(records.size(), 6u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(records[2 * k]["droppedFrame"], true);
        EXPECT_EQ(records[2 * k + 1]["frames"][0]["missingBitmap"], true);
    }
}

// Calls the raw writer directly. An unsupported format throws, whereas a null mono image just
// returns false and creates no file.
TEST(RawVideoRecorder, FormatsRulesAndSidecars) {
    kelvaro_test::TempDir dir;
    // 32 bytes cover a 4x2 image at 4 bytes per pixel, the largest format passed below, so the
    // smaller formats can share the buffer.
    std::vector<std::uint8_t> pixels(4 * 2 * 4, 5);
    {
        auto video = recorder::VideoRecorder::buildBinary(dir.path(), false);
        try {
            video->recordMono(4, 2, pixels.data(), ColorFormat::BGR, 30);
            FAIL();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Kelvaro error: Unsupported recorder color format 5");
        }
        EXPECT_THROW(video->recordDepth(4, 2, pixels.data(), ColorFormat::RGB, 3, 30), std::runtime_error);
        // Stream index 1 is written to data2.bin, and index 2 in the next call to data3.bin.
        EXPECT_TRUE(video->recordStream(4, 2, pixels.data(), ColorFormat::RGBA, false, 25.5, 1, 0));
        EXPECT_TRUE(video->recordDepth(4, 2, pixels.data(), ColorFormat::GRAY16, 2, 25.5));
        EXPECT_FALSE(video->recordMono(4, 2, nullptr, ColorFormat::GRAY, 30));
        const auto rgbd = video->recordRgbd(4, 2, 4, 2, pixels.data(), nullptr, ColorFormat::RGB, ColorFormat::GRAY16, 30);
        EXPECT_TRUE(rgbd[0] && rgbd[1]);
    }
    // The sidecar uses its own format names: RGBA appears as rgb32 and GRAY16 as gray16le.
    EXPECT_EQ(readAll(dir / "data2.bin.json"), "{\"fps\":25.5,\"height\":2,\"pixelFormat\":\"rgb32\",\"width\":4}\n");
    EXPECT_EQ(readAll(dir / "data2.bin").size(), 32u);
    EXPECT_EQ(readAll(dir / "data3.bin.json"), "{\"fps\":25.5,\"height\":2,\"pixelFormat\":\"gray16le\",\"width\":4}\n");
    EXPECT_FALSE(util::fileReadable(dir / "data.bin"));
    EXPECT_FALSE(util::fileReadable(dir / "data.bin.json"));

    kelvaro_test::TempDir depthOnlyDir;
    {
        // With the second argument true, the mono call still returns true but leaves no data.bin,
        // while the depth image is written as usual.
        auto video = recorder::VideoRecorder::buildBinary(depthOnlyDir.path(), true);
        EXPECT_TRUE(video->recordMono(4, 2, pixels.data(), ColorFormat::GRAY, 30));
        EXPECT_TRUE(video->recordDepth(4, 2, pixels.data(), ColorFormat::GRAY16, 1, 30));
    }
    EXPECT_FALSE(util::fileReadable(depthOnlyDir / "data.bin"));
    EXPECT_TRUE(util::fileReadable(depthOnlyDir / "data2.bin"));
}

// A program killed while recording never closes its raw video: what it
// recorded up to then must be on disk with the description of its format,
// and replay as recorded.
TEST(RawVideoRecorder, ImagesAndTheirDescriptionAreOnDiskBeforeTheEnd) {
    struct Case {
        ColorFormat format;
        int bytesPerPixel;
        const char *description;
    };
    // A 5-pixel row has 5 bytes in gray and 15 in RGB, neither a multiple of 4, so padding rows to
    // that boundary would show up in the file size.
    const Case cases[] = {
        {ColorFormat::GRAY, 1, "{\"fps\":30,\"height\":3,\"pixelFormat\":\"gray\",\"width\":5}\n"},
        {ColorFormat::RGB, 3, "{\"fps\":30,\"height\":3,\"pixelFormat\":\"rgb24\",\"width\":5}\n"},
    };
    for (const Case &c : cases) {
        // The folder is declared before the recorder and the replay input, so it is destroyed
        // after both of them.
        kelvaro_test::TempDir dir;
        auto video = recorder::VideoRecorder::buildBinary(dir.path(), false);
        const std::size_t bytes = 5 * 3 * static_cast<std::size_t>(c.bytesPerPixel);
        for (int n = 0; n < 3; ++n) {
            // The three images are filled with 10, 50 and 90, so a lost, repeated or swapped image
            // is caught on replay.
            const std::vector<std::uint8_t> pixels(bytes, static_cast<std::uint8_t>(40 * n + 10));
            ASSERT_TRUE(video->recordMono(5, 3, pixels.data(), c.format, 30));
        }
        // The recorder is still open, as in a killed program.
        EXPECT_EQ(readAll(dir / "data.bin.json"), c.description) << c.bytesPerPixel;
        // Three images take 45 bytes in gray and 135 in RGB. Anything still held in a buffer would
        // make the file shorter.
        EXPECT_EQ(readAll(dir / "data.bin").size(), 3 * bytes) << c.bytesPerPixel;
        // Replay needs ffmpeg. Without it the checks on the files above still count and just the
        // replay part is skipped.
        if (!util::isCommandAvailable("ffmpeg")) continue;
        replay::VideoInputConfig config;
        config.path = dir / "data.bin";
        config.rgb = c.format != ColorFormat::GRAY;
        std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(config);
        for (int n = 0; n < 3; ++n) {
            const std::shared_ptr<util::Bitmap> image = input->read(n);
            ASSERT_TRUE(image && image->getWidth() == 5 && image->getHeight() == 3) << c.bytesPerPixel << " " << n;
            const cv::Mat &m = image->asMat();
            EXPECT_EQ(m.channels(), c.bytesPerPixel) << n;
            // countNonZero accepts a single channel, so reshape(1) first lays the colour channels
            // side by side. The comparison marks each differing byte, and a count of 0 means the
            // whole image matches.
            EXPECT_EQ(cv::countNonZero(m.reshape(1) != 40 * n + 10), 0) << c.bytesPerPixel << " " << n;
        }
    }
}

// The description keeps the camera's rate as given: a fractional rate cut to
// an integer would replay every image at the wrong time.
TEST(RawVideoRecorder, DescriptionKeepsTheFrameRate) {
    struct Case {
        double fps;
        const char *written;
        double replayed; // 0: the replay takes the rate as unknown
    };
    // Whole rates are written without a decimal point and fractional ones with all their digits.
    // Zero, negative and NaN rates all become 0, as JSON has no way to write NaN, and replay then
    // treats the rate as unknown.
    const Case cases[] = {
        {30.0, "30", 30.0},
        {29.97, "29.97", 29.97},
        {59.94005994005994, "59.94005994005994", 59.94005994005994},
        {0.5, "0.5", 0.5},
        {0.0, "0", 0.0},
        {-5.0, "0", 0.0},
        {std::nan(""), "0", 0.0},
    };
    const std::vector<std::uint8_t> pixels(4 * 2, 9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fps);
        kelvaro_test::TempDir dir;
        {
            auto video = recorder::VideoRecorder::buildBinary(dir.path(), false);
            ASSERT_TRUE(video->recordMono(4, 2, pixels.data(), ColorFormat::GRAY, c.fps));
        }
        EXPECT_EQ(readAll(dir / "data.bin.json"),
            std::string("{\"fps\":") + c.written + ",\"height\":2,\"pixelFormat\":\"gray\",\"width\":4}\n");
        if (!util::isCommandAvailable("ffmpeg")) continue;
        replay::VideoInputConfig config;
        config.path = dir / "data.bin";
        std::unique_ptr<replay::VideoInput> input = replay::createVideoInput(config);
        double fps = 0;
        // For an unknown rate getFps must return false, and the value is then left unchecked.
        EXPECT_EQ(input->getFps(fps), c.replayed > 0);
        if (c.replayed > 0) EXPECT_DOUBLE_EQ(fps, c.replayed);
    }
}

// The first stream has no number in its name, and later ones get their index plus one, so index 1
// gives data2 and no name contains data1.
TEST(RawVideoRecorder, StreamFileNames) {
    EXPECT_EQ(recorder::streamFileName("rec/data", 0, "mkv"), "rec/data.mkv");
    EXPECT_EQ(recorder::streamFileName("rec/data", 1, "mkv"), "rec/data2.mkv");
    EXPECT_EQ(recorder::streamFileName("rec/data", 2, "bin"), "rec/data3.bin");
}

} // namespace frame_lines_test
} // namespace kelvaro
