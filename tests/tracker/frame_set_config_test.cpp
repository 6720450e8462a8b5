/*
 * Checks how a FrameSetConfig derives its camera entries, overlap rectangles and frame index lists
 * from a frame set and calibration data. Tests describe frames as FrameSpec values, fill() writes
 * them into a FrameSet, and Calibration::update() passes that set with its maps and parameters to
 * the configuration, whose getters are then compared with expected values written out by hand. A
 * configuration is cumulative: a later update keeps the entries already present and appends
 * entries for new frame positions, so several tests run two sets through one object. Frames point
 * directly at their entries, which makes the address of an entry part of the tested behaviour.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "frame_test_util.hpp"
#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::testing::FakeImage;
using kelvaro::testing::grayBitmap;
using kelvaro::testing::messageOf;
using kelvaro::tracker::FrameImpl;
using kelvaro::tracker::FrameSet;
using kelvaro::tracker::FrameSetConfig;
using kelvaro::tracker::OverlapRect;

// How one frame of a test frame set is made.
struct FrameSpec {
    int width = 640;  // bitmap size; 0: no bitmap
    int height = 480;
    bool depth = false;
    bool undistorted = false;
    // Position in the same frame set of the frame this one was made from; -1 when it is not a
    // copy.
    int sourceIndex = -1;
    int features = 0; // pre-tracked features
};

// The defaults equal those of FrameSpec, so depthFrame() beside FrameSpec{} gives the equal-size
// case, and passing a size gives the unequal one.
FrameSpec depthFrame(int width = 640, int height = 480) {
    FrameSpec spec;
    spec.width = width;
    spec.height = height;
    spec.depth = true;
    return spec;
}

// The copy keeps the default 640x480 bitmap whatever size its source has. The overlap cases depend
// on this: a copy of a 100x80 frame there gets a 320x480 left half.
FrameSpec undistortedCopyOf(int source) {
    FrameSpec spec;
    spec.undistorted = true;
    spec.sourceIndex = source;
    return spec;
}

// Puts the set into exactly the state the specs describe, so one set can be filled again for a
// second update. Config may be null: an update works on the configuration it is called on, not on
// the one stored in the set.
void fill(FrameSet &set, const std::vector<FrameSpec> &specs, std::shared_ptr<FrameSetConfig> config) {
    set.resizeFrames(specs.size());
    // The order is fixed: reset() keeps the number of frames, so the resize has to come first, and
    // it clears data flags and bitmaps, so the fields are written afterwards.
    set.reset(0.0, 0, std::move(config));
    for (std::size_t i = 0; i < specs.size(); ++i) {
        FrameImpl &frame = *set.frames[i];
        const FrameSpec &spec = specs[i];
        frame.hasData = true;
        // With width 0 the bitmap stays null, as reset() left it. Such a frame needs its own width
        // and height before an update, or the update throws.
        if (spec.width > 0) frame.bitmap = grayBitmap(spec.width, spec.height);
        frame.isDepthMap = spec.depth;
        frame.undistorted = spec.undistorted;
        frame.sourceIndex = spec.sourceIndex;
        // The tests depend on whether a frame has features, not on their contents, so all elements
        // are identical.
        frame.monoFeatures.assign(std::size_t(spec.features), kelvaro::MonocularFeature{1, 2.0f, 3.0f});
    }
}

// The calibration side of an update: camera c maps to frame c, and camera c
// sits c decimetres to the right of the IMU.
struct Calibration {
    // The identity map covers eight frames. A test with more frames has to replace it, because a
    // frame beyond the map makes the update throw.
    std::vector<std::uint64_t> frameToCamera{0, 1, 2, 3, 4, 5, 6, 7};
    std::vector<Eigen::Matrix4d> imuToCamera;
    // Two records for eight cameras: camera 2 and above have none and are expected to report a
    // roll time of 0.0 and false.
    std::vector<std::pair<double, bool>> rollingShutter{{0.02, true}, {0.03, false}};
    Parameters parameters;

    Calibration() {
        for (int c = 0; c < 8; ++c) {
            Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
            // The matrix takes IMU coordinates to camera coordinates, so a camera to the right has
            // a negative x translation; camera 2 gets -0.2.
            m(0, 3) = -0.1 * c;
            imuToCamera.push_back(m);
        }
        parameters.tracker.cameraOverlapFraction = 0.0f; // no pairs unless a test asks
    }

    // Passes the fields as they are at the time of the call, so a test edits maps and parameters
    // first. The set must already be filled, because bitmaps, flags and features are read from its
    // frames.
    void update(FrameSetConfig &config, FrameSet &set) const {
        config.update(set, frameToCamera, imuToCamera, rollingShutter, parameters);
    }
};

// Configuration after one update with the given frames.
std::shared_ptr<FrameSetConfig> updated(
    const std::vector<FrameSpec> &specs, const Calibration &calibration, FrameSet &set) {
    // The same pointer goes to the set and back to the caller. The set is an output as well: after
    // the update its frames refer to entries inside this configuration.
    std::shared_ptr<FrameSetConfig> config = FrameSetConfig::buildEmpty();
    fill(set, specs, config);
    calibration.update(*config, set);
    return config;
}

// Returns a copy, which stays unchanged when a later update adds pairs. A camera index without an
// entry throws std::out_of_range.
std::vector<OverlapRect> overlapsOf(const FrameSetConfig &config, std::size_t camera) {
    return config.getCameraEntry(camera).overlaps;
}

::testing::AssertionResult sameRects(const std::vector<OverlapRect> &expected, const std::vector<OverlapRect> &actual) {
    // Comparing sizes first keeps the indexing of both lists below in range.
    if (expected.size() != actual.size()) {
        return ::testing::AssertionFailure() << expected.size() << " rectangles expected, got " << actual.size();
    }
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const OverlapRect &e = expected[k];
        const OverlapRect &a = actual[k];
        // Rectangles are matched by position, so their order counts too. Exact float comparison is
        // fine here because the expected coordinates are whole numbers that a float holds exactly.
        if (e.firstFrameIndex != a.firstFrameIndex || e.secondFrameIndex != a.secondFrameIndex || e.x0 != a.x0 ||
            e.y0 != a.y0 || e.x1 != a.x1 || e.y1 != a.y1) {
            return ::testing::AssertionFailure()
                << "rectangle " << k << ": got (" << a.firstFrameIndex << ", " << a.secondFrameIndex << ", " << a.x0
                << ", " << a.y0 << ", " << a.x1 << ", " << a.y1 << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// Pins the values that mean "not set": -1 for single indices and for both halves of a pair, 0 for
// the descriptor kind. Other code can tell an unset index from frame 0 only because of the -1.
TEST(FrameSetConfig, EmptyConfigurationHasNothingSet) {
    const auto config = FrameSetConfig::buildEmpty();
    EXPECT_EQ(0u, config->getCameraCount());
    EXPECT_TRUE(config->getFlaggedList().empty());
    EXPECT_TRUE(config->getMultiCameraList().empty());
    EXPECT_EQ((FrameSetConfig::DepthPair{{-1, -1}}), config->getFirstDepthPair());
    EXPECT_EQ((FrameSetConfig::DepthPair{{-1, -1}}), config->getSecondDepthPair());
    EXPECT_EQ(-1, config->getPrimaryIndex());
    EXPECT_EQ(-1, config->getPreTrackedIndex());
    EXPECT_FALSE(config->isLegacy());
    EXPECT_EQ(0, config->getDescriptorKind());
    EXPECT_THROW(config->getCameraEntry(0), std::out_of_range);
}

// The three frames take different routes to their values. Frame 0 gets everything from its bitmap
// and the calibration, frame 1 overrides transform and size, and frame 2 has no bitmap and lies
// beyond the rolling shutter records.
TEST(FrameSetConfig, EntriesTakeTransformShutterAndSizeOfTheirCamera) {
    Calibration calibration;
    FrameSet set;
    std::shared_ptr<FrameSetConfig> config = FrameSetConfig::buildEmpty();
    fill(set, {FrameSpec{}, FrameSpec{320, 240}, FrameSpec{0, 0}}, config);
    // The calibration would give frame 1 an x translation of -0.1; the expected 0.0 and the
    // diagonal value 2.0 show that the frame's own matrix was kept whole.
    set.frames[1]->setImuToCamera(2.0 * Eigen::Matrix4d::Identity()); // own transform wins
    set.frames[2]->setWidth(100); // no bitmap: own size
    set.frames[2]->setHeight(50);
    // Only the width is set, so it is ignored and frame 0 still reports 640x480 from its bitmap,
    // not 800.
    set.frames[0]->setWidth(800); // own size wins over the bitmap only with both set
    set.frames[1]->setWidth(200);
    set.frames[1]->setHeight(100);
    set.frames[1]->setExtraList({7});
    calibration.update(*config, set);

    ASSERT_EQ(3u, config->getCameraCount());
    const struct {
        int width, height;
        double translationX;
        double rollTime;
        bool leftToRight;
    } expected[] = {{640, 480, 0.0, 0.02, true}, {200, 100, 0.0, 0.03, false}, {100, 50, -0.2, 0.0, false}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto &entry = config->getCameraEntry(i);
        const FrameImpl &frame = *set.frames[i];
        // Identity, not equality: the frame must refer to the entry stored in the configuration,
        // since the getters checked below give the values the update settled on.
        EXPECT_EQ(&entry, frame.cameraEntry);
        EXPECT_EQ(std::int64_t(i), entry.index);
        EXPECT_EQ(expected[i].width, frame.getImageWidth());
        EXPECT_EQ(expected[i].height, frame.getImageHeight());
        // Exact comparison works because doubling is exact in binary floating point: -0.1 * 2
        // gives the same double as the literal -0.2.
        EXPECT_EQ(expected[i].translationX, frame.getImuToCamera()(0, 3));
        EXPECT_EQ(std::make_pair(expected[i].rollTime, expected[i].leftToRight), frame.getRollingShutter());
    }
    EXPECT_EQ(2.0, set.frames[1]->getImuToCamera()(0, 0));
    EXPECT_EQ(std::vector<std::int64_t>({7}), config->getCameraEntry(1).extraList);
}

// Each case leaves one lookup without an answer: no size for a frame, no camera for a frame or for
// the source of a copy, or no transform for a camera. The loop at the end checks that entries
// appended before the failure carry their own index.
TEST(FrameSetConfig, UpdateRejectsFramesItCannotPlace) {
    const struct {
        const char *name;
        std::vector<FrameSpec> frames;
        std::size_t mapSize;
        std::size_t transforms;
        std::string message;
    } cases[] = {
        {"no bitmap and no size", {FrameSpec{}, FrameSpec{0, 0}}, 8, 8,
            "Kelvaro error: Missing bitmaps and frame dimensions in Frame."},
        {"frame beyond the camera map", {FrameSpec{}, FrameSpec{}, FrameSpec{}}, 2, 8,
            "Kelvaro error: Could not determine camera for frame at index 2."},
        {"source index beyond the camera map", {FrameSpec{}, undistortedCopyOf(5)}, 2, 8, "out of range"},
        {"camera beyond the transforms", {FrameSpec{}, FrameSpec{}}, 8, 1, "out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Calibration calibration;
        // Shrinking cuts off the tail: a map of size 2 places frames 0 and 1 but not frame 2, and
        // one transform serves camera 0 but not camera 1. Size 8 changes nothing.
        calibration.frameToCamera.resize(c.mapSize);
        calibration.imuToCamera.resize(c.transforms);
        FrameSet set;
        auto config = FrameSetConfig::buildEmpty();
        fill(set, c.frames, nullptr);
        std::string message;
        // std::out_of_range derives from std::logic_error, not std::runtime_error, so the two
        // handlers do not overlap. It is reduced to a fixed text because its what() string depends
        // on the library. The text for the no-throw path makes a missing exception readable in the
        // failure output.
        try {
            calibration.update(*config, set);
            message = "(no exception)";
        } catch (const std::out_of_range &) {
            message = "out of range";
        } catch (const std::runtime_error &e) {
            message = e.what();
        }
        EXPECT_EQ(c.message, message);
        // Whatever was appended is complete.
        for (std::size_t i = 0; i < config->getCameraCount(); ++i) EXPECT_EQ(std::int64_t(i), config->getCameraEntry(i).index);
    }
}

// Runs the pairing modes through one table. As the cases show, mode 1 makes no pairs, 2 pairs all
// cameras over the whole image, 3 pairs neighbours side by side, 4 pairs top with bottom, and 0
// chooses by itself. A rectangle is in pixels of its first frame, so the two directions of a pair
// can differ.
TEST(FrameSetConfig, CameraPairsByOverlapMode) {
    auto r = [](std::uint64_t a, std::uint64_t b, float x0, float y0, float x1, float y1) {
        OverlapRect rect;
        rect.firstFrameIndex = a;
        rect.secondFrameIndex = b;
        rect.x0 = x0;
        rect.y0 = y0;
        rect.x1 = x1;
        rect.y1 = y1;
        return rect;
    };
    // At 100x80 the fractions used give whole pixels: 0.5 of the width is 50, and 0.25 of the
    // height is 20.
    const FrameSpec small{100, 80};
    // Example for mode 4 with fraction 0.25 and four frames: the first half {0, 1} pairs with the
    // second half {2, 3}, so 0 goes with 2 and 1 with 3. Of 80 rows the upper partner uses 0 to 20
    // and the lower one 60 to 80. In automatic mode with three plain frames, 0 and 1 pair up and
    // frame 2 stays without a partner.
    const struct {
        const char *name;
        int mode;
        float fraction;
        std::vector<FrameSpec> frames;
        std::vector<std::vector<OverlapRect>> expected; // per entry
    } cases[] = {
        {"no overlap mode", 1, 0.5f, {FrameSpec{}, FrameSpec{}}, {{}, {}}},
        {"fraction zero", 3, 0.0f, {FrameSpec{}, FrameSpec{}}, {{}, {}}},
        {"full overlap", 2, -1.0f, {small, small, small},
            {{r(0, 1, 0, 0, 100, 80), r(0, 2, 0, 0, 100, 80)}, {r(1, 0, 0, 0, 100, 80), r(1, 2, 0, 0, 100, 80)},
                {r(2, 0, 0, 0, 100, 80), r(2, 1, 0, 0, 100, 80)}}},
        {"fraction one in any mode but none", 4, 1.0f, {small, small},
            {{r(0, 1, 0, 0, 100, 80)}, {r(1, 0, 0, 0, 100, 80)}}},
        {"left and right halves", 3, 0.5f, {FrameSpec{}, FrameSpec{}},
            {{r(0, 1, 0, 0, 320, 480)}, {r(1, 0, 320, 0, 640, 480)}}},
        {"split fraction outside (0, 1) is the whole image", 3, 1.5f, {small, small},
            {{r(0, 1, 0, 0, 100, 80)}, {r(1, 0, 0, 0, 100, 80)}}},
        {"top and bottom, first half with second half", 4, 0.25f, {small, small, small, small},
            {{r(0, 2, 0, 0, 100, 20)}, {r(1, 3, 0, 0, 100, 20)}, {r(2, 0, 0, 60, 100, 80)},
                {r(3, 1, 0, 60, 100, 80)}}},
        {"automatic with a fraction pairs from the first camera", 0, 0.5f, {small, small, small},
            {{r(0, 1, 0, 0, 50, 80)}, {r(1, 0, 50, 0, 100, 80)}, {}}},
        {"automatic pairs an undistorted copy of camera 0 with the next frame", 0, 0.5f,
            {small, small, undistortedCopyOf(0), small},
            {{r(0, 1, 0, 0, 50, 80)}, {r(1, 0, 50, 0, 100, 80)}, {r(2, 3, 0, 0, 320, 480)},
                {r(3, 2, 50, 0, 100, 80)}}},
        {"automatic without cameras to project", 0, -1.0f, {small, small}, {{}, {}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Calibration calibration;
        // Mode and fraction have to be set together, because the Calibration constructor sets the
        // fraction to 0, which suppresses pairs.
        calibration.parameters.tracker.cameraOverlapMode = c.mode;
        calibration.parameters.tracker.cameraOverlapFraction = c.fraction;
        FrameSet set;
        const auto config = updated(c.frames, calibration, set);
        // A fatal check, because the loop below reads one entry for each expected list.
        ASSERT_EQ(c.expected.size(), config->getCameraCount());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(sameRects(c.expected[i], overlapsOf(*config, i)));
        }
    }
}

// Mode 3 pairs neighbours, so with three frames the last one has no partner. The update then
// throws std::out_of_range and does not just leave that frame unpaired.
TEST(FrameSetConfig, SideBySidePairsNeedAnEvenCameraCount) {
    Calibration calibration;
    calibration.parameters.tracker.cameraOverlapMode = 3;
    calibration.parameters.tracker.cameraOverlapFraction = 0.5f;
    FrameSet set;
    auto config = FrameSetConfig::buildEmpty();
    fill(set, {FrameSpec{}, FrameSpec{}, FrameSpec{}}, nullptr);
    EXPECT_THROW(calibration.update(*config, set), std::out_of_range);
}

// A second update with one more frame must add the pairs that involve frame 2 and leave the others
// alone. Were the existing pairs made again, entry 0 would list {1, 1, 2} and not {1, 2}.
TEST(FrameSetConfig, NewFramePositionsOnlyAddTheirOwnPairs) {
    Calibration calibration;
    calibration.parameters.tracker.cameraOverlapMode = 2;
    calibration.parameters.tracker.cameraOverlapFraction = -1.0f;
    const FrameSpec small{10, 10};
    FrameSet first;
    auto config = updated({small, small}, calibration, first);
    FrameSet second;
    // The second set shares the configuration of the first. Positions 0 and 1 already have
    // entries, so just position 2 is new.
    fill(second, {small, small, small}, config);
    calibration.update(*config, second);
    // Reduces an entry's rectangles to their partner indices in stored order, so a duplicate or a
    // wrong order shows up directly.
    auto pairsOf = [&](std::size_t i) {
        std::vector<std::uint64_t> seconds;
        for (const auto &rect : overlapsOf(*config, i)) seconds.push_back(rect.secondFrameIndex);
        return seconds;
    };
    EXPECT_EQ(std::vector<std::uint64_t>({1, 2}), pairsOf(0));
    EXPECT_EQ(std::vector<std::uint64_t>({0, 2}), pairsOf(1));
    EXPECT_EQ(std::vector<std::uint64_t>({0, 1}), pairsOf(2));
}

// Without undistorted frames the multi-camera list equals the unflagged list. Once an undistorted
// copy exists, it holds the flagged frames instead, here {2} in place of {0, 1}.
TEST(FrameSetConfig, FrameListsSeparateUndistortedCopies) {
    Calibration calibration;
    FrameSet set;
    const auto config = updated({FrameSpec{}, FrameSpec{}}, calibration, set);
    EXPECT_EQ((FrameSetConfig::IndexList{0, 1}), config->getUnflaggedList());
    EXPECT_EQ((FrameSetConfig::IndexList{0, 1}), config->getMultiCameraList());

    // Rectification appends an undistorted copy of frame 0 to the next frame set.
    FrameSet next;
    // Frame 3 is a depth map and must appear in none of the three lists. Frame 2 must use the
    // camera of its source: translation 0.0 from camera 0, where its own position would give -0.2.
    fill(next, {FrameSpec{}, FrameSpec{}, undistortedCopyOf(0), depthFrame()}, config);
    calibration.update(*config, next);
    EXPECT_EQ((FrameSetConfig::IndexList{2}), config->getFlaggedList());
    EXPECT_EQ((FrameSetConfig::IndexList{0, 1}), config->getUnflaggedList());
    EXPECT_EQ((FrameSetConfig::IndexList{2}), config->getMultiCameraList());
    // Its entry belongs to the source frame's camera.
    EXPECT_EQ(0.0, config->getCameraEntry(2).imuToCamera(0, 3));
    EXPECT_TRUE(config->getCameraEntry(2).undistorted);
    EXPECT_EQ(0, config->getCameraEntry(2).sourceIndex);
}

// A pair is stored as image index, then depth index, whichever comes first in the set. Equal sizes
// fill the second pair and different sizes the first, so at most one of them is set in these
// cases.
TEST(FrameSetConfig, ImageAndDepthFramesFormAPair) {
    // In the case with four frames, frame 0 has no bitmap and is passed over, so image 2 pairs
    // with depth frame 1; the later 10x10 depth frame is not considered. With pre-tracked features
    // on the image, neither pair is set.
    const struct {
        const char *name;
        std::vector<FrameSpec> frames;
        FrameSetConfig::DepthPair first;
        FrameSetConfig::DepthPair second;
    } cases[] = {
        {"equal sizes", {FrameSpec{}, depthFrame()}, {{-1, -1}}, {{0, 1}}},
        {"different sizes", {FrameSpec{}, depthFrame(320, 240)}, {{0, 1}}, {{-1, -1}}},
        {"depth frame first", {depthFrame(), FrameSpec{}}, {{-1, -1}}, {{1, 0}}},
        {"first image and first depth", {FrameSpec{0, 0}, depthFrame(), FrameSpec{}, depthFrame(10, 10)},
            {{-1, -1}}, {{2, 1}}},
        {"an undistorted image is the one paired", {FrameSpec{}, depthFrame(), undistortedCopyOf(0)}, {{-1, -1}},
            {{2, 1}}},
        {"no depth frame", {FrameSpec{}, FrameSpec{}}, {{-1, -1}}, {{-1, -1}}},
        {"a depth frame alone", {depthFrame()}, {{-1, -1}}, {{-1, -1}}},
        {"pre-tracked features take precedence", {FrameSpec{640, 480, false, false, -1, 3}, depthFrame()},
            {{-1, -1}}, {{-1, -1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Calibration calibration;
        FrameSet set;
        std::shared_ptr<FrameSetConfig> config = FrameSetConfig::buildEmpty();
        fill(set, c.frames, config);
        // Without a size, the frame that has no bitmap would make the update throw before any
        // pairing could be checked.
        for (auto &frame : set.frames) {
            if (!frame->bitmap) { // a frame without pixels brings its own size
                frame->setWidth(640);
                frame->setHeight(480);
            }
        }
        calibration.update(*config, set);
        EXPECT_EQ(c.first, config->getFirstDepthPair());
        EXPECT_EQ(c.second, config->getSecondDepthPair());
    }
}

// One undistorted copy next to a depth frame is paired with it, as the test above shows. With two
// copies the update throws an internal error and does not pick one.
TEST(FrameSetConfig, PairingTwoUndistortedImagesIsAnInternalError) {
    Calibration calibration;
    FrameSet set;
    auto config = FrameSetConfig::buildEmpty();
    fill(set, {FrameSpec{}, FrameSpec{}, depthFrame(), undistortedCopyOf(0), undistortedCopyOf(1)}, nullptr);
    EXPECT_EQ("Kelvaro error: x:620", messageOf([&] { calibration.update(*config, set); }));
}

// The pre-tracked index is the first image frame with features, so of frames 1 and 2 it is 1. A
// depth frame with features sets the primary index instead, and the two can be set together.
TEST(FrameSetConfig, PreTrackedAndPrimaryFrames) {
    FrameSpec tracked;
    tracked.features = 2;
    FrameSpec trackedDepth = depthFrame();
    trackedDepth.features = 1;
    const struct {
        const char *name;
        std::vector<FrameSpec> frames;
        int preTracked;
        int primary;
    } cases[] = {
        {"no features", {FrameSpec{}, depthFrame()}, -1, -1},
        {"first frame with features", {FrameSpec{}, tracked, tracked}, 1, -1},
        {"depth frame with features is primary", {tracked, trackedDepth}, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Calibration calibration;
        FrameSet set;
        const auto config = updated(c.frames, calibration, set);
        EXPECT_EQ(c.preTracked, config->getPreTrackedIndex());
        EXPECT_EQ(c.primary, config->getPrimaryIndex());
    }
}

// Either FREAK switch gives kind 2, and ORB is considered before both. For a nonzero kind the
// descriptor list holds all three image frames; for kind 0 it stays empty.
TEST(FrameSetConfig, DescriptorKindFromTheDescriptorTrackerSwitches) {
    const struct {
        const char *name;
        bool orb, freak, freakAlt;
        int kind;
    } cases[] = {
        {"none", false, false, false, 0},
        {"ORB", true, false, false, 1},
        {"FREAK", false, true, false, 2},
        {"FREAK, other switch", false, false, true, 2},
        {"ORB wins", true, true, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Calibration calibration;
        calibration.parameters.tracker.useOrbDescriptorTracker = c.orb;
        calibration.parameters.tracker.useFreakDescriptorTracker = c.freak;
        calibration.parameters.tracker.useFreakDescriptorTrackerAlt = c.freakAlt;
        FrameSet set;
        const auto config = updated({FrameSpec{}, FrameSpec{}, FrameSpec{}}, calibration, set);
        EXPECT_EQ(c.kind, config->getDescriptorKind());
        const FrameSetConfig::IndexList all{0, 1, 2};
        EXPECT_EQ(c.kind == 0 ? FrameSetConfig::IndexList() : all, config->getDescriptorList());
    }
}

// The legacy state lives in the configuration and outlasts the frame set. Once an update has seen
// an image in slot 0, a later set without one is refused.
TEST(FrameSetConfig, LegacyImagesMustKeepComing) {
    Calibration calibration;
    FrameSet set;
    auto config = FrameSetConfig::buildEmpty();
    fill(set, {FrameSpec{}, FrameSpec{}}, nullptr);
    // Has to follow fill(), because reset() clears the image slots.
    set.images[0] = std::make_shared<FakeImage>(640, 480, 0);
    calibration.update(*config, set);
    EXPECT_TRUE(config->isLegacy());
    EXPECT_EQ((FrameSetConfig::IndexList{0}), config->getLegacyList());

    fill(set, {FrameSpec{}, FrameSpec{}}, nullptr); // reset drops the images
    EXPECT_EQ("Kelvaro error: x:663", messageOf([&] { calibration.update(*config, set); }));
}

// On the second update the entries for positions 0 and 1 exist already, so the frames are compared
// with them and nothing is appended. Each case alters one property of frame 1 and so triggers one
// particular error.
TEST(FrameSetConfig, FramesMustMatchTheirEntries) {
    const struct {
        const char *name;
        void (*change)(FrameImpl &);
        std::string message;
    } cases[] = {
        {"undistorted flag", [](FrameImpl &f) { f.setUndistorted(true); }, "Kelvaro error: x:668"},
        {"source index", [](FrameImpl &f) { f.setSourceIndex(0); }, "Kelvaro error: x:669"},
        {"extra list", [](FrameImpl &f) { f.setExtraList({1}); }, "Kelvaro error: x:670"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Calibration calibration;
        FrameSet set;
        auto config = updated({FrameSpec{}, FrameSpec{}}, calibration, set);
        fill(set, {FrameSpec{}, FrameSpec{}}, config);
        // The change comes after fill(), which would otherwise overwrite the flag and the source
        // index.
        c.change(*set.frames[1]);
        EXPECT_EQ(c.message, messageOf([&] { calibration.update(*config, set); }));
    }
}

// Frames hold plain pointers to their entries, so entries must not move when the configuration
// grows. Storing them by value in a vector that reallocates would leave the early frame's pointer
// dangling.
TEST(FrameSetConfig, EntriesStayInPlaceWhileTheLayoutGrows) {
    Calibration calibration;
    // Maps all 64 frames to camera 0, because there are transforms for just eight cameras.
    calibration.frameToCamera.assign(64, 0);
    FrameSet early;
    auto config = updated({FrameSpec{}}, calibration, early);
    const FrameSetConfig::CameraEntry *entry = early.frames[0]->cameraEntry;
    ASSERT_EQ(&config->getCameraEntry(0), entry);

    // A later frame set with many more frames, while the early one is still held.
    FrameSet late;
    fill(late, std::vector<FrameSpec>(64, FrameSpec{32, 24}), config);
    calibration.update(*config, late);
    ASSERT_EQ(64u, config->getCameraCount());
    EXPECT_EQ(&config->getCameraEntry(0), entry);
    // The early frame's bitmap is 640 wide, yet it reports 32: the width is read through the
    // shared entry, which the update with the 32x24 frames has rewritten.
    EXPECT_EQ(32, early.frames[0]->getImageWidth());
    EXPECT_EQ(&config->getCameraEntry(63), late.frames[63]->cameraEntry);
}

// Repeating an update with the same layout must change nothing. Side-by-side overlaps and
// undistorted copies are included so that lists which grow on repetition would be noticed.
TEST(FrameSetConfig, SameLayoutLeavesTheConfigurationEqual) {
    Calibration calibration;
    calibration.parameters.tracker.cameraOverlapMode = 3;
    calibration.parameters.tracker.cameraOverlapFraction = 0.5f;
    const std::vector<FrameSpec> layout{FrameSpec{}, FrameSpec{}, undistortedCopyOf(0), undistortedCopyOf(1)};

    FrameSet set;
    const auto first = updated(layout, calibration, set);
    std::shared_ptr<FrameSetConfig> copy = FrameSetConfig::build(*first);
    EXPECT_TRUE(copy->equals(*first));
    // The set now belongs to the copy, and the update works on the copy's entries while the first
    // configuration stays as it was.
    fill(set, layout, copy);
    calibration.update(*copy, set);
    EXPECT_TRUE(copy->equals(*first));
    EXPECT_TRUE(first->equals(*copy));

    // The copy is deep: growing the original leaves it as it was.
    fill(set, {FrameSpec{}, FrameSpec{}, undistortedCopyOf(0), undistortedCopyOf(1), FrameSpec{}, FrameSpec{}},
        first);
    // Adds entries 4 and 5 to the first configuration. Had the copy shared storage with it, its
    // count would no longer be 4.
    calibration.update(*first, set);
    EXPECT_EQ(4u, copy->getCameraCount());
    EXPECT_FALSE(copy->equals(*first));
}

// Each case differs from the reference in one aspect, so a member left out of equals() fails under
// its own name. The transform case changes one element by 1e-9, which shows that the comparison
// has no tolerance. Both directions are checked because equality has to be symmetric.
TEST(FrameSetConfig, EqualsComparesEveryPart) {
    const std::vector<FrameSpec> base{FrameSpec{}, FrameSpec{}};
    const struct {
        const char *name;
        std::vector<FrameSpec> frames;
        void (*changeCalibration)(Calibration &);
        void (*changeConfig)(FrameSetConfig &);
    } cases[] = {
        {"camera count", {FrameSpec{}}, [](Calibration &) {}, [](FrameSetConfig &) {}},
        {"image size", {FrameSpec{}, FrameSpec{320, 480}}, [](Calibration &) {}, [](FrameSetConfig &) {}},
        {"transform", base, [](Calibration &c) { c.imuToCamera[1](2, 3) = 1e-9; }, [](FrameSetConfig &) {}},
        {"rolling shutter", base, [](Calibration &c) { c.rollingShutter[0].second = false; },
            [](FrameSetConfig &) {}},
        {"overlaps", base,
            [](Calibration &c) {
                // The mode alone would make no pairs, as the constructor's fraction of 0
                // suppresses them.
                c.parameters.tracker.cameraOverlapMode = 3;
                c.parameters.tracker.cameraOverlapFraction = 0.5f;
            },
            [](FrameSetConfig &) {}},
        {"frame lists", {FrameSpec{}, undistortedCopyOf(0)}, [](Calibration &) {}, [](FrameSetConfig &) {}},
        {"first pair", base, [](Calibration &) {}, [](FrameSetConfig &c) { c.setFirstDepthPair(0, 1); }},
        {"second pair", base, [](Calibration &) {}, [](FrameSetConfig &c) { c.setSecondDepthPair(1, 0); }},
        {"primary frame", base, [](Calibration &) {}, [](FrameSetConfig &c) { c.setPrimaryFrame(0); }},
        {"descriptors", base, [](Calibration &c) { c.parameters.tracker.useOrbDescriptorTracker = true; },
            [](FrameSetConfig &) {}},
    };
    Calibration reference;
    FrameSet referenceSet;
    const auto expected = updated(base, reference, referenceSet);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Calibration calibration;
        c.changeCalibration(calibration);
        FrameSet set;
        const auto config = updated(c.frames, calibration, set);
        // Applied after the update, so the value set here is what equals() sees and not what the
        // update derived.
        c.changeConfig(*config);
        EXPECT_FALSE(config->equals(*expected));
        EXPECT_FALSE(expected->equals(*config));
    }
}

// NaN compares unequal to itself, so a configuration holding one differs even from its own copy.
// Code that uses equals() to detect changes will see a change each time in that case.
TEST(FrameSetConfig, NotANumberMakesConfigurationsUnequal) {
    Calibration calibration;
    calibration.imuToCamera[0](0, 0) = std::numeric_limits<double>::quiet_NaN();
    FrameSet set;
    const auto config = updated({FrameSpec{}}, calibration, set);
    EXPECT_FALSE(config->equals(*FrameSetConfig::build(*config)));
}

} // namespace
