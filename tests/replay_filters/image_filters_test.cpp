/*
 * Checks the filters that attach video images to recorded frame sets, match their brightness, or
 * thin them out. The fake video sources paint each image with its own frame index, so a pixel
 * value tells which source frame a line received. A frame set that cannot be replayed still comes
 * out as a record, with its frames marked not present, so outputs keep the positions of their
 * inputs. The raw source pointers kept by the tests refer to objects owned by the filter's setup
 * and are usable only while the filter lives. Captured warnings and tally counts are compared as
 * well, as they are how a user learns of lost images.
 */
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "replay/replay_tally.hpp"
#include "replay_filter_fixtures.hpp"

namespace kelvaro {
namespace image_filters_test {

using namespace replay_filter_fixtures;
using odometry::InputSample;
using namespace replay;

// The default rotation of -1 leaves images as they were read. Allowing missing images means
// replaying recorded features: a frame set may then go on with null images where it would
// otherwise be dropped or given a black one.
odometry::Parameters readingParameters(bool allowMissing = false, std::vector<int> rotations = {-1},
    bool readImages = true) {
    odometry::Parameters p;
    p.odometry.replayRecordedFeatures = allowMissing;
    p.tracker.cameraRotation = rotations;
    p.tracker.replayReadImages = readImages;
    return p;
}

// Frame sets come every 0.1 s, each followed by an IMU record 0.05 s later. Frame set n is
// therefore at index 2n and its IMU record at 2n + 1, which the tests rely on when they index the
// output.
std::vector<InputSample> framesSequence(int count, int cameras = 1) {
    std::vector<InputSample> records;
    for (int n = 0; n < count; ++n) {
        records.push_back(framesRecord(n * 0.1, n, cameras));
        records.push_back(imuRecord(n * 0.1 + 0.05));
    }
    return records;
}

// The plain case: both cameras have an image for each line, so line n gets frame n from each
// source, and the IMU records pass through without images.
TEST(ReadImagesFilter, AttachesTheImageOfEachFrameSet) {
    std::vector<FakeVideoInput *> sources;
    std::vector<int> cameras = {0, 1};
    FilterReadImages filter(scripted(framesSequence(3, 2)), cameras, fakeVideoSetup(sources, 2, 8, 6, 10),
        readingParameters());
    const std::vector<InputSample> out = drain(filter);
    ASSERT_EQ(out.size(), 6u);
    for (int n = 0; n < 3; ++n) {
        const InputSample &r = out[2 * n];
        ASSERT_TRUE(r.frames.present && r.bitmaps.present);
        ASSERT_EQ(r.bitmaps.value.size(), 2u);
        for (int k = 0; k < 2; ++k) {
            const auto &b = r.bitmaps.value.at(k);
            ASSERT_TRUE(b);
            EXPECT_EQ(b->getWidth(), 8);
            EXPECT_EQ(b->getHeight(), 6);
            EXPECT_EQ(pixel(b), n);
            // The filter sets the format from the image it attached; the fake sources give
            // single-channel images.
            EXPECT_EQ(r.frames.value[k].colorFormat, static_cast<int>(ColorFormat::GRAY));
        }
        EXPECT_FALSE(out[2 * n + 1].bitmaps.present);
    }
    // Three frame sets need frames 0 to 2, so the source must not have been asked for a frame
    // beyond the last line.
    EXPECT_EQ(sources[0]->lastRequested, 2);
}

// Separates two reasons for having no image. A line recorded without one does not touch the source
// and does not warn; a video that ends too early is asked once, fails and warns.
TEST(ReadImagesFilter, MissingBitmapsAndVideoEndingEarly) {
    // One frame set per case. The nullImage value is compared only when the set is kept, since a
    // dropped set has no image entry to look at.
    struct Case {
        bool allowMissing;
        bool missingBitmap;
        int framesInVideo;
        bool keepsFrames;
        bool nullImage;
        std::string warning;
    };
    const std::string ended =
        "Kelvaro WARN: Failed to read frame #0 of camera #0. Likely video file ended before expected.\n";
    // Without allowMissing, a recorded gap is filled with a black image and an ended video drops
    // the set. With it, both keep the set and leave the image null.
    const std::vector<Case> cases = {
        {false, true, 5, true, false, ""}, // a black stand-in image
        {true, true, 5, true, true, ""},
        {false, false, 0, false, true, ended},
        {true, false, 0, true, true, ended},
    };
    for (const Case &c : cases) {
        InputSample r = framesRecord(0, 0);
        r.frames.value[0].missingBitmap = c.missingBitmap;
        r.frames.value[0].features = {{1, 2, 3}}; // recorded features make the set usable
        std::vector<FakeVideoInput *> sources;
        std::vector<int> cameras = {0};
        FilterReadImages filter(scripted({r}), cameras, fakeVideoSetup(sources, 1, 8, 6, c.framesInVideo),
            readingParameters(c.allowMissing));
        testing::internal::CaptureStderr();
        InputSample out;
        ASSERT_TRUE(filter.process(out));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        EXPECT_EQ(out.frames.present, c.keepsFrames) << c.allowMissing << c.missingBitmap;
        if (c.keepsFrames) EXPECT_EQ(out.bitmaps.value.at(0) == nullptr, c.nullImage);
        // A line recorded without an image must not read: the source has no frame for it, and a
        // read would use up the frame of a later line.
        EXPECT_EQ(sources[0]->reads, c.missingBitmap ? 0 : 1);
    }

    // The stand-in has the output size and the video's format; a set with
    // neither an image nor features is dropped.
    InputSample r = framesRecord(0, 0);
    r.frames.value[0].missingBitmap = true;
    r.frames.value[0].features = {{1, 2, 3}};
    InputSample bare = framesRecord(0.1, 1);
    bare.frames.value[0].missingBitmap = true;
    std::vector<FakeVideoInput *> sources;
    std::vector<int> cameras = {0};
    // The scale of 0.5 turns the 8 x 6 video into a 4 x 3 output, which tells the output size
    // apart from the video's own size in the checks below.
    FilterReadImages filter(
        scripted({r, bare}), cameras, fakeVideoSetup(sources, 1, 8, 6, 5, 0.5), readingParameters());
    InputSample out;
    ASSERT_TRUE(filter.process(out));
    ASSERT_TRUE(out.frames.present);
    const cv::Mat &black = out.bitmaps.value.at(0)->asMat();
    EXPECT_EQ(black.cols, 4);
    EXPECT_EQ(black.rows, 3);
    EXPECT_EQ(black.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(black), 0);
    EXPECT_EQ(out.frames.value[0].colorFormat, static_cast<int>(ColorFormat::GRAY));
    // This second set has no recorded features, so a black image alone would give the replay
    // nothing to use.
    ASSERT_TRUE(filter.process(out));
    EXPECT_FALSE(out.frames.present);
    EXPECT_FALSE(out.bitmaps.present);
}

// The video holds frames 0 to 2 for five frame sets. Sets 3 and 4, at output indices 6 and 8, lose
// their frames, but only the first of them warns.
TEST(ReadImagesFilter, VideoEndWarnsOncePerCameraAndDropsFrameSets) {
    std::vector<FakeVideoInput *> sources;
    std::vector<int> cameras = {0};
    FilterReadImages filter(scripted(framesSequence(5)), cameras, fakeVideoSetup(sources, 1, 4, 4, 3),
        readingParameters());
    testing::internal::CaptureStderr();
    const std::vector<InputSample> out = drain(filter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Kelvaro WARN: Failed to read frame #3 of camera #0. Likely video file ended before expected.\n");
    // Five frame sets and five IMU records: the two dropped sets are still delivered as records.
    ASSERT_EQ(out.size(), 10u);
    EXPECT_TRUE(out[4].frames.present);
    EXPECT_FALSE(out[6].frames.present);
    EXPECT_FALSE(out[6].bitmaps.present);
    EXPECT_FALSE(out[8].frames.present);
}

// Each frames line gets each camera's frame of its own index: a frame one
// source lost leaves its line without images (dropped and counted, never
// filled with another frame), a line recorded without an image of a camera
// takes no frame of that source, and frames lines lost from the data move
// every source on by as many frames.
TEST(ReadImagesFilter, EveryLineGetsItsOwnFramesWhateverIsLost) {
    std::vector<InputSample> records;
    for (int n : {0, 1, 2, 3, 4, 7, 8}) records.push_back(framesRecord(n * 0.1, n, 2));
    records[1].frames.value[1].missingBitmap = true; // line 1: camera 1 recorded without image
    std::vector<FakeVideoInput *> sources;
    std::vector<int> cameras = {0, 1};
    auto tally = std::make_shared<ReplayTally>();
    FilterReadImages filter(scripted(records), cameras, fakeVideoSetup(sources, 2, 4, 4, 8), readingParameters(),
        tally);
    // The source pointers are filled in while the filter is being constructed, so the loss can be
    // set only after that, and it must be set before the first record is processed.
    sources[0]->lost = {3};
    testing::internal::CaptureStderr();
    const std::vector<InputSample> out = drain(filter);
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 7u);
    // (line, camera 0's frame, camera 1's frame; -1: the line is dropped)
    const int expected[7][3] = {{0, 0, 0}, {1, 1, -2}, {2, 2, 1}, {3, -1, -1}, {4, 4, 3}, {7, 7, 6}, {8, -1, -1}};
    for (int i = 0; i < 7; ++i) {
        const InputSample &r = out[static_cast<std::size_t>(i)];
        EXPECT_EQ(r.frameNumber, expected[i][0]);
        if (expected[i][1] < 0) {
            EXPECT_FALSE(r.frames.present) << i;
            continue;
        }
        ASSERT_TRUE(r.frames.present) << i;
        EXPECT_EQ(pixel(r.bitmaps.value.at(0)), expected[i][1]) << i;
        if (expected[i][2] >= 0) EXPECT_EQ(pixel(r.bitmaps.value.at(1)), expected[i][2]) << i;
    }
    // Camera 0's eight frames end before line 8.
    EXPECT_EQ(tally->frameLines, 7);
    EXPECT_EQ(tally->framesWithoutImages, 2);
    EXPECT_EQ(tally->imagesEnd, (std::map<int, int>{{0, 8}}));
    EXPECT_EQ(warnings,
        "Kelvaro WARN: Frame #3 of camera #0 has no image in its source (lost or unreadable): frames without images "
        "are not replayed, and are counted at the end.\n"
        "Kelvaro WARN: Failed to read frame #8 of camera #0. Likely video file ended before expected.\n");
}

// A line that names one camera only (a mono line in a stereo recording, or a
// depth line without its first image) had no image of the others recorded:
// their sources hold no frame for it, as for a missingBitmap element. A line
// of images without one of them is not replayed (counted); a depth line goes
// on without it.
TEST(ReadImagesFilter, ALineWithoutACameraTakesNoFrameOfItsSource) {
    struct Case {
        const char *name;
        int absentCamera; // in line 2
        bool depth;       // camera 0 gives depth
        int expected[5][2]; // per line, camera 0's and 1's frame; -1: none; line 2 dropped unless depth
    };
    const Case cases[] = {
        {"only camera 0", 1, false, {{0, 0}, {1, 1}, {-1, -1}, {3, 2}, {4, 3}}},
        {"only camera 1", 0, false, {{0, 0}, {1, 1}, {-1, -1}, {2, 3}, {3, 4}}},
        {"depth without its image", 1, true, {{0, 0}, {1, 1}, {2, -1}, {3, 2}, {4, 3}}},
    };
    for (const Case &c : cases) {
        std::vector<InputSample> records;
        for (int n = 0; n < 5; ++n) {
            records.push_back(framesRecord(n * 0.1, n, 2));
            if (c.depth) records.back().frames.value[0].hasDepth = true;
        }
        // An image's position in the list is its camera, so a missing last camera can simply
        // shorten the list, while a missing first camera needs a marked element to keep camera 1
        // in place.
        if (c.absentCamera == 1) {
            records[2].frames.value.resize(1);
        } else {
            records[2].frames.value[0].absent = true; // the reader's place for camera 0
        }
        std::vector<FakeVideoInput *> sources;
        std::vector<int> cameras = {0, 1};
        auto tally = std::make_shared<ReplayTally>();
        FilterReadImages filter(scripted(records), cameras, fakeVideoSetup(sources, 2, 4, 4, 10),
            readingParameters(), tally);
        testing::internal::CaptureStderr();
        const std::vector<InputSample> out = drain(filter);
        const std::string warnings = testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.size(), 5u) << c.name;
        for (int i = 0; i < 5; ++i) {
            const InputSample &r = out[static_cast<std::size_t>(i)];
            if (c.expected[i][0] < 0 && c.expected[i][1] < 0) {
                EXPECT_FALSE(r.frames.present) << c.name << " line " << i;
                continue;
            }
            ASSERT_TRUE(r.frames.present) << c.name << " line " << i;
            for (int k = 0; k < 2; ++k) {
                const auto found = r.bitmaps.value.find(k);
                // A missing key and a null image both count as having no image.
                const bool has = found != r.bitmaps.value.end() && found->second;
                if (c.expected[i][k] < 0) {
                    EXPECT_FALSE(has) << c.name << " line " << i << " camera " << k;
                } else {
                    ASSERT_TRUE(has) << c.name << " line " << i << " camera " << k;
                    EXPECT_EQ(pixel(found->second), c.expected[i][k]) << c.name << " line " << i << " camera " << k;
                }
            }
        }
        // The depth line goes on with one image, so it is neither counted nor warned about.
        EXPECT_EQ(tally->framesWithoutImages, c.depth ? 0 : 1) << c.name;
        EXPECT_EQ(warnings.find("names no image of camera") != std::string::npos, !c.depth) << c.name << warnings;
    }

