/*
 * Measures how far tracked features drift from their true positions when a known scene is seen
 * through a lens. Frames are rendered through the lens camera and turned into tracker images; a
 * feature's first position is cast back to a fixed world point, which is then projected into later
 * frames and compared with where tracking put it. Two helpers call the image class directly, on a
 * plane and in a room, while a third goes through rectifier, configuration and tracker. The tests
 * take the pinhole run as baseline and hold the lens runs to fixed limits and to that baseline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tests/image_kinds/lens_fixtures.hpp"
#include "tracker/camera.hpp"
#include "support/camera_rig.hpp"
#include "support/room_scene.hpp"
#include "support/trajectory.hpp"
#include "tracker/flow_predictor.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"
#include "tracker/image_factory.hpp"
#include "tracker/stereo_rectifier.hpp"
#include "tracker/tracker.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace lens_tracking_tests {

using lens_fixtures::Lens;
using tracker::Feature;

// Optical flow on undistorted images must follow the true projections this
// closely (pixels of the undistorted image).
constexpr double MEAN_ERROR_PX = 0.1;
// Also applied to raw lens images, which are exempt from both limits on the mean.
constexpr double P95_ERROR_PX = 0.25;
// How much worse than the same scene without a lens.
constexpr double LENS_MEAN_EXCESS_PX = 0.03;

// All zero when nothing was measured, which would pass any upper limit on the errors. Tests
// therefore check count as well.
struct FlowErrors {
    double mean = 0;
    double p95 = 0;
    std::size_t count = 0;
};

// Count, mean and 95th percentile of the pixel errors.
FlowErrors summarizeFlowErrors(std::vector<double> errors) {
    // The vector is taken by value because the percentile needs it sorted, and the caller's order
    // must not change.
    FlowErrors result;
    result.count = errors.size();
    if (errors.empty()) return result;
    for (double e : errors) result.mean += e;
    result.mean /= static_cast<double>(errors.size());
    std::sort(errors.begin(), errors.end());
    // Integer arithmetic keeps the index in range for any non-empty input: 200 errors give index
    // 190, a single error gives index 0.
    result.p95 = errors[errors.size() * 95 / 100];
    return result;
}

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
        // The render and its bitmap go out of scope after each pass while the images are used
        // after the loop, so an image must not depend on either local.
        cv::Mat pixels = world.render(*camera, R, t);
        auto bitmap = util::Bitmap::createReference(pixels);
        images.push_back(factory->createImage(*bitmap, camera, 0, imuToCamera));
        rotations.push_back(R);
        translations.push_back(t);
    }
    // Truth has to be computed with the camera the image carries, not the one used for rendering:
    // after undistortion the pixels follow a different camera. The first image's camera serves for
    // the whole sequence.
    const tracker::Camera &tracked = *images[0]->getCamera();
    // A pinhole without coefficients needs no undistortion and keeps its camera, so it is left out
    // of this check.
    if (undistort && lens != Lens::PINHOLE) EXPECT_NE(camera.get(), &tracked);

    std::vector<Feature::Point> points, next;
    images[0]->detectFeatures({}, 12, points, nullptr);
    EXPECT_GT(points.size(), 100u);
    // Scene points of the detections (world frame).
    std::vector<Eigen::Vector3d> scene;
    // Runs parallel to points, scene, status and next; entries are never erased, so index i means
    // the same feature in every frame.
    std::vector<bool> alive;
    for (const Feature::Point &pt : points) {
        Eigen::Vector3d ray, onPlane;
        const bool ok = tracked.pixelToRay(Eigen::Vector2d(pt.x, pt.y), ray) &&
            world.intersect(rotations[0], translations[0], ray, onPlane);
        // Inverts x_c = R x_w + t to get the world point. The zero vector only fills the slot of a
        // failed ray to keep indices aligned; alive is false there, so it is not read.
        scene.push_back(ok ? Eigen::Vector3d(rotations[0].transpose() * (onPlane - translations[0]))
                           : Eigen::Vector3d::Zero());
        alive.push_back(ok);
    }
    std::vector<double> errors;
    std::vector<int> status;
    for (int k = 1; k < FRAMES; ++k) {
        // Flow runs from the previous image to this one, starting at the positions found there, so
        // small errors can add up along the chain.
        images[k]->trackFeatures(*images[k - 1], points, next, status, false, -1);
        for (std::size_t i = 0; i < points.size(); ++i) {
            // A lost feature stays lost. Its entry in next is still copied into points below, and
            // this flag keeps a later apparent success from being measured.
            if (!alive[i] || status[i] != 1) {
                alive[i] = false;
                continue;
            }
            Eigen::Vector2d truth;
            // A point the camera cannot project is skipped for this frame only; the track stays
            // alive and may be measured again later.
            if (!tracked.rayToPixel(rotations[k] * scene[i] + translations[k], truth)) continue;
            // Points near the border (and the unlit corners of a fisheye)
            // are not a fair test of the flow.
            if (truth.x() < 20 || truth.y() < 20 || truth.x() > W - 21 || truth.y() > H - 21) continue;
            // Distance to the projection of the original scene point, so it holds the drift since
            // the first image and not just that of the last step.
            errors.push_back(std::hypot(next[i].x - truth.x(), next[i].y - truth.y()));
        }
        points = next;
    }
    return summarizeFlowErrors(errors);
}

TEST(LensTracking, UndistortedSequencesTrackLikePinhole) {
    const FlowErrors pinhole = trackThroughLens(Lens::PINHOLE, true);
    // Fatal because the lens runs are judged against this mean: with no samples it would be 0 and
    // the baseline limit would shrink to 0.03 px. Four tracked frames must average more than 50
    // measurements each.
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
                // The tighter of the two mean limits depends on the baseline: a pinhole mean of
                // 0.05 px allows 0.08 px here, while from 0.07 px upwards the fixed 0.1 px limit
                // decides.
                EXPECT_LT(e.mean, pinhole.mean + LENS_MEAN_EXCESS_PX);
            }
            RecordProperty(std::string(lens == Lens::RADTAN ? "radtan" : "fisheye") + (undistort ? "_undistorted" : "_raw"),
                std::to_string(e.mean) + " " + std::to_string(e.p95) + " n=" + std::to_string(e.count));
        }
    }
}

// The textured room seen through a lens camera carried along the hand-held
// trajectory: each output pixel's ray is cast into the room.
class LensRoom {
public:
    LensRoom() : trajectory(test::SmoothTrajectory::handheld(Eigen::Vector3d(0, 0, 1.5))) {
        const Eigen::Matrix4d imuToCamera = test::imuToCameraTransform();
        cameraFromImu = imuToCamera.block<3, 3>(0, 0);
        // The camera centre is the IMU-frame point that maps to zero in x_c = R x_i + t, hence
        // -R^T t. With no rotation and t = (0.1, 0, 0) it lies at (-0.1, 0, 0).
        cameraInImu = -cameraFromImu.transpose() * imuToCamera.block<3, 1>(0, 3);
    }

    // Chains camera to IMU to world at the given time. Rendering, back-projection and projection
    // all take their pose from here, so they agree on the geometry; changing the convention in one
    // place alone would show up as tracking error.
    void pose(double time, Eigen::Matrix3d &cameraToWorld, Eigen::Vector3d &centre) const {
        const test::TrajectoryState s = trajectory.at(time);
        cameraToWorld = s.imuToWorld * cameraFromImu.transpose();
        centre = s.position + s.imuToWorld * cameraInImu;
    }

    cv::Mat render(const tracker::Camera &camera, double time) const {
        Eigen::Matrix3d cameraToWorld;
        Eigen::Vector3d centre;
        pose(time, cameraToWorld, centre);
        int w = 0, h = 0;
        camera.getImageSize(w, h);
        cv::Mat out(h, w, CV_8UC1, cv::Scalar(0));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                double sum = 0;
                int count = 0;
                for (int sy = 0; sy < 2; ++sy) {
                    for (int sx = 0; sx < 2; ++sx) {
                        Eigen::Vector3d ray;
                        // Samples lie a quarter pixel either side of the centre: pixel 10 is
                        // sampled at 9.75 and 10.25. Their mean stays centred on the integer
                        // coordinate, so rendering adds no half-pixel shift to the truth. Samples
                        // without a valid ray are left out.
                        if (!camera.pixelToRay(Eigen::Vector2d(x - 0.25 + 0.5 * sx, y - 0.25 + 0.5 * sy), ray)) continue;
                        const Eigen::Vector3d direction = cameraToWorld * ray;
                        double t = 0;
                        int face = 0;
                        if (!room.intersect(centre, direction, t, face)) continue;
                        sum += room.surfaceValue(face, centre + t * direction);
                        ++count;
                    }
                }
                // Dividing by the samples that hit keeps partly covered pixels from darkening:
                // with three valid samples the sum is divided by 3, not 4. A pixel with none stays
                // black.
                if (count > 0) out.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(sum / count);
            }
        }
        return out;
    }

    // World point seen at a pixel of a camera at the given time.
    bool backProject(const tracker::Camera &camera, double time, const Feature::Point &pixel,
        Eigen::Vector3d &point) const {
        // Must be given the time at which the pixel was observed, since the pose comes from it.
        // The room does not move, so the resulting point can be projected at any other time.
        Eigen::Matrix3d cameraToWorld;
        Eigen::Vector3d centre;
        pose(time, cameraToWorld, centre);
        Eigen::Vector3d ray;
        if (!camera.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return false;
        double t = 0;
        int face = 0;
        const Eigen::Vector3d direction = cameraToWorld * ray;
        if (!room.intersect(centre, direction, t, face)) return false;
        point = centre + t * direction;
        return true;
    }

    // Inverse of backProject for the same camera and time. The transpose undoes the rotation, and
    // the result is false when the camera cannot image the point, in which case pixel should not
    // be used.
    bool project(const tracker::Camera &camera, double time, const Eigen::Vector3d &point, Eigen::Vector2d &pixel) const {
        Eigen::Matrix3d cameraToWorld;
        Eigen::Vector3d centre;
        pose(time, cameraToWorld, centre);
        return camera.rayToPixel(cameraToWorld.transpose() * (point - centre), pixel);
    }

private:
    test::RoomScene room;
    test::SmoothTrajectory trajectory;
    Eigen::Matrix3d cameraFromImu;
    Eigen::Vector3d cameraInImu;
};

// Same chained-flow measurement as trackThroughLens, always undistorted, with the pose taken from
// the trajectory by time instead of by step number.
FlowErrors trackRoomThroughLens(const LensRoom &room, Lens lens) {
    const int W = 640, H = 400, FRAMES = 6;
    // Frames are 1/30 s apart, so the six of them cover the trajectory from 2.0 s to about 2.17 s.
    const double START = 2.0, DT = 1.0 / 30;
    odometry::Parameters p;
    p.tracker.undistortImages = true;
    std::shared_ptr<const tracker::Camera> camera = lens_fixtures::lensCamera(lens, W, H, 300);
    auto factory = tracker::Image::Factory::build(p);
    const std::vector<Eigen::Matrix4d> imuToCamera = {Eigen::Matrix4d::Identity()};
    std::vector<std::unique_ptr<tracker::Image>> images;
    for (int k = 0; k < FRAMES; ++k) {
        cv::Mat pixels = room.render(*camera, START + k * DT);
        auto bitmap = util::Bitmap::createReference(pixels);
        images.push_back(factory->createImage(*bitmap, camera, 0, imuToCamera));
    }
    const tracker::Camera &tracked = *images[0]->getCamera();
    std::vector<Feature::Point> points, next;
    images[0]->detectFeatures({}, 12, points, nullptr);
    std::vector<Eigen::Vector3d> scene(points.size());
    std::vector<bool> alive(points.size());
    // Anchors each detection at START, the time of image 0. Where this fails, the scene entry
    // holds no usable point and the false flag keeps it from being read.
    for (std::size_t i = 0; i < points.size(); ++i) alive[i] = room.backProject(tracked, START, points[i], scene[i]);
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
            if (!room.project(tracked, START + k * DT, scene[i], truth)) continue;
            // Keeps truths with x from 20 to 619 and y from 20 to 379, as border points are not a
            // fair test of the flow. Leaving this zone does not end a track.
            if (truth.x() < 20 || truth.y() < 20 || truth.x() > W - 21 || truth.y() > H - 21) continue;
            errors.push_back(std::hypot(next[i].x - truth.x(), next[i].y - truth.y()));
        }
        points = next;
    }
    return summarizeFlowErrors(errors);
}

// The same through the hand-held walk in the textured room.
TEST(LensTracking, RoomSequencesThroughLensesTrackLikePinhole) {
    // One constant room for all runs, so pinhole and lens cameras travel the same path past the
    // same surfaces and only the lens differs.
    const LensRoom room;
    const FlowErrors pinhole = trackRoomThroughLens(room, Lens::PINHOLE);
    ASSERT_GT(pinhole.count, 200u);
    RecordProperty("room_pinhole", std::to_string(pinhole.mean) + " " + std::to_string(pinhole.p95));
    for (Lens lens : {Lens::RADTAN, Lens::FISHEYE}) {
        SCOPED_TRACE(lens_fixtures::lensName(lens));
        const FlowErrors e = trackRoomThroughLens(room, lens);
        EXPECT_GT(e.count, 200u);
        EXPECT_LT(e.mean, MEAN_ERROR_PX);
        EXPECT_LT(e.p95, P95_ERROR_PX);
        EXPECT_LT(e.mean, pinhole.mean + LENS_MEAN_EXCESS_PX);
        RecordProperty(std::string("room_") + (lens == Lens::RADTAN ? "radtan" : "fisheye"),
            std::to_string(e.mean) + " " + std::to_string(e.p95) + " n=" + std::to_string(e.count));
    }
}

// The road of a frame set through the engine: a lens camera's frame is
// undistorted by the frame rectifier into an appended frame, the
// configuration picks that frame for tracking, and the tracker driver
// follows its features. Track positions are checked against the room.
FlowErrors driverOnUndistortedFrames(const LensRoom &room, Lens lens) {
    const int W = 640, H = 400, FRAMES = 8;
    const double START = 2.0, DT = 1.0 / 30;
    odometry::Parameters p;
    p.tracker.undistortImages = true;
    std::shared_ptr<const tracker::Camera> camera = lens_fixtures::lensCamera(lens, W, H, 300);
    const std::vector<Eigen::Matrix4d> imuToCamera = {Eigen::Matrix4d::Identity()};
    std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::buildEmpty();
    // Tracker, configuration and rectifier live across all frames: the tracker needs its earlier
    // frames to carry on track ids.
    auto tracker = tracker::Tracker::build(p);
    std::unique_ptr<tracker::FrameRectifier> rectifier;
    // Predicts no motion: the previous positions are handed back as the starting guess, so the
    // flow has to find the whole displacement itself.
    const tracker::FlowPredictor keep = [](const std::vector<Feature::Point> &points, const std::vector<int> &,
                                            const tracker::Frame &, const tracker::Frame &, int, int,
                                            std::vector<Feature::Point> &out) { out = points; };
    // Keyed by track id because features may first appear in any frame and the order of tracks is
    // not relied on.
    std::map<int, Eigen::Vector3d> scene;
    std::vector<double> errors;
    // Keeps the pixels behind the referencing bitmaps alive for the whole run. Growing the vector
    // moves only the matrix headers, not the pixel data.
    std::vector<cv::Mat> renders;
    // One camera: no camera pairs to match.
    const std::vector<tracker::OverlapRect> overlaps;
    for (int k = 0; k < FRAMES; ++k) {
        const double time = START + k * DT;
        renders.push_back(room.render(*camera, time));
        auto set = std::make_shared<tracker::FrameSet>();
        set->resizeFrames(1);
        set->config = config;
        set->time = time;
        set->inputIndex = k;
        set->frames[0]->bitmap = util::Bitmap::createReference(renders.back());
        set->frames[0]->camera = camera;
        set->frames[0]->hasData = true;
        // Built from the first frame set, which supplies the cameras, then reused for the rest of
        // the sequence.
        if (!rectifier) rectifier = tracker::FrameRectifier::build(*set, {0}, imuToCamera, p);
        // Has to run before config->update, which can only pick the undistorted frame for tracking
        // once it has been appended.
        rectifier->rectify(*set);
        // Expected for the pinhole as well, so the baseline takes the same road: frame 0 is the
        // input, frame 1 the rectified one.
        EXPECT_EQ(2u, set->frames.size());
        config->update(*set, {0}, imuToCamera, {}, p);
        std::vector<tracker::FrameImpl *> trackerFrames;
        set->getTrackerFrames(trackerFrames);
        EXPECT_EQ(1u, trackerFrames.size());
        EXPECT_EQ(set->frames[1].get(), trackerFrames.at(0));
        // Tracks are in pixels of the appended frame, so both back-projection and truth must use
        // its camera, not the lens camera of frame 0.
        const tracker::Camera &undistorted = *set->frames[1]->camera;

        tracker::Tracker::Input input;
        input.frameSet = set;
        input.overlapRectangles = &overlaps;
        input.predictor = &keep;
        std::vector<Feature> tracks;
        tracker->process(input, tracks);
        for (const Feature &f : tracks) {
            if (!tracker::isTracked(f.status[0])) continue;
            auto known = scene.find(f.id);
            if (known == scene.end()) {
                Eigen::Vector3d point;
                // The first sighting only fixes the world point and adds no error. If the ray
                // misses, nothing is stored and the next frame with this id tries again.
                if (room.backProject(undistorted, time, f.point[0], point)) scene[f.id] = point;
                continue;
            }
            Eigen::Vector2d truth;
            if (!room.project(undistorted, time, known->second, truth)) continue;
            if (truth.x() < 20 || truth.y() < 20 || truth.x() > W - 21 || truth.y() > H - 21) continue;
            // Measured against the point fixed at the first sighting, so drift over the life of
            // the track is included.
            errors.push_back(std::hypot(f.point[0].x - truth.x(), f.point[0].y - truth.y()));
        }
    }
    return summarizeFlowErrors(errors);
}

TEST(LensTracking, DriverTracksUndistortedLensFrames) {
    const LensRoom room;
    const FlowErrors pinhole = driverOnUndistortedFrames(room, Lens::PINHOLE);
    RecordProperty("driver_pinhole", std::to_string(pinhole.mean) + " " + std::to_string(pinhole.p95));
    for (Lens lens : {Lens::RADTAN, Lens::FISHEYE}) {
        SCOPED_TRACE(lens_fixtures::lensName(lens));
        const FlowErrors e = driverOnUndistortedFrames(room, lens);
        // The first frame only anchors tracks, so the seven later ones must supply these, about 43
        // each on average.
        EXPECT_GT(e.count, 300u);
        EXPECT_LT(e.mean, MEAN_ERROR_PX);
        EXPECT_LT(e.p95, P95_ERROR_PX);
        EXPECT_LT(e.mean, pinhole.mean + LENS_MEAN_EXCESS_PX);
        RecordProperty(std::string("driver_") + (lens == Lens::RADTAN ? "radtan" : "fisheye"),
            std::to_string(e.mean) + " " + std::to_string(e.p95) + " n=" + std::to_string(e.count));
    }
}

} // namespace lens_tracking_tests
} // namespace kelvaro
