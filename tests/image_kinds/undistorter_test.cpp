/*
 * Tests the resampling of lens images into an undistorted target camera. An undistorter is built
 * from an image size and a focal length or target camera; its first undistort() call fixes the
 * input layout and the remap table, and later calls reuse them. The tests check the builder
 * switches, the target camera's numbers, agreement with OpenCV for two lens models, and what
 * happens when a later image or camera differs from the first. The last ones cover pixels without
 * a source, the reuse of output bitmaps and a table that cannot be built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tests/image_kinds/lens_fixtures.hpp"
#include "tests/tracker/frame_test_util.hpp"
#include "tracker/camera.hpp"
#include "tracker/undistorter.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace undistorter_tests {

using lens_fixtures::Lens;
using tracker::Camera;
using tracker::Undistorter;

// How far our remap source positions may stray from OpenCV's.
constexpr double MAP_TOLERANCE_PX = 0.05;

// Default parameters with undistortion switched on; with the switch off the builders return null.
odometry::Parameters undistortingParameters() {
    odometry::Parameters p;
    p.tracker.undistortImages = true;
    return p;
}

// A gentle pattern, so that small errors in position cause small errors in grey level. It changes
// by at most 90 / 17, about 5.3 levels per pixel in x, and 90 / 13, about 6.9 in y, so 0.05 px in
// both directions is worth less than one level. Values stay between 38 and 218 and never saturate.
cv::Mat smoothImage(int width, int height) {
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<std::uint8_t>(y, x) =
                cv::saturate_cast<std::uint8_t>(128 + 90 * std::sin(x / 17.0) * std::cos(y / 13.0));
    return image;
}

TEST(Undistorter, BuildersFollowTheSwitches) {
    odometry::Parameters p;
    auto target = lens_fixtures::lensCamera(Lens::PINHOLE, 64, 48);
    // Switched off, both builders return null rather than throw, so callers have to test the
    // result.
    EXPECT_EQ(nullptr, Undistorter::build(64, 48, 300.0f, p.tracker, false));
    EXPECT_EQ(nullptr, Undistorter::build(64, 48, target, p.tracker));
    p.tracker.undistortImages = true;
    EXPECT_NE(nullptr, Undistorter::build(64, 48, 300.0f, p.tracker, false));
    EXPECT_NE(nullptr, Undistorter::build(64, 48, target, p.tracker));
    p.tracker.alreadyRectified = true;
    // For images that are already rectified the two builders differ: the one taking a target
    // camera returns null, while the one taking a focal length throws unless its last argument is
    // true.
    EXPECT_EQ(nullptr, Undistorter::build(64, 48, target, p.tracker));
    EXPECT_EQ("Kelvaro error: x:116", testing::messageOf([&] { Undistorter::build(64, 48, 300.0f, p.tracker, false); }));
    EXPECT_NE(nullptr, Undistorter::build(64, 48, 300.0f, p.tracker, true));
}

TEST(Undistorter, TargetCameraOfRescaledOutput) {
    odometry::Parameters p = undistortingParameters();
    // 640 of 1280 is a scale of 0.5, which applies to everything measured in pixels: the height
    // becomes 360, the focal length 400 and the principal point the new centre (320, 180).
    p.tracker.undistortedWidth = 640;
    auto undistorter = Undistorter::build(1280, 720, 800.0f, p.tracker, false);
    ASSERT_NE(nullptr, undistorter);
    int w = 0, h = 0;
    undistorter->getCamera().getImageSize(w, h);
    EXPECT_EQ(640, w);
    EXPECT_EQ(360, h);
    const tracker::CameraModelParameters c = undistorter->getCamera().getParameters();
    EXPECT_DOUBLE_EQ(400, c.focalLengthX);
    EXPECT_DOUBLE_EQ(400, c.focalLengthY);
    EXPECT_DOUBLE_EQ(320, c.principalPointX);
    EXPECT_DOUBLE_EQ(180, c.principalPointY);
    EXPECT_EQ(0, c.model);

    p.tracker.undistortedWidth = 0;
    // This scale acts on the focal length alone: 800 becomes 400 while the image stays 1280 x 720,
    // which widens the field of view.
    p.tracker.undistortedFocalScale = 0.5f;
    p.tracker.cylindricalUndistortion = true;
    undistorter = Undistorter::build(1280, 720, 800.0f, p.tracker, false);
    undistorter->getCamera().getImageSize(w, h);
    EXPECT_EQ(1280, w);
    EXPECT_EQ(720, h);
    EXPECT_DOUBLE_EQ(400, undistorter->getCamera().getParameters().focalLengthX);
    // The cylindrical switch shows in the model number, 3 here against 0 for the target above.
    EXPECT_EQ(3, undistorter->getCamera().getParameters().model);
}

// The remap follows the lens model exactly as OpenCV's own undistortion maps
// do, and the resampled image equals OpenCV's bilinear remap.
TEST(Undistorter, MapsAndImagesAgreeWithOpenCv) {
    const int W = 320, H = 240;
    for (Lens lens : {Lens::RADTAN, Lens::FISHEYE}) {
        SCOPED_TRACE(lens_fixtures::lensName(lens));
        const tracker::CameraModelParameters intrinsics = lens_fixtures::lensParameters(lens, W, H, 160);
        std::shared_ptr<const Camera> source = Camera::build(intrinsics, W, H);
        odometry::Parameters p = undistortingParameters();
        auto undistorter = Undistorter::build(W, H, static_cast<float>(source->getFocalLength()), p.tracker, false);
        ASSERT_NE(nullptr, undistorter);
        const Camera &target = undistorter->getCamera();
        const tracker::CameraModelParameters t = target.getParameters();

        cv::Mat mapX, mapY;
        const cv::Mat K = lens_fixtures::cameraMatrix(intrinsics), newK = lens_fixtures::cameraMatrix(t);
        // Each OpenCV map holds, for a target pixel, the position to read in the source image. The
        // two lens models need different functions because their coefficients enter different
        // formulas.
        if (lens == Lens::RADTAN) {
            cv::initUndistortRectifyMap(K, cv::Mat(intrinsics.distortionCoefficients), cv::Mat(), newK,
                cv::Size(W, H), CV_32FC1, mapX, mapY);
        } else {
            cv::fisheye::initUndistortRectifyMap(K, cv::Mat(intrinsics.distortionCoefficients), cv::Mat::eye(3, 3, CV_64F),
                newK, cv::Size(W, H), CV_32FC1, mapX, mapY);
        }
        double worst = 0;
        int compared = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                Eigen::Vector3d ray;
                Eigen::Vector2d pixel;
                // Same direction as the OpenCV maps: from target pixel to ray to source pixel.
                // Either step can fail, and such a pixel has no position to compare.
                if (!target.pixelToRay(Eigen::Vector2d(x, y), ray) || !source->rayToPixel(ray, pixel)) continue;
                // Positions outside the source image are never read, so differences there do not
                // matter.
                if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() > W - 1 || pixel.y() > H - 1) continue;
                worst = std::max(worst, std::hypot(pixel.x() - mapX.at<float>(y, x), pixel.y() - mapY.at<float>(y, x)));
                ++compared;
            }
        }
        // More than half of the 76800 pixels must have been compared; otherwise `worst` could stay
        // at 0 because everything was skipped.
        EXPECT_GT(compared, W * H / 2);
        EXPECT_LT(worst, MAP_TOLERANCE_PX);
        RecordProperty(std::string("worstMapDifference_") + (lens == Lens::RADTAN ? "radtan" : "fisheye"),
            std::to_string(worst));

        cv::Mat input = smoothImage(W, H);
        auto bitmap = util::Bitmap::createReference(input);
        Undistorter::Result result = undistorter->undistort(*bitmap, source);
        ASSERT_NE(nullptr, result.bitmap);
        // The result carries the undistorter's own target camera, the same object and not a copy.
        EXPECT_EQ(&target, result.camera.get());
        cv::Mat expected;
        cv::remap(input, expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        const cv::Mat &out = result.bitmap->asMat();
        ASSERT_EQ(CV_8UC1, out.type());
        int worstLevel = 0;
        for (int y = 2; y < H - 2; ++y) {
            for (int x = 2; x < W - 2; ++x) {
                const float sx = mapX.at<float>(y, x), sy = mapY.at<float>(y, x);
                // Leaves out positions within a pixel of the source border, where interpolation
                // mixes in the fill value and the two implementations need not agree.
                if (sx < 1 || sy < 1 || sx > W - 2 || sy > H - 2) continue;
                worstLevel = std::max(worstLevel,
                    std::abs(int(out.at<std::uint8_t>(y, x)) - int(expected.at<std::uint8_t>(y, x))));
            }
        }
        EXPECT_LE(worstLevel, 2);
    }
}

TEST(Undistorter, LaterImagesMustKeepTheFirstLayout) {
    const int W = 64, H = 48;
    auto source = lens_fixtures::lensCamera(Lens::RADTAN, W, H, 40);
    odometry::Parameters p = undistortingParameters();
    auto undistorter = Undistorter::build(W, H, static_cast<float>(source->getFocalLength()), p.tracker, false);

    cv::Mat first = smoothImage(W, H);
    auto firstBitmap = util::Bitmap::createReference(first);
    // Cloned because the result is released at the end of this statement, after which its pooled
    // bitmap may be handed out again and overwritten by a later call.
    cv::Mat reference = undistorter->undistort(*firstBitmap, source).bitmap->asMat().clone();

    cv::Mat wide(H, W + 8, CV_8UC1, cv::Scalar(3)), colour(H, W, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat deep(H, W, CV_16UC1, cv::Scalar(5));
    // Same pixels in rows padded to 80 bytes.
    cv::Mat paddedStore(H, 80, CV_8UC1, cv::Scalar(77));
    // A view into wider storage: 64 image bytes per row followed by 16 bytes of 77. Reading it as
    // one block would pull the 77s into the picture and shift the following rows.
    cv::Mat padded = paddedStore(cv::Rect(0, 0, W, H));
    first.copyTo(padded);
    // Each input breaks the first layout in one way: width, channel count, sample size, or row
    // length with the same pixels. All must be refused, because the table was made for 64 x 48 x 1
    // with unpadded rows.
    for (cv::Mat *bad : {&wide, &colour, &deep, &padded}) {
        auto bitmap = util::Bitmap::createReference(*bad);
        const std::string message = testing::messageOf([&] { undistorter->undistort(*bitmap, source); });
        EXPECT_EQ(0u, message.find("Kelvaro error: Undistorter input changed from 64 x 48 x 1")) << message;
    }
    // The failures left the undistorter usable.
    EXPECT_EQ(0, cv::norm(reference, undistorter->undistort(*firstBitmap, source).bitmap->asMat(), cv::NORM_INF));

    // Padded rows from the start are read row by row, not as one block.
    auto paddedUndistorter = Undistorter::build(W, H, static_cast<float>(source->getFocalLength()), p.tracker, false);
    auto paddedBitmap = util::Bitmap::createReference(padded);
    cv::Mat fromPadded = paddedUndistorter->undistort(*paddedBitmap, source).bitmap->asMat();
    // Exact equality with the unpadded result shows that no padding byte was read as a pixel.
    EXPECT_EQ(0, cv::norm(reference, fromPadded, cv::NORM_INF));

    // 16-bit samples would be interpolated byte by byte into 8-bit outputs.
    auto deepUndistorter = Undistorter::build(W, H, 40.0f, p.tracker, false);
    auto deepBitmap = util::Bitmap::createReference(deep);
    // The image is this undistorter's first, so the refusal comes from the sample depth and not
    // from a changed layout, as the different message confirms.
    EXPECT_EQ(0u, testing::messageOf([&] { deepUndistorter->undistort(*deepBitmap, source); })
                      .find("Kelvaro error: Undistortion supports 8-bit images"));
}

TEST(Undistorter, OtherFocalLengthWarnsAndKeepsTheFirstTable) {
    const int W = 64, H = 48;
    tracker::CameraModelParameters intrinsics = lens_fixtures::lensParameters(Lens::RADTAN, W, H, 40);
    std::shared_ptr<const Camera> source = Camera::build(intrinsics, W, H);
    odometry::Parameters p = undistortingParameters();
    auto undistorter = Undistorter::build(W, H, static_cast<float>(source->getFocalLength()), p.tracker, false);
    cv::Mat image = smoothImage(W, H);
    auto bitmap = util::Bitmap::createReference(image);
    cv::Mat first = undistorter->undistort(*bitmap, source).bitmap->asMat().clone();

    // The compared focal length is the mean of x and y, so 0.002 on x alone changes it by 0.001,
    // which is already enough for the warning.
    intrinsics.focalLengthX += 0.002; // mean focal length +0.001
    std::shared_ptr<const Camera> other = Camera::build(intrinsics, W, H);
    ::testing::internal::CaptureStderr();
    cv::Mat second = undistorter->undistort(*bitmap, other).bitmap->asMat().clone();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Kelvaro WARN: Per-frame camera parameters ignored in undistortion (diff 0.001"))
        << log;
    // The image made with the other camera is identical to the first, so a changed camera is
    // reported but not applied. A new calibration needs a new undistorter.
    EXPECT_EQ(0, cv::norm(first, second, cv::NORM_INF));
}

TEST(Undistorter, PixelsWithoutSourceAreZeroAndOutputsArePooled) {
    // A narrow fisheye seen through a wide pinhole target: the corners of the
    // target have rays outside the fisheye's image.
    const int W = 64, H = 48;
    tracker::CameraModelParameters wide = lens_fixtures::lensParameters(Lens::FISHEYE, W, H, 40);
    std::shared_ptr<const Camera> source = Camera::build(wide, W, H);
    odometry::Parameters p = undistortingParameters();
    // For a source focal length of 40 the target gets 12. Its corner lies 40 px from the centre,
    // so the ray there is atan(40 / 12), about 73 degrees, off the axis.
    p.tracker.undistortedFocalScale = 0.3f;
    auto undistorter = Undistorter::build(W, H, static_cast<float>(source->getFocalLength()), p.tracker, false);
    cv::Mat image(H, W, CV_8UC1, cv::Scalar(200));
    auto bitmap = util::Bitmap::createReference(image);
    Undistorter::Result a = undistorter->undistort(*bitmap, source);
    // A target pixel without a source is written as 0 and not left with old contents, which
    // matters because output bitmaps are reused.
    EXPECT_EQ(0, a.bitmap->asMat().at<std::uint8_t>(0, 0));
    EXPECT_EQ(200, a.bitmap->asMat().at<std::uint8_t>(H / 2, W / 2));
    Undistorter::Result b = undistorter->undistort(*bitmap, source);
    // `a` is still held here, so its bitmap must not be handed out a second time.
    EXPECT_NE(a.bitmap.get(), b.bitmap.get());
    // Released outputs return to the pool: far more frames than the pool's
    // capacity go through.
    a.bitmap.reset();
    b.bitmap.reset();
    // Each result is a temporary that is released before the next round, so the loop never holds
    // more than one output.
    for (int k = 0; k < 150; ++k) ASSERT_NE(nullptr, undistorter->undistort(*bitmap, source).bitmap);
}

// A table that cannot be built fails every call the same way instead of
// leaving a half set-up undistorter behind.
TEST(Undistorter, FailedTableBuildIsNotRemembered) {
    const int W = 70000, H = 1; // beyond the remap's 65535-pixel sides
    auto source = lens_fixtures::lensCamera(Lens::RADTAN, W, H, 3000);
    odometry::Parameters p = undistortingParameters();
    // Building succeeds even at this size. The table is only made by the first undistort() call,
    // which is where the failure shows.
    auto undistorter = Undistorter::build(W, H, static_cast<float>(source->getFocalLength()), p.tracker, false);
    cv::Mat image(H, W, CV_8UC1, cv::Scalar(1));
    auto bitmap = util::Bitmap::createReference(image);
    const std::string first = testing::messageOf([&] { undistorter->undistort(*bitmap, source); });
    EXPECT_EQ(0u, first.find("Kelvaro error:")) << first;
    // Had the first attempt left its layout or a partial table behind, the second call would take
    // another path and fail differently or not at all.
    EXPECT_EQ(first, testing::messageOf([&] { undistorter->undistort(*bitmap, source); }));
}

} // namespace undistorter_tests
} // namespace kelvaro
