// Map points of rendered keyframes: from depth images, from the odometry's
// stereo tracks, from two mono keyframes, ties of a new keyframe's key points
// to the local map, and the map points of SLAM's own descriptor tracker.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map/camera_model.hpp"
#include "slam/creation/keyframe_creator.hpp"
#include "slam/map/map.hpp"
#include "slam/creation/map_point_creator.hpp"
#include "slam/creation/triangulator.hpp"
#include "slam/creation/vio_map_point_creator.hpp"
#include "support/rendered_rig.hpp"
#include "tracker/descriptors.hpp"

namespace kelvaro {
namespace map_point_creation_test {

using rendered_rig::RenderedRig;

// Depth errors of every map point, seen from its first observer's camera 0.
std::vector<double> depthErrors(const RenderedRig &rig, const slam::Map &map) {
    std::vector<double> errors;
    for (const auto &entry : map.mapPoints()) {
        const std::int32_t observer = *map.observers(entry.first).begin();
        const slam::KeyFrame &keyFrame = map.keyFrame(observer, true);
        const Eigen::Vector3d centre = (keyFrame.pose * map.camera(0).pose.inverse()).translation();
        errors.push_back(rig.depthError(centre, entry.second.position));
    }
    return errors;
}

void expectAccurate(const std::vector<double> &errors, std::size_t minimumCount, double medianLimit,
    const std::string &what) {
    const double median = rendered_rig::median(errors);
    const double outliers = rendered_rig::fractionAbove(errors, 0.10);
    std::cout << what << ": " << errors.size() << " points, median depth error " << median << ", above 10 % "
              << outliers << "\n";
    EXPECT_GE(errors.size(), minimumCount) << what;
    EXPECT_LT(median, medianLimit) << what;
    EXPECT_LT(outliers, 0.02) << what;
}

// The IMU orientation of the sequence at a time, and the rig moved by
// `offset` in camera 0's axes (x right, y down, z forward), metres.
struct RigPose {
    Eigen::Matrix3d imuToWorld;
    Eigen::Vector3d position;
};

RigPose shifted(const RenderedRig &rig, double time, const Eigen::Vector3d &offset) {
    const test::TrajectoryState state = rig.sequence->truth(time);
    const Eigen::Matrix3d cameraToImu = rig.sequence->imuToCamera.at(0).topLeftCorner<3, 3>().transpose();
    return {state.imuToWorld, state.position + state.imuToWorld * cameraToImu * offset};
}

RigPose shifted(const RenderedRig &rig, double time, double right) {
    return shifted(rig, time, Eigen::Vector3d(right, 0, 0));
}

slam::Slam::PoseTrailEntry trailEntry(const RenderedRig &rig, const RigPose &pose, int frameNumber) {
    slam::Slam::PoseTrailEntry entry;
    entry.worldToCamera = rig.worldToCameraAt(pose.imuToWorld, pose.position);
    entry.frameNumber = frameNumber;
    entry.statistics.fill(0.01);
    return entry;
}

// An image with a depth map registered to it: points at the depth image's
// distance along each key point's ray.
TEST(RenderedMapPoints, DepthFrames) {
    RenderedRig rig(1, 1.0);
    std::uint32_t nextId = 1;
    auto map = slam::Map::create();
    std::shared_ptr<tracker::FrameSet> set = rig.depthFrame(6);
    ASSERT_TRUE(set->hasFirstDepthPair() || set->hasSecondDepthPair());
    auto creator = slam::KeyFrameCreator::create(&nextId, *set, rig.parameters, nullptr);
    creator->createKeyFrame(*map, rig.input(6, set, {}), false);
    for (const slam::KeyFrameObservation &o : map->observationsOf(1)) EXPECT_TRUE(o.depthMeasured);
    expectAccurate(depthErrors(rig, *map), 200, 0.02, "depth frames");
}

// The odometry's stereo tracks without depth: triangulated between the two
// cameras of each keyframe.
TEST(RenderedMapPoints, StereoTracks) {
    RenderedRig rig(2, 0.5);
    rig.parameters.slam.slamMaxFeatures = 0; // tracks only
    std::uint32_t nextId = 1;
    auto map = slam::Map::create();
    std::unique_ptr<slam::KeyFrameCreator> keyFrames;
    auto creator = slam::VioMapPointCreator::create(&nextId, rig.parameters, 0);
    slam::TrackMapPointTable trackToMapPoint;
    slam::TrackMapPointTable mapPointToTrack;
    std::vector<slam::KeyPointAssociation> associations;
    std::vector<tracker::Feature> tracks;
    std::size_t stereoTracks = 0;
    for (int k = 0; k <= 10; ++k) {
        std::shared_ptr<tracker::FrameSet> set = rig.frame(k, tracks);
        if (k != 2 && k != 10) continue;
        if (!keyFrames) keyFrames = slam::KeyFrameCreator::create(&nextId, *set, rig.parameters, nullptr);
        const slam::Slam::Input input = rig.input(k, set, tracks);
        keyFrames->createKeyFrame(*map, input, false);
        ASSERT_EQ(0u, map->observedMapPointIds(static_cast<std::int32_t>(map->pendingKeyFrame()->id)).size());
        std::vector<tracker::FrameImpl *> frames;
        set->getTrackerFrames(frames);
        creator->createFromTracks(
            *map, *map->pendingKeyFrame(), trackToMapPoint, mapPointToTrack, associations, frames, input);
        map->commitPendingKeyFrame();
        keyFrames->resetOdometryLink();
        for (const tracker::Feature &t : tracks) stereoTracks += tracker::isTracked(t.status[1]) ? 1 : 0;
    }
    expectAccurate(depthErrors(rig, *map), stereoTracks / 3, 0.02, "stereo tracks");
    // Tracks that lasted from keyframe 1 to keyframe 2 observe one point.
    std::size_t shared = 0;
    for (const auto &entry : map->mapPoints()) shared += map->observerCount(entry.first) == 2 ? 1 : 0;
    EXPECT_GT(shared, 50u);
}

class MonoKeyFrames : public ::testing::Test {
protected:
    MonoKeyFrames() : rig(1, 1.0) {}

