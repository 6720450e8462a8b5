// The mapping keyframes the builder makes from SLAM keyframes and frame sets:
// which frames exist, their cameras and depth scales, poses and velocities,
// sparse features and markers per camera.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "api/camera.hpp"
#include "api/mapping/keyframe_builder.hpp"
#include "kelvaro/mapping.hpp"
#include "slam/map/map.hpp"
#include "tests/support/mapping_scene.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace keyframe_builder_test {

// Makes mapping keyframes from a small synthetic scene and compares them with values worked out
// from the scene's options, poses and motion. The constructor sets up the scene, hands its frame
// set to the builder as the template and adds keyframe 1 to the map. A test may then change the
// frame set, the map or the motion before it calls build, which creates the keyframe and runs the
// pose update on it. The ids and point positions reported by that update stay in the fixture,
// where the tests can look them up.
struct Built {
    explicit Built(const test::MappingSceneOptions &options, int points = 4)
        : scene(options), builder(scene.frameSet) {
        keyFrame = &scene.addKeyFrame(1, test::mappingPose(0.5, 0.3), points, 1);
    }

    std::shared_ptr<mapping::KeyFrame> build(const slam::KeyFrameMotionRecord &motion = {}) {
        // Creation comes first because the pose update works on the finished keyframe in place.
        // Tests get the result only after both steps, so they can check images and cameras
        // together with poses and features.
        std::shared_ptr<mapping::KeyFrame> result = builder.buildKeyFrame(*keyFrame, scene.frameSet, motion, *scene.map);
        builder.updateKeyFramePoses(*scene.map, *keyFrame, *result, &updated, positions);
        return result;
    }

    // Members are initialised in the order of declaration, and the builder's constructor reads
    // scene.frameSet, so scene has to stay ahead of builder.
    test::MappingScene scene;
    slam::MapperKeyFrameBuilder builder;
    // Refers to the keyframe that addKeyFrame returned for this scene. A copied Built would still
    // point at the keyframe of the scene it was copied from.
    slam::KeyFrame *keyFrame = nullptr;
    std::set<std::int64_t> updated;
    slam::MapPointPositions positions;
};

Eigen::Vector3d eigen(const Vector3d &v) { return Eigen::Vector3d(v.x, v.y, v.z); }

TEST(MapperKeyFrameBuilder, MonoKeyFrameHasPrimaryAndRgbFrames) {
    for (bool color : {false, true}) {
        SCOPED_TRACE(color ? "colour camera" : "grey camera");
        test::MappingSceneOptions options;
        options.color = color;
        Built built(options);
        std::shared_ptr<mapping::KeyFrame> keyFrame = built.build();
        const mapping::FrameSet &frames = *keyFrame->frameSet;
        EXPECT_EQ(1, keyFrame->id);
        ASSERT_NE(nullptr, frames.primaryFrame);
        ASSERT_NE(nullptr, frames.rgbFrame);
        EXPECT_EQ(nullptr, frames.secondaryFrame);
        EXPECT_EQ(nullptr, frames.depthFrame);
        EXPECT_EQ(color ? ColorFormat::RGB : ColorFormat::GRAY, frames.rgbFrame->image->getColorFormat());
        // Without colour the RGB frame shows the very grey image.
        EXPECT_EQ(!color, frames.rgbFrame->image == frames.primaryFrame->image);
        EXPECT_EQ(frames.primaryFrame->cameraPose.camera, frames.rgbFrame->cameraPose.camera);
        EXPECT_EQ(frames.primaryFrame->cameraPose.pose.position.x, frames.rgbFrame->cameraPose.pose.position.x);
        EXPECT_EQ(frames.primaryFrame->sparseFeatures.size(), frames.rgbFrame->sparseFeatures.size());
        // Frames that hold no depth carry a scale of -1.
        EXPECT_EQ(-1.0, frames.primaryFrame->depthScale);
        EXPECT_EQ(-1.0, frames.rgbFrame->depthScale);
        // The keyframe's images are copies: the tracker refills its frames.
        EXPECT_NE(built.scene.frameSet.frames[0]->bitmap.get(), frames.primaryFrame->image.get());
    }
}

