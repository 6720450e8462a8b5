#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "error_text.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/session/ekf_init.hpp"
#include "odometry/visual/track_store.hpp"
#include "parameters/parameters.hpp"
#include "support/camera_rig.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace ekf_init_test {

// The filter starts 5 cm off per frame of motion; a converged update lands
// within this of the true position.
constexpr double POSITION_TOLERANCE = 2e-3;

// A stereo (or mono) rig looking along IMU +x at random points; the device
// slides along world y by 5 cm per frame with the identity orientation. The
// filter is started at frame 0's true pose and never predicts, so only the
// initialisation's updates move it.
struct StereoInitScene {
    explicit StereoInitScene(int cameraCount, odometry::Parameters params = odometry::Parameters())
        : parameters(std::move(params)), store(parameters) {
        parameters.odometry.initialPositionStd = 1.0;
        std::vector<std::shared_ptr<const tracker::Camera>> cameras;
        std::vector<Eigen::Matrix4d> extrinsics;
        for (int c = 0; c < cameraCount; ++c) {
            cameras.push_back(test::pinholeCamera(test::PinholeIntrinsics()));
            extrinsics.push_back(test::imuToCameraAt(Eigen::Vector3d(0, c == 0 ? 0.05 : -0.05, 0), 0.0));
        }
        builder = std::make_unique<test::FrameSetBuilder>(cameras, extrinsics);
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> depth(3.0, 8.0), side(-1.5, 1.5), height(-1.0, 1.0);
        for (int i = 0; i < 60; ++i) points.emplace_back(depth(rng), side(rng), height(rng));

        ekf = odometry::EKF::build(parameters);
        ekf->initializePose(truePosition(0), Eigen::Vector4d(1, 0, 0, 0), false);
        ekf->setTime(0.0);
        init = odometry::createEkfInit(parameters);
    }

    static Eigen::Vector3d truePosition(int frame) { return Eigen::Vector3d(0, 0.05 * frame, 0); }

    // Frame `frame`: a new track-store record holding `count` tracks seen by
    // camera `cameraIndex`, each with its stereo point; returns the result
    // of the initialisation's update.
    bool step(int frame, std::size_t count, int cameraIndex = 0) {
        if (frame > 0) {
            const int dropped = store.insertFrame(frame, 0.1 * frame, 0.1 * frame);
            ekf->augmentPoseTrail(dropped - 1);
        }
        std::vector<cv::Mat> images(builder->cameraCount(), cv::Mat(400, 640, CV_8UC1, cv::Scalar(0)));
        frameSet = builder->build(images, 0.1 * frame, frame, parameters);
        frameSet->number = 1000 + frame; // input numbering of its own
        frameSet->getTrackerFrames(trackerFrames);
        tracks.clear();
        const Eigen::Matrix4d extrinsic = builder->imuToCamera[0];
        for (std::size_t i = 0; i < points.size() && tracks.size() < count; ++i) {
            const Eigen::Vector3d inCamera =
                extrinsic.topLeftCorner<3, 3>() * (points[i] - truePosition(frame)) + extrinsic.topRightCorner<3, 1>();
            Eigen::Vector2d pixel;
            if (!builder->cameras[0]->rayToPixel(inCamera, pixel)) continue;
            if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() > 639 || pixel.y() > 399) continue;
            odometry::TrackObservation observation;
            observation.firstCamera = cameraIndex;
            observation.cameras[0].pixel = pixel;
            observation.point = Eigen::Vector3d(inCamera.x() / inCamera.z(), inCamera.y() / inCamera.z(), 1.0 / inCamera.z());
            store.frame(0).tracks[static_cast<int>(i)] = observation;
            tracker::Feature feature;
            feature.id = static_cast<int>(i);
            tracks.push_back(feature);
        }
        return init->update(*ekf, store, *builder->cameras[0], tracks, trackerFrames, *frameSet);
    }

    odometry::Parameters parameters;
    odometry::TrackStore store;
    std::unique_ptr<test::FrameSetBuilder> builder;
    std::vector<Eigen::Vector3d> points;
    std::unique_ptr<odometry::EKF> ekf;
    std::unique_ptr<odometry::EkfInit> init;
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::vector<tracker::FrameImpl *> trackerFrames;
    std::vector<tracker::Feature> tracks;
};