    // Keyframe of frame k at `pose`, linked to frame k - 1 at `previous`.
    void addKeyFrame(int k, const RigPose &pose, const RigPose *previous) {
        std::shared_ptr<tracker::FrameSet> set = rig.frameAt(k, pose.imuToWorld, pose.position);
        if (!creator) creator = slam::KeyFrameCreator::create(&nextId, *set, rig.parameters, nullptr);
        slam::Slam::Input input;
        input.frameSet = set;
        input.frameNumber = k;
        input.poseTrail.push_back(trailEntry(rig, pose, k));
        if (previous != nullptr) input.poseTrail.push_back(trailEntry(rig, *previous, k - 1));
        creator->createKeyFrame(*map, input, false);
        map->commitPendingKeyFrame();
        creator->resetOdometryLink();
    }

    RenderedRig rig;
    std::uint32_t nextId = 1;
    std::unique_ptr<slam::Map> map = slam::Map::create();
    std::unique_ptr<slam::KeyFrameCreator> creator;
};

// Two mono keyframes 0.2 m apart: the key points of the second are matched
// along their epipolar lines into the first and triangulated; a camera that
// did not move creates nothing.
TEST_F(MonoKeyFrames, TwentyCentimetresApart) {
    const RigPose first = shifted(rig, 1.0, 0.0);
    const RigPose second = shifted(rig, 1.0, 0.2);
    addKeyFrame(0, first, nullptr);
    EXPECT_EQ(0u, map->mapPointCount());
    ASSERT_TRUE(map->hasFeatures(1));
    addKeyFrame(1, second, &first);
    const std::vector<double> errors = depthErrors(rig, *map);
    expectAccurate(errors, 100, 0.03, "mono keyframes");
    for (const auto &entry : map->mapPoints()) {
        EXPECT_TRUE(map->hasObservation(1, entry.first));
        EXPECT_TRUE(map->hasObservation(2, entry.first));
    }

    // Keyframe 3 at keyframe 2's place: no new point, however many key points
    // the two share (keyframe 2's points may still be tied to it).
    const std::size_t before = map->mapPointCount();
    addKeyFrame(2, second, &second);
    EXPECT_EQ(before, map->mapPointCount());
}

TEST_F(MonoKeyFrames, NoTranslationNoSearch) {
    const RigPose pose = shifted(rig, 1.0, 0.0);
    addKeyFrame(0, pose, nullptr);
    auto triangulator = slam::Triangulator::create(*rig.frameAt(1, pose.imuToWorld, pose.position), &nextId, rig.parameters);
    const slam::DescriptorSet &keyPoints = slam::descriptorSetAt(map->features(1), 0);
    ASSERT_GT(keyPoints.size(), 100u);
    const util::SE3 turned(Eigen::Vector3d(0, 0, 9e-7), Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY())));
    EXPECT_EQ(0, triangulator->triangulateWithKeyFrame(*map, map->camera(0), 400.0f, 1, 1, keyPoints, keyPoints, turned));
    EXPECT_EQ(0u, map->mapPointCount());
    // Missing target keyframe: the map's lookup error.
    EXPECT_THROW(triangulator->triangulateWithKeyFrame(*map, map->camera(0), 400.0f, 1, 5, keyPoints, keyPoints, turned),
        std::out_of_range);
}