TEST(MapperKeyFrameBuilder, SparseFeaturesProjectTheMapPoints) {
    test::MappingSceneOptions options;
    options.stereo = true;
    Built built(options, 6);
    std::shared_ptr<mapping::KeyFrame> keyFrame = built.build();
    const mapping::FrameSet &frames = *keyFrame->frameSet;
    ASSERT_NE(nullptr, frames.secondaryFrame);
    EXPECT_NE(frames.primaryFrame->cameraPose.camera, frames.secondaryFrame->cameraPose.camera);
    EXPECT_EQ((std::set<std::int64_t>{1, 2, 3, 4, 5, 6}), built.updated);
    EXPECT_EQ(6u, built.positions.size());
    // The raw pointers are borrowed; keyFrame owns the frames and outlives the loop.
    for (const mapping::Frame *frame : {frames.primaryFrame.get(), frames.secondaryFrame.get()}) {
        ASSERT_EQ(6u, frame->sparseFeatures.size());
        for (const FeaturePoint &feature : frame->sparseFeatures) {
            // The feature's pixel is where the frame's camera sees the point.
            const Eigen::Matrix4d worldToCamera = [&] {
                Eigen::Matrix4d m;
                const Matrix4x4 c = frame->cameraPose.getCameraToWorldMatrix();
                for (int r = 0; r < 4; ++r)
                    for (int k = 0; k < 4; ++k) m(r, k) = c[r][k];
                // The inverse is turned into a plain matrix before returning. Eigen's inverse() is
                // an expression that refers to m, which is gone once the lambda ends.
                return Eigen::Matrix4d(m.inverse());
            }();
            // homogeneous() appends a 1 so that the translation takes part in the product, and
            // head<3>() drops it again.
            const Eigen::Vector3d p = (worldToCamera * eigen(feature.position).homogeneous()).head<3>();
            PixelCoordinates expected;
            ASSERT_TRUE(frame->cameraPose.camera->rayToPixel({p.x(), p.y(), p.z()}, expected));
            EXPECT_NEAR(expected.x, feature.pixelCoordinates.x, 1e-3);
            EXPECT_NEAR(expected.y, feature.pixelCoordinates.y, 1e-3);
            // Compared exactly, since the feature has to carry the very position reported for its
            // id and not one computed again with rounding. An id absent from positions makes at()
            // throw.
            EXPECT_EQ(eigen(built.positions.at(feature.id)), eigen(feature.position));
        }
    }
}

TEST(MapperKeyFrameBuilder, SameBitmapForBothCamerasMakesNoSecondaryFrame) {
    test::MappingSceneOptions options;
    options.stereo = true;
    Built built(options);
    // Only the bitmap is shared; frame 1 itself remains in the set. The change has to come before
    // build, which reads the frame set.
    built.scene.frameSet.frames[1]->bitmap = built.scene.frameSet.frames[0]->bitmap;
    EXPECT_EQ(nullptr, built.build()->frameSet->secondaryFrame);
}