    // A depth line naming cameras 0 and 2 only: its images are taken by
    // position, so it cannot go on without camera 1's.
    std::vector<InputSample> records;
    for (int n = 0; n < 3; ++n) {
        records.push_back(framesRecord(n * 0.1, n, 3));
        records.back().frames.value[0].hasDepth = true;
    }
    // The gap is in the middle here, unlike the depth case above where the missing camera was the
    // last one.
    records[1].frames.value[1].absent = true;
    std::vector<FakeVideoInput *> sources;
    std::vector<int> cameras = {0, 1, 2};
    FilterReadImages filter(scripted(records), cameras, fakeVideoSetup(sources, 3, 4, 4, 10), readingParameters());
    testing::internal::CaptureStderr();
    const std::vector<InputSample> out = drain(filter);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(out[1].frames.present);
    ASSERT_TRUE(out[2].frames.present);
    EXPECT_EQ(pixel(out[2].bitmaps.value.at(1)), 1);
    EXPECT_EQ(pixel(out[2].bitmaps.value.at(2)), 2);
}

// A preloaded video holds the frames up to its limit only; a frames line
// past it (a damaged, huge frame number) loses its own images, not the
// replay.
TEST(ReadImagesFilter, AFramePastThePreloadedOnesSkipsItsLine) {
    // Throws when asked for a frame beyond the preloaded ones, so the test fails if the filter
    // does not compare the index with the limit before reading. The limit is the last index held:
    // 4 means five frames, 0 to 4, which is the count the warning gives.
    struct Preloaded : FakeVideoInput {
        using FakeVideoInput::FakeVideoInput;
        std::shared_ptr<util::Bitmap> read(int frameIndex) override {
            if (frameIndex > 4) throw std::runtime_error("read past the preloaded frames");
            return FakeVideoInput::read(frameIndex);
        }
        int preloadLimit() const override { return 4; }
    };
    std::vector<InputSample> records;
    // Its time is as damaged as its number: a number alone far ahead of its
    // time is refused before any source is asked.
    for (int n : {0, 1, 2, 2000000000, 3}) records.push_back(framesRecord(n * 0.1, n, 1));
    std::vector<FakeVideoInput *> sources;
    auto setup = fakeVideoSetup(sources, 1, 4, 4, 10);
    // Replaces the source made by the fixture before the filter takes the setup. The pointer in
    // the sources list no longer refers to a live object after this and must not be used.
    setup->inputs[0] = std::make_unique<Preloaded>(4, 4, 10);
    std::vector<int> cameras = {0};
    auto tally = std::make_shared<ReplayTally>();
    FilterReadImages filter(scripted(records), cameras, std::move(setup), readingParameters(), tally);
    testing::internal::CaptureStderr();
    std::vector<InputSample> out;
    EXPECT_NO_THROW(out = drain(filter));
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 5u);
    // The last line, numbered 3, must still get frame 3: the huge number before it may not move
    // the position in the source.
    const int expected[5] = {0, 1, 2, -1, 3};
    for (int i = 0; i < 5; ++i) {
        const InputSample &r = out[static_cast<std::size_t>(i)];
        if (expected[i] < 0) {
            EXPECT_FALSE(r.frames.present) << i;
            continue;
        }
        ASSERT_TRUE(r.frames.present) << i;
        EXPECT_EQ(pixel(r.bitmaps.value.at(0)), expected[i]) << i;
    }
    EXPECT_EQ(tally->framesWithoutImages, 1);
    EXPECT_NE(warnings.find("Frame #2000000000 of camera #0 is past the 5 frames preloaded"), std::string::npos)
        << warnings;
}

