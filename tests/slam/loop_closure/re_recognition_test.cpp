// Re-recognition: the match, inlier and vote thresholds at their edges,
// candidates kept out by time and covisibility, and the descriptor path from
// a pose far from the truth.

#include <gtest/gtest.h>

#include <cmath>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "tests/slam/recognition_fixtures.hpp"

namespace re_recognition_test {

using namespace kelvaro;
using namespace kelvaro::recognition_test;
using slam::LoopClosureStage;

// The id stays clear of the old keyframes 1 to 3 that build() adds to the same map.
const std::int32_t kCurrent = 10;
const util::SE3 kTrueCurrentPose(Eigen::Vector3d(0.1, -0.05, 0.02),
    Eigen::Quaterniond(Eigen::AngleAxisd(0.04, Eigen::Vector3d(0.2, 1, 0.1).normalized())));

// Recipe for one map. Matching point i gets the ids i (old) and 1000 + i (current), misplaced
// point k the ids 300 + k and 1300 + k, so a correct pair differs by 1000. Keep the counts small
// enough that these ranges do not run into each other.
struct Scene {
    int matching = 0;           // current points where old points are, same texture
    int misplaced = 0;          // current points whose textured twin lies 1.5 degrees off their ray
    std::vector<int> observers; // per matching point i (1-based), its old keyframe; default 1
    // The current keyframe is at 10.0, so the default makes the old ones 10 s older, and 5.1 makes
    // them 4.9 s older.
    double oldTime = 0;         // of the old keyframes 1 to 3
    // Changing this models drift: the map moves the keyframe and its points, while the sightings
    // stay those of the true pose.
    util::SE3 currentMapPose = kTrueCurrentPose;
};

// Builds old and current points as separate map points with different ids, so nothing in the map
// links the two sides; recognition has to find the link through geometry or texture.
std::unique_ptr<slam::Map> build(const Scene &scene) {
    auto map = makeMap();
    for (std::int32_t k = 1; k <= 3; ++k) addKeyFrame(*map, k, scene.oldTime, util::SE3());
    addKeyFrame(*map, kCurrent, 10.0, scene.currentMapPose);
    // Carries a true position to where the drifted map would hold it. Seen from currentMapPose,
    // toMap * p falls on the same ray as p seen from the true pose, so the current side stays
    // consistent in itself. Without drift this is the identity.
    const util::SE3 toMap = scene.currentMapPose * kTrueCurrentPose.inverse();
    for (int i = 1; i <= scene.matching; ++i) {
        const Eigen::Vector3d p = scenePoint(i);
        // A list shorter than the matching count is allowed: the points past its end belong to
        // keyframe 1.
        const std::int32_t old = i <= static_cast<int>(scene.observers.size()) ? scene.observers[i - 1] : 1;
        addPoint(*map, old, i, p, util::SE3(), p, i);
        addPoint(*map, kCurrent, 1000 + i, toMap.transformPoint(p), kTrueCurrentPose, p, i, 8);
    }
    const Eigen::Vector3d centre = kTrueCurrentPose.translation();
    for (int k = 1; k <= scene.misplaced; ++k) {
        const Eigen::Vector3d p = scenePoint(300 + k);
        // Turning about the true camera centre keeps the distance to the camera and changes just
        // the direction, by at most 1.5 degrees. That stays inside the 2 degree search radius but
        // is too far off for a RANSAC inlier.
        const Eigen::Vector3d turned =
            centre + Eigen::AngleAxisd(1.5 * M_PI / 180.0, Eigen::Vector3d::UnitY()) * (p - centre);
        // Position and sighting agree on the old side, so the error shows up only when the old
        // point is paired with its current twin.
        addPoint(*map, 1, 300 + k, turned, util::SE3(), turned, 300 + k);
        addPoint(*map, kCurrent, 1300 + k, toMap.transformPoint(p), kTrueCurrentPose, p, 300 + k, 8);
    }
    return map;
}

// What the tests compare, reduced to plain values; pose and statistics are read from the Result
// that the caller passes in.
struct Outcome {
    std::int32_t matched = -1; // -1: none
    std::size_t matches = 0;
    std::vector<LoopClosureStage> stages;
};

// Creates a new recogniser and recorder for each call, so the recorded stages belong to this run
// alone. The two flags choose which ways are tried: the search around the map pose, the
// descriptors, or both.
Outcome recognise(slam::Map &map, const odometry::Parameters &parameters, bool tryPoseGuess, bool tryDescriptors,
    slam::ReRecognition::Result &result) {
    StageRecorder publisher;
    auto reRecognition = slam::ReRecognition::create(parameters, &publisher);
    reRecognition->matchMapPointsOutsideLocalMap(
        map, map.keyFrame(kCurrent, false), map.camera(0), tryPoseGuess, tryDescriptors, result);
    Outcome outcome;
    if (result.matchedKeyFrame != nullptr) outcome.matched = static_cast<std::int32_t>(result.matchedKeyFrame->id);
    outcome.matches = result.matches.size();
    outcome.stages = publisher.stages;
    return outcome;
}

// With 74 + 0 the search itself finds too few matches. With 74 + 6 it finds 80 and passes, but 74
// inliers are left, so the refusal moves to the later stage. 75 + 5 shows that outliers do no harm
// while 75 inliers remain.
TEST(ReRecognition, ReprojectionMatchAndInlierCountsAtTheirThresholds) {
    struct Case {
        int matching;
        int misplaced;
        std::int32_t matched;
        // Stages report refusals, so an empty list is expected when the place is found at the
        // first attempt.
        std::vector<LoopClosureStage> stages;
    };
    // reRecognitionMinMatches = reRecognitionMinInliers = 75; the misplaced
    // twins pass the reprojection search (2 degrees) but not the RANSAC.
    const std::vector<Case> cases = {
        {75, 0, 1, {}},
        {74, 0, -1, {LoopClosureStage::TooFewReprojectionMatches}},
        {75, 5, 1, {}},
        {74, 6, -1, {LoopClosureStage::TooFewFinalInliers}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.matching << " + " << c.misplaced);
        Scene scene;
        scene.matching = c.matching;
        scene.misplaced = c.misplaced;
        auto map = build(scene);
        odometry::Parameters parameters;
        slam::ReRecognition::Result result;
        const Outcome outcome = recognise(*map, parameters, true, false, result);
        EXPECT_EQ(c.matched, outcome.matched);
        EXPECT_EQ(c.stages, outcome.stages);
        if (c.matched < 0) {
            EXPECT_EQ(0u, outcome.matches);
            continue;
        }
        EXPECT_EQ(75u, outcome.matches);
        EXPECT_TRUE(result.foundByPoseGuess);
        // Misplaced twins differ by 1000 as well (1301 and 301), so this line checks the pairing;
        // that they were dropped shows in the count of 75 above.
        for (const cv::DMatch &match : result.matches) EXPECT_EQ(match.queryIdx, 1000 + match.trainIdx);
        EXPECT_EQ(static_cast<std::uint64_t>(c.matching + c.misplaced), result.statistics.reprojectionMatches);
        EXPECT_EQ(75u, result.statistics.finalInliers);
        // Keyframe 1 observes every old point here, so its votes equal the final inliers.
        EXPECT_EQ(75u, result.statistics.votes);
    }
}

// Each matched old point votes for the keyframe that observes it. Ten votes are enough and nine
// are not, even with 20 inliers in total. The old keyframes share one timestamp, so the 10 to 10
// tie is settled in favour of the lower id.
TEST(ReRecognition, VotesAtTheirThresholdAndTiesToTheOlderKeyFrame) {
    struct Case {
        std::vector<int> observers; // old keyframe of each of the 20 matched points
        std::int32_t matched;
    };
    // Keyframe 2 owns the first ten points, so simply keeping the first keyframe met would give
    // the wrong answer.
    const std::vector<int> tenTen = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::vector<int> nineNineTwo = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3};
    for (const Case &c : {Case{tenTen, 1}, Case{nineNineTwo, -1}}) {
        Scene scene;
        scene.matching = 20;
        scene.observers = c.observers;
        auto map = build(scene);
        odometry::Parameters parameters;
        // The scene has 20 points; with the usual minimum of 75 the run would end before any vote.
        parameters.slam.reRecognitionMinMatches = 15;
        parameters.slam.reRecognitionMinInliers = 15;
        slam::ReRecognition::Result result;
        const Outcome outcome = recognise(*map, parameters, true, false, result);
        EXPECT_EQ(c.matched, outcome.matched);
        if (c.matched < 0) {
            EXPECT_EQ(std::vector<LoopClosureStage>{LoopClosureStage::TooFewVotes}, outcome.stages);
            // The best count is reported on refusal too: 9, not 0.
            EXPECT_EQ(9u, result.statistics.votes);
        } else {
            EXPECT_EQ(10u, result.statistics.votes);
        }
    }
}

