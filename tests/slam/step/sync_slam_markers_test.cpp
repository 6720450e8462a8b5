// The SLAM step with AprilTag landmarks, on rendered stereo flight through a
// room with tags on its far wall: the map is moved into the coordinates of
// the marker file once enough sightings are gathered, and the step claims to
// be localised only from then on; with no tag in view it never does.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "slam/markers/april_tag.hpp"
#include "slam/step/async_slam.hpp"
#include "slam/step/sync_slam.hpp"
#include "support/marker_rig.hpp"
#include "support/rendered_rig.hpp"
#include "tests/util/temp_dir.hpp"

namespace kelvaro {
namespace sync_slam_markers_test {

using rendered_rig::RenderedRig;
using test::Tag;

std::vector<Tag> wallTags() {
    const auto at = [](double y, double z) {
        return util::SE3(Eigen::Vector3d(1.999, y, z), Eigen::Quaterniond(test::facingPlusX()));
    };
    return {{1, 0.4, at(-0.8, 1.1)}, {2, 0.4, at(0.1, 1.3)}, {3, 0.4, at(0.9, 0.9)}};
}

test::SequenceSettings roomSettings(bool withTags) {
    test::SequenceSettings s;
    s.duration = 2.0;
    s.room.minCorner = Eigen::Vector3d(-2.0, -2.0, 0.0);
    s.room.maxCorner = Eigen::Vector3d(2.0, 2.0, 2.6);
    s.room.supersampling = 1;
    if (withTags) {
        for (const Tag &tag : wallTags()) {
            s.room.quads.push_back(test::aprilTagQuad(
                tag.family, tag.id, tag.size, tag.toWorld.rotationMatrix(), tag.toWorld.translation()));
        }
    }
    return s;
}

struct MarkerRun {
    int steps = 0;
    int firstLocalized = -1;   // step of the first result claiming localisation, -1 none
    bool lostAfterward = false; // a later result took the claim back
    double worstPlacedError = 0; // newest keyframe, marker coordinates, once localised
};

// The odometry's world is `markerWorld` away from the marker file's: the
// file lists the tags at markerWorld times their true pose.
MarkerRun run(bool withTags, const util::SE3 &markerWorld) {
    RenderedRig rig(roomSettings(withTags));
    kelvaro_test::TempDir dir;
    std::vector<Tag> listed = wallTags();
    for (Tag &tag : listed) tag.toWorld = markerWorld * tag.toWorld;
    dir.write("tags.json", test::markerFileJson(listed));
    odometry::Parameters parameters = rig.parameters;
    parameters.slam.useSlam = true;
    parameters.slam.markerDetection = true;
    parameters.slam.useLandmarks = true;
    parameters.slam.aprilTagPath = dir / "tags.json";
    parameters.slam.useVioAbsolutePrior = false;

    MarkerRun out;
    std::unique_ptr<slam::SyncSlam> slam;
    slam::Slam::Result result;
    std::vector<tracker::Feature> tracks;
    for (int k = 0; k < rig.sequence->frameCount(); ++k) {
        std::shared_ptr<tracker::FrameSet> set = rig.frame(k, tracks);
        if ((k - 2) % 6 != 0 || k < 2) continue;
        rig.addStereoDepth(*set, tracks);
        const slam::Slam::Input input = rig.input(k, set, tracks);
        if (!slam) slam = slam::SyncSlam::create(parameters, input, nullptr, nullptr);
        EXPECT_TRUE(slam->process(input, result));
        if (result.isLocalized && out.firstLocalized < 0) out.firstLocalized = out.steps;
        if (!result.isLocalized && out.firstLocalized >= 0) out.lostAfterward = true;
        if (result.isLocalized && !result.keyFrames.empty()) {
            const Eigen::Vector3d placed = result.keyFrames.front().worldToCamera.inverse().topRightCorner<3, 1>();
            const Eigen::Vector3d truth = markerWorld.transformPoint(rig.cameraCentre(k));
            out.worstPlacedError = std::max(out.worstPlacedError, (placed - truth).norm());
        }
        ++out.steps;
    }
    return out;
}

TEST(SyncSlamMarkers, TagsPlaceTheMapAndOnlyThenIsItLocalized) {
    const util::SE3 markerWorld(
        Eigen::Vector3d(5.0, -2.0, 0.3), Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ())));
    {
        SCOPED_TRACE("tags in view");
        const MarkerRun tags = run(true, markerWorld);
        // The first placement needs sightings by committed keyframes: never
        // the first step.
        EXPECT_EQ(1, tags.firstLocalized);
        EXPECT_FALSE(tags.lostAfterward);
        EXPECT_LT(tags.worstPlacedError, 0.02);
    }
    {
        SCOPED_TRACE("no tag in view");
        const MarkerRun none = run(false, markerWorld);
        EXPECT_GE(none.steps, 5);
        EXPECT_EQ(-1, none.firstLocalized);
    }
}

// The service checks the marker settings when it is built, without building
// a detector; the step builds the one detector, once, at the first input.
// Both once built one: with the largest families, gigabytes twice over.
TEST(SyncSlamMarkers, TheDetectorIsBuiltOnceByTheStep) {
    RenderedRig rig(roomSettings(true));
    odometry::Parameters parameters = rig.parameters;
    parameters.slam.useSlam = true;
    parameters.slam.markerDetection = true;
    parameters.slam.markerTagFamily = "tag36h11";
    parameters.slam.aprilTagSize = 0.4f;
    const std::uint64_t before = slam::builtAprilTagDetectors();
    std::unique_ptr<slam::Slam> service = slam::makeAsyncSlam(parameters, nullptr);
    EXPECT_EQ(slam::builtAprilTagDetectors(), before);
    std::vector<tracker::Feature> tracks;
    for (int k = 0; k <= 14; ++k) {
        std::shared_ptr<tracker::FrameSet> set = rig.frame(k, tracks);
        if ((k - 2) % 6 != 0 || k < 2) continue;
        rig.addStereoDepth(*set, tracks);
        auto input = std::make_shared<slam::Slam::Input>(rig.input(k, set, tracks));
        EXPECT_NO_THROW(service->process(input)->future.get());
    }
    service.reset();
    EXPECT_EQ(slam::builtAprilTagDetectors(), before + 1);
}

} // namespace sync_slam_markers_test
} // namespace kelvaro
