/*
 * Tests how camera images, frame sets and depth maps are composed into one picture. Each visualize
 * call returns a record with that picture and a list of viewports, the rectangles where the inputs
 * landed. The helper also offers a render target, which is available only once a first frame has
 * been visualized. Inputs are mostly flat images of known shades, so reading a single pixel tells
 * which image covers that spot. Settings are changed before a helper is created, and a new helper
 * is built for each new setting.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "../error_text.hpp"
#include "api/visualization_helper.hpp"
#include "parameters/parameters.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace visualization_helper_test {

// Takes width before height, while the cv::Mat constructor takes rows first, hence the swap.
cv::Mat greyImage(int width, int height, int value) { return cv::Mat(height, width, CV_8UC1, cv::Scalar(value)); }

TEST(VisualizationHelper, RenderTargetExistsAfterTheFirstFrame) {
    odometry::Parameters parameters;
    auto helper = api::createVisualizationHelper(parameters, 640, 480);
    // Asking too early must throw with exactly this text, not hand back an empty target.
    EXPECT_EQ("Kelvaro error: The VIDEO visualization render target must not be created before first output from "
              "VIO API.",
        test::errorText<std::runtime_error>([&] { helper->getVideoRenderTarget(); }));
    const auto record = helper->visualizeFrame(greyImage(640, 480, 7));
    EXPECT_EQ(7, record->picture.at<unsigned char>(100, 100));
    ASSERT_EQ(1u, record->viewports.size());
    EXPECT_EQ(cv::Rect(0, 0, 640, 480), record->viewports[0]);
    const auto target = helper->getVideoRenderTarget();
    EXPECT_EQ(640, target->asMat().cols);
    EXPECT_EQ(480, target->asMat().rows);
    // The target reports four channels even though the picture of this grey input is read with one
    // byte per pixel.
    EXPECT_EQ(4, target->getChannelCount());
}

TEST(VisualizationHelper, StereoLayoutModes) {
    // Viewports are listed in input order, first image first, and not by position: in mode 1 the
    // first image lies at the bottom, so its rectangle starts at y = 30 and still comes first.
    struct Case {
        int mode;
        cv::Size size;
        cv::Point firstAt; // where the first image's top-left lands
        std::vector<cv::Rect> viewports;
    };
    const int w = 40, h = 30;
    const Case cases[] = {
        {0, {2 * w, h}, {0, 0}, {{0, 0, w, h}, {w, 0, w, h}}},
        {1, {w, 2 * h}, {0, h}, {{0, h, w, h}, {0, 0, w, h}}},
        {2, {2 * w, h}, {w, 0}, {{w, 0, w, h}, {0, 0, w, h}}},
        {3, {w, 2 * h}, {0, 0}, {{0, 0, w, h}, {0, h, w, h}}},
        {5, {w, 2 * h}, {0, h}, {{0, h, w, h}, {0, 0, w, h}}},  // as 1
        {-1, {w, 2 * h}, {0, 0}, {{0, 0, w, h}, {0, h, w, h}}}, // as 3
    };
    for (const Case &c : cases) {
        // Adds the mode to any failure message, since all cases share the same checks.
        SCOPED_TRACE(c.mode);
        odometry::Parameters parameters;
        parameters.odometry.visualizationLayout = c.mode;
        auto helper = api::createVisualizationHelper(parameters, w, h);
        // The shades 10 and 200 differ, so images placed in the wrong order fail the pixel check
        // below.
        const auto record = helper->visualizeStereoFrames(greyImage(w, h, 10), greyImage(w, h, 200));
        EXPECT_EQ(c.size, record->picture.size());
        EXPECT_EQ(10, record->picture.at<unsigned char>(c.firstAt));
        EXPECT_EQ(c.viewports, record->viewports);
        // The render target shows the same picture.
        EXPECT_EQ(0, cv::norm(record->picture, helper->getVideoRenderTarget()->asMat(), cv::NORM_INF));
    }
}

TEST(VisualizationHelper, FrameSetGrid) {
    odometry::Parameters parameters;
    // The zero size shows that a frame set takes its cell size from the frames and not from the
    // size given here.
    auto helper = api::createVisualizationHelper(parameters, 0, 0);
    std::vector<api::VisualizationFrame> frames(3);
    for (int i = 0; i < 3; ++i) {
        frames[i].present = true;
        frames[i].width = 640;
        frames[i].height = 480;
        frames[i].image = greyImage(640, 480, 50 * (i + 1));
    }
    // A 4-channel colour image loses its alpha instead of being skipped.
    frames[1].image = cv::Mat(480, 640, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    const auto record = helper->visualizeFrameSet(frames);
    // Three frames make two columns and two rows: 2 * 640 by 2 * 480, with the fourth cell left
    // black.
    ASSERT_EQ(cv::Size(1280, 960), record->picture.size());
    EXPECT_EQ(CV_8UC3, record->picture.type());
    EXPECT_EQ(cv::Vec3b(50, 50, 50), record->picture.at<cv::Vec3b>(10, 10));
    // at() takes row before column, so this is x = 650, ten pixels into the second cell.
    EXPECT_EQ(cv::Vec3b(1, 2, 3), record->picture.at<cv::Vec3b>(10, 650));
    EXPECT_EQ(cv::Vec3b(150, 150, 150), record->picture.at<cv::Vec3b>(490, 10)); // third at (0, 480)
    EXPECT_EQ(cv::Vec3b(0, 0, 0), record->picture.at<cv::Vec3b>(900, 1200));    // bottom-right black
    EXPECT_EQ((std::vector<cv::Rect>{{0, 0, 640, 480}, {640, 0, 640, 480}, {0, 480, 640, 480}}), record->viewports);
    // Equal data pointers mean that the target shares the record's pixels instead of holding a
    // copy, so writing to one would change the other.
    EXPECT_EQ(record->picture.data, helper->getVideoRenderTarget()->asMat().data);

    // A missing place keeps its cell; an image larger than its frame is clipped.
    frames[1].present = false;
    // The image itself stays 640x480; only the declared frame size shrinks. The cell keeps its
    // size as well, while the viewport takes the smaller one.
    frames[2].width = 320;
    frames[2].height = 240;
    const auto partial = helper->visualizeFrameSet(frames);
    EXPECT_EQ(cv::Rect(640, 0, 640, 480), partial->viewports[1]);
    EXPECT_EQ(cv::Rect(0, 480, 320, 240), partial->viewports[2]);
    // Row 300 of the third cell lies within the image but below the declared height of 240, so it
    // must stay black.
    EXPECT_EQ(cv::Vec3b(0, 0, 0), partial->picture.at<cv::Vec3b>(480 + 300, 10));

    EXPECT_THROW(helper->visualizeFrameSet({}), std::out_of_range);
}

// Frame sets of more than 9 frames (the frame-set input takes up to 64) fill
// a near-square grid row by row; they once threw after the frame had been
// counted.
TEST(VisualizationHelper, LargeFrameSetsFillARowByRowGrid) {
    odometry::Parameters parameters;
    auto helper = api::createVisualizationHelper(parameters, 0, 0);
    struct Case {
        int frames;
        cv::Size grid; // columns x rows
    };
    // Ten frames need four columns, as 3 * 3 = 9 is too few, and three rows then give 12 cells,
    // two of them unused. 16 and 64 fill their square grids exactly.
    for (const Case &c : {Case{10, {4, 3}}, Case{16, {4, 4}}, Case{64, {8, 8}}}) {
        SCOPED_TRACE(c.frames);
        std::vector<api::VisualizationFrame> frames(static_cast<std::size_t>(c.frames));
        for (int i = 0; i < c.frames; ++i) {
            // The second frame is marked absent but still gets an image below, so a black cell
            // there proves that the flag decides.
            frames[i].present = i != 1;
            frames[i].width = 32;
            frames[i].height = 24;
            // Shades start at 1 to tell a drawn frame from the black background, and reach at most
            // 64, which fits a byte.
            frames[i].image = greyImage(32, 24, 1 + i);
        }
        const auto record = helper->visualizeFrameSet(frames);
        ASSERT_EQ(cv::Size(32 * c.grid.width, 24 * c.grid.height), record->picture.size());
        ASSERT_EQ(static_cast<std::size_t>(c.frames), record->viewports.size());
        for (int i = 0; i < c.frames; ++i) {
            // With four columns, frame 9 lands in column 9 % 4 = 1 and row 9 / 4 = 2, at (32, 48).
            const cv::Rect expected(32 * (i % c.grid.width), 24 * (i / c.grid.width), 32, 24);
            EXPECT_EQ(expected, record->viewports[static_cast<std::size_t>(i)]) << i;
            const std::uint8_t shade = i == 1 ? 0 : static_cast<std::uint8_t>(1 + i);
            EXPECT_EQ(cv::Vec3b(shade, shade, shade), record->picture.at<cv::Vec3b>(expected.y + 5, expected.x + 5)) << i;
        }
    }
}

TEST(VisualizationHelper, DepthIsCroppedWithOneWarningAndScaledToGrey) {
    odometry::Parameters parameters;
    parameters.tracker.displayDepthImage = true;
    // The canvas is smaller than the 640x480 depth image below, which forces the crop.
    auto helper = api::createVisualizationHelper(parameters, 320, 200);
    const double depthScale = 0.001;
    cv::Mat depth(480, 640, CV_16UC1, cv::Scalar(0));
    depth.at<std::uint16_t>(0, 0) = 4000;      // 4 m: 255
    depth.at<std::uint16_t>(0, 1) = 9000;      // saturates
    depth.at<std::uint16_t>(0, 2) = 2000;      // 2 m: 127.5 rounds to 128
    depth.at<std::uint16_t>(300, 400) = 4000;  // outside the shown part
    // The capture spans both calls, so the exact match on the text proves that the second crop
    // stays silent.
    testing::internal::CaptureStderr();
    const auto first = helper->visualizeDepth(depth, depthScale, false, nullptr, nullptr);
    helper->visualizeDepth(depth, depthScale, false, nullptr, nullptr);
    EXPECT_EQ("Kelvaro WARN: NOTE: depth image is cropped in visualization\n", testing::internal::GetCapturedStderr());
    // Canvas and cropped depth stand side by side: 320 + 320 wide, 200 high.
    ASSERT_EQ(cv::Size(640, 200), first->picture.size());
    // The blank canvas on the left, the depth on the right.
    EXPECT_EQ(cv::Vec3b(0, 0, 0), first->picture.at<cv::Vec3b>(0, 0));
    EXPECT_EQ(cv::Vec3b(255, 255, 255), first->picture.at<cv::Vec3b>(0, 320));
    // 9 m would give 573.75, which must clamp to 255 and not wrap around.
    EXPECT_EQ(cv::Vec3b(255, 255, 255), first->picture.at<cv::Vec3b>(0, 321));
    EXPECT_EQ(cv::Vec3b(128, 128, 128), first->picture.at<cv::Vec3b>(0, 322));
    EXPECT_EQ((std::vector<cv::Rect>{{0, 0, 320, 200}, {320, 0, 320, 200}}), first->viewports);

    // With SLAM on the stereo pair goes below.
    parameters.slam.useSlam = true;
    auto slamHelper = api::createVisualizationHelper(parameters, 320, 200);
    const cv::Mat left = greyImage(320, 200, 40), right = greyImage(320, 200, 80);
    // This region of the depth image already matches the canvas, so nothing is cropped here.
    const auto slam = slamHelper->visualizeDepth(depth(cv::Rect(0, 0, 320, 200)), depthScale, true, &left, &right);
    ASSERT_EQ(cv::Size(640, 400), slam->picture.size());
    // Row 300 is past the upper 200 rows and column 400 past the left 320 columns, so this is the
    // right image of the lower pair.
    EXPECT_EQ(cv::Vec3b(80, 80, 80), slam->picture.at<cv::Vec3b>(300, 400));
    EXPECT_EQ(4u, slam->viewports.size());

    // Without depth: the blank canvas, one viewport.
    const auto blank = helper->visualizeDepth(cv::Mat(), depthScale, false, nullptr, nullptr);
    EXPECT_EQ(cv::Size(320, 200), blank->picture.size());
    EXPECT_EQ(1u, blank->viewports.size());
}

TEST(VisualizationHelper, RgbdPairs) {
    odometry::Parameters parameters;
    auto off = api::createVisualizationHelper(parameters, 64, 48);
    const cv::Mat colour(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat depth(48, 64, CV_16UC1, cv::Scalar(1000));
    // The depth-visualization switch is off: an internal-check error.
    EXPECT_THROW(off->visualizeRgbd(colour, depth, 0.001, true), std::runtime_error);

    parameters.tracker.displayDepthImage = true;
    // A new helper is built after the switch is set; the earlier one was created with the switch
    // off.
    auto helper = api::createVisualizationHelper(parameters, 64, 48);
    EXPECT_THROW(helper->visualizeRgbd(cv::Mat(), depth, 0.001, true), std::runtime_error);
    const auto aligned = helper->visualizeRgbd(colour, depth, 0.001, true);
    ASSERT_EQ(cv::Size(128, 48), aligned->picture.size());
    EXPECT_EQ(CV_8UC4, aligned->picture.type());
    // For aligned depth the second viewport is empty but keeps its place in the list, although the
    // depth is still drawn in the right half.
    EXPECT_EQ(cv::Rect(0, 0, 0, 0), aligned->viewports[1]);
    EXPECT_EQ(cv::Vec4b(10, 20, 30, 255), aligned->picture.at<cv::Vec4b>(5, 5));
    // 1 m: 63.75 rounds to 64.
    EXPECT_EQ(cv::Vec4b(64, 64, 64, 255), aligned->picture.at<cv::Vec4b>(5, 69));

    // Unaligned with a smaller depth image: padded to the larger size.
    const cv::Mat smallDepth(24, 32, CV_16UC1, cv::Scalar(4000));
    const auto padded = helper->visualizeRgbd(colour, smallDepth, 0.001, false);
    ASSERT_EQ(cv::Size(128, 48), padded->picture.size());
    EXPECT_EQ(cv::Vec4b(255, 255, 255, 255), padded->picture.at<cv::Vec4b>(5, 69));
    // Column 120 is 56 pixels into the right half and row 40 is below the 24 depth rows, so this
    // is padding: black, but opaque.
    EXPECT_EQ(cv::Vec4b(0, 0, 0, 255), padded->picture.at<cv::Vec4b>(40, 120));
    // The viewport covers the padded area, not just the 32x24 pixels that hold depth.
    EXPECT_EQ(cv::Rect(64, 0, 64, 48), padded->viewports[1]);
}

} // namespace visualization_helper_test
} // namespace kelvaro