TEST(ReRecognition, NoCandidatesFromRecentOrCovisibleKeyFrames) {
    // Keyframes 4.9 s older than the current one are too recent.
    Scene recent;
    recent.matching = 100;
    recent.oldTime = 5.1;
    auto map = build(recent);
    odometry::Parameters parameters;
    slam::ReRecognition::Result result;
    // Both ways are switched on, yet a single NoCandidates is expected.
    Outcome outcome = recognise(*map, parameters, true, true, result);
    EXPECT_EQ(-1, outcome.matched);
    EXPECT_EQ(std::vector<LoopClosureStage>{LoopClosureStage::NoCandidates}, outcome.stages);
    EXPECT_EQ(0u, result.statistics.candidates);

    // An old keyframe sharing 50 points with the current one is part of its
    // local map; at 49 shared points it is not.
    for (int shared : {50, 49}) {
        Scene scene;
        scene.matching = 100;
        auto covisible = build(scene);
        // The shared ids 401 and up are what makes the keyframes covisible. The current keyframe
        // sees them at scenePoint(i), but their map position is scenePoint(900 + i), so they add
        // no geometry that supports the match.
        for (int i = 1; i <= shared; ++i) observeAt(*covisible, kCurrent, 400 + i, kTrueCurrentPose, scenePoint(i));
        for (int i = 1; i <= shared; ++i) {
            covisible->addMapPoint(400 + i).position = scenePoint(900 + i);
            observeAt(*covisible, 1, 400 + i, util::SE3(), scenePoint(900 + i));
        }
        outcome = recognise(*covisible, parameters, true, true, result);
        if (shared == 50) {
            EXPECT_EQ(std::vector<LoopClosureStage>{LoopClosureStage::NoCandidates}, outcome.stages);
        } else {
            // One shared point fewer makes keyframe 1 a candidate again, and the 100 matching
            // points then carry the recognition.
            EXPECT_EQ(1, outcome.matched);
        }
    }
}