// A keyframe 0.3 m from each of two neighbouring keyframes (0.2 m apart,
// whose shared points came from their mono triangulation): its key points are
// tied by reprojection to most of the neighbours' map points that it sees
// near a key point, and nearly all ties are right.
TEST_F(MonoKeyFrames, LocalMapSearchFromBetweenNeighbours) {
    const double time = 1.0;
    const double rise = std::sqrt(0.3 * 0.3 - 0.1 * 0.1);
    const Eigen::Vector3d away(0, -rise, 0);
    const RigPose left = shifted(rig, time, Eigen::Vector3d(-0.1, 0, 0) + away);
    const RigPose right = shifted(rig, time, Eigen::Vector3d(0.1, 0, 0) + away);
    const RigPose middle = shifted(rig, time, Eigen::Vector3d::Zero());
    addKeyFrame(0, left, nullptr);
    addKeyFrame(1, right, &left);
    ASSERT_GT(map->mapPointCount(), 100u);

    // The new keyframe with its own key points, after the neighbours.
    std::shared_ptr<tracker::FrameSet> set = rig.frameAt(2, middle.imuToWorld, middle.position);
    slam::KeyFrame &keyFrame = map->beginKeyFrame(3);
    const Eigen::Matrix4d worldToCamera = rig.worldToCameraAt(middle.imuToWorld, middle.position);
    keyFrame.pose = util::SE3::fromMatrix(worldToCamera).inverse();
    map->setPreviousKeyFrame(3, 2);
    auto descriptors = slam::createDescriptors(rig.parameters);
    auto detector = descriptors->createDetector(640, 400, 500, 0.0f, rig.parameters);
    slam::DescriptorSet &keyPoints = map->addFeatures(3).selectPerCamera(0);
    detector->detect(rig.images.back()[0], keyPoints, nullptr);
    const slam::DescriptorSet detected = keyPoints;
    const slam::Camera &camera = map->camera(0);

    // Map points it sees with a detected key point within 2 px of their projection.
    std::vector<std::int32_t> eligible;
    for (const auto &entry : map->mapPoints()) {
        Eigen::Vector2f pixel;
        const Eigen::Vector3d inCamera = (worldToCamera * entry.second.position.homogeneous()).head<3>();
        if (!slam::bearingToImagePixel(*camera.model, inCamera, pixel)) continue;
        if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() > 639 || pixel.y() > 399) continue;
        for (const slam::DescriptorKeyPoint &p : detected.keyPoints) {
            if ((Eigen::Vector2f(p.x, p.y) - pixel).norm() < 2.0f) {
                eligible.push_back(entry.first);
                break;
            }
        }
    }
    ASSERT_GT(eligible.size(), 50u);

    auto mapPoints = slam::MapPointCreator::create(&nextId, *set, rig.parameters, nullptr);
    const std::int64_t ties = mapPoints->searchLocalMapByReprojection(*map, keyFrame, camera);
    std::size_t tiedEligible = 0;
    std::size_t correct = 0;
    std::size_t observed = 0;
    for (const slam::KeyFrameObservation &o : map->observationsOf(3)) {
        ++observed;
        const std::int32_t id = static_cast<std::int32_t>(o.mapPointId);
        tiedEligible += std::find(eligible.begin(), eligible.end(), id) != eligible.end() ? 1 : 0;
        // The tied key point against the map point's true scene point.
        Eigen::Vector2f keyPixel;
        ASSERT_TRUE(camera.model->toPixel(Eigen::Vector2f(o.pixels[0].x, o.pixels[0].y), keyPixel));
        const std::int32_t observer = *map->observers(id).begin();
        const Eigen::Vector3d centre = map->keyFrame(observer, true).pose.translation();
        const Eigen::Vector3d direction = map->mapPoint(id).position - centre;
        double t = 0;
        int face = 0;
        ASSERT_TRUE(rig.sequence->room.intersect(centre, direction, t, face));
        Eigen::Vector2f truePixel;
        ASSERT_TRUE(slam::bearingToImagePixel(
            *camera.model, (worldToCamera * (centre + t * direction).homogeneous()).head<3>(), truePixel));
        correct += (truePixel - keyPixel).norm() < 3.0f ? 1 : 0;
        EXPECT_EQ(-1.0f, o.depth);
    }
    // Of the eligible points, those whose descriptor a key point within 2 px
    // still carries (the viewpoint changes ORB's look of many corners): the
    // search must tie nearly all of them.
    const double maxDistance = 32 * 8 * rig.parameters.slam.reprojectionMaxDescriptorDistance;
    std::size_t findable = 0;
    std::size_t tiedFindable = 0;
    for (std::int32_t id : eligible) {
        Eigen::Vector2f pixel;
        const Eigen::Vector3d inCamera = (worldToCamera * map->mapPoint(id).position.homogeneous()).head<3>();
        ASSERT_TRUE(slam::bearingToImagePixel(*camera.model, inCamera, pixel));
        bool similar = false;
        for (std::size_t i = 0; i < detected.size() && !similar; ++i) {
            const slam::DescriptorKeyPoint &p = detected.keyPoints[i];
            if ((Eigen::Vector2f(p.x, p.y) - pixel).norm() >= 2.0f) continue;
            for (const slam::DescriptorView row : detected.view(i)) {
                for (const slam::DescriptorObservationView d : map->descriptors(id)) {
                    similar = similar || slam::hammingDistance(row.data, d.data(), 4) <= maxDistance;
                }
            }
        }
        if (!similar) continue;
        ++findable;
        tiedFindable += map->hasObservation(3, id) ? 1 : 0;
    }
    std::cout << "local map search: " << ties << " ties, " << tiedEligible << " of " << eligible.size()
              << " eligible points (" << tiedFindable << " of " << findable << " with a similar descriptor), "
              << correct << " correct\n";
    EXPECT_EQ(static_cast<std::size_t>(ties), observed);
    EXPECT_GE(tiedFindable, 0.95 * findable);
    EXPECT_GE(tiedEligible, 0.7 * eligible.size());
    EXPECT_GE(correct, 0.95 * observed);
    // The tied key points left the keyframe's key points.
    EXPECT_EQ(detected.size() - observed, slam::descriptorSetAt(map->features(3), 0).size());
}