TEST(MapperKeyFrameBuilder, DepthCameraAndScale) {
    struct Case {
        const char *name;
        bool inPrimary;
        int depthWidth;
    };
    for (const Case &c : {Case{"registered, same size", true, 64}, Case{"registered, half size", true, 32},
             Case{"own camera", false, 64}}) {
        SCOPED_TRACE(c.name);
        test::MappingSceneOptions options;
        options.depth = true;
        options.depthInPrimary = c.inPrimary;
        options.depthWidth = c.depthWidth;
        // Keeps the 4:3 shape: a width of 64 gives a height of 48, and 32 gives 24.
        options.depthHeight = c.depthWidth * 3 / 4;
        Built built(options);
        std::shared_ptr<mapping::KeyFrame> keyFrame = built.build();
        const mapping::FrameSet &frames = *keyFrame->frameSet;
        ASSERT_NE(nullptr, frames.depthFrame);
        EXPECT_EQ(options.depthScale, frames.depthFrame->depthScale);
        EXPECT_EQ(ColorFormat::GRAY16, frames.depthFrame->image->getColorFormat());
        EXPECT_TRUE(frames.depthFrame->sparseFeatures.empty());
        const auto &depthCamera = frames.depthFrame->cameraPose.camera;
        const bool shared = depthCamera == frames.primaryFrame->cameraPose.camera;
        // The depth frame reuses the primary camera only when it is registered to it and also has
        // its size. Registered at half size it needs scaled intrinsics, and with its own camera it
        // gets neither.
        EXPECT_EQ(c.inPrimary && c.depthWidth == 64, shared);
        const bool scaled = dynamic_cast<const api::ScaledCamera *>(depthCamera.get()) != nullptr;
        EXPECT_EQ(c.inPrimary && c.depthWidth != 64, scaled);
        // The width drops from 64 to 32, and the focal length in pixels shrinks by the same factor
        // of 2.
        if (scaled) EXPECT_NEAR(options.focalLength / 2, depthCamera->getIntrinsicMatrix()[0][0], 1e-9);
        // A registered depth image sits where camera 0 is.
        if (c.inPrimary) {
            EXPECT_EQ(frames.primaryFrame->cameraPose.pose.position.x, frames.depthFrame->cameraPose.pose.position.x);
        }
    }
}

TEST(MapperKeyFrameBuilder, CameraVelocitiesOfARigidBody) {
    test::MappingSceneOptions options;
    options.stereo = true;
    Built built(options);
    // Rotates the vectors of the motion record into the world frame, in which the keyframe's
    // velocities are compared.
    const Eigen::Matrix3d r = built.keyFrame->pose.rotationMatrix();
    slam::KeyFrameMotionRecord motion;
    // The angular velocity is left at its default for the first build, which covers motion without
    // rotation.
    motion.velocity = Eigen::Vector3d(1, 2, 3);
    {
        std::shared_ptr<mapping::KeyFrame> keyFrame = built.build(motion);
        // Without rotation every camera moves with the body.
        EXPECT_TRUE(eigen(keyFrame->angularVelocity).isZero());
        EXPECT_TRUE(eigen(keyFrame->frameSet->primaryFrame->cameraPose.velocity).isApprox(r * motion.velocity));
        EXPECT_TRUE(eigen(keyFrame->frameSet->secondaryFrame->cameraPose.velocity).isApprox(r * motion.velocity));
    }
    motion.angularVelocity = Eigen::Vector3d(0, 0.5, 0);
    std::shared_ptr<mapping::KeyFrame> keyFrame = built.build(motion);
    const Eigen::Vector3d omega = r * motion.angularVelocity;
    EXPECT_TRUE(eigen(keyFrame->angularVelocity).isApprox(omega));
    EXPECT_TRUE(eigen(keyFrame->frameSet->primaryFrame->cameraPose.velocity).isApprox(r * motion.velocity));
    // Camera 1 sits 0.1 m along camera 0's x axis.
    const Eigen::Vector3d lever = r * Eigen::Vector3d(0.1, 0, 0);
    // The velocity of a point on a rigid body is v + omega x lever. Before the rotation by r this
    // is (1, 2, 3) + (0, 0.5, 0) x (0.1, 0, 0) = (1, 2, 2.95), so the second camera differs from
    // the first by 0.05 along z.
    EXPECT_TRUE(eigen(keyFrame->frameSet->secondaryFrame->cameraPose.velocity)
                    .isApprox(r * motion.velocity + omega.cross(lever), 1e-12));
    // Ties the lever used above to the poses in the keyframe, so the velocity and the position of
    // camera 1 rest on the same offset.
    EXPECT_TRUE((eigen(keyFrame->frameSet->secondaryFrame->cameraPose.pose.position) -
                 eigen(keyFrame->frameSet->primaryFrame->cameraPose.pose.position))
                    .isApprox(lever, 1e-12));
}

