#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tests/image_kinds/lens_fixtures.hpp"
#include "tracker/camera.hpp"
#include "tracker/image_factory.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace lens_tracking_tests {

using lens_fixtures::Lens;
using tracker::Feature;

// Optical flow on undistorted images must follow the true projections this
// closely (pixels of the undistorted image).
constexpr double MEAN_ERROR_PX = 0.1;
constexpr double P95_ERROR_PX = 0.25;
// How much worse than the same scene without a lens.
constexpr double LENS_MEAN_EXCESS_PX = 0.03;

struct FlowErrors {
    double mean = 0;
    double p95 = 0;
    std::size_t count = 0;
};

// Renders a sequence through the lens, builds tracker images with the
// factory, detects on the first image and chains optical flow through the
// sequence; each tracked point is compared with the projection of its
// scene point into the image's camera.
FlowErrors trackThroughLens(Lens lens, bool undistort) {
    const int W = 640, H = 480, FRAMES = 5;
    odometry::Parameters p;
    p.tracker.undistortImages = undistort;
    std::shared_ptr<const tracker::Camera> camera = lens_fixtures::lensCamera(lens, W, H, 330);
    lens_fixtures::PlaneWorld world(7);
    auto factory = tracker::Image::Factory::build(p);
    const std::vector<Eigen::Matrix4d> imuToCamera = {Eigen::Matrix4d::Identity()};

    std::vector<std::unique_ptr<tracker::Image>> images;
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    for (int k = 0; k < FRAMES; ++k) {
        Eigen::Matrix3d R;
        Eigen::Vector3d t;
        lens_fixtures::sequencePose(k, R, t);
        cv::Mat pixels = world.render(*camera, R, t);
        auto bitmap = util::Bitmap::createReference(pixels);
        images.push_back(factory->createImage(*bitmap, camera, 0, imuToCamera));
        rotations.push_back(R);
        translations.push_back(t);
    }
    const tracker::Camera &tracked = *images[0]->getCamera();
    if (undistort && lens != Lens::PINHOLE) EXPECT_NE(camera.get(), &tracked);

    std::vector<Feature::Point> points, next;
    images[0]->detectFeatures({}, 12, points, nullptr);
    EXPECT_GT(points.size(), 100u);
    // Scene points of the detections (world frame).
    std::vector<Eigen::Vector3d> scene;
    std::vector<bool> alive;
    for (const Feature::Point &pt : points) {
        Eigen::Vector3d ray, onPlane;
        const bool ok = tracked.pixelToRay(Eigen::Vector2d(pt.x, pt.y), ray) &&
            world.intersect(rotations[0], translations[0], ray, onPlane);
        scene.push_back(ok ? Eigen::Vector3d(rotations[0].transpose() * (onPlane - translations[0]))
                           : Eigen::Vector3d::Zero());
        alive.push_back(ok);
    }
    std::vector<double> errors;
    std::vector<int> status;
    for (int k = 1; k < FRAMES; ++k) {
        images[k]->trackFeatures(*images[k - 1], points, next, status, false, -1);
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (!alive[i] || status[i] != 1) {
                alive[i] = false;
                continue;
            }
            Eigen::Vector2d truth;
            if (!tracked.rayToPixel(rotations[k] * scene[i] + translations[k], truth)) continue;
            // Points near the border (and the unlit corners of a fisheye)
            // are not a fair test of the flow.
            if (truth.x() < 20 || truth.y() < 20 || truth.x() > W - 21 || truth.y() > H - 21) continue;
            errors.push_back(std::hypot(next[i].x - truth.x(), next[i].y - truth.y()));
        }
        points = next;
    }
    FlowErrors result;
    result.count = errors.size();
    if (errors.empty()) return result;
    for (double e : errors) result.mean += e;
    result.mean /= static_cast<double>(errors.size());
    std::sort(errors.begin(), errors.end());
    result.p95 = errors[errors.size() * 95 / 100];
    return result;
}

TEST(LensTracking, UndistortedSequencesTrackLikePinhole) {
    const FlowErrors pinhole = trackThroughLens(Lens::PINHOLE, true);
    ASSERT_GT(pinhole.count, 200u);
    RecordProperty("pinhole", std::to_string(pinhole.mean) + " " + std::to_string(pinhole.p95));
    for (Lens lens : {Lens::RADTAN, Lens::FISHEYE}) {
        for (bool undistort : {true, false}) {
            SCOPED_TRACE(std::string(lens_fixtures::lensName(lens)) + (undistort ? " undistorted" : " raw"));
            const FlowErrors e = trackThroughLens(lens, undistort);
            EXPECT_GT(e.count, 200u);
            EXPECT_LT(e.p95, P95_ERROR_PX);
            if (undistort) {
                // Raw images of the strong radial-tangential lens keep a few
                // outliers in its squeezed corners; undistorted ones track
                // like the pinhole scene.
                EXPECT_LT(e.mean, MEAN_ERROR_PX);
                EXPECT_LT(e.mean, pinhole.mean + LENS_MEAN_EXCESS_PX);
            }
            RecordProperty(std::string(lens == Lens::RADTAN ? "radtan" : "fisheye") + (undistort ? "_undistorted" : "_raw"),
                std::to_string(e.mean) + " " + std::to_string(e.p95) + " n=" + std::to_string(e.count));
        }
    }
}

} // namespace lens_tracking_tests
} // namespace kelvaro