TEST(ReRecognition, DescriptorPathFindsThePlaceFromAPoseFarOff) {
    Scene scene;
    scene.matching = 100;
    // The odometry has the keyframe half a metre and 20 degrees off.
    scene.currentMapPose = util::SE3(Eigen::Vector3d(0.6, 0.2, -0.1),
        Eigen::Quaterniond(Eigen::AngleAxisd(20 * M_PI / 180, Eigen::Vector3d::UnitY())));
    auto map = build(scene);
    odometry::Parameters parameters;
    slam::ReRecognition::Result result;
    // The guess fails its reprojection search, the descriptors find it.
    const Outcome outcome = recognise(*map, parameters, true, true, result);
    EXPECT_EQ(1, outcome.matched);
    // The failed guess stays on record although the run succeeds, so a non-empty stage list does
    // not mean that no place was found.
    EXPECT_EQ(std::vector<LoopClosureStage>{LoopClosureStage::TooFewReprojectionMatches}, outcome.stages);
    EXPECT_FALSE(result.foundByPoseGuess);
    EXPECT_EQ(100u, outcome.matches);
    // The old keyframe and its points are the truth here, so the solved pose is the true one and
    // not the drifted map pose.
    EXPECT_LT((result.pose.translation() - kTrueCurrentPose.translation()).norm(), 1e-6);
    EXPECT_LT(result.pose.quaternion().angularDistance(kTrueCurrentPose.quaternion()), 1e-6);
    EXPECT_EQ(100u, result.statistics.descriptorMatches);
    EXPECT_EQ(100u, result.statistics.keyFrameDescriptorPoints);

    // The whole-map variant, and without a publisher: the same answer,
    // statistics untouched.
    auto quiet = slam::ReRecognition::create(parameters, nullptr);
    slam::ReRecognition::Result whole;
    quiet->relocalizeInWholeMap(*map, map->keyFrame(kCurrent, false), map->camera(0), whole);
    ASSERT_NE(nullptr, whole.matchedKeyFrame);
    EXPECT_EQ(1u, whole.matchedKeyFrame->id);
    EXPECT_EQ(100u, whole.matches.size());
    EXPECT_LT((whole.pose.translation() - kTrueCurrentPose.translation()).norm(), 1e-6);
    // Zero here says that nothing was recorded, not that there were no candidates.
    EXPECT_EQ(0u, whole.statistics.candidates);
    EXPECT_EQ(0u, whole.statistics.descriptorMatches);
    EXPECT_EQ(0u, whole.statistics.votes);
}

} // namespace re_recognition_test