TEST(EkfInit, FactoryNeedsStereoInputAndStereoTriangulation) {
    odometry::Parameters p;
    p.tracker.useStereo = false;
    EXPECT_EQ(test::errorText([&] { odometry::createEkfInit(p); }), "Kelvaro error: EkfInit requires -useStereo.");
    p.tracker.useStereo = true;
    p.odometry.useStereoTriangulation = false;
    EXPECT_EQ(odometry::createEkfInit(p), nullptr);
}

TEST(EkfInit, MonoFrameSetIsDoneAtOnce) {
    StereoInitScene scene(1);
    EXPECT_FALSE(scene.init->isDone());
    EXPECT_TRUE(scene.step(0, 30));
    EXPECT_TRUE(scene.init->isDone());
}

TEST(EkfInit, StereoPointsPullTheFilterToTheSolvedPoseUntilHalfATrail) {
    StereoInitScene scene(2);
    ASSERT_FALSE(scene.step(0, 30)); // reference frame: no update
    int updates = 0;
    for (int frame = 1; frame <= 12 && !scene.init->isDone(); ++frame) {
        const double before = (scene.ekf->position() - StereoInitScene::truePosition(frame)).norm();
        ASSERT_TRUE(scene.step(frame, 30)) << frame;
        ++updates;
        const double after = (scene.ekf->position() - StereoInitScene::truePosition(frame)).norm();
        EXPECT_GT(before, 0.04);
        EXPECT_LT(after, POSITION_TOLERANCE) << frame;
        EXPECT_TRUE(scene.ekf->orientation().allFinite());
    }
    // cameraTrailLength 20: done after 10 updates.
    EXPECT_EQ(updates, 10);
    EXPECT_TRUE(scene.init->isDone());
}

TEST(EkfInit, DoneCountIsHalfTheTrailRoundedDown) {
    odometry::Parameters p;
    p.odometry.cameraTrailLength = 21;
    StereoInitScene scene(2, p);
    ASSERT_FALSE(scene.step(0, 30));
    for (int frame = 1; frame <= 10; ++frame) ASSERT_TRUE(scene.step(frame, 30));
    EXPECT_TRUE(scene.init->isDone());
}

TEST(EkfInit, ReferenceNeedsTwentyStereoPoints) {
    struct Case {
        std::size_t points;
        bool updatesNext;
    };
    for (const Case &c : {Case{19, false}, Case{20, true}}) {
        StereoInitScene scene(2);
        EXPECT_FALSE(scene.step(0, c.points));
        EXPECT_EQ(scene.step(1, 30), c.updatesNext) << c.points;
    }
}

TEST(EkfInit, SecondCameraObservationsAreNotUsed) {
    StereoInitScene scene(2);
    ASSERT_FALSE(scene.step(0, 30));
    // The same tracks, but seen first by camera 1: nothing to solve with;
    // the reference is given up and chosen again.
    EXPECT_FALSE(scene.step(1, 30, 1));
    EXPECT_FALSE(scene.step(2, 30)); // new reference
    EXPECT_TRUE(scene.step(3, 30));
}

TEST(EkfInit, ReferenceLeavingTheTrailIsReplaced) {
    StereoInitScene scene(2);
    ASSERT_FALSE(scene.step(0, 30));
    // Five observations: too few for the pose solver (10), which keeps the
    // reference without counting an update.
    ASSERT_FALSE(scene.step(1, 5));
    EXPECT_FALSE(scene.init->isDone());
    scene.store.removeFrame(scene.store.frameIndexOf(0));
    EXPECT_FALSE(scene.step(2, 30)); // the reference is gone
    EXPECT_FALSE(scene.step(3, 30)); // a new one is chosen
    EXPECT_TRUE(scene.step(4, 30));
    // Only the motion since the reference is measured: the filter, still at
    // frame 0's pose when frame 3 became the reference, moves by one step.
    const Eigen::Vector3d expected =
        StereoInitScene::truePosition(0) + StereoInitScene::truePosition(4) - StereoInitScene::truePosition(3);
    EXPECT_LT((scene.ekf->position() - expected).norm(), POSITION_TOLERANCE);
}

} // namespace ekf_init_test
} // namespace kelvaro