// A frames line lost from the data may have had no image: the recorder's
// line announcing the image it could not store tells so, by its time.
TEST(ReadImagesFilter, ALostLineWithoutImageIsToldByItsDroppedImageLine) {
    // Each case writes its records as short words, so that the order of frame lines and
    // dropped-image lines can be read at a glance. Only the last two lines are checked, as they
    // show how far the source was shifted.
    struct Case {
        const char *name;
        const char *lines; // number@tenths, "d@tenths" a dropped-image line, "m" no image recorded
        int cameras;
        int expected[2]; // the frames of the last two lines' camera 0
        bool warns;
    };
    const Case cases[] = {
        {"lost line without image", "0@0 1@1 d@2 3@3 4@4", 1, {2, 3}, false},
        {"lost line with its image", "0@0 1@1 3@3 4@4", 1, {3, 4}, false},
        {"a line's own dropped image", "0@0 1@1 d@2 2m@2 3@3 4@4", 1, {2, 3}, false},
        {"two lost lines, one without image", "0@0 d@1 3@3 4@4", 1, {2, 3}, false},
        {"lost line and the next line's own drop", "0@0 1@1 d@2 d@3 3m@3 4@4 5@5", 1, {2, 3}, false},
        {"stereo: which camera is unknown", "0@0 1@1 d@2 3@3 4@4", 2, {3, 4}, true},
    };
    for (const Case &c : cases) {
        std::vector<InputSample> records;
        std::istringstream words(c.lines);
        for (std::string word; words >> word;) {
            // The part after the sign is the time in tenths of a second. The number in front is
            // parsed by stoi, which stops at the first character that is not a digit, so 2m@2
            // gives frame number 2.
            const std::size_t at = word.find('@');
            const double time = 0.1 * std::stoi(word.substr(at + 1));
            if (word[0] == 'd') {
                // A dropped-image line carries only its time and the flag. It has no frames, but
                // it comes out of the filter like the other records, so input and output sizes
                // stay equal.
                InputSample dropped;
                dropped.time = time;
                dropped.droppedFrame = true;
                records.push_back(dropped);
                continue;
            }
            records.push_back(framesRecord(time, std::stoi(word), c.cameras));
            if (word[at - 1] == 'm') records.back().frames.value[0].missingBitmap = true;
        }
        std::vector<FakeVideoInput *> sources;
        std::vector<int> cameras = {0};
        if (c.cameras == 2) cameras.push_back(1);
        FilterReadImages filter(scripted(records), cameras, fakeVideoSetup(sources, c.cameras, 4, 4, 10),
            readingParameters(true));
        testing::internal::CaptureStderr();
        const std::vector<InputSample> out = drain(filter);
        const std::string warnings = testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.size(), records.size()) << c.name;
        for (int i = 0; i < 2; ++i) {
            // Counts back from the end, as the cases differ in length.
            const InputSample &r = out[out.size() - 2 + static_cast<std::size_t>(i)];
            ASSERT_TRUE(r.frames.present && r.bitmaps.value.at(0)) << c.name;
            EXPECT_EQ(pixel(r.bitmaps.value.at(0)), c.expected[i]) << c.name << " line " << r.frameNumber;
        }
        EXPECT_EQ(warnings.find("are missing from the data, and the recorder could not store") != std::string::npos,
            c.warns)
            << c.name << ": " << warnings;
    }
}

