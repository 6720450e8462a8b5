/*
 * Checks the filters that attach point features to replayed frames, two fed from binary descriptor
 * files and one that detects ORB features in the images. A test builds records in memory, writes
 * any files it needs into a temporary folder, hands both to a filter and looks at the records that
 * come out. Where files are named by a counter, the number follows the image sets seen so far and
 * not the frame number, so the order and kind of the scripted records decide which file is read.
 * The byte layouts built here must match the offsets the filters read.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "replay_filter_fixtures.hpp"

namespace kelvaro {
namespace feature_filters_test {

using namespace replay_filter_fixtures;
using odometry::InputSample;
using namespace replay;

// Source values for one binary record. The fill byte is repeated over the 64 descriptor bytes, so
// a test can recognise a record by its first or last descriptor byte. The attributes a layout has
// no room for are not written.
struct FreakRecord {
    std::uint8_t fill;
    float x, y, attribute1, attribute2, attribute3;
};

// Copies the four bytes instead of casting the pointer, as a record's offset in the vector need
// not be aligned for a float. The caller must leave at least four bytes from the given offset.
void putFloat(std::vector<std::uint8_t> &bytes, std::size_t at, float value) {
    std::memcpy(bytes.data() + at, &value, 4); // little-endian host
}

// Records of the 96-byte (0), 78-byte (1) or precomputed 84-byte (2) layout.
std::vector<std::uint8_t> freakBytes(int layout, const std::vector<FreakRecord> &records) {
    // The compact size is 64 descriptor bytes, three floats and two single bytes: 64 + 12 + 2 =
    // 78.
    const std::size_t size = layout == 0 ? 96 : layout == 1 ? 78 : 84;
    std::vector<std::uint8_t> bytes;
    for (const FreakRecord &r : records) {
        // Starts from zeros, so the bytes that a layout does not fill below have a fixed value.
        std::vector<std::uint8_t> one(size, 0);
        std::memset(one.data(), r.fill, 64);
        putFloat(one, 64, r.x);
        putFloat(one, 68, r.y);
        putFloat(one, 72, r.attribute1);
        if (layout == 0) putFloat(one, 76, r.attribute2);
        // The compact layout keeps this attribute in its last byte, so only whole numbers from 0
        // to 255 survive the cast.
        if (layout == 1) one[77] = static_cast<std::uint8_t>(r.attribute2);
        // The precomputed layout leaves bytes 76 to 79 at zero: attribute2 is not stored there,
        // and attribute3 follows at 80.
        if (layout == 2) putFloat(one, 80, r.attribute3);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// A frame set that also carries a small black image per camera. The file-reading filters take
// their features from disk, so the pixels do not matter to them, but the presence of images makes
// the set count.
InputSample imagesRecord(double time, int number, int cameras) {
    InputSample r = framesRecord(time, number, cameras);
    r.bitmaps.present = true;
    for (int k = 0; k < cameras; ++k) r.bitmaps.value[k] = grayBitmap(4, 4, 0);
    return r;
}

// The entry for another folder comes first, so the filter has to search the list by name instead
// of taking its first element. The layout string describes the 78-byte record, layout code 1.
const std::string INFO_COMPACT = R"({"data":[{"name":"other/"},{"name":"freak1/","binary layout":"64BfffBB"}]})";

// Without an info.json the files are named by a counter. The last record has frame number 2 but is
// the second one with images, so it must read 00000001.bin; counting the imageless record would
// send it to a file that does not exist.
TEST(FreakParserFilter, CounterNamingReadsOneFilePerImageSet) {
    TempFolder folder;
    folder.write("freak1/00000000.bin", freakBytes(0, {{7, 1, 2, 3, 4, 0}}));
    folder.write("freak1/00000001.bin", freakBytes(0, {{8, 5, 6, 7, 8, 0}, {9, 9, 10, 11, 12, 0}}));
    InputSample noImages = framesRecord(0.05, 1, 2);
    FilterFreakParser filter(scripted({imagesRecord(0, 0, 2), imuRecord(0.01), noImages, imagesRecord(0.1, 2, 2)}),
        folder.path);
    EXPECT_FALSE(filter.descriptorPathNaming());
    const std::vector<InputSample> out = drain(filter);
    ASSERT_EQ(out.size(), 4u);
    const auto &first = out[0].frames.value[0].freakFeatures;
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].descriptor[0], 7);
    EXPECT_EQ(first[0].descriptor[63], 7);
    EXPECT_FLOAT_EQ(first[0].x, 1);
    EXPECT_FLOAT_EQ(first[0].y, 2);
    EXPECT_FLOAT_EQ(first[0].attribute1, 3);
    EXPECT_FLOAT_EQ(first[0].attribute2, 4);
    // The 96-byte layout written here has no third attribute, and -1 marks an attribute that the
    // layout does not supply.
    EXPECT_FLOAT_EQ(first[0].attribute3, -1);
    EXPECT_TRUE(out[0].frames.value[1].freakFeatures.empty()); // no freak2 folder: silently none
    EXPECT_TRUE(out[2].frames.value[0].freakFeatures.empty()); // no images: not counted
    ASSERT_EQ(out[3].frames.value[0].freakFeatures.size(), 2u);
    EXPECT_FLOAT_EQ(out[3].frames.value[0].freakFeatures[1].x, 9);
}

TEST(FreakParserFilter, DescriptorPathNamingWithTheCompactLayout) {
    TempFolder folder;
    folder.writeText("info.json", INFO_COMPACT);
    // Two compact records take 2 x 78 = 156 bytes, so the resize below leaves four bytes over. The
    // value 200 also shows that the byte is read as unsigned; read as signed it would be -56.
    std::vector<std::uint8_t> bytes = freakBytes(1, {{1, 10, 20, 0.5f, 200, 0}, {2, 30, 40, 1.5f, 7, 0}});
    bytes.resize(160, 0xff); // a trailing partial record is no record
    folder.write("freak1/a.bin", bytes);
    InputSample r = imagesRecord(0, 0, 2);
    r.frames.value[0].descriptorPath = "freak1/a.bin";
    r.frames.value[1].freakFeatures.resize(3); // replaced by an empty list
    FilterFreakParser filter(scripted({r}), folder.path);
    EXPECT_TRUE(filter.descriptorPathNaming());
    EXPECT_EQ(filter.layoutCode(), 1);
    const std::vector<InputSample> out = drain(filter);
    const auto &features = out[0].frames.value[0].freakFeatures;
    ASSERT_EQ(features.size(), 2u);
    EXPECT_FLOAT_EQ(features[0].attribute2, 200);
    EXPECT_FLOAT_EQ(features[0].attribute3, -1);
    EXPECT_FLOAT_EQ(features[1].x, 30);
    EXPECT_FLOAT_EQ(features[1].attribute1, 1.5f);
    EXPECT_TRUE(out[0].frames.value[1].freakFeatures.empty());
}

// A record with a NaN or infinite coordinate is dropped on its own with a warning, and reading
// goes on after it. Of four records the first and last remain, so index 1 holds the record with x
// = 4.
TEST(FreakParserFilter, NonFinitePositionsAreSkipped) {
    TempFolder folder;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    folder.write("freak1/00000000.bin", freakBytes(0, {{1, 1, 2, 0, 0, 0}, {2, nan, 2, 0, 0, 0},
                                                          {3, 3, inf, 0, 0, 0}, {4, 4, 5, 0, 0, 0}}));
    FilterFreakParser filter(scripted({imagesRecord(0, 0, 1)}), folder.path);
    testing::internal::CaptureStderr();
    const std::vector<InputSample> out = drain(filter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Non-finite point coordinates: [nan, 2.000000].\n"
        "Kelvaro WARN: Non-finite point coordinates: [3.000000, inf].\n");
    const auto &features = out[0].frames.value[0].freakFeatures;
    ASSERT_EQ(features.size(), 2u);
    EXPECT_FLOAT_EQ(features[1].x, 4);
}

// The file outside the recording holds a valid record, so an empty feature list shows that the
// path was refused and not that the content was unreadable. The last part reads the same bytes
// from inside the folder and gets its one feature.
TEST(FreakParserFilter, DescriptorPathsStayInsideTheRecording) {
    TempFolder root;
    const std::string recording = root.file("recording");
    root.writeText("recording/info.json", INFO_COMPACT);
    const std::vector<std::uint8_t> bytes = freakBytes(1, {{1, 10, 20, 0, 3, 0}});
    root.write("outside.bin", bytes);
    root.write("recording/freak1/inside.bin", bytes);
    // Three ways out of the folder: a relative climb, an absolute path, and a path that enters
    // freak1 before climbing above the recording.
    for (const std::string &path : std::vector<std::string>{"../outside.bin", root.file("outside.bin"), "freak1/../../outside.bin"}) {
        InputSample r = imagesRecord(0, 0, 1);
        r.frames.value[0].descriptorPath = path;
        FilterFreakParser filter(scripted({r}), recording);
        testing::internal::CaptureStderr();
        const std::vector<InputSample> out = drain(filter);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Kelvaro WARN: "), std::string::npos) << path;
        EXPECT_TRUE(out[0].frames.value[0].freakFeatures.empty()) << path;
    }
    InputSample r = imagesRecord(0, 0, 1);
    r.frames.value[0].descriptorPath = "freak1/inside.bin";
    FilterFreakParser filter(scripted({r}), recording);
    EXPECT_EQ(drain(filter)[0].frames.value[0].freakFeatures.size(), 1u);
}

// An entry for freak1 whose layout is unknown, absent or not a string stops the construction. With
// no such entry, or with JSON that is broken or not an object, the filter falls back to counter
// naming and layout code 0.
TEST(FreakParserFilter, InfoJsonVariants) {
    // When a throw is expected, pathNaming is not looked at, as there is no filter to ask.
    struct Case {
        std::string info;
        bool throws;
        bool pathNaming;
    };
    const std::vector<Case> cases = {
        {R"({"data":[{"name":"freak1/","binary layout":"64Bfffffii"}]})", false, true},
        {R"({"data":[{"name":"freak1/","binary layout":"nonsense"}]})", true, false},
        {R"({"data":[{"name":"freak1/"}]})", true, false},
        {R"({"data":[{"name":"freak1/","binary layout":5}]})", true, false},
        {R"({"data":[{"name":"freak2/","binary layout":"64BfffBB"}]})", false, false},
        {R"({"data": [)", false, false},
        {R"([1, 2])", false, false},
    };
    for (const Case &c : cases) {
        TempFolder folder;
        folder.writeText("info.json", c.info);
        if (c.throws) {
            EXPECT_THROW(FilterFreakParser(scripted({}), folder.path), std::runtime_error) << c.info;
            continue;
        }
        // Some variants may warn; the text is captured to keep the test log readable and is not
        // checked.
        testing::internal::CaptureStderr();
        FilterFreakParser filter(scripted({}), folder.path);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(filter.descriptorPathNaming(), c.pathNaming) << c.info;
        EXPECT_EQ(filter.layoutCode(), 0) << c.info;
    }
}

// The binaries are numbered per image set, as for the parser, but a missing file is an error here
// because no detector can take its place.
TEST(FreakDetectorFilter, ReadsPrecomputedBinariesPerImageSet) {
    TempFolder folder;
    odometry::Parameters parameters;
    {
        // Construction stays outside the try block: the error must come from processing the first
        // image set, not from building the filter.
        FilterFreakDetector missing(scripted({imagesRecord(0, 0, 1)}), folder.path, parameters.tracker);
        InputSample out;
        try {
            missing.process(out);
            FAIL() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Kelvaro error: Built without FREAK detector support.");
        }
    }
    folder.write("freak-bin1/00000000.bin", freakBytes(2, {{5, 1, 2, 3, 0, 9}, {6, 4, 5, 6, 0, 10}}));
    folder.write("freak-bin1/00000001.bin", freakBytes(2, {{7, 7, 8, 9, 0, 11}}));
    InputSample stereo = imagesRecord(0, 0, 2);
    stereo.bitmaps.value.erase(1); // camera 1 without an image is skipped
    FilterFreakDetector filter(
        scripted({stereo, imuRecord(0.05), imagesRecord(0.1, 1, 1)}), folder.path, parameters.tracker);
    const std::vector<InputSample> out = drain(filter);
    ASSERT_EQ(out.size(), 3u);
    const auto &features = out[0].frames.value[0].freakFeatures;
    ASSERT_EQ(features.size(), 2u);
    EXPECT_FLOAT_EQ(features[1].x, 4);
    EXPECT_FLOAT_EQ(features[1].attribute1, 6);
    // The record was given 0 for this attribute, but the precomputed layout does not store it, so
    // the filter reports -1.
    EXPECT_FLOAT_EQ(features[1].attribute2, -1);
    EXPECT_FLOAT_EQ(features[1].attribute3, 10);
    EXPECT_TRUE(out[0].frames.value[1].freakFeatures.empty());
    // The IMU record in between does not move the counter, so this second image set reads
    // 00000001.bin.
    ASSERT_EQ(out[2].frames.value[0].freakFeatures.size(), 1u);
    EXPECT_FLOAT_EQ(out[2].frames.value[0].freakFeatures[0].attribute3, 11);
}

// The fixed seed makes each call produce the same pixels, and the colour versions are expanded
// from that grey image. Feature counts can therefore be compared between channel layouts.
std::shared_ptr<util::Bitmap> texturedBitmap(int type) {
    cv::Mat noise(240, 320, CV_8UC1);
    cv::RNG rng(17);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    // Smoothing turns single-pixel noise into small blobs, which gives the detector corners that
    // span several pixels.
    cv::GaussianBlur(noise, noise, cv::Size(5, 5), 1.5);
    std::shared_ptr<util::Bitmap> b = util::Bitmap::createEmpty();
    if (type == CV_8UC3) {
        cv::cvtColor(noise, b->asMat(), cv::COLOR_GRAY2BGR);
    } else if (type == CV_8UC4) {
        cv::cvtColor(noise, b->asMat(), cv::COLOR_GRAY2BGRA);
    } else {
        b->asMat() = noise;
    }
    return b;
}

// Covers two ways an image can be missing: a null image under its camera's key gives an empty
// feature list, while a camera without a key makes the filter throw.
TEST(OrbDetectorFilter, DescribesEveryCameraImage) {
    odometry::Parameters parameters;
    InputSample r = framesRecord(0, 0, 3);
    r.bitmaps.present = true;
    r.bitmaps.value[0] = texturedBitmap(CV_8UC3);
    r.bitmaps.value[1] = texturedBitmap(CV_8UC1);
    r.bitmaps.value[2] = texturedBitmap(CV_8UC4);
    InputSample missing = r;
    missing.bitmaps.value[2] = nullptr;
    // Old features on the record must be cleared when there is no image to describe, not passed
    // on.
    missing.frames.value[2].orbFeatures.resize(2);
    InputSample noCamera = r;
    noCamera.bitmaps.value.erase(1);
    FilterOrbDetector filter(scripted({r, missing, imuRecord(0.1), noCamera}), parameters);

    // The records are stepped through by hand, since the fourth one throws and draining the filter
    // would lose the results before it.
    InputSample out;
    ASSERT_TRUE(filter.process(out));
    for (int k = 0; k < 3; ++k) {
        const auto &features = out.frames.value[k].orbFeatures;
        ASSERT_GT(features.size(), 20u) << k;
        // Guards against keypoints whose descriptors were never computed and stayed at zero.
        bool anyBits = false;
        for (const tracker::OrbDescriptorFeature &f : features) {
            EXPECT_TRUE(f.x >= 0 && f.x < 320 && f.y >= 0 && f.y < 240);
            for (std::uint8_t byte : f.descriptor) anyBits = anyBits || byte != 0;
        }
        EXPECT_TRUE(anyBits);
    }
    // The same pixels give the same features, whatever the channel layout.
    EXPECT_EQ(out.frames.value[0].orbFeatures.size(), out.frames.value[1].orbFeatures.size());
    EXPECT_EQ(out.frames.value[0].orbFeatures.size(), out.frames.value[2].orbFeatures.size());

    ASSERT_TRUE(filter.process(out));
    EXPECT_TRUE(out.frames.value[2].orbFeatures.empty());
    EXPECT_FALSE(out.frames.value[0].orbFeatures.empty());
    ASSERT_TRUE(filter.process(out));
    EXPECT_THROW(filter.process(out), std::out_of_range);
}

} // namespace feature_filters_test
} // namespace kelvaro
