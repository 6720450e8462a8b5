/*
 * Checks two kinds of pyramid against plain OpenCV calls on the same input. The tracker's factory
 * hands out pooled pyramids whose levels alternate between an image and its derivative, while the
 * SLAM pyramid allocates its levels in build() and fills them in compute(). Expected levels are
 * made with pyrDown or resize and compared pixel for pixel, so a different filter, border mode or
 * rounding shows up as a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "frame_test_util.hpp"
#include "parameters/parameters.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/slam_image_pyramid.hpp"

namespace {

using kelvaro::testing::messageOf;
using kelvaro::tracker::ImagePyramid;

// A textured test image, so that resampling errors show.
cv::Mat texture(int width, int height) {
    cv::Mat image(height, width, CV_8UC1);
    // The fixed seed makes every call with the same size return the same pixels. The upper bound
    // 256 is exclusive.
    cv::RNG rng(12345);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.0);
    return image;
}

bool sameMat(const cv::Mat &a, const cv::Mat &b) {
    // Size and type are compared first because cv::norm throws when they differ. A maximum
    // difference of 0 means every pixel matches.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(ImagePyramid, LevelsAlternateImagesAndDerivatives) {
    kelvaro::odometry::ParametersTracker parameters;
    const auto factory = ImagePyramid::Factory::build(parameters);
    const cv::Mat image = texture(640, 480);
    const auto pyramid = factory->create(image);
    const auto &levels = pyramid->levels();
    ASSERT_EQ(8u, levels.size()); // levels 0..3, each with its derivative

    // Shares its pixels with image at first. pyrDown writes a smaller result, for which OpenCV
    // allocates new memory, so the input is not overwritten.
    cv::Mat expected = image;
    for (int level = 0; level < 4; ++level) {
        SCOPED_TRACE(level);
        const cv::Mat &levelImage = levels[2 * level];
        // Level 2, for example, sits at index 4 with 160 x 120 pixels and its derivative at index
        // 5. The derivative holds x and y as two signed 16-bit channels.
        const cv::Mat &derivative = levels[2 * level + 1];
        EXPECT_EQ(cv::Size(640 >> level, 480 >> level), levelImage.size());
        EXPECT_EQ(CV_8UC1, levelImage.type());
        EXPECT_EQ(levelImage.size(), derivative.size());
        EXPECT_EQ(CV_16SC2, derivative.type());
        // Each level is the one above smoothed and halved.
        if (level > 0) cv::pyrDown(expected, expected, levelImage.size(), cv::BORDER_REFLECT_101);
        EXPECT_TRUE(sameMat(expected, levelImage));
    }
    // Level 0 has the flow window's border around it.
    cv::Size whole;
    cv::Point offset;
    // locateROI finds where the level lies inside its larger buffer; the flow reads that margin
    // when a window hangs over the image edge.
    levels[0].locateROI(whole, offset);
    EXPECT_GE(offset.x, parameters.opticalFlowWindow);
}

TEST(ImagePyramid, SettingsAreReadAtEveryBuild) {
    kelvaro::odometry::ParametersTracker parameters;
    const auto factory = ImagePyramid::Factory::build(parameters);
    const cv::Mat image = texture(160, 120);
    EXPECT_EQ(8u, factory->create(image)->levels().size());
    // Changed after the factory was built, yet it counts: the factory reads the caller's object,
    // which therefore has to outlive it. A top level of 1 means two levels with a derivative each,
    // hence 4 entries.
    parameters.opticalFlowPyramidLevels = 1;
    EXPECT_EQ(4u, factory->create(image)->levels().size());
}

TEST(ImagePyramid, BitmapPyramidMatchesTheMatrixPyramid) {
    kelvaro::odometry::ParametersTracker parameters;
    const auto factory = ImagePyramid::Factory::build(parameters);
    auto bitmap = kelvaro::testing::grayBitmap(96, 64);
    texture(96, 64).copyTo(bitmap->asMat());
    const auto fromBitmap = factory->create(*bitmap);
    const auto fromMat = factory->create(bitmap->asMat().clone());
    ASSERT_EQ(fromMat->levels().size(), fromBitmap->levels().size());
    for (std::size_t i = 0; i < fromMat->levels().size(); ++i) {
        EXPECT_TRUE(sameMat(fromMat->levels()[i], fromBitmap->levels()[i]));
    }
}

TEST(ImagePyramid, PoolIsBoundedAndReusesReleasedPyramids) {
    kelvaro::odometry::ParametersTracker parameters;
    parameters.opticalFlowPyramidLevels = 0;
    const auto factory = ImagePyramid::Factory::build(parameters);
    const cv::Mat image = texture(16, 16);
    std::vector<std::shared_ptr<ImagePyramid>> kept;
    for (int i = 0; i < 100; ++i) kept.push_back(factory->create(image));
    EXPECT_EQ("Kelvaro error: Allocator `CPU image pyramid` reached max capacity: 100.",
        messageOf([&] { factory->create(image); }));

    // Kept for its address only, as the next line releases the pyramid. In the loop each returned
    // pointer is dropped at once, so 100 further requests never exhaust the pool, and even a pool
    // that hands out its entries in turn comes round to this one.
    const ImagePyramid *reused = kept[37].get();
    kept.clear();
    std::vector<const ImagePyramid *> handedOut;
    for (int i = 0; i < 100; ++i) handedOut.push_back(factory->create(image).get());
    EXPECT_NE(std::find(handedOut.begin(), handedOut.end(), reused), handedOut.end());
}

TEST(ImagePyramid, OpenCvRejectsAnEmptyImage) {
    kelvaro::odometry::ParametersTracker parameters;
    const auto factory = ImagePyramid::Factory::build(parameters);
    EXPECT_THROW(factory->create(cv::Mat()), cv::Exception);
}

TEST(SlamImagePyramid, LevelSizesShrinkByTheScaleFactor) {
    kelvaro::odometry::ParametersSlam parameters;
    const auto pyramid = kelvaro::slam::ImagePyramid::build(640, 480, parameters);
    // Sizes shrink by 1.2 per level and are rounded from the full size, not from the level before:
    // 640 / 1.2^4 = 308.6 gives 309, whereas dividing level 3's 370 once more would give 308.
    const cv::Size expected[] = {{640, 480}, {533, 400}, {444, 333}, {370, 278}, {309, 231}, {257, 193},
        {214, 161}, {179, 134}};
    ASSERT_EQ(8u, pyramid->size());
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i], pyramid->level(i).size());
        EXPECT_EQ(CV_8UC1, pyramid->level(i).type());
    }
    EXPECT_THROW(pyramid->level(8), std::out_of_range);
}

TEST(SlamImagePyramid, EachLevelIsResampledFromThePreviousOne) {
    kelvaro::odometry::ParametersSlam parameters;
    const auto pyramid = kelvaro::slam::ImagePyramid::build(640, 480, parameters);
    const cv::Mat image = texture(640, 480);
    // Taken before compute() to show that resizing writes into the existing buffer, which OpenCV
    // does when size and type already match.
    const uchar *levelOneBuffer = pyramid->level(1).data;
    pyramid->compute(image);
    EXPECT_TRUE(sameMat(image, pyramid->level(0)));
    EXPECT_NE(image.data, pyramid->level(0).data); // a copy
    EXPECT_EQ(levelOneBuffer, pyramid->level(1).data); // preallocated buffers are kept
    for (std::size_t i = 1; i < pyramid->size(); ++i) {
        SCOPED_TRACE(i);
        cv::Mat expected;
        // The source is the pyramid's own previous level; resampling straight from the full image
        // would give other pixels.
        cv::resize(pyramid->level(i - 1), expected, pyramid->level(i).size(), 0, 0, cv::INTER_LINEAR);
        EXPECT_TRUE(sameMat(expected, pyramid->level(i)));
    }
}

TEST(SlamImagePyramid, OverviewShowsTheSmallestLevelOnTop) {
    kelvaro::odometry::ParametersSlam parameters;
    const auto pyramid = kelvaro::slam::ImagePyramid::build(640, 480, parameters);
    pyramid->compute(texture(640, 480));
    const cv::Mat overview = pyramid->pyramidImage();
    EXPECT_EQ(cv::Size(640, 480), overview.size());
    const cv::Mat &smallest = pyramid->level(7);
    EXPECT_TRUE(sameMat(smallest, overview(cv::Rect(0, 0, smallest.cols, smallest.rows))));
    // Outside the largest overlay the full-size level shows.
    const cv::Rect corner(600, 440, 40, 40);
    // Level 1 covers 533 x 400 from the top left corner, so a square starting at (600, 440)
    // touches no overlay.
    EXPECT_TRUE(sameMat(pyramid->level(0)(corner), overview(corner)));
}

TEST(SlamImagePyramid, SettingsThatCannotMakeAPyramid) {
    const struct {
        const char *name;
        int width;
        unsigned levels;
        float scale;
        std::string message;
    } cases[] = {
        {"negative size", -1, 8, 1.2f, "Kelvaro error: Invalid ORB pyramid image size -1x480"},
        {"zero scale factor", 640, 8, 0.0f, "Kelvaro error: orbScaleFactor must be a positive number"},
        {"too many levels", 640, 1000, 1.2f, "Kelvaro error: orbPyramidLevels must be at most 32"},
        {"levels growing without bound", 640, 32, 0.1f,
            "Kelvaro error: orbScaleFactor and orbPyramidLevels give too large pyramid levels"},
    };
    // The last case has exactly the 32 levels allowed, so only growth can stop it: dividing by 0.1
    // makes each level ten times larger, and level 7 would already need a width of 6.4 billion.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kelvaro::odometry::ParametersSlam parameters;
        parameters.orbPyramidLevels = c.levels;
        parameters.orbScaleFactor = c.scale;
        EXPECT_EQ(c.message, messageOf([&] { kelvaro::slam::ImagePyramid::build(c.width, 480, parameters); }));
    }

    kelvaro::odometry::ParametersSlam none;
    // Zero levels are accepted by build(); the failure comes with the first use, because there is
    // no level 0.
    none.orbPyramidLevels = 0;
    const auto empty = kelvaro::slam::ImagePyramid::build(640, 480, none);
    EXPECT_EQ(0u, empty->size());
    EXPECT_THROW(empty->compute(texture(8, 8)), std::out_of_range);
    EXPECT_THROW(empty->pyramidImage(), std::out_of_range);
}

} // namespace