// A frame number past the end of a video read forward only (a damaged, huge
// number), or far ahead of its line's time, loses its own line's images, not
// the frames of the later lines.
TEST(ReadImagesFilter, AFramePastTheEndOfAStreamLosesOnlyItsLine) {
    // Forward only, as a decoder: a read passes the frames before its index.
    struct Stream : FakeVideoInput {
        using FakeVideoInput::FakeVideoInput;
        // An index before the current position cannot be reached again and gives null. An index at
        // or past the end uses up the whole stream and gives an empty image; from then on earlier
        // frames also read as null until a reset.
        std::shared_ptr<util::Bitmap> read(int frameIndex) override {
            if (frameIndex < position) return nullptr;
            if (frameIndex >= frameCount) {
                position = frameCount;
                return util::Bitmap::createEmpty();
            }
            position = frameIndex + 1;
            return FakeVideoInput::read(frameIndex);
        }
        // The position must go back together with the base state, or the frames before it would
        // stay unreachable after a rewind.
        void reset() override {
            FakeVideoInput::reset();
            position = 0;
        }
        int position = 0;
    };
    // The expected resets tell how the filter coped: 1 when it read past the end and had to
    // rewind, 0 when it refused the number without reading.
    struct Case {
        const char *name;
        std::vector<int> numbers;
        bool timesByNumber; // 0.1 s per number, else per line
        int frameCount;
        std::vector<int> expected; // per line its frame; -1: none
        int resets;
        const char *warning;
    };
    const char *pastEnd = "is past the end of its video";
    // In the first case the time fits the number, so the read is tried, runs to the end, and one
    // rewind makes frame 3 reachable again. In the second there is no earlier line to compare the
    // time with, so it is tried as well. In the third, frames 7, 8 and 9 are all beyond a video of
    // five frames, yet one rewind is enough. In the fourth, frame 9 exists but comes only 0.1 s
    // after frame 2 and is refused.
    const std::vector<Case> cases = {
        {"huge number inside, its time too", {0, 1, 2, 2000000000, 3, 4}, true, 10, {0, 1, 2, -1, 3, 4}, 1, pastEnd},
        {"huge number first", {2000000000, 1, 2}, false, 10, {-1, 1, 2}, 1, pastEnd},
        {"lines lost at the end", {0, 1, 2, 3, 7, 8, 9}, true, 5, {0, 1, 2, 3, -1, -1, -1}, 1, pastEnd},
        // Read, it would take a later frame's image and pass the frames of
        // the lines after it.
        {"number ahead of its time", {0, 1, 2, 9, 3, 4}, false, 10, {0, 1, 2, -1, 3, 4}, 0,
            "Frame #9 comes 0.100 s after frame #2, too soon for its number"},
        {"huge number inside", {0, 1, 2, 2000000000, 3, 4}, false, 10, {0, 1, 2, -1, 3, 4}, 0,
            "Frame #2000000000 comes 0.100 s after frame #2, too soon for its number"},
    };
    for (const Case &c : cases) {
        std::vector<InputSample> records;
        for (int n : c.numbers) {
            // Following the number makes the time agree with a jump in the numbering; following
            // the line keeps steps of 0.1 s, so a jump looks too soon.
            const double step = c.timesByNumber ? static_cast<double>(n) : static_cast<double>(records.size());
            records.push_back(framesRecord(0.1 * step, n, 1));
        }
        std::vector<FakeVideoInput *> sources;
        auto setup = fakeVideoSetup(sources, 1, 4, 4, c.frameCount);
        auto stream = std::make_unique<Stream>(4, 4, c.frameCount);
        // Taken before ownership moves into the setup, because the fixture's own list does not
        // know this stream. It stays usable as long as the filter of this case does.
        Stream *source = stream.get();
        setup->inputs[0] = std::move(stream);
        std::vector<int> cameras = {0};
        FilterReadImages filter(scripted(records), cameras, std::move(setup), readingParameters());
        testing::internal::CaptureStderr();
        const std::vector<InputSample> out = drain(filter);
        const std::string warnings = testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.size(), records.size()) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const InputSample &r = out[i];
            if (c.expected[i] < 0) {
                EXPECT_FALSE(r.frames.present) << c.name << " line " << i;
                continue;
            }
            ASSERT_TRUE(r.frames.present) << c.name << " line " << i;
            EXPECT_EQ(pixel(r.bitmaps.value.at(0)), c.expected[i]) << c.name << " line " << i;
        }
        EXPECT_EQ(source->resets, c.resets) << c.name;
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << c.name << ": " << warnings;
    }
}