// Frame sets with the tracker's ORB features: SLAM's own descriptor tracker
// makes the map points, from the second keyframe on.
class DescriptorTrackerPoints : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rig = new RenderedRig(2, 1.0);
        rig->parameters.tracker.useOrbDescriptorTracker = true;
        std::vector<tracker::Feature> unused;
        for (int k : {2, 10, 18}) {
            rig->images.push_back(rig->sequence->render(k));
            sets.push_back(rig->sequence->frameSet(k, rig->images.back(), rig->parameters));
            rig->addOrbFeatures(*sets.back());
        }
    }
    static void TearDownTestSuite() {
        sets.clear();
        delete rig;
    }

    // One run over the three frame sets; the body is the IMU.
    struct Run {
        explicit Run(const odometry::Parameters &parameters) {
            for (int c = 0; c < 2; ++c) {
                std::vector<tracker::FrameImpl *> frames;
                sets[0]->getTrackerFrames(frames);
                slam::Camera &camera = map->addCamera(c);
                camera.id = static_cast<std::uint32_t>(c);
                camera.model = slam::Camera::Model::wrap(0, frames.at(static_cast<std::size_t>(c))->camera);
                camera.pose = util::SE3::fromMatrix(rig->sequence->imuToCamera.at(static_cast<std::size_t>(c)));
            }
            creator = slam::MapPointCreator::create(&nextId, *sets[0], parameters, nullptr);
        }

        std::int64_t keyFrame(std::size_t index, const std::vector<slam::KeyPointAssociation> &preset = {}) {
            const std::int32_t id = static_cast<std::int32_t>(index + 1);
            slam::KeyFrame &k = map->beginKeyFrame(id);
            const test::TrajectoryState state = rig->sequence->truth(sets[index]->time);
            k.pose = util::SE3(state.position, Eigen::Quaterniond(state.imuToWorld));
            const slam::KeyFrame *previous = index > 0 ? &map->keyFrame(id - 1, false) : nullptr;
            util::SE3 relative;
            if (previous != nullptr) {
                map->setPreviousKeyFrame(id, id - 1);
                relative = k.pose.inverse() * previous->pose;
            }
            if (!preset.empty()) map->addFeatures(id).associations = preset;
            std::vector<tracker::FrameImpl *> frames;
            sets[index]->getTrackerFrames(frames);
            const std::int64_t result = creator->createMapPoints(*map, k, previous, *sets[index], nullptr,
                map->camera(0), static_cast<float>(frames[0]->camera->getFocalLength()), 1, trackToMapPoint,
                mapPointToTrack, relative, true, true);
            map->commitPendingKeyFrame();
            return result;
        }

        std::uint32_t nextId = 1;
        std::unique_ptr<slam::Map> map = slam::Map::create();
        std::unique_ptr<slam::MapPointCreator> creator;
        slam::TrackMapPointTable trackToMapPoint;
        slam::TrackMapPointTable mapPointToTrack;
    };

    // The (camera, key point) of every pixel entry of a keyframe's
    // observations: the frame's ORB feature at that pixel.
    static std::vector<slam::KeyPointAssociation> associationsOf(const slam::Map &map, std::int32_t k, std::size_t set) {
        std::vector<slam::KeyPointAssociation> out;
        for (const slam::KeyFrameObservation &o : map.observationsOf(k)) {
            for (const slam::PixelObservation &p : o.pixels) {
                Eigen::Vector2f pixel;
                if (!map.camera(p.cameraId).model->toPixel(Eigen::Vector2f(p.x, p.y), pixel)) continue;
                // Only features alone at their pixel name the key point for sure.
                const auto &features = sets[set]->frames.at(static_cast<std::size_t>(p.cameraId))->orbFeatures;
                std::vector<std::size_t> found;
                for (std::size_t j = 0; j < features.size(); ++j) {
                    if ((Eigen::Vector2f(features[j].x, features[j].y) - pixel).norm() < 1e-3f) found.push_back(j);
                }
                if (found.size() == 1) {
                    out.push_back({p.cameraId, static_cast<std::int64_t>(found[0]), static_cast<std::int32_t>(o.mapPointId)});
                }
            }
        }
        // A key point of the second camera can start a track of its own and
        // pair with a first-camera track too: it then names two map points,
        // and which of them the pairing meets first is not fixed.
        std::vector<slam::KeyPointAssociation> unique;
        for (const slam::KeyPointAssociation &a : out) {
            const auto sameKeyPoint = [&](const slam::KeyPointAssociation &b) {
                return a.cameraIndex == b.cameraIndex && a.keyPointIndex == b.keyPointIndex;
            };
            if (std::count_if(out.begin(), out.end(), sameKeyPoint) == 1) unique.push_back(a);
        }
        return unique;
    }

    static RenderedRig *rig;
    static std::vector<std::shared_ptr<tracker::FrameSet>> sets;
};