TEST(MapperKeyFrameBuilder, MarkersGoToTheFramesOfTheirCamera) {
    test::MappingSceneOptions options;
    options.stereo = true;
    Built built(options);
    // Marker i seen by camera i (the map knows a camera 2 that has no
    // frame); marker 13 has a corner camera 0 cannot show.
    built.scene.map->addCamera(2).model = slam::Camera::Model::wrap(0, built.scene.cameras[0]);
    // The value 3 is not a camera: it makes a second marker for camera 0, with id 13.
    for (int camera : {0, 1, 2, 3}) {
        slam::Landmark &landmark = built.scene.map->addLandmark(10 + camera);
        landmark.id = static_cast<std::uint32_t>(10 + camera);
        slam::LandmarkObservation &observation =
            built.scene.map->addLandmarkObservation(1, 10 + camera, camera == 3 ? 0 : camera);
        observation.landmarkId = 10 + camera;
        observation.cameraIndex = camera == 3 ? 0 : camera;
        observation.markerSize = 0.2f;
        observation.hasPose = true;
        // Centre and corners are given in normalised image coordinates, where (0, 0) is the
        // optical axis and one unit equals one focal length in pixels.
        observation.center = Eigen::Vector2f(0, 0);
        observation.corners = {{-0.1f, 0.1f}, {0.1f, 0.1f}, {0.1f, -0.1f}, {-0.1f, -0.1f}};
        // One corner that cannot be converted is enough to drop the whole marker.
        if (camera == 3) observation.corners[2] = Eigen::Vector2f(NAN, NAN);
    }
    std::shared_ptr<mapping::KeyFrame> keyFrame = built.build();
    const mapping::FrameSet &frames = *keyFrame->frameSet;
    // Camera 0 has observations of markers 10 and 13, and only 10 remains. The RGB frame below
    // shows the same camera and also ends up with one marker.
    ASSERT_EQ(1u, frames.primaryFrame->visualMarkers.size());
    EXPECT_EQ(10, frames.primaryFrame->visualMarkers[0].id);
    ASSERT_EQ(1u, frames.rgbFrame->visualMarkers.size());
    ASSERT_EQ(1u, frames.secondaryFrame->visualMarkers.size());
    EXPECT_EQ(11, frames.secondaryFrame->visualMarkers[0].id);
    const mapping::VisualMarker &marker = frames.primaryFrame->visualMarkers[0];
    // The centre at the optical axis.
    EXPECT_NEAR((options.width - 1) * 0.5, marker.center.x, 1e-3);
    // Corner 0 has x = -0.1, so it lies 0.1 focal lengths to the left of the centre.
    EXPECT_NEAR(marker.center.x - 0.1 * options.focalLength, marker.corners[0].x, 1e-3);
    EXPECT_FLOAT_EQ(0.2f, marker.size);
    EXPECT_TRUE(marker.hasPose);
    EXPECT_EQ(built.keyFrame->time, marker.pose.time);
}

TEST(MapperKeyFrameBuilder, CameraToPrimaryTransformsFromTheTemplate) {
    test::MappingSceneOptions options;
    options.stereo = true;
    test::MappingScene scene(options);
    // No keyframe is added or built here, so the transforms must come from the frame set given to
    // the constructor.
    slam::MapperKeyFrameBuilder builder(scene.frameSet);
    ASSERT_EQ(2u, builder.cameraToPrimaryTransforms().size());
    EXPECT_TRUE(builder.cameraToPrimaryTransforms()[0].translation().isZero());
    // Camera 0 is the reference and has no offset. The translation for camera 1 is its position as
    // seen from camera 0, hence +0.1 along x and not -0.1.
    EXPECT_TRUE(builder.cameraToPrimaryTransforms()[1].translation().isApprox(Eigen::Vector3d(0.1, 0, 0)));
}

} // namespace keyframe_builder_test
} // namespace kelvaro