// Three records, one per behaviour: a set marked to be skipped loses its frames, the next has its
// calibration scaled and its image turned, and the last goes back to frame number 0.
TEST(ReadImagesFilter, SkipScaleRotationAndRewind) {
    std::vector<FakeVideoInput *> sources;
    std::vector<int> cameras = {0};
    InputSample skipped = framesRecord(0, 0);
    skipped.shouldSkip = true;
    // The calibration is given for the 640 x 480 video. With the output scale of 0.5 the filter
    // halves it: focal length 400 becomes 200 and principal point 320 becomes 160.
    InputSample scaled = framesRecord(0.1, 1);
    odometry::InputFrame &f = scaled.frames.value[0];
    f.focalLengthX = 400;
    f.focalLengthY = 410;
    f.principalPointX = 320;
    f.principalPointY = 240;
    f.width = 640;
    f.height = 480;
    FilterReadImages filter(scripted({skipped, scaled, framesRecord(0.2, 0)}), cameras,
        fakeVideoSetup(sources, 1, 640, 480, 10, 0.5), readingParameters(false, {1}));
    const std::vector<InputSample> out = drain(filter);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(out[0].frames.present);
    const odometry::InputFrame &g = out[1].frames.value[0];
    EXPECT_DOUBLE_EQ(g.focalLengthX, 200);
    EXPECT_DOUBLE_EQ(g.focalLengthY, 205);
    EXPECT_DOUBLE_EQ(g.principalPointX, 160);
    EXPECT_DOUBLE_EQ(g.principalPointY, 120);
    // A quarter turn clockwise: 640 x 480 becomes 480 x 640.
    EXPECT_EQ(g.width, 480);
    EXPECT_EQ(g.height, 640);
    // The attached image must have the same turned size as the frame's width and height, or the
    // two would describe different pictures.
    EXPECT_EQ(out[1].bitmaps.value.at(0)->getWidth(), 480);
    EXPECT_EQ(out[1].bitmaps.value.at(0)->getHeight(), 640);
    // Frame numbers starting again at 0 rewind the sources.
    EXPECT_EQ(sources[0]->resets, 1);
    EXPECT_EQ(pixel(out[2].bitmaps.value.at(0)), 0);
}

