/*
 * Tests the stereo depth path from rectification to metric distances. A rectifier turns two camera
 * models and their poses into rectified cameras and a 4 x 4 matrix; block matching produces a
 * disparity bitmap; the matrix then turns a pixel and its disparity into a 3D point or a distance.
 * The parts are tested first with hand-made numbers, then together on rendered planes whose true
 * distance is known, and last through the image factory, the frame rectifier and the depth frame
 * factory. The small rig and the scoring helper are shared by several tests, so a change to either
 * moves many expectations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tests/image_kinds/lens_fixtures.hpp"
#include "tests/tracker/frame_test_util.hpp"
#include "support/camera_rig.hpp"
#include "tracker/camera.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/stereo_disparity.hpp"
#include "tracker/stereo_rectifier.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace stereo_tests {

using lens_fixtures::Lens;
using tracker::Camera;
using tracker::StereoDisparity;
using tracker::StereoRectifier;

// Block-matching depth must be this close to the truth (relative).
constexpr double DEPTH_TOLERANCE = 0.02;
constexpr double BASELINE_M = 0.1;

// World-to-camera poses of two cameras, the first at the origin. The translation is the rotation
// applied to (-BASELINE_M, 0, 0), which keeps the second camera's centre at x = +0.1 in the first
// camera's axes whatever the yaw. Leaving out the rotation would move the centre as the yaw
// changes.
std::vector<Eigen::Matrix4d> rig(double yawDegrees = 0) {
    Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
    second.block<3, 3>(0, 0) = Eigen::AngleAxisd(yawDegrees * M_PI / 180, Eigen::Vector3d::UnitY()).toRotationMatrix();
    second.block<3, 1>(0, 3) = second.block<3, 3>(0, 0) * Eigen::Vector3d(-BASELINE_M, 0, 0);
    return {Eigen::Matrix4d::Identity(), second};
}

// Square pixels and no distortion set; the other fields keep their defaults.
tracker::CameraModelParameters pinholeIntrinsics(double f, double cx, double cy) {
    tracker::CameraModelParameters p;
    p.focalLengthX = p.focalLengthY = f;
    p.principalPointX = cx;
    p.principalPointY = cy;
    return p;
}

TEST(StereoRectifier, RejectsDegenerateRigs) {
    odometry::Parameters p;
    const tracker::CameraModelParameters cams[2] = {pinholeIntrinsics(400, 320, 240), pinholeIntrinsics(400, 320, 240)};
    EXPECT_EQ("Kelvaro error: Stereo rectifier requires non-zero translation between cameras.",
        testing::messageOf([&] {
            // Two identical poses have no baseline, so no disparity could be turned into a depth.
            StereoRectifier::build(640, 480, cams, {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}, p);
        }));
    // One pose for two cameras fails with a different exception type from the zero baseline, so
    // the two checks cannot stand in for each other.
    EXPECT_THROW(StereoRectifier::build(640, 480, cams, {Eigen::Matrix4d::Identity()}, p), std::out_of_range);
}

TEST(StereoRectifier, RescaledCamerasAndDisparityToDepth) {
    odometry::Parameters p;
    const tracker::CameraModelParameters cams[2] = {pinholeIntrinsics(400, 318, 242), pinholeIntrinsics(410, 322, 238)};
    auto full = StereoRectifier::build(640, 480, cams, rig(1.0), p);
    // Only the width is given: 320 of 640 is a scale of 0.5, and the height follows as 240. The
    // rectified focal length must shrink by the same factor, or the rays of the smaller images
    // would change.
    p.tracker.undistortedWidth = 320;
    auto half = StereoRectifier::build(640, 480, cams, rig(1.0), p);
    for (int i = 0; i < 2; ++i) {
        int w = 0, h = 0;
        half->getRectifiedCameras()[i]->getImageSize(w, h);
        EXPECT_EQ(320, w);
        EXPECT_EQ(240, h);
        EXPECT_NEAR(0.5 * full->getRectifiedCameras()[i]->getParameters().focalLengthX,
            half->getRectifiedCameras()[i]->getParameters().focalLengthX, 1e-9);
    }
    // A point seen by both rectified cameras: its disparity gives it back.
    const auto cameras = full->getRectifiedCameras();
    // Takes first-camera coordinates to second-camera coordinates. Each rectified camera is handed
    // the point in the axes of its own unrectified camera, so the rectifying rotation has to be
    // inside rayToPixel.
    const Eigen::Matrix4d T = rig(1.0)[1];
    const Eigen::Vector3d point(0.3, -0.2, 2.5);
    Eigen::Vector2d a, b;
    ASSERT_TRUE(cameras[0]->rayToPixel(point, a));
    ASSERT_TRUE(cameras[1]->rayToPixel((T * point.homogeneous()).head<3>(), b));
    EXPECT_NEAR(a.y(), b.y(), 1e-6); // rows correspond
    // The second camera sits to the right, so the point appears further left in it and a.x - b.x
    // is positive. The product is homogeneous and means nothing until it is divided by its fourth
    // component.
    const Eigen::Vector4d h = full->getDisparityToDepth() * Eigen::Vector4d(a.x(), a.y(), a.x() - b.x(), 1);
    EXPECT_LT((h.head<3>() / h(3) - point).norm(), 1e-5); // the matrix holds one float-rounded offset

    // Without second intrinsics the first camera's stand in for them.
    p.tracker.undistortedWidth = 0;
    p.tracker.rectifierSecondIntrinsics = false;
    auto shared = StereoRectifier::build(640, 480, cams, rig(1.0), p);
    const tracker::CameraModelParameters second = shared->getRectifiedCameras()[1]->getParameters();
    EXPECT_TRUE(std::isfinite(second.focalLengthX) && second.focalLengthX > 300);
    EXPECT_TRUE(shared->getDisparityToDepth().allFinite());
}

TEST(StereoDisparity, CountsConversionsAndColours) {
    // The three values fit a tenth of the width rounded up to a multiple of 16: 800 gives 80,
    // which becomes 96.
    EXPECT_EQ(64, StereoDisparity::disparityCount(640));
    EXPECT_EQ(128, StereoDisparity::disparityCount(1280));
    EXPECT_EQ(96, StereoDisparity::disparityCount(800));

    // Rectified pinhole pair, f = 400, baseline 0.1: depth = 40 / disparity.
    Eigen::Matrix4d D;
    // For pixel (x, y) with disparity d this yields (x - 320, y - 240, 400, 10 d). Dividing by the
    // last component gives z = 400 / (10 d) = 40 / d, so 20 px means a depth of 2.
    D << 1, 0, 0, -320, 0, 1, 0, -240, 0, 0, 0, 400, 0, 0, 10, 0;
    auto disparity = StereoDisparity::build(640, 480, D);
    auto bitmap = util::Bitmap::createZeroed(640, 480, 1, util::ChannelDataType::INT16);
    cv::Mat &m = bitmap->asMat();
    // Disparities are stored in sixteenths of a pixel, so 16 is 1 px and 320 is 20 px. The other
    // pixels stay 0, which counts as no disparity.
    m.at<std::int16_t>(240, 320) = 16;  // 1 px
    m.at<std::int16_t>(240, 321) = 15;  // below 1 px
    m.at<std::int16_t>(10, 639) = 320;  // 20 px
    m.at<std::int16_t>(10, 0) = 320;
    // Distances run along the ray, not along z: column 639, row 10 lies 319 and 230 px from the
    // centre, so depth 2 becomes 2 * sqrt(1 + (319² + 230²) / 400²), about 2.805. Coordinates are
    // truncated towards zero: 639.5 reads column 639 and -0.5 still reads column 0, while 640 and
    // -1 fall outside and give -1.
    const struct {
        float x, y, distance;
    } cases[] = {
        {320, 240, 40.0f}, {321.7f, 240, -1.0f}, {639.5f, 10, 2.0f * std::sqrt(1 + (319.0f * 319 + 230.0f * 230) / 160000)},
        {-0.5f, 10, 2.0f * std::sqrt(1 + (320.0f * 320 + 230.0f * 230) / 160000)}, {640.0f, 10, -1.0f},
        {-1.0f, 10, -1.0f}, {5, 5, -1.0f},
    };
    for (const auto &c : cases) {
        const float pixel[2] = {c.x, c.y};
        EXPECT_NEAR(c.distance, disparity->getDistance(*bitmap, pixel), 1e-3) << c.x << ", " << c.y;
    }
    // An odd starting value shows that a failed lookup returns -1 without writing to the output
    // point.
    Eigen::Vector3f point(7, 7, 7);
    const float invalid[2] = {5, 5};
    EXPECT_EQ(-1.0f, disparity->getPoint(*bitmap, invalid, point));
    EXPECT_EQ(Eigen::Vector3f(7, 7, 7), point);
    // A bitmap of another format or size has no disparity to read.
    auto foreign = util::Bitmap::createZeroed(320, 240, 1, util::ChannelDataType::INT16);
    const float centre[2] = {100, 100};
    EXPECT_EQ(-1.0f, disparity->getDistance(*foreign, centre));

    auto picture = disparity->createVisualizationBitmap();
    disparity->drawDisparity(*bitmap, *picture);
    const cv::Mat &out = picture->asMat();
    EXPECT_EQ(cv::Vec4b(0xAA, 0xAA, 0xAA, 0xFF), out.at<cv::Vec4b>(0, 0));
    // Raw 15 is under 1 px but not 0, and the disparity picture gives it a colour of its own,
    // unlike the grey of an empty pixel.
    EXPECT_EQ(cv::Vec4b(0, 0, 0xFF, 0xFF), out.at<cv::Vec4b>(240, 321));
    // 20 px of 64 / 3: channel 2 just below saturation.
    EXPECT_EQ(cv::Vec4b(79, 119, 239, 255), out.at<cv::Vec4b>(10, 639));
    // Drawn over the same picture, so `out` now shows depths in place of disparities. Channels 2,
    // 1 and 0 again hold a value, its half and its third, cut to whole numbers: 38, 19 and 12 for
    // depth 2. At depth 40 all three are saturated.
    disparity->drawDepth(*bitmap, *picture);
    EXPECT_EQ(cv::Vec4b(255, 255, 255, 255), out.at<cv::Vec4b>(240, 320)); // depth 40
    EXPECT_EQ(cv::Vec4b(12, 19, 38, 255), out.at<cv::Vec4b>(10, 639));     // depth 2
    EXPECT_EQ(cv::Vec4b(0xAA, 0xAA, 0xAA, 0xFF), out.at<cv::Vec4b>(5, 5));
}

// Distances of the plane at rectified pixels, against the truth.
struct DepthScore {
    // Samples that had a distance at all.
    int valid = 0;
    // Valid samples whose relative error is at most DEPTH_TOLERANCE.
    int within = 0;
    // Median relative error of the one run scored. It stays 0 when nothing was valid, so it only
    // means something together with a check on `valid`.
    double worstMedian = 0;
};

// Samples every fourth pixel and compares the reported distance with the exact one for a plane at
// z = planeZ. The left margin is wider than the others because a match is searched up to the full
// disparity range further left in the other image, 64 px at width 640, and columns nearer the edge
// lack that room.
DepthScore scoreDepth(const std::function<float(float, float)> &distance, const tracker::Camera &camera, double planeZ,
    int width, int height) {
    DepthScore score;
    std::vector<double> errors;
    for (int y = 40; y < height - 40; y += 4) {
        for (int x = 100; x < width - 40; x += 4) {
            const float d = distance(static_cast<float>(x), static_cast<float>(y));
            // Failed lookups return -1. They lower `valid` but do not count as errors, so callers
            // must also demand a minimum number of valid samples.
            if (d <= 0) continue;
            Eigen::Vector3d ray;
            if (!camera.pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
            // Length of the ray up to the plane, since distances are not z values. A ray (0.75, 0,
            // 1) has a normalized z of 0.8 and meets a plane at 1.6 after 2.0.
            const double truth = planeZ / ray.normalized().z();
            const double error = std::abs(d - truth) / truth;
            errors.push_back(error);
            ++score.valid;
            if (error <= DEPTH_TOLERANCE) ++score.within;
        }
    }
    if (!errors.empty()) {
        // Puts the middle element in its sorted place without sorting the rest. For an even count
        // this is the upper of the two middle values.
        std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
        score.worstMedian = errors[errors.size() / 2];
    }
    return score;
}

// A rectified pair looking at a fronto-parallel plane: block matching gives
// the plane's distance at disparities of 20 px and more.
TEST(StereoDisparity, BlockMatchingDepthOfARenderedPlane) {
    const int W = 640, H = 480;
    odometry::Parameters p;
    const tracker::CameraModelParameters intrinsics = pinholeIntrinsics(400, 320, 240);
    std::shared_ptr<const Camera> camera = Camera::build(intrinsics, W, H);
    const tracker::CameraModelParameters cams[2] = {intrinsics, intrinsics};
    auto rectifier = StereoRectifier::build(W, H, cams, rig(), p);
    auto disparity = StereoDisparity::build(W, H, rectifier->getDisparityToDepth());
    // The disparity is 400 * 0.1 / z. All three values stay below the 64 px that are searched at
    // this width; a plane nearer than 0.625 would not.
    for (double z : {1.0, 1.5, 2.0}) { // disparities 40, 26.7 and 20 px
        SCOPED_TRACE(z);
        lens_fixtures::PlaneWorld world;
        world.depth = z;
        world.scale = 0.0015;
        cv::Mat left = world.render(*camera, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
        // The same translation as in rig() without yaw, so the images are already rectified and
        // need no resampling before matching.
        cv::Mat right = world.render(*camera, Eigen::Matrix3d::Identity(), Eigen::Vector3d(-BASELINE_M, 0, 0));
        auto leftBitmap = util::Bitmap::createReference(left);
        auto rightBitmap = util::Bitmap::createReference(right);
        std::shared_ptr<util::Bitmap> result = disparity->compute(*leftBitmap, *rightBitmap);
        const DepthScore score = scoreDepth(
            [&](float x, float y) {
                const float pixel[2] = {x, y};
                return disparity->getDistance(*result, pixel);
            },
            *camera, z, W, H);
        // The grid has 125 columns by 100 rows, 12500 samples, so at least two fifths of them must
        // have a distance.
        EXPECT_GT(score.valid, 5000);
        EXPECT_GE(score.within, score.valid * 98 / 100);
        EXPECT_LT(score.worstMedian, 0.005);
        RecordProperty("plane_z" + std::to_string(z) + "_median_within",
            std::to_string(score.worstMedian) + " " + std::to_string(score.within) + "/" + std::to_string(score.valid));
    }
}

// The whole stereo path of the image factory: two lens cameras, a slightly
// turned second camera, rectification and resampling by the factory, block
// matching on the rectified images, distances through the depth frame.
TEST(StereoDisparity, FactoryRectifiesLensImagesForDepth) {
    const int W = 640, H = 480;
    odometry::Parameters p;
    p.tracker.undistortImages = true;
    p.tracker.computeStereoDepth = true;
    std::shared_ptr<const Camera> lens = lens_fixtures::lensCamera(Lens::RADTAN, W, H, 420);
    const std::vector<Eigen::Matrix4d> imuToCamera = rig(0.5);
    lens_fixtures::PlaneWorld world;
    world.depth = 1.6;
    world.scale = 0.0015;
    const Eigen::Matrix4d T = imuToCamera[1];
    cv::Mat left = world.render(*lens, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
    // The world coincides with the first camera, whose pose is the identity, so the second pose
    // can be used directly for rendering.
    cv::Mat right = world.render(*lens, T.block<3, 3>(0, 0), T.block<3, 1>(0, 3));
    auto factory = tracker::Image::Factory::build(p);
    auto leftBitmap = util::Bitmap::createReference(left);
    auto rightBitmap = util::Bitmap::createReference(right);
    auto images = factory->createStereoImages(*leftBitmap, *rightBitmap, lens, lens, imuToCamera);
    // Creating the pair only rectifies it. Depth appears on the first image once
    // computeStereoDepth has been called with the second one.
    EXPECT_FALSE(images.first->hasDepth());
    EXPECT_EQ(nullptr, images.first->getDepthFrame());
    images.first->computeStereoDepth(*images.second);
    ASSERT_TRUE(images.first->hasDepth());
    std::shared_ptr<util::Bitmap> disparity = images.first->getSharedDepthBitmap();
    images.first->computeStereoDepth(*images.second);
    EXPECT_EQ(disparity, images.first->getSharedDepthBitmap()); // computed once
    // Having a shared bitmap from stereo matching does not imply a depth scale: asking for one
    // still throws.
    EXPECT_EQ("Kelvaro error: Depth image not supported. Check that getSharedDepthBitmap() exists first",
        testing::messageOf([&] { images.first->getDepthScale(); }));

    // Distances are measured from the first camera's own origin, so the
    // truth is the plane seen along the rectified camera's rays, rotated back.
    const Camera &rectified = *images.first->getCamera();
    const DepthScore score = scoreDepth(
        [&](float x, float y) { return images.first->getDistance({x, y}); }, rectified, world.depth, W, H);
    // These limits are looser than for the ideal pinhole pair above: 4000 samples, 95 percent
    // within tolerance and a median of 1 percent, where that test asks for 5000, 98 percent and
    // half a percent.
    EXPECT_GT(score.valid, 4000);
    EXPECT_GE(score.within, score.valid * 95 / 100);
    EXPECT_LT(score.worstMedian, 0.01);
    RecordProperty("lens_median_within",
        std::to_string(score.worstMedian) + " " + std::to_string(score.within) + "/" + std::to_string(score.valid));

    cv::Mat picture;
    // The empty matrix is given its size and type by the call. The second image below has no
    // depth, and there the caller's matrix must keep both its type and its contents.
    images.first->drawDebugImage(picture, 3);
    EXPECT_EQ(CV_8UC4, picture.type());
    cv::Mat untouched(4, 4, CV_8UC1, cv::Scalar(9));
    images.second->drawDebugImage(untouched, 2); // no depth on the second image
    EXPECT_EQ(CV_8UC1, untouched.type());
    EXPECT_EQ(9, untouched.at<std::uint8_t>(0, 0));
}

// One usable frame gives one undistorted grey frame; two give a rectified
// pair with the disparity-to-depth matrix on the first.
TEST(FrameRectifier, AppendsUndistortedAndRectifiedFrames) {
    const int W = 160, H = 120;
    odometry::Parameters p;
    p.tracker.undistortImages = true;
    std::shared_ptr<const Camera> lens = lens_fixtures::lensCamera(Lens::RADTAN, W, H, 100);
    cv::Mat grey(H, W, CV_8UC1, cv::Scalar(90)), colour(H, W, CV_8UC3, cv::Scalar(10, 100, 200));
    cv::Mat twoChannel(H, W, CV_8UC2, cv::Scalar(1, 2));
    const std::vector<Eigen::Matrix4d> imuToCamera = rig();

    // Builds a frame set with one frame per matrix, filling in by hand the bitmap, camera and
    // hasData flag. Both frames of a pair share one lens camera, so only the poses tell them
    // apart.
    auto makeSet = [&](std::vector<cv::Mat *> images) {
        auto set = std::make_unique<tracker::FrameSet>();
        set->resizeFrames(images.size());
        for (std::size_t i = 0; i < images.size(); ++i) {
            set->frames[i]->bitmap = util::Bitmap::createReference(*images[i]);
            set->frames[i]->camera = lens;
            set->frames[i]->hasData = true;
        }
        return set;
    };

    auto mono = makeSet({&grey});
    auto monoRectifier = tracker::FrameRectifier::build(*mono, {0}, imuToCamera, p);
    monoRectifier->rectify(*mono);
    // Results are appended behind the source frames, which keep their indices: the raw frame stays
    // at 0 and its undistorted copy is at 1. sourceIndex leads back from the copy to the raw
    // frame.
    ASSERT_EQ(2u, mono->frames.size());
    const tracker::FrameImpl &undistorted = *mono->frames[1];
    EXPECT_TRUE(undistorted.undistorted);
    EXPECT_EQ(0, undistorted.sourceIndex);
    EXPECT_EQ(nullptr, undistorted.colorBitmap);
    // Interpolating a constant image gives the same constant, so the centre must still be 90
    // whatever the remap does there.
    EXPECT_EQ(90, undistorted.bitmap->asMat().at<std::uint8_t>(H / 2, W / 2));
    // A zero matrix marks a frame that has no stereo partner to compute depth with.
    EXPECT_TRUE(undistorted.disparityToDepth.isZero(0));
    EXPECT_EQ(0, undistorted.camera->getParameters().model);

    auto stereo = makeSet({&colour, &grey});
    auto stereoRectifier = tracker::FrameRectifier::build(*stereo, {0, 1}, imuToCamera, p);
    stereoRectifier->rectify(*stereo);
    // Two sources and two results. The rectified pair sits at 2 and 3, in the order of the
    // sources.
    ASSERT_EQ(4u, stereo->frames.size());
    const tracker::FrameImpl &first = *stereo->frames[2];
    // A colour source yields two bitmaps: a single-channel one in `bitmap` and the three-channel
    // one in `colorBitmap`. The grey mono frame above has no second bitmap.
    EXPECT_EQ(1, first.bitmap->getChannelCount());
    ASSERT_NE(nullptr, first.colorBitmap);
    EXPECT_EQ(3, first.colorBitmap->getChannelCount());
    EXPECT_FALSE(first.disparityToDepth.isZero(0));
    EXPECT_TRUE(stereo->frames[3]->disparityToDepth.isZero(0));
    EXPECT_EQ(1, stereo->frames[3]->sourceIndex);

    auto odd = makeSet({&twoChannel});
    auto oddRectifier = tracker::FrameRectifier::build(*odd, {0}, imuToCamera, p);
    // Building accepts the two-channel frame; it is rectify() that looks at the channel count and
    // throws.
    EXPECT_EQ("Kelvaro error: unsuppored number of channels 2", testing::messageOf([&] { oddRectifier->rectify(*odd); }));

    // Without undistortion nothing is appended, and the pair's first frame
    // carries the matrix itself.
    p.tracker.undistortImages = false;
    auto plain = makeSet({&grey, &grey});
    auto plainRectifier = tracker::FrameRectifier::build(*plain, {0, 1}, imuToCamera, p);
    plainRectifier->rectify(*plain);
    EXPECT_EQ(2u, plain->frames.size());
    EXPECT_FALSE(plain->frames[0]->disparityToDepth.isZero(0));
}

// Stereo depth for whole frame sets: the first frame of a rectified pair gets
// a depth frame once; frame sets that cannot have one are left alone.
TEST(DepthFrameFactory, DepthForTheFirstFrameOfARectifiedPair) {
    const int W = 640, H = 480;
    odometry::Parameters p;
    const tracker::CameraModelParameters intrinsics = pinholeIntrinsics(400, 320, 240);
    std::shared_ptr<const Camera> camera = Camera::build(intrinsics, W, H);
    const tracker::CameraModelParameters cams[2] = {intrinsics, intrinsics};
    // Only the matrix is taken from the rectifier. The rendered pair is already aligned and is
    // used as it is.
    const Eigen::Matrix4d D = StereoRectifier::build(W, H, cams, rig(), p)->getDisparityToDepth();
    lens_fixtures::PlaneWorld world;
    world.depth = 1.5;
    world.scale = 0.0015;
    cv::Mat left = world.render(*camera, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
    cv::Mat right = world.render(*camera, Eigen::Matrix3d::Identity(), Eigen::Vector3d(-BASELINE_M, 0, 0));
    test::FrameSetBuilder builder({camera, camera}, rig());
    auto factory = tracker::DepthFrameFactory::build(p);

    auto set = builder.build({left, right}, 0.0, 0, p);
    std::vector<tracker::FrameImpl *> frames = {set->frames[0].get(), set->frames[1].get()};
    factory->computeStereoDepth(frames); // no disparity-to-depth matrix yet
    EXPECT_EQ(nullptr, set->frames[0]->depthFrame);
    set->frames[0]->disparityToDepth = D;
    // The matrix alone is not enough: the partner frame has to be in the list too.
    factory->computeStereoDepth({frames[0]});
    EXPECT_EQ(nullptr, set->frames[0]->depthFrame);
    factory->computeStereoDepth(frames);
    ASSERT_NE(nullptr, set->frames[0]->depthFrame);
    std::shared_ptr<tracker::DepthFrame> depth = set->frames[0]->depthFrame;
    // (320, 240) is the principal point, where the ray runs along z and the distance equals the
    // plane's depth of 1.5. The tolerance there is 0.03.
    EXPECT_NEAR(1.5, depth->getDistance(320, 240), 1.5 * DEPTH_TOLERANCE);
    factory->computeStereoDepth(frames); // once per frame
    // Comparing pointers shows that the second call left the existing depth frame in place instead
    // of computing an equal one.
    EXPECT_EQ(depth, set->frames[0]->depthFrame);

    auto withDepthMap = builder.build({left, right}, 0.1, 1, p);
    withDepthMap->frames[0]->disparityToDepth = D;
    // Matrix and partner are both present here, so the depth map flag on the second frame is what
    // keeps the pair from being matched.
    withDepthMap->frames[1]->isDepthMap = true;
    factory->computeStereoDepth({withDepthMap->frames[0].get(), withDepthMap->frames[1].get()});
    EXPECT_EQ(nullptr, withDepthMap->frames[0]->depthFrame);
}

} // namespace stereo_tests
} // namespace kelvaro