RenderedRig *DescriptorTrackerPoints::rig = nullptr;
std::vector<std::shared_ptr<tracker::FrameSet>> DescriptorTrackerPoints::sets;

TEST_F(DescriptorTrackerPoints, MapPointsFromOwnTracks) {
    ASSERT_TRUE(sets[0]->hasDescriptors());
    Run run(rig->parameters);
    // Without a previous keyframe nothing is tracked, and the tables end empty.
    run.trackToMapPoint[99] = 99;
    run.mapPointToTrack[99] = 99;
    EXPECT_EQ(1, run.keyFrame(0));
    EXPECT_EQ(0u, run.map->mapPointCount());
    EXPECT_TRUE(run.trackToMapPoint.empty());
    EXPECT_TRUE(run.mapPointToTrack.empty());

    run.keyFrame(1);
    run.keyFrame(2);
    // Key points of coarse pyramid levels are placed to a few pixels only:
    // looser than the sub-pixel stereo of the other paths.
    const std::vector<double> errors = depthErrors(*rig, *run.map);
    std::cout << "descriptor tracks: " << errors.size() << " points, median depth error "
              << rendered_rig::median(errors) << ", above 10 % " << rendered_rig::fractionAbove(errors, 0.1) << "\n";
    EXPECT_GT(errors.size(), 100u);
    EXPECT_LT(rendered_rig::median(errors), 0.04);
    EXPECT_LT(rendered_rig::fractionAbove(errors, 0.1), 0.08);
    std::size_t shared = 0;
    for (const auto &entry : run.map->mapPoints()) shared += run.map->observerCount(entry.first) >= 2 ? 1 : 0;
    EXPECT_GT(shared, 30u);
}