// The image is not square and has six different values, so a turn in the wrong direction, a mirror
// image or a plain reshape would each give a different matrix.
TEST(ReadImagesFilter, RotationTurnsPixelsClockwise) {
    // Gives the same 3 x 2 picture for whatever index is asked.
    struct OneImage : FakeVideoInput {
        OneImage() : FakeVideoInput(3, 2, 1) {}
        std::shared_ptr<util::Bitmap> read(int) override {
            std::shared_ptr<util::Bitmap> b = util::Bitmap::createEmpty();
            b->asMat() = (cv::Mat_<std::uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
            return b;
        }
    };
    std::vector<int> cameras = {0};
    struct Case {
        int turns;
        cv::Mat expected;
    };
    // One clockwise turn moves the left column, read from the bottom up, into the top row: 1 2 3
    // over 4 5 6 starts with 4 1. Two turns reverse the order of the values, and zero turns leave
    // the image alone.
    const std::vector<Case> cases = {
        {1, (cv::Mat_<std::uint8_t>(3, 2) << 4, 1, 5, 2, 6, 3)},
        {2, (cv::Mat_<std::uint8_t>(2, 3) << 6, 5, 4, 3, 2, 1)},
        {3, (cv::Mat_<std::uint8_t>(3, 2) << 3, 6, 2, 5, 1, 4)},
        {0, (cv::Mat_<std::uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6)},
    };
    for (const Case &c : cases) {
        // Built by hand, as the fixture's setup would supply its own uniform images. The camera
        // needs both an input and a frame size entry.
        auto s = std::make_unique<ReplayVideoSetup>();
        s->inputs[0] = std::make_unique<OneImage>();
        s->frameSizes[0] = VideoFrameSize{3, 2, 3, 2, 1.0};
        FilterReadImages filter(scripted({framesRecord(0, 0)}), cameras, std::move(s), readingParameters(false, {c.turns}));
        InputSample out;
        ASSERT_TRUE(filter.process(out));
        const cv::Mat &m = out.bitmaps.value.at(0)->asMat();
        // The sizes are checked first, because comparing matrices of different sizes throws in
        // OpenCV instead of giving a mismatch.
        ASSERT_EQ(m.size(), c.expected.size()) << c.turns;
        EXPECT_EQ(cv::countNonZero(m != c.expected), 0) << c.turns;
    }
}

TEST(ReadImagesFilter, SizesOnlyWithoutVideoOrWithoutReading) {
    // No video at all: the camera list comes from the data, frames are imageless.
    {
        // Starts empty and is passed by reference: with no video to list the cameras, the filter
        // fills it from the first frame set. It must outlive the filter.
        std::vector<int> cameras;
        InputSample r = framesRecord(0, 0, 2);
        for (odometry::InputFrame &f : r.frames.value) {
            f.width = 320;
            f.height = 200;
        }
        // This record is given no size of its own, so the 320 x 200 checked for it below has to be
        // remembered from the first frame set.
        InputSample later = framesRecord(0.1, 1, 2);
        FilterReadImages filter(scripted({r, later}), cameras, nullptr, readingParameters());
        const std::vector<InputSample> out = drain(filter);
        EXPECT_EQ(cameras, (std::vector<int>{0, 1}));
        ASSERT_EQ(out.size(), 2u);
        for (const InputSample &o : out) {
            ASSERT_TRUE(o.frames.present);
            // The image set is marked present but holds no entries, so a reader of these records
            // must not look up a camera without checking for it.
            EXPECT_TRUE(o.bitmaps.present && o.bitmaps.value.empty());
            for (const odometry::InputFrame &f : o.frames.value) {
                EXPECT_EQ(f.width, 320);
                EXPECT_EQ(f.height, 200);
                EXPECT_TRUE(f.imageless);
            }
        }
    }
    {
        std::vector<int> cameras;
        // With neither a video nor a recorded size there is nothing to take the resolution from.
        // The error comes with the first frame set, as the filter itself can be built without
        // knowing the size.
        FilterReadImages filter(scripted({framesRecord(0, 0)}), cameras, nullptr, readingParameters());
        InputSample out;
        try {
            filter.process(out);
            FAIL() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(),
                "Kelvaro error: Could not determine video resolution for camera #0. Is the video file missing?");
        }
    }
    // Reading switched off with a video present: sizes from the source, no reads.
    {
        std::vector<FakeVideoInput *> sources;
        std::vector<int> cameras = {0};
        FilterReadImages filter(scripted(framesSequence(2)), cameras, fakeVideoSetup(sources, 1, 64, 48, 5),
            readingParameters(false, {-1}, false));
        const std::vector<InputSample> out = drain(filter);
        EXPECT_EQ(sources[0]->reads, 0);
        for (const InputSample &o : out) {
            if (!o.frames.present) continue;
            EXPECT_EQ(o.frames.value[0].width, 64);
            EXPECT_EQ(o.frames.value[0].height, 48);
            // The frames have no images here either, but a video does exist, so they are not
            // marked as imageless.
            EXPECT_FALSE(o.frames.value[0].imageless);
        }
    }
}

