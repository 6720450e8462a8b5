// Each kind of frame input composed into its frame set's visualisation
// record and the "VIDEO" target: what the frame inputs call while
// visualization is on.

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "api/input_visualization.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace input_visualization_test {

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &pixels) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(pixels);
    pixels.copyTo(bitmap->asMat());
    return bitmap;
}

TEST(InputVisualization, StereoPairsFollowTheLayoutModeIntoRecordAndVideoTarget) {
    const int w = 64, h = 48;
    const cv::Mat left(h, w, CV_8UC1, cv::Scalar(10)), right(h, w, CV_8UC1, cv::Scalar(200));
    for (const int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        odometry::Parameters parameters;
        parameters.odometry.visualizationLayout = mode;
        auto helper = api::createVisualizationHelper(parameters, w, h);
        tracker::FrameSet frameSet;
        frameSet.visualization = std::make_shared<odometry::FrameVisualization>(); // an earlier record
        frameSet.visualization->mapPointIds = {1};
        api::visualizeStereo(*helper, frameSet, left, right);
        ASSERT_TRUE(frameSet.visualization);
        const odometry::FrameVisualization &record = *frameSet.visualization;
        EXPECT_TRUE(record.mapPointIds.empty()); // replaced, not amended
        ASSERT_EQ(record.viewports.size(), 2u);
        const cv::Mat &picture = record.picture;
        EXPECT_EQ(picture.channels(), 3); // grey comes in colour
        const cv::Rect first = record.viewports[0], second = record.viewports[1];
        EXPECT_EQ(picture.at<cv::Vec3b>(first.y + 1, first.x + 1), cv::Vec3b(10, 10, 10));
        EXPECT_EQ(picture.at<cv::Vec3b>(second.y + 1, second.x + 1), cv::Vec3b(200, 200, 200));
        const bool sideBySide = mode % 2 == 0;
        EXPECT_EQ(picture.cols, sideBySide ? 2 * w : w);
        EXPECT_EQ(picture.rows, sideBySide ? h : 2 * h);
        const cv::Mat video = helper->getVideoRenderTarget()->asMat();
        EXPECT_EQ(video.size(), picture.size());
        EXPECT_EQ(cv::norm(video, picture, cv::NORM_INF), 0.0);
    }
}

TEST(InputVisualization, MonoFramesAndDepthInputsGetTheirRecords) {
    odometry::Parameters parameters;
    auto helper = api::createVisualizationHelper(parameters, 32, 24);
    tracker::FrameSet frameSet;
    api::visualizeMono(*helper, frameSet, cv::Mat(24, 32, CV_8UC1, cv::Scalar(77)));
    ASSERT_TRUE(frameSet.visualization);
    EXPECT_EQ(frameSet.visualization->picture.at<cv::Vec3b>(3, 3), cv::Vec3b(77, 77, 77));
    EXPECT_EQ(frameSet.visualization->viewports, std::vector<cv::Rect>{cv::Rect(0, 0, 32, 24)});
    EXPECT_EQ(helper->getVideoRenderTarget()->asMat().size(), cv::Size(32, 24));

    // Features with a depth map: a blank place beside the depth in grey.
    parameters.tracker.displayDepthImage = true;
    const cv::Mat depth(24, 32, CV_16UC1, cv::Scalar(2000)); // 2 m at 1 mm per unit
    api::visualizeDepth(*helper, frameSet, depth, 0.001, true, nullptr, nullptr);
    const cv::Mat &picture = frameSet.visualization->picture;
    ASSERT_EQ(frameSet.visualization->viewports.size(), 2u);
    EXPECT_EQ(picture.at<cv::Vec3b>(5, 32 + 5), cv::Vec3b(128, 128, 128)); // 2 m of the 4 m range
    EXPECT_EQ(picture.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));

    const cv::Mat colour(24, 32, CV_8UC3, cv::Scalar(1, 2, 3));
    api::visualizeRgbd(*helper, frameSet, colour, depth, 0.001, true);
    ASSERT_EQ(frameSet.visualization->viewports.size(), 2u);
    EXPECT_EQ(frameSet.visualization->viewports[1], cv::Rect(0, 0, 0, 0)); // registered depth
}

TEST(InputVisualization, FrameSetsInAGridOfTheirFrames) {
    odometry::Parameters parameters;
    auto helper = api::createVisualizationHelper(parameters, 0, 0);
    tracker::FrameSet frameSet;
    frameSet.resizeFrames(3);
    tracker::FrameImpl &colour = *frameSet.frames[0];
    colour.hasData = true;
    colour.bitmap = bitmapOf(cv::Mat(20, 30, CV_8UC1, cv::Scalar(5)));
    colour.colorBitmap = bitmapOf(cv::Mat(20, 30, CV_8UC3, cv::Scalar(9, 8, 7)));
    colour.setWidth(30);
    colour.setHeight(20);
    tracker::FrameImpl &depth = *frameSet.frames[1];
    depth.hasData = true;
    depth.isDepthMap = true;
    depth.depthScale = 0.001;
    depth.bitmap = bitmapOf(cv::Mat(10, 15, CV_16UC1, cv::Scalar(4000)));
    // Frame 2 is missing.
    const std::vector<api::VisualizationFrame> places = api::visualizationFrames(frameSet);
    ASSERT_EQ(places.size(), 3u);
    EXPECT_TRUE(places[0].present && !places[0].isDepth);
    EXPECT_EQ(places[0].image.channels(), 3); // the kept colour image
    EXPECT_TRUE(places[1].present && places[1].isDepth);
    EXPECT_EQ(places[1].width, 15); // from the bitmap when the frame has no size
    EXPECT_FALSE(places[2].present);

    api::visualizeFrames(*helper, frameSet);
    const odometry::FrameVisualization &record = *frameSet.visualization;
    ASSERT_EQ(record.viewports.size(), 3u);
    EXPECT_EQ(record.picture.size(), cv::Size(60, 40)); // 2 x 2 cells of the largest frame
    EXPECT_EQ(record.picture.at<cv::Vec3b>(1, 1), cv::Vec3b(9, 8, 7));
    EXPECT_EQ(record.picture.at<cv::Vec3b>(1, 31), cv::Vec3b(255, 255, 255)); // 4 m of depth
    EXPECT_EQ(record.viewports[2], cv::Rect(0, 20, 30, 20));
    EXPECT_EQ(helper->getVideoRenderTarget()->asMat().size(), cv::Size(60, 40));

    // Ten frames (more than the fixed layout's nine) once threw after the
    // frame had been counted: a 4 x 3 grid.
    frameSet.resizeFrames(10);
    api::visualizeFrames(*helper, frameSet);
    EXPECT_EQ(frameSet.visualization->viewports.size(), 10u);
    EXPECT_EQ(frameSet.visualization->picture.size(), cv::Size(120, 60));
}

} // namespace input_visualization_test
} // namespace kelvaro