// Key points tied to a map point of the new tracks and to one of the
// keyframe's own list: a different point is folded into it, the same point is
// left alone (merging a point with itself would delete it).
TEST_F(DescriptorTrackerPoints, PairingNeverMergesAPointWithItself) {
    Run plain(rig->parameters);
    for (std::size_t i = 0; i < 3; ++i) plain.keyFrame(i);
    std::vector<slam::KeyPointAssociation> same = associationsOf(*plain.map, 3, 2);
    ASSERT_GT(same.size(), 50u);

    odometry::Parameters parameters = rig->parameters;
    parameters.slam.vioMapPointTrackPairs = true;
    Run paired(parameters);
    paired.keyFrame(0);
    paired.keyFrame(1);
    // The same runs make the same ids; one entry names another point of the map.
    std::vector<slam::KeyPointAssociation> preset = same;
    const std::int32_t folded = preset[0].mapPointId;
    std::int32_t other = -1;
    for (const auto &entry : paired.map->mapPoints()) {
        bool listed = false;
        for (const slam::KeyPointAssociation &a : same) listed = listed || a.mapPointId == entry.first;
        if (!listed) {
            other = entry.first;
            break;
        }
    }
    ASSERT_GE(other, 0);
    for (slam::KeyPointAssociation &a : preset) {
        if (a.mapPointId == folded) a.mapPointId = other;
    }
    paired.keyFrame(2, preset);

    EXPECT_FALSE(paired.map->hasMapPoint(folded));
    EXPECT_TRUE(paired.map->hasMapPoint(other));
    EXPECT_TRUE(paired.map->hasObservation(3, other));
    EXPECT_EQ(plain.map->mapPointCount() - 1, paired.map->mapPointCount());
    for (const auto &entry : plain.map->mapPoints()) {
        if (entry.first != folded) EXPECT_TRUE(paired.map->hasMapPoint(entry.first)) << entry.first;
    }
    EXPECT_EQ(0u, paired.mapPointToTrack.count(folded));
}

} // namespace map_point_creation_test
} // namespace kelvaro