// Camera numbers follow the order of the given images. The record shares the images with the
// caller, so a filter that wrote into them in place would also change the input.
InputSample bitmapsRecord(double time, int number, const std::vector<std::shared_ptr<util::Bitmap>> &images) {
    InputSample r = framesRecord(time, number, static_cast<int>(images.size()));
    r.bitmaps.present = true;
    for (std::size_t k = 0; k < images.size(); ++k) r.bitmaps.value[static_cast<int>(k)] = images[k];
    return r;
}

// An 8-bit image with a left and right half of two values.
std::shared_ptr<util::Bitmap> twoToneBitmap(int low, int high, int type = CV_8UC1) {
    // With halves of equal size the statistics are easy to foretell: the mean is (low + high) / 2
    // and the deviation (high - low) / 2. Values 50 and 150 give 100 and 50.
    cv::Mat m(8, 8, type, cv::Scalar::all(low));
    m(cv::Rect(4, 0, 4, 8)).setTo(cv::Scalar::all(high));
    std::shared_ptr<util::Bitmap> b = util::Bitmap::createEmpty();
    b->asMat() = m;
    return b;
}

// Reads the first channel only, which is enough because the test images have equal values in all
// their channels.
double meanOf(const std::shared_ptr<util::Bitmap> &b) { return cv::mean(b->asMat())[0]; }

