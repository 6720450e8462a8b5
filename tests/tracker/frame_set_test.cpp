/*
 * Checks how a FrameSet is filled, by reset, from input records or from another set, and how it
 * picks frames for the tracker. The selection tests write indices and lists straight into a
 * FixedFrameSetConfig, so they do not depend on how a real configuration derives them. Three
 * answers to an unusable index are kept apart: collectors that fill lists of usable frames put
 * null in its place, predicates return false, and bounds-checked accessors throw. The functions
 * that fill a set either succeed or, when they reject their arguments, leave the previous contents
 * alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_test_util.hpp"
#include "support/fixed_frame_set_config.hpp"
#include "kelvaro/input_frame_set.hpp"
#include "tracker/frame_set.hpp"

namespace {

using kelvaro::ColorFormat;
using kelvaro::InputFrame;
using kelvaro::InputFrameSet;
using kelvaro::testing::FakeImage;
using kelvaro::testing::grayBitmap;
using kelvaro::testing::messageOf;
using kelvaro::tracker::FrameImpl;
using kelvaro::tracker::FrameSet;
using kelvaro::tracker::FrameSetConfig;

using FixedConfig = kelvaro::test::FixedFrameSetConfig;

// Frames 0..n-1, each with data and an 8x6 bitmap.
void fill(FrameSet &set, std::size_t n, std::shared_ptr<FrameSetConfig> config) {
    // The resize comes first because reset() keeps the frame count, and the data flag and bitmap
    // are set last because reset() clears them. Time 1.0 and the 8-pixel width later serve as
    // marks of an untouched set.
    set.resizeFrames(n);
    set.reset(1.0, 5, std::move(config));
    for (auto &frame : set.frames) {
        frame->hasData = true;
        frame->bitmap = grayBitmap(8, 6);
    }
}

// Builds the expected pointers for a list of frame indices, with a negative index giving null.
// at() makes a wrong index in a test throw and not read past the frames.
std::vector<FrameImpl *> frameList(const FrameSet &set, std::initializer_list<int> indices) {
    std::vector<FrameImpl *> out;
    for (int i : indices) out.push_back(i < 0 ? nullptr : set.frames.at(std::size_t(i)).get());
    return out;
}

TEST(FrameSet, NewFrameSetIsEmpty) {
    const FrameSet set;
    EXPECT_EQ(nullptr, set.config);
    EXPECT_EQ(-1, set.number);
    EXPECT_EQ(0, set.inputIndex);
    EXPECT_TRUE(set.frames.empty());
    EXPECT_EQ(nullptr, set.visualization);
    EXPECT_EQ(nullptr, set.images[0]);
    EXPECT_EQ(nullptr, set.images[1]);
}

// reset() clears the contents of the frames but keeps the frame objects, so pointers to them stay
// valid across resets. One time argument sets both time and inputTime.
TEST(FrameSet, ResetRefillsFramesButKeepsCountVisualizationAndInputIndex) {
    FrameSet set;
    set.resizeFrames(3);
    set.inputIndex = 17;
    for (auto &frame : set.frames) {
        frame->hasData = true;
        frame->bitmap = grayBitmap(2, 2);
        frame->setExposureTime(0.01f);
    }
    set.images[0] = std::make_shared<FakeImage>(2, 2, 0);
    // Only the pointer's identity is compared: any address will do.
    auto visualization = std::shared_ptr<kelvaro::odometry::FrameVisualization>(
        reinterpret_cast<kelvaro::odometry::FrameVisualization *>(&set), [](auto *) {});
    // The empty deleter is essential: the pointer refers to the local set, which must not be
    // deleted when the last owner goes away.
    set.visualization = visualization;
    // Taken before the reset, to tell a reused frame from a newly allocated one.
    const FrameImpl *firstFrame = set.frames[0].get();
    auto config = std::make_shared<FixedConfig>();

    set.reset(2.5, 9, config);
    EXPECT_EQ(config, set.config);
    EXPECT_EQ(2.5, set.time);
    EXPECT_EQ(2.5, set.inputTime);
    EXPECT_EQ(9, set.number);
    EXPECT_EQ(17, set.inputIndex);
    ASSERT_EQ(3u, set.frames.size());
    EXPECT_EQ(firstFrame, set.frames[0].get()); // frames are reused
    for (const auto &frame : set.frames) {
        EXPECT_FALSE(frame->hasData);
        EXPECT_EQ(nullptr, frame->bitmap);
        EXPECT_FALSE(frame->getExposureTime().has_value());
    }
    EXPECT_EQ(nullptr, set.images[0]);
    EXPECT_EQ(visualization, set.visualization);
}

// A count of -1 takes all records; otherwise the first count records are used, and 0 leaves a set
// without frames. A record without pixels still counts as data: its size is kept and its bitmap
// stays null.
TEST(FrameSet, SetFromInputFillsTheRequestedFrames) {
    std::vector<std::uint8_t> pixels(4 * 2, 3);
    InputFrame frames[2];
    frames[0].data = pixels.data();
    frames[0].width = 4;
    frames[0].height = 2;
    frames[0].colorFormat = ColorFormat::GRAY;
    frames[1].width = 5; // no pixels
    frames[1].height = 7;
    const InputFrameSet input{frames, 2, 4.25, 11};

    const struct {
        int count;
        std::size_t expectedFrames;
    } cases[] = {{-1, 2}, {2, 2}, {1, 1}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        FrameSet set;
        // Starting with four frames, an image and an input index shows what gets replaced: the set
        // shrinks, the image goes, and the input index stays 3.
        set.resizeFrames(4);
        set.inputIndex = 3;
        set.images[1] = std::make_shared<FakeImage>(2, 2, 1);
        auto config = std::make_shared<FixedConfig>();
        set.setFromInput(input, config, c.count);
        EXPECT_EQ(config, set.config);
        EXPECT_EQ(4.25, set.time);
        EXPECT_EQ(4.25, set.inputTime);
        EXPECT_EQ(11, set.number);
        EXPECT_EQ(3, set.inputIndex);
        EXPECT_EQ(nullptr, set.images[1]);
        ASSERT_EQ(c.expectedFrames, set.frames.size());
        // The same address means the bitmap refers to the caller's pixels without copying them, so
        // the buffer has to outlive its use through the frame.
        if (c.expectedFrames > 0) EXPECT_EQ(pixels.data(), set.frames[0]->bitmap->getConstData());
        if (c.expectedFrames > 1) {
            EXPECT_TRUE(set.frames[1]->hasData);
            EXPECT_EQ(nullptr, set.frames[1]->bitmap);
            EXPECT_EQ(7, set.frames[1]->getHeight());
        }
    }
}

// All checks come before the first change, so a rejected call leaves three frames, time 1.0 and
// the 8-pixel-wide bitmap. The last two cases matter most here: a bad second record must be found
// before the first one has been stored.
TEST(FrameSet, SetFromInputRejectsBadFrameListsBeforeChangingAnything) {
    std::vector<std::uint8_t> pixels(4 * 2, 3);
    InputFrame frames[2];
    frames[0].data = pixels.data();
    frames[0].width = 4;
    frames[0].height = 2;
    frames[0].colorFormat = ColorFormat::GRAY;
    frames[1] = frames[0];
    frames[1].stride = 2; // shorter than a row
    // The array holds two records, so the case with 65 must be refused by its count alone; reading
    // that many records would run past the array.
    const struct {
        const char *name;
        InputFrameSet input;
        int count;
    } cases[] = {
        {"negative frame count", {frames, -1, 0.0, 0}, -1},
        {"frames without pointer", {nullptr, 2, 0.0, 0}, -1},
        {"more frames than the limit", {frames, 65, 0.0, 0}, -1},
        {"count beyond the frames", {frames, 1, 0.0, 0}, 2},
        {"bad second record", {frames, 2, 0.0, 0}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FrameSet set;
        fill(set, 3, nullptr);
        // A find() result of 0 means the message starts with this text. What follows it is left
        // open, since it may differ between the cases.
        EXPECT_EQ(0u, messageOf([&] { set.setFromInput(c.input, nullptr, c.count); }).find("Kelvaro error: Invalid input frame"));
        EXPECT_EQ(3u, set.frames.size());
        EXPECT_EQ(1.0, set.time);
        EXPECT_NE(nullptr, set.frames[0]->bitmap);
        EXPECT_EQ(8, set.frames[0]->bitmap->getWidth());
    }
    // The first `count` records are all that is read.
    FrameSet set;
    // The same two records fail with a count of -1, but here the bad second one is not looked at.
    set.setFromInput({frames, 2, 0.0, 0}, nullptr, 1);
    EXPECT_EQ(1u, set.frames.size());
}

// The copy points to the same bitmaps and images as the source. Both of its times come from
// source.time, so inputTime becomes 7.5 and not 1.0, and the input index is not taken over.
TEST(FrameSet, CopyFromSharesBitmapsAndImages) {
    FrameSet source;
    fill(source, 3, nullptr);
    source.time = 7.5;
    source.inputTime = 1.0; // not what the copy takes
    source.number = 4;
    source.inputIndex = 12;
    source.images[0] = std::make_shared<FakeImage>(2, 2, 0);

    const struct {
        int count;
        std::size_t expectedFrames;
    } cases[] = {{-1, 3}, {2, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        FrameSet copy;
        auto config = std::make_shared<FixedConfig>();
        copy.copyFrom(source, config, c.count);
        EXPECT_EQ(config, copy.config);
        EXPECT_EQ(7.5, copy.time);
        EXPECT_EQ(7.5, copy.inputTime);
        EXPECT_EQ(4, copy.number);
        EXPECT_EQ(0, copy.inputIndex);
        EXPECT_EQ(source.images[0], copy.images[0]);
        ASSERT_EQ(c.expectedFrames, copy.frames.size());
        for (std::size_t i = 0; i < c.expectedFrames; ++i) EXPECT_EQ(source.frames[i]->bitmap, copy.frames[i]->bitmap);
    }

    FrameSet copy;
    fill(copy, 1, nullptr);
    // Four frames are asked for and the source has three. The exception comes before any change,
    // so the target keeps its one frame and its time.
    EXPECT_THROW(copy.copyFrom(source, nullptr, 4), std::out_of_range);
    EXPECT_EQ(1u, copy.frames.size());
    EXPECT_EQ(1.0, copy.time);
}

// Pins the order of precedence: descriptors, primary frame, pre-tracked frame, second pair, first
// pair, multi-camera list, legacy list. Most cases also fill fields of lower rank, to show that
// these are ignored once a rule applies.
TEST(FrameSet, TrackerFramesFollowTheFirstRuleThatApplies) {
    // Five frames; frame 4 is a depth map.
    const struct {
        const char *name;
        void (*configure)(FixedConfig &);
        std::vector<int> expected; // -1: a null entry
    } cases[] = {
        {"descriptors win over everything",
            [](FixedConfig &c) {
                c.descriptorKind = 1;
                c.descriptors = {2, 0};
                c.primary = 1;
                c.second = {0, 4};
            },
            {2, 0}},
        {"primary frame alone",
            [](FixedConfig &c) {
                c.primary = 3;
                c.preTracked = 1;
                c.second = {0, 4};
            },
            {3}},
        {"pre-tracked frame alone",
            [](FixedConfig &c) {
                c.preTracked = 1;
                c.second = {0, 4};
            },
            {1}},
        {"equal-size pair before the other pair",
            [](FixedConfig &c) {
                c.second = {2, 4};
                c.first = {0, 4};
            },
            {2, 4}},
        {"pair index at the frame count is invalid",
            [](FixedConfig &c) {
                c.second = {0, 5};
                c.first = {1, 4};
            },
            {1, 4}},
        {"multi-camera frames",
            [](FixedConfig &c) {
                c.multi = {1, 4, 7};
                c.legacyList = {0};
            },
            {1, -1, -1}},
        {"legacy camera list last",
            [](FixedConfig &c) {
                c.multi = {4};
                c.legacyList = {0, 1};
            },
            {0, 1}},
        {"nothing", [](FixedConfig &) {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto config = std::make_shared<FixedConfig>();
        c.configure(*config);
        FrameSet set;
        fill(set, 5, config);
        set.frames[4]->isDepthMap = true;
        // Starts with three entries, so leftovers would show: the case without any input expects
        // an empty list.
        std::vector<FrameImpl *> out(3, nullptr);
        set.getTrackerFrames(out);
        std::vector<FrameImpl *> expected;
        for (int i : c.expected) expected.push_back(i < 0 ? nullptr : set.frames[std::size_t(i)].get());
        EXPECT_EQ(expected, out);
    }
}

// The output has one position for each listed index, and unusable frames become null, so positions
// still match the list. Usable here means inside the set, with data and a bitmap, and not a depth
// map. The flagged list also requires an undistorted frame, and the unflagged list one that is
// not.
TEST(FrameSet, ListedFramesAreNullWhereNotUsable) {
    auto config = std::make_shared<FixedConfig>();
    config->multi = {0, 1, 2, 3, 9};
    config->flagged = {0, 1};
    config->unflagged = {0, 1};
    FrameSet set;
    fill(set, 4, config);
    set.frames[1]->undistorted = true;
    set.frames[2]->isDepthMap = true;
    set.frames[3]->bitmap = nullptr;

    // Shared by the calls below; each call replaces the previous contents, as the shorter lists
    // after the first one show.
    std::vector<FrameImpl *> out;
    set.collectUsableFrames(out);
    EXPECT_EQ(frameList(set, {0, 1, -1, -1, -1}), out);
    set.collectFlaggedFrames(out);
    EXPECT_EQ(frameList(set, {-1, 1}), out);
    set.collectUnflaggedFrames(out);
    EXPECT_EQ(frameList(set, {0, -1}), out);

    // The bitmap is still there, so this shows that the data flag alone decides.
    set.frames[0]->hasData = false;
    set.collectUsableFrames(out);
    EXPECT_EQ(frameList(set, {-1, 1, -1, -1, -1}), out);
}

// The scan ends at an index outside the frames. With three frames, {5, 0} gives false because 0 is
// never reached, while {0, 5} gives true because 0 is found first.
TEST(FrameSet, ListScansStopAtTheFirstIndexOutsideTheFrames) {
    const struct {
        const char *name;
        FrameSetConfig::IndexList list;
        bool expected;
    } cases[] = {
        {"usable frame listed", {2, 0}, true},
        {"only a depth frame", {1}, false},
        {"outside index first", {5, 0}, false},
        {"outside index after a usable one", {0, 5}, true},
        {"empty list", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto config = std::make_shared<FixedConfig>();
        config->multi = c.list;
        config->flagged = c.list;
        config->unflagged = c.list;
        FrameSet set;
        fill(set, 3, config);
        set.frames[1]->isDepthMap = true;
        EXPECT_EQ(c.expected, set.hasMultiCameraFrame());
        EXPECT_EQ(c.expected, set.hasUnflaggedFrame());
        EXPECT_FALSE(set.hasFlaggedFrame()); // no frame is undistorted
        // Turning all frames into undistorted ones swaps the two answers: the flagged scan now
        // finds a frame and the unflagged one finds none.
        for (auto &frame : set.frames) frame->undistorted = true;
        EXPECT_EQ(c.expected, set.hasFlaggedFrame());
        EXPECT_FALSE(set.hasUnflaggedFrame());
    }
}

// With two frames, both pairs contain an index outside the set: 3 in one, -1 in the other.
// hasPrimaryFrame() only tells that an index is set, so it is true for index 2 although
// getPrimaryFrame() throws. A caller cannot take the predicate as proof that the accessor will
// succeed.
TEST(FrameSet, BoundsCheckedAccessorsThrowAndPredicatesAnswerFalse) {
    auto config = std::make_shared<FixedConfig>();
    config->first = {0, 3};
    config->second = {-1, 1};
    config->primary = 2;
    config->preTracked = 1;
    config->descriptorKind = 2;
    config->descriptors = {0, 2};
    config->legacyList = {1};
    FrameSet set;
    fill(set, 2, config);
    set.frames[1]->hasData = false;

    EXPECT_FALSE(set.hasFirstDepthPair());
    EXPECT_FALSE(set.hasSecondDepthPair());
    EXPECT_TRUE(set.hasPrimaryFrame());
    EXPECT_TRUE(set.hasPreTrackedFrame());
    EXPECT_TRUE(set.hasDescriptors());
    EXPECT_EQ(2, set.getDescriptorKind());
    EXPECT_THROW(set.getFirstDepthPair(), std::out_of_range);
    EXPECT_THROW(set.getSecondDepthPair(), std::out_of_range);
    EXPECT_THROW(set.getPrimaryFrame(), std::out_of_range);
    // Frame 1 has no data but is returned all the same: this accessor checks the bounds, not
    // whether the frame is usable.
    EXPECT_EQ(set.frames[1].get(), set.getPreTrackedFrame());
    std::vector<FrameImpl *> out;
    EXPECT_THROW(set.collectDescriptorFrames(out), std::out_of_range);
    set.collectCameraFrames(out);
    EXPECT_EQ(frameList(set, {-1}), out); // listed but without data
}

// The conditions differ in strictness. Lists and pairs count only if their frames are inside the
// set, while a primary index of 7 with two frames counts because it is set, and so do a descriptor
// kind without a list and the legacy flag alone.
TEST(FrameSet, AnyTrackerInput) {
    const struct {
        const char *name;
        void (*configure)(FixedConfig &);
        bool expected;
    } cases[] = {
        {"empty configuration", [](FixedConfig &) {}, false},
        {"descriptors", [](FixedConfig &c) { c.descriptorKind = 1; }, true},
        {"usable multi-camera frame", [](FixedConfig &c) { c.multi = {0}; }, true},
        {"multi-camera list outside the frames", [](FixedConfig &c) { c.multi = {3}; }, false},
        {"valid first pair", [](FixedConfig &c) { c.first = {0, 1}; }, true},
        {"invalid second pair", [](FixedConfig &c) { c.second = {0, 2}; }, false},
        {"primary index", [](FixedConfig &c) { c.primary = 7; }, true},
        {"pre-tracked index", [](FixedConfig &c) { c.preTracked = 0; }, true},
        {"legacy", [](FixedConfig &c) { c.legacy = true; }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto config = std::make_shared<FixedConfig>();
        c.configure(*config);
        FrameSet set;
        fill(set, 2, config);
        EXPECT_EQ(c.expected, set.hasAnyTrackerInput());
    }
}

TEST(FrameSet, WithoutConfigurationNothingIsTrackedAndNothingThrows) {
    FrameSet set;
    fill(set, 2, nullptr);
    EXPECT_FALSE(set.hasAnyTrackerInput());
    EXPECT_FALSE(set.hasMultiCameraFrame());
    EXPECT_FALSE(set.hasDescriptors());
    // Begins with one element, to show that the list is emptied even without a configuration.
    std::vector<FrameImpl *> out{nullptr};
    set.getTrackerFrames(out);
    EXPECT_TRUE(out.empty());
}

// An overlap names cameras by entry index, while a pair also reports positions in the tracker
// frame list. The test uses a different order for the two, so that mixing them up would fail.
TEST(FrameSet, CameraPairsComeFromTheEntriesOverlaps) {
    // Entries of three cameras; camera 0 overlaps 1 and 2, camera 2 overlaps 0.
    std::vector<FrameSetConfig::CameraEntry> entries(3);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].index = std::int64_t(i);
    // The fields are first camera, second camera, x0, y0, x1, y1. Two of the four rectangles can
    // form no pair: camera 1 is missing from the tracker frames, and there is no camera 5.
    entries[0].overlaps = {{0, 1, 1, 2, 3, 4}, {0, 2, 5, 6, 7, 8}};
    entries[2].overlaps = {{2, 0, 0, 0, 9, 9}, {2, 5, 0, 0, 1, 1}};
    FrameSet set;
    fill(set, 3, nullptr);
    // The frames point into the vector, so it must not grow from here on.
    for (std::size_t i = 0; i < 3; ++i) set.frames[i]->cameraEntry = &entries[i];

    // Tracker frame order differs from the camera order, and camera 1 is missing.
    const std::vector<FrameImpl *> trackerFrames = frameList(set, {2, -1, 0});
    std::vector<FrameSet::CameraPair> pairs(1);
    // The result of 3 is not the number of pairs: two are stored. The element already in the list
    // is replaced, not kept in front of them.
    EXPECT_EQ(3u, set.collectCameraPairs(trackerFrames, pairs));
    ASSERT_EQ(2u, pairs.size());
    // Camera 2 (position 0) with camera 0 (position 2).
    EXPECT_EQ(set.frames[2].get(), pairs[0].first);
    EXPECT_EQ(set.frames[0].get(), pairs[0].second);
    EXPECT_EQ(0u, pairs[0].firstIndex);
    EXPECT_EQ(2u, pairs[0].secondIndex);
    EXPECT_EQ(9.0f, pairs[0].x1);
    // Camera 0 (position 2) with camera 2 (position 0).
    EXPECT_EQ(set.frames[0].get(), pairs[1].first);
    EXPECT_EQ(2u, pairs[1].firstIndex);
    EXPECT_EQ(0u, pairs[1].secondIndex);
    // The corner values 5 and 8 identify the rectangle of cameras 0 and 2, not the one of 0 and 1,
    // which was dropped.
    EXPECT_EQ(5.0f, pairs[1].x0);
    EXPECT_EQ(8.0f, pairs[1].y1);
}

} // namespace
