/*
 * Checks the image helpers of the tracker: comparing matrices and pyramids, adjusting mean and
 * spread of intensities, and rotating by quarter turns. Most tests run a table of small cases
 * whose expected results can be worked out by hand from synthetic images. gradientImage() provides
 * the pixels, pyramidOf() arranges them in the layout that the pyramid comparison takes, and
 * meanOf() and stdDevOf() measure the intensity results. matsAlmostEqual() is tested first and
 * then serves as the exact comparison in later tests.
 */
#include "tracker/image_comparison.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

namespace kelvaro {
namespace tracker {
namespace {

cv::Mat gradientImage(int rows, int cols, int offset = 0) {
    cv::Mat image(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) image.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((7 * x + 3 * y + offset) % 200);
    return image;
}

TEST(MatsAlmostEqual, SizesTolerancesAndSharedPixels) {
    // Values 20..219, so neither shift by 10 saturates.
    const cv::Mat base = gradientImage(8, 10) + 20;
    cv::Mat onePixel = base.clone();
    onePixel.at<std::uint8_t>(3, 4) += 1;
    // Every pixel 10 darker or brighter: a mean absolute difference of 10.
    cv::Mat darker, brighter;
    cv::subtract(base, cv::Scalar(10), darker);
    cv::add(base, cv::Scalar(10), brighter);
    const cv::Mat bigger = gradientImage(8, 11);
    // Has the same 80 pixels as the base, so comparing only the element count would not tell them
    // apart.
    const cv::Mat transposed = gradientImage(10, 8);
    cv::Mat asFloat;
    base.convertTo(asFloat, CV_32F);

    struct Case {
        const char *name;
        cv::Mat a, b;
        double tolerance;
        bool equal;
    };
    // A size or type mismatch is unequal whatever the tolerance, and shared pixels are equal even
    // with a negative one. The tolerance bounds the mean absolute difference: one pixel off by 1
    // among 80 gives 0.0125, which passes 0.1. The bound is exclusive, as a difference of 10 fails
    // a tolerance of 10. Darker and brighter images are both tried because a difference clamped at
    // 0 would miss one direction.
    const Case cases[] = {
        {"same pixels, negative tolerance", base, base, -1.0, true},
        {"same pixels through a header copy", base, cv::Mat(base), 0.0, true},
        {"different width", base, bigger, 1e9, false},
        {"swapped sizes", base, transposed, 1e9, false},
        {"exact copy", base, base.clone(), 0.0, true},
        {"one pixel off, exact", base, onePixel, 0.0, false},
        {"one pixel off, tolerant", base, onePixel, 0.1, true},
        {"darker by 10, tolerance 10", base, darker, 10.0, false},
        {"darker by 10, tolerance 10.5", base, darker, 10.5, true},
        {"brighter by 10, tolerance 5", base, brighter, 5.0, false},
        {"darker by 10 the other way round", darker, base, 5.0, false},
        {"different element types", base, asFloat, 1.0, false},
    };
    for (const auto &c : cases) EXPECT_EQ(matsAlmostEqual(c.a, c.b, c.tolerance), c.equal) << c.name;
}

TEST(MatsAlmostEqual, ExactTestCoversEveryChannel) {
    cv::Mat a(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    cv::Mat b = a.clone();
    EXPECT_TRUE(matsAlmostEqual(a, b, 0.0));
    // Only the last channel changes, which a comparison of the first channel alone would overlook.
    b.at<cv::Vec4b>(2, 2)[3] = 5;
    EXPECT_FALSE(matsAlmostEqual(a, b, 0.0));
    // Summed over channels: 1 / 16 per pixel.
    EXPECT_TRUE(matsAlmostEqual(a, b, 0.07));
    // The difference is 1 / 16 = 0.0625, just above this tolerance. Averaging over all 64 channel
    // values would give about 0.016 and wrongly pass.
    EXPECT_FALSE(matsAlmostEqual(a, b, 0.06));
}

// Interleaved pyramid: level, derivative, level, derivative.
std::vector<cv::Mat> pyramidOf(const cv::Mat &image, int gradient) {
    cv::Mat half;
    cv::resize(image, half, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
    // The derivatives are constant and unrelated to the pixels, so texture can be chosen freely:
    // the mean of |dx| + |dy| is 2 * gradient. The signs are opposite so that adding them without
    // taking absolute values would give 0.
    return {image, cv::Mat(image.size(), CV_16SC2, cv::Scalar(gradient, -gradient)), half,
        cv::Mat(half.size(), CV_16SC2, cv::Scalar(gradient, -gradient))};
}

TEST(ImagePyramidsDiffer, DuplicatesAndTexture) {
    const cv::Mat image = gradientImage(32, 48);
    cv::Mat fineChange = image.clone();
    // A change that averages out at the coarse level but not at full size.
    fineChange.at<std::uint8_t>(0, 0) += 40;
    fineChange.at<std::uint8_t>(0, 1) -= 40;
    const cv::Mat other = gradientImage(32, 48, 50);

    struct Case {
        const char *name;
        std::vector<cv::Mat> earlier, newer;
        double textureThreshold;
        bool textureCheck;
        bool differ;
    };
    // The texture rows give the earlier frame a gradient of 3, a mean of 6, which is above every
    // threshold used. The result of false for the newer frame's 4 against 4.5 therefore shows that
    // the newer frame decides. A mean equal to the threshold still counts as texture, and with the
    // check off even a gradient of 0 does not hide a difference.
    const Case cases[] = {
        {"identical frames", pyramidOf(image, 3), pyramidOf(image.clone(), 3), 0.0, false, false},
        {"full resolution differs", pyramidOf(image, 3), pyramidOf(fineChange, 3), 0.0, false, true},
        {"different frames", pyramidOf(image, 3), pyramidOf(other, 3), 0.0, false, true},
        {"textured, check on", pyramidOf(image, 3), pyramidOf(other, 3), 5.0, true, true},
        // Mean |dx| + |dy| is 2 x 2 = 4: below 4.5 counts as no texture.
        {"untextured newer frame", pyramidOf(image, 3), pyramidOf(other, 2), 4.5, true, false},
        {"texture exactly at the threshold", pyramidOf(image, 3), pyramidOf(other, 2), 4.0, true, true},
        {"untextured, check off", pyramidOf(image, 3), pyramidOf(other, 0), 4.5, false, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(imagePyramidsDiffer(c.earlier, c.newer, 0.01, c.textureThreshold, c.textureCheck), c.differ)
            << c.name;
    }
}

TEST(ImagePyramidsDiffer, EmptyPyramidIsAnInternalError) {
    const auto pyramid = pyramidOf(gradientImage(8, 8), 1);
    EXPECT_THROW(imagePyramidsDiffer({}, pyramid, 0.1, 0, false), std::runtime_error);
    // A pyramid that has an entry, but an empty matrix in it, is refused just like one without
    // entries.
    EXPECT_THROW(imagePyramidsDiffer(pyramid, {cv::Mat()}, 0.1, 0, false), std::runtime_error);
}

// Reads channel 0 only, which is enough for the single-channel images used here.
double meanOf(const cv::Mat &m) { return cv::mean(m)[0]; }
// OpenCV divides by the pixel count, not by the count less one: 0, 100, 200 give sqrt(20000 / 3) =
// 81.65.
double stdDevOf(const cv::Mat &m) {
    cv::Scalar mean, stdDev;
    cv::meanStdDev(m, mean, stdDev);
    return stdDev[0];
}

TEST(AdjustImageIntensity, FactorMovesMeanAndSpread) {
    const cv::Mat source = gradientImage(40, 40);
    const double mu = meanOf(source), sigma = stdDevOf(source);
    struct Case {
        double targetMean, targetStdDev, factor;
        double expectedMean, expectedStdDev;
    };
    const Case cases[] = {
        {120, 20, 1.0, 120, 20},
        // Half way: the spread is the mean of both; the mean lands half way
        // between the target and the source mean times the new scale.
        {120, 20, 0.5, (mu * ((sigma + 20) / 2 / sigma) + 120) / 2, (sigma + 20) / 2},
        {110, sigma, 1.0, 110, sigma},
    };
    for (const auto &c : cases) {
        cv::Mat result;
        adjustImageIntensity(source, result, c.targetMean, c.targetStdDev, c.factor);
        // The tolerance leaves room for rounding each pixel to a whole byte.
        EXPECT_NEAR(meanOf(result), c.expectedMean, 0.6) << c.targetMean << " " << c.factor;
        EXPECT_NEAR(stdDevOf(result), c.expectedStdDev, 0.6) << c.targetMean << " " << c.factor;
    }

    cv::Mat unchanged;
    adjustImageIntensity(source, unchanged, 10, 80, 0.0);
    // A factor of 0 has to return the source exactly, however far away the targets are.
    EXPECT_TRUE(matsAlmostEqual(source, unchanged, 0.0));
}

TEST(AdjustImageIntensity, ClampsAndRoundsToBytes) {
    // Values 0, 100, 200: mean 100, spread 81.65. Doubling the spread maps v
    // to 2 v + (target mean - 200), past 255 or below 0 at the ends.
    cv::Mat source = (cv::Mat_<std::uint8_t>(1, 3) << 0, 100, 200);
    cv::Mat result;
    adjustImageIntensity(source, result, 250, 2 * stdDevOf(source), 1.0);
    EXPECT_EQ(result.at<std::uint8_t>(0), 50);
    EXPECT_EQ(result.at<std::uint8_t>(1), 250);
    EXPECT_EQ(result.at<std::uint8_t>(2), 255); // 450 clamped

    cv::Mat low;
    adjustImageIntensity(source, low, 0, 2 * stdDevOf(source), 1.0);
    EXPECT_EQ(low.at<std::uint8_t>(0), 0); // -200 clamped
    EXPECT_EQ(low.at<std::uint8_t>(1), 0);
    EXPECT_EQ(low.at<std::uint8_t>(2), 200);

    // A uniform image has no spread to scale; it is shifted by the factor.
    cv::Mat uniform(4, 4, CV_8UC1, cv::Scalar(50));
    // The result is 50 + 0.5 * (90 - 50) = 70. The requested spread of 30 has no effect, as
    // scaling to it would mean dividing by a spread of 0. The output matrix still has the 1x3 size
    // of the first call and must be resized.
    adjustImageIntensity(uniform, result, 90, 30, 0.5);
    EXPECT_EQ(cv::countNonZero(result != 70), 0);
}

TEST(MatchImageIntensity, TargetTakesTheReferenceStatistics) {
    const cv::Mat reference = gradientImage(30, 30, 40);
    // Size, mean and spread all differ from the reference, so only statistics can be matched, not
    // pixels.
    cv::Mat target = gradientImage(20, 20) / 3;
    matchImageIntensity(reference, target, 1.0);
    EXPECT_NEAR(meanOf(target), meanOf(reference), 0.6);
    EXPECT_NEAR(stdDevOf(target), stdDevOf(reference), 0.6);
}

TEST(RotateQuarterTurns, DirectionsAndAliasing) {
    const cv::Mat source = (cv::Mat_<std::uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
    const cv::Mat clockwise = (cv::Mat_<std::uint8_t>(3, 2) << 4, 1, 5, 2, 6, 3);
    const cv::Mat halfTurn = (cv::Mat_<std::uint8_t>(2, 3) << 6, 5, 4, 3, 2, 1);
    const cv::Mat counterClockwise = (cv::Mat_<std::uint8_t>(3, 2) << 3, 6, 2, 5, 1, 4);
    // Turns count modulo 4, negative ones going the other way: 5 acts as 1 and -1 as 3. In C++ -1
    // % 4 is -1, so a plain remainder would not be enough to pick the direction.
    const std::pair<int, cv::Mat> cases[] = {{0, source}, {1, clockwise}, {2, halfTurn}, {3, counterClockwise},
        {4, source}, {5, clockwise}, {-1, counterClockwise}, {-2, halfTurn}, {-4, source}};
    for (const auto &c : cases) {
        cv::Mat result;
        rotateQuarterTurns(source, result, c.first);
        EXPECT_TRUE(matsAlmostEqual(result, c.second, 0.0)) << c.first;
        if (c.first % 4 == 0) EXPECT_NE(result.data, source.data) << "copies, not shares";

        cv::Mat inPlace = source.clone();
        // A quarter turn changes the shape from 2x3 to 3x2, so writing into the source while still
        // reading it would spoil the result. The clone keeps the shared source intact for the next
        // case.
        rotateQuarterTurns(inPlace, inPlace, c.first);
        EXPECT_TRUE(matsAlmostEqual(inPlace, c.second, 0.0)) << "in place " << c.first;

        cv::Mat sharedSource = source.clone();
        // Two separate headers over the same pixels: comparing the addresses of the arguments
        // would not reveal this overlap.
        cv::Mat sharedHeader = sharedSource;
        rotateQuarterTurns(sharedSource, sharedHeader, c.first);
        EXPECT_TRUE(matsAlmostEqual(sharedHeader, c.second, 0.0)) << "shared pixels " << c.first;
    }
}

} // namespace
} // namespace tracker
} // namespace kelvaro