// Matching moves both the mean and the spread of an image to those of its reference. The results
// are rounded to 8 bits, so adjusted images are compared with a tolerance of about one grey level,
// while untouched ones must agree exactly.
TEST(MatchIntensitiesFilter, ReferenceAndStereoModes) {
    // Reference mode: each frame moves towards the previous adjusted frame.
    {
        // The input is kept in a variable so that its records can be inspected after the run. The
        // second image has mean 110 and deviation 10; matched to mean 100 and deviation 50, its
        // values 100 and 120 become about 50 and 150.
        auto input = scripted({bitmapsRecord(0, 0, {twoToneBitmap(50, 150, CV_8UC3)}),
            bitmapsRecord(0.1, 1, {twoToneBitmap(100, 120)})});
        FilterMatchIntensities filter(input, FilterMatchIntensities::Mode::REFERENCE, 1.0);
        const std::vector<InputSample> out = drain(filter);
        ASSERT_EQ(out.size(), 2u);
        const cv::Mat &first = out[0].bitmaps.value.at(0)->asMat();
        // The first frame has no reference yet, but it is still converted from three channels to
        // grey, and its brightness stays at 100.
        EXPECT_EQ(first.type(), CV_8UC1);
        EXPECT_NEAR(meanOf(out[0].bitmaps.value.at(0)), 100, 1);
        EXPECT_EQ(out[0].frames.value[0].colorFormat, static_cast<int>(ColorFormat::GRAY));
        EXPECT_NEAR(meanOf(out[1].bitmaps.value.at(0)), 100, 1);
        cv::Scalar mean, stddev;
        cv::meanStdDev(out[1].bitmaps.value.at(0)->asMat(), mean, stddev);
        EXPECT_NEAR(stddev[0], 50, 1.5);
        // The recorded images are untouched.
        EXPECT_EQ(input->records[1].bitmaps.value.at(0)->asMat().at<std::uint8_t>(0, 0), 100);
    }
    // Stereo mode: camera 1 takes camera 0's brightness; three cameras: nothing.
    {
        // Camera 0 has mean 40 and camera 1 mean 150, so camera 1 is brought to 40 and camera 0
        // stays as it is. The second record has three images and must pass unchanged, with camera
        // 1 still at 150 and its format label not set to grey.
        FilterMatchIntensities filter(scripted({bitmapsRecord(0, 0, {twoToneBitmap(20, 60), twoToneBitmap(100, 200)}),
                                          bitmapsRecord(0.1, 1,
                                              {twoToneBitmap(20, 60), twoToneBitmap(100, 200), twoToneBitmap(1, 2)})}),
            FilterMatchIntensities::Mode::STEREO);
        const std::vector<InputSample> out = drain(filter);
        EXPECT_NEAR(meanOf(out[0].bitmaps.value.at(1)), 40, 1);
        EXPECT_NEAR(meanOf(out[0].bitmaps.value.at(0)), 40, 1e-9);
        EXPECT_EQ(out[0].frames.value[1].colorFormat, static_cast<int>(ColorFormat::GRAY));
        EXPECT_NEAR(meanOf(out[1].bitmaps.value.at(1)), 150, 1e-9);
        EXPECT_EQ(out[1].frames.value[1].colorFormat, static_cast<int>(ColorFormat::BGR));
    }
    // Reference mode needs camera 0.
    {
        // Camera 1 still has an image, but this mode does not fall back to it: the lookup of
        // camera 0 throws.
        InputSample r = bitmapsRecord(0, 0, {twoToneBitmap(1, 2), twoToneBitmap(1, 2)});
        r.bitmaps.value.erase(0);
        FilterMatchIntensities filter(scripted({r}), FilterMatchIntensities::Mode::REFERENCE, 0.5);
        InputSample out;
        EXPECT_THROW(filter.process(out), std::out_of_range);
    }
}

// Seven image sets with an interval of 3 keep sets 0, 3 and 6. The IMU records in between must not
// be counted, or other sets would be kept.
TEST(KeyframeBitmapsFilter, KeepsEveryNthImageSet) {
    std::vector<InputSample> records;
    for (int n = 0; n < 7; ++n) {
        records.push_back(bitmapsRecord(n, n, {grayBitmap(2, 2, n), grayBitmap(2, 2, n)}));
        records.push_back(imuRecord(n + 0.5));
    }
    FilterKeyframeBitmaps filter(scripted(records), 3);
    const std::vector<InputSample> out = drain(filter);
    std::vector<int> kept;
    for (const InputSample &r : out) {
        if (!r.frames.present) continue;
        // Thinned sets keep a key for each camera and only the image becomes null, so a lookup by
        // camera still works afterwards.
        ASSERT_EQ(r.bitmaps.value.size(), 2u);
        const bool has = r.bitmaps.value.at(0) != nullptr;
        EXPECT_EQ(has, r.bitmaps.value.at(1) != nullptr);
        for (const odometry::InputFrame &f : r.frames.value) {
            // The frame's own fields have to agree with the removed image: it is marked as missing
            // and its colour format is cleared, while a kept set retains the format it came with.
            EXPECT_EQ(f.missingBitmap, !has);
            EXPECT_EQ(f.colorFormat, static_cast<int>(has ? ColorFormat::BGR : ColorFormat::NONE));
        }
        if (has) kept.push_back(r.frameNumber);
    }
    EXPECT_EQ(kept, (std::vector<int>{0, 3, 6}));
}

} // namespace image_filters_test
} // namespace kelvaro
