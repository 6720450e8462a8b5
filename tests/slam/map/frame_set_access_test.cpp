/*
 * Checks the functions that read frame count, images, cameras and depth out of a tracker frame
 * set. Two sources are covered: the set's own frames, and the auxiliary images placed in its image
 * slots. A test builds the fixture, queries it, then changes frames, config or images and queries
 * again, so later expectations rest on the earlier changes. Images and depth are compared by
 * pointer, so an equal copy would not pass.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "parameters/parameters.hpp"
#include "slam/map/frame_set_access.hpp"
#include "support/camera_rig.hpp"
#include "support/fixed_frame_set_config.hpp"
#include "tests/error_text.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_test_util.hpp"

namespace kelvaro {
namespace frame_set_access_test {

using test::errorText;
using testing::grayBitmap;

// An auxiliary image with a bitmap, a colour frame and optionally depth.
class AuxiliaryImage : public testing::FakeImage {
public:
    // The inner depth is the parameter, which hides the field of the same name. It is moved from
    // here, so code added to the body must not read it as if it were the field.
    AuxiliaryImage(int cameraIndex, std::shared_ptr<tracker::DepthFrame> depth)
        : FakeImage(8, 6, cameraIndex), bitmap(grayBitmap(8, 6)), depth(std::move(depth)) {
        // A separate bitmap from the grey one, so a pointer comparison shows which of the two was
        // returned.
        setColorFrame(grayBitmap(8, 6, 200));
    }
    bool hasBitmap() const override { return true; }
    const util::Bitmap &getBitmap() const override { return *bitmap; }
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depth; }
    // Follows the pointer, so passing null to the constructor gives an image without depth.
    bool hasDepth() const override { return depth != nullptr; }

    std::shared_ptr<util::Bitmap> bitmap;
    std::shared_ptr<tracker::DepthFrame> depth;
};

struct FrameSetFixture {
    odometry::Parameters parameters;
    // Shared with the frame set through reset, which is how tests can change the pairs later and
    // see the accessors react.
    std::shared_ptr<test::FixedFrameSetConfig> config = std::make_shared<test::FixedFrameSetConfig>();
    tracker::FrameSet frameSet;
    slam::TrackerFrames frames;

    // Three camera frames with grey images; frame 0 also in colour.
    FrameSetFixture() {
        // Sizing comes first: the loop fills the entries that exist, and entry 0 is dereferenced
        // after it.
        frameSet.resizeFrames(3);
        frameSet.reset(1.0, 7, config);
        config->legacyList = {0, 1, 2};
        for (auto &frame : frameSet.frames) {
            frame->hasData = true;
            frame->bitmap = grayBitmap(8, 6);
            frame->camera = test::pinholeCamera(test::PinholeIntrinsics());
        }
        frameSet.frames[0]->colorBitmap = grayBitmap(8, 6, 90);
    }

    std::shared_ptr<tracker::DepthFrame> depth() { return tracker::DepthFrame::build(parameters); }
    // Gives back the error text, so the expectations can tell the two codes apart, not just see
    // that something was thrown.
    std::string internalError(const std::function<void()> &call) { return errorText<std::runtime_error>(call); }
};

TEST(FrameSetAccess, OwnTrackerFrames) {
    FrameSetFixture f;
    tracker::FrameSet &set = f.frameSet;
    EXPECT_EQ(3, slam::frameCount(set, f.frames));
    EXPECT_EQ(set.frames[1]->bitmap.get(), slam::frameImagePointer(set, 1, f.frames));
    EXPECT_EQ(set.frames[2]->camera, slam::frameCamera(set, 2, f.frames));
    EXPECT_EQ(set.frames[1]->bitmap.get(), slam::frameBitmap(set, 1, f.frames));
    EXPECT_EQ(set.frames[2]->bitmap, slam::frameImage(set, 2));
    EXPECT_EQ(set.frames[0]->colorBitmap, slam::frameColorImage(set, 0, f.frames));
    // Frame 1 has no colour bitmap, so its grey one is returned instead.
    EXPECT_EQ(set.frames[1]->bitmap, slam::frameColorImage(set, 1, f.frames));
    // Beyond the frames only frameImage answers, with nothing.
    EXPECT_EQ(nullptr, slam::frameImage(set, 3));
    EXPECT_EQ(nullptr, slam::frameImage(set, -1));
    // Valid indexes are 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ("Kelvaro error: x:151131", f.internalError([&] { slam::frameImagePointer(set, 3, f.frames); }));
    EXPECT_EQ("Kelvaro error: x:151131", f.internalError([&] { slam::frameCamera(set, -1, f.frames); }));
    // frameBitmap serves two cameras at most, even with three frames.
    EXPECT_EQ("Kelvaro error: x:151132", f.internalError([&] { slam::frameBitmap(set, 2, f.frames); }));
    // A frame without data is missing from the tracker frames.
    set.frames[1]->hasData = false;
    EXPECT_EQ("Kelvaro error: x:151131", f.internalError([&] { slam::frameCamera(set, 1, f.frames); }));
    // The bitmap is still attached to frame 1; clearing hasData is enough to hide it.
    EXPECT_EQ(nullptr, slam::frameImage(set, 1));
}

TEST(FrameSetAccess, DepthFromThePairsOrFrameZero) {
    FrameSetFixture f;
    tracker::FrameSet &set = f.frameSet;
    EXPECT_FALSE(slam::frameHasDepth(set, f.frames));
    EXPECT_EQ(nullptr, slam::frameDepth(set, f.frames));
    set.frames[0]->depthFrame = f.depth();
    EXPECT_TRUE(slam::frameHasDepth(set, f.frames));
    EXPECT_EQ(set.frames[0]->depthFrame, slam::frameDepth(set, f.frames));
    set.frames[2]->depthFrame = f.depth();
    // The pair {1, 2} leads to frame 2, its second index, and takes precedence over the depth
    // frame 0 still has.
    f.config->first = {{1, 2}};
    EXPECT_EQ(set.frames[2]->depthFrame, slam::frameDepth(set, f.frames));
    set.frames[1]->depthFrame = f.depth();
    // With both pairs set the second pair wins: {0, 1} leads to frame 1, although the first still
    // leads to frame 2.
    f.config->second = {{0, 1}};
    EXPECT_EQ(set.frames[1]->depthFrame, slam::frameDepth(set, f.frames));
    // A configured pair counts as depth even before its frame has any.
    set.frames[1]->depthFrame.reset();
    EXPECT_TRUE(slam::frameHasDepth(set, f.frames));
}

TEST(FrameSetAccess, AuxiliaryImagesSupplyImagesAndDepth) {
    FrameSetFixture f;
    tracker::FrameSet &set = f.frameSet;
    auto first = std::make_shared<AuxiliaryImage>(0, f.depth());
    set.images[0] = first;
    // The count now follows the filled image slots: 1 here although three frames have data, and 2
    // once the other slot is filled.
    EXPECT_EQ(1, slam::frameCount(set, f.frames));
    EXPECT_EQ(first->bitmap.get(), slam::frameImagePointer(set, 0, f.frames));
    EXPECT_EQ(first->bitmap, slam::frameImage(set, 0));
    // Frame 1 has a bitmap of its own, so null shows that an empty slot does not fall back to the
    // frames.
    EXPECT_EQ(nullptr, slam::frameImage(set, 1));
    EXPECT_EQ(nullptr, slam::frameBitmap(set, 1, f.frames));
    EXPECT_EQ(first->getColorFrame(), slam::frameColorImage(set, 0, f.frames));
    EXPECT_EQ(first->depth, slam::frameDepth(set, f.frames));
    EXPECT_TRUE(slam::frameHasDepth(set, f.frames));
    // Cameras still come from the tracker frames.
    EXPECT_EQ(set.frames[1]->camera, slam::frameCamera(set, 1, f.frames));
    // Index 2 is a good tracker frame, but with auxiliary images present it throws.
    EXPECT_EQ("Kelvaro error: x:151132", f.internalError([&] { slam::frameImage(set, 2); }));
    EXPECT_EQ("Kelvaro error: x:151132", f.internalError([&] { slam::frameColorImage(set, 2, f.frames); }));

    set.images[1] = std::make_shared<AuxiliaryImage>(1, nullptr);
    EXPECT_EQ(2, slam::frameCount(set, f.frames));
    // Now neither image carries depth, and the fixture gave the frames none.
    set.images[0] = std::make_shared<AuxiliaryImage>(0, nullptr);
    EXPECT_FALSE(slam::frameHasDepth(set, f.frames));
}

} // namespace frame_set_access_test
} // namespace kelvaro
