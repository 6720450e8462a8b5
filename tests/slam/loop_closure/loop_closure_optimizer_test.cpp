// Loop-closure optimiser: a drifting rendered loop closed where it returns to
// its start, the chain rules, and rejections that leave the map untouched.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "parameters/parameters.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "support/synthetic_map.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/bundle_adjustment_fixtures.hpp"
#include "tests/slam/recognition_fixtures.hpp"

namespace loop_closure_optimizer_test {

using namespace kelvaro;

// 48 keyframes a turn; keyframe 56 stands where keyframe 8 stood.
constexpr std::int32_t kRevisit = 56;

test::SyntheticMapSettings loopSettings(double driftPerMetre, double headingDriftPerMetre) {
    test::SyntheticMapSettings settings = test::loopMapSettings(kRevisit);
    settings.driftPerMetre = driftPerMetre;
    settings.headingDriftPerMetre = headingDriftPerMetre;
    return settings;
}

// Link statistics as the odometry states them: the covariance of each
// link's relative pose (a quaternion block |Σq|_F I₃, a position block in
// metres²), from a standard deviation of its move and of its turn.
slam::LinkStatistics linkCovariance(double positionStd, double angleStd) {
    slam::LinkStatistics statistics{};
    // An angle's variance is 4/3 |O|_F for the block O = v I₃.
    const double quaternionVariance = angleStd * angleStd * std::sqrt(3.0) / 4.0;
    for (int axis = 0; axis < 3; ++axis) {
        statistics[static_cast<std::size_t>(4 * axis)] = static_cast<float>(quaternionVariance);
        statistics[static_cast<std::size_t>(9 + 4 * axis)] = static_cast<float>(positionStd * positionStd);
    }
    return statistics;
}

// Every link of the map gets a covariance as the filter states it for
// keyframes 16 cm apart: 2 cm and 10 mrad, more than it drifts.
void stateOdometryCovariances(slam::Map &map) {
    for (const auto &entry : map.keyFrames()) {
        const slam::KeyFrame &keyFrame = entry.second;
        if (keyFrame.previous == nullptr) continue;
        const std::int32_t previous = static_cast<std::int32_t>(keyFrame.previous->id);
        if (map.hasLink(previous, entry.first)) map.link(previous, entry.first).statistics = linkCovariance(0.02, 0.01);
    }
}

double positionError(const slam::Map &map, const slam::Map &truth, std::int32_t id) {
    return (map.keyFrame(id, true).pose.translation() - truth.keyFrame(id, false).pose.translation()).norm();
}

double rmse(const slam::Map &map, const slam::Map &truth) {
    double sum = 0;
    for (const auto &entry : map.keyFrames()) sum += std::pow(positionError(map, truth, entry.first), 2);
    return std::sqrt(sum / static_cast<double>(map.keyFrameCount()));
}

TEST(LoopClosureOptimizer, ClosesADriftingLoopWhereItReturns) {
    // The drift of the loop: 3 % of the path and 1 degree per 10 m.
    auto map = test::renderedMap(loopSettings(0.03, 0.1));
    stateOdometryCovariances(*map);
    auto truth = test::renderedMap(loopSettings(0, 0));
    odometry::Parameters parameters;
    auto deduplicator = slam::Deduplicator::create();
    auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
    auto optimizer = slam::makeLoopClosureOptimizer(*deduplicator, parameters, nullptr);

    slam::KeyFrame &current = map->keyFrame(kRevisit, false);
    slam::ReRecognition::Result result;
    reRecognition->matchMapPointsOutsideLocalMap(*map, current, map->camera(0), false, true, result);
    ASSERT_NE(nullptr, result.matchedKeyFrame);
    EXPECT_NEAR(8.0, result.matchedKeyFrame->id, 2.0);
    const double before = rmse(*map, *truth);
    const double endBefore = positionError(*map, *truth, kRevisit);

    slam::DebugPublisher::CurrentLoopClosureStats stats;
    ASSERT_TRUE(optimizer->optimizeLoop(*map, current, *result.matchedKeyFrame, nullptr, result.matches, true,
        static_cast<int>(parameters.slam.loopClosureMaxKeyframeGap), stats));
    const double after = rmse(*map, *truth);
    const double endAfter = positionError(*map, *truth, kRevisit);
    RecordProperty("keyFrameRmseRatio", std::to_string(after / before));
    RecordProperty("endPointErrorRatio", std::to_string(endAfter / endBefore));
    EXPECT_LT(after, 0.4 * before);
    EXPECT_LT(endAfter, 0.2 * endBefore);
    // The older side of each match was folded into the current one.
    for (const cv::DMatch &match : result.matches) {
        EXPECT_FALSE(map->hasMapPoint(match.trainIdx));
        EXPECT_TRUE(map->hasObservation(result.matchedKeyFrame->id, match.queryIdx));
    }
}

struct Fixture {
    explicit Fixture(double driftPerMetre = 0.03) {
        map = test::renderedMap(loopSettings(driftPerMetre, 0.1));
        stateOdometryCovariances(*map);
        truth = test::renderedMap(loopSettings(0, 0));
        deduplicator = slam::Deduplicator::create();
    }
    std::unique_ptr<slam::LoopClosureOptimizer> optimizer(slam::DebugPublisher *publisher = nullptr) {
        return slam::makeLoopClosureOptimizer(*deduplicator, parameters, publisher);
    }
    // The revisit's matches to the keyframe it stood at a turn before.
    std::vector<cv::DMatch> matches() {
        auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
        slam::ReRecognition::Result result;
        reRecognition->matchMapPointsOutsideLocalMap(
            *map, map->keyFrame(kRevisit, false), map->camera(0), false, true, result);
        return result.matches;
    }
    slam::KeyFrame &keyFrame(std::int32_t id) { return map->keyFrame(id, false); }

    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map;
    std::unique_ptr<slam::Map> truth;
    std::unique_ptr<slam::Deduplicator> deduplicator;
    slam::DebugPublisher::CurrentLoopClosureStats stats;
};

TEST(LoopClosureOptimizer, ChainRules) {
    Fixture f;
    recognition_test::StageRecorder publisher;
    auto optimizer = f.optimizer(&publisher);
    const auto bits = ba_test::valueBits(*f.map);
    // The previous keyframe is the loop keyframe: a chain of two, refused
    // when applying; without applying, accepted and nothing written.
    EXPECT_FALSE(optimizer->optimizeLoop(*f.map, f.keyFrame(30), f.keyFrame(29), nullptr, {}, true, 6, f.stats));
    EXPECT_EQ(2u, f.stats.chainLength);
    EXPECT_TRUE(optimizer->optimizeLoop(*f.map, f.keyFrame(30), f.keyFrame(29), nullptr, {}, false, 6, f.stats));
    EXPECT_TRUE(f.stats.loopAttempted);
    EXPECT_EQ(bits, ba_test::valueBits(*f.map));

    // A missing link ends the chain: 20 <- 21 <- 22 gives a chain of three.
    f.map->removeLink(19, 20);
    EXPECT_TRUE(optimizer->optimizeLoop(*f.map, f.keyFrame(22), f.keyFrame(5), nullptr, {}, false, 0, f.stats));
    EXPECT_EQ(3u, f.stats.chainLength);
    // An id gap above the limit ends it too, its older keyframe included.
    for (std::int32_t k : {39, 40}) {
        f.map->removeLink(k, k + 1);
        f.map->removeKeyFrame(k, false);
    }
    f.map->setPreviousKeyFrame(41, 38);
    slam::KeyFrameLink link = slam::makeKeyFrameLinkKind1(
        f.keyFrame(41).pose.inverse() * f.keyFrame(38).pose, f.map->link(37, 38).statistics);
    slam::swapKeyFrameLink(link, f.map->addLink(38, 41));
    EXPECT_TRUE(optimizer->optimizeLoop(*f.map, f.keyFrame(42), f.keyFrame(5), nullptr, {}, false, 2, f.stats));
    EXPECT_EQ(3u, f.stats.chainLength); // 42, 41, 38

    // A keyframe of the chain without previous keyframe.
    f.map->setPreviousKeyFrame(2, 1);
    f.keyFrame(2).previous = nullptr;
    const util::SE3 pose = f.keyFrame(3).pose;
    const auto closeFrom3 = [&](const util::SE3 *icpPose) {
        return test::errorText(
            [&] { optimizer->optimizeLoop(*f.map, f.keyFrame(3), f.keyFrame(1), icpPose, {}, true, 0, f.stats); });
    };
    EXPECT_EQ("Kelvaro error: Sparse: detached loop closure", closeFrom3(nullptr));
    EXPECT_EQ("Kelvaro error: ICP:    detached loop closure", closeFrom3(&pose));
}

TEST(LoopClosureOptimizer, RejectedLoopsLeaveTheMapAsItWas) {
    struct Case {
        const char *name;
        float outlierThreshold; // mapOptimizerOutlierThreshold
        double icpTiltDegrees;  // < 0: no ICP pose
        bool linksInvalid;
        bool tilted;
    };
    const Case cases[] = {
        {"links no longer consistent", 1e-9f, -1, true, false},
        {"ICP pose tilted 10 degrees", 1e9f, 10, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.parameters.slam.mapOptimizerOutlierThreshold = c.outlierThreshold;
        recognition_test::StageRecorder publisher;
        auto optimizer = f.optimizer(&publisher);
        const std::vector<cv::DMatch> matches = f.matches();
        ASSERT_GT(matches.size(), 75u);
        const auto bits = ba_test::valueBits(*f.map);
        const std::size_t points = f.map->mapPointCount();
        util::SE3 icpPose = f.truth->keyFrame(kRevisit, false).pose;
        icpPose.quaternion() =
            Eigen::Quaterniond(Eigen::AngleAxisd(c.icpTiltDegrees * M_PI / 180, Eigen::Vector3d::UnitX())) *
            icpPose.quaternion();
        EXPECT_FALSE(optimizer->optimizeLoop(*f.map, f.keyFrame(kRevisit), f.keyFrame(8),
            c.icpTiltDegrees >= 0 ? &icpPose : nullptr, matches, true, 6, f.stats));
        EXPECT_EQ(bits, ba_test::valueBits(*f.map));
        EXPECT_EQ(points, f.map->mapPointCount()); // nothing merged
        EXPECT_EQ(c.linksInvalid, f.stats.odometryLinksInvalid);
        EXPECT_EQ(c.tilted, f.stats.gravityChange > 3.0);
    }
}

// A loop closes an error; a correction that moves the keyframes far beyond
// it bends the map instead (here a link in the chain claims a turn about the
// vertical that never happened, which no tilt check sees). Refused, the map
// as it was; the same loop without the false link is accepted.
TEST(LoopClosureOptimizer, ACorrectionFarBeyondTheLoopsErrorIsRefused) {
    for (bool falseTurn : {false, true}) {
        SCOPED_TRACE(falseTurn ? "a link turned 15 degrees about the vertical" : "clean chain");
        Fixture f;
        f.map = test::renderedMap(loopSettings(0.002, 0.0));
        stateOdometryCovariances(*f.map);
        // Neither links nor tilt are judged here: only the size of the
        // correction.
        f.parameters.slam.mapOptimizerOutlierThreshold = 1e9f;
        f.parameters.slam.loopClosureMaxTiltChange = 180;
        if (falseTurn) {
            util::SE3 &relative = f.map->link(30, 31).relativePose;
            relative.quaternion() =
                Eigen::Quaterniond(Eigen::AngleAxisd(15 * M_PI / 180, Eigen::Vector3d::UnitZ())) * relative.quaternion();
        }
        const std::vector<cv::DMatch> matches = f.matches();
        ASSERT_GT(matches.size(), 75u);
        const auto bits = ba_test::valueBits(*f.map);
        auto optimizer = f.optimizer();
        const bool accepted =
            optimizer->optimizeLoop(*f.map, f.keyFrame(kRevisit), f.keyFrame(8), nullptr, matches, true, 6, f.stats);
        EXPECT_EQ(!falseTurn, accepted);
        if (falseTurn) EXPECT_EQ(bits, ba_test::valueBits(*f.map));
    }
}

// The loop's own error against what the odometry can have drifted since the
// current keyframe was last tied to the older map (at the loop's older end,
// or at a closure since): a place that only looks alike puts the keyframe a
// poster or a wall away, more than the drift explains when a closure was
// made a few keyframes before or the turn is a wall's.
TEST(LoopClosureOptimizer, ALoopErrorBeyondTheDriftSinceTheLastClosureIsRefused) {
    const Eigen::Vector3d roomMiddle(0, 0, 1.5);
    // The closure before: none, one the map keeps as a link, or one this
    // optimiser made without it (loopClosureLinks off).
    enum class Closed { no, kept, unkept };
    struct Case {
        const char *name;
        double driftPerMetre;   // of the map as the odometry built it
        double alongMetres;     // the loop's pose moved along the path from the truth
        double turnDegrees;     // and turned about the vertical through the room's middle
        Closed closedBefore;    // six keyframes (a metre) before current
        bool accepted;
    };
    const Case cases[] = {
        {"the true place after a lap drifting 3 %", 0.03, 0, 0, Closed::no, true},
        {"a poster 0.4 m along after a lap", 0.002, 0.4, 0, Closed::no, false},
        {"the true place just after a closure", 0.002, 0, 0, Closed::kept, true},
        {"a poster 0.4 m along just after a closure", 0.002, 0.4, 0, Closed::kept, false},
        {"the same after a closure the map keeps no link of", 0.002, 0.4, 0, Closed::unkept, false},
        {"a wall a quarter turn on (a room of alike walls)", 0.002, 0, 90, Closed::no, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.driftPerMetre);
        auto optimizer = f.optimizer();
        constexpr std::int32_t closed = kRevisit - 6;
        if (c.closedBefore == Closed::kept) {
            slam::LoopClosure &closure = f.map->addLoopClosure(closed, 2);
            closure.relativePose = f.keyFrame(2).pose.inverse() * f.keyFrame(closed).pose;
            closure.statistics = f.map->link(closed - 1, closed).statistics;
        } else if (c.closedBefore == Closed::unkept) {
            const util::SE3 closedPose = f.truth->keyFrame(closed, false).pose;
            ASSERT_TRUE(optimizer->optimizeLoop(
                *f.map, f.keyFrame(closed), f.keyFrame(2), &closedPose, {}, true, 6, f.stats));
        }
        const slam::KeyFrame &truth = f.truth->keyFrame(kRevisit, false);
        const Eigen::Vector3d along =
            (truth.pose.translation() - f.truth->keyFrame(kRevisit - 1, false).pose.translation()).normalized();
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(c.turnDegrees * M_PI / 180, Eigen::Vector3d::UnitZ()));
        const util::SE3 loopPose(turn * (truth.pose.translation() - roomMiddle) + roomMiddle + c.alongMetres * along,
            (turn * truth.pose.quaternion()).normalized());
        const std::vector<cv::DMatch> matches = f.matches();
        const auto bits = ba_test::valueBits(*f.map);
        EXPECT_EQ(c.accepted, optimizer->optimizeLoop(*f.map, f.keyFrame(kRevisit), f.keyFrame(8), &loopPose,
                                  matches, true, 6, f.stats));
        if (!c.accepted) EXPECT_EQ(bits, ba_test::valueBits(*f.map));
    }
}

// An error beyond what odometry surely drifts (3 % of the path) yet within a
// twentieth of it: the true place after a lap drifting 4 %, or a poster
// along. One recognition does not close it; the next keyframe's, measuring
// the same error, does. Recognitions a poster apart disagree, and neither
// closes.
TEST(LoopClosureOptimizer, ALargeLoopErrorClosesOnlyWhenASecondRecognitionAgrees) {
    struct Case {
        const char *name;
        double driftPerMetre;
        double firstAlong;  // metres, keyframe kRevisit - 1's loop pose moved along the path from the truth
        double secondAlong; // the same for keyframe kRevisit's
        bool secondAccepted;
    };
    const Case cases[] = {
        {"drifting 4 %, the true place twice", 0.04, 0, 0, true},
        {"a poster along, then a poster back", 0.002, 0.4, -0.4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.driftPerMetre);
        auto optimizer = f.optimizer();
        const auto loopPose = [&](std::int32_t id, double alongMetres) {
            const slam::KeyFrame &truth = f.truth->keyFrame(id, false);
            const Eigen::Vector3d along =
                (truth.pose.translation() - f.truth->keyFrame(id - 1, false).pose.translation()).normalized();
            return util::SE3(truth.pose.translation() + alongMetres * along, truth.pose.quaternion());
        };
        const auto bits = ba_test::valueBits(*f.map);
        const util::SE3 first = loopPose(kRevisit - 1, c.firstAlong);
        EXPECT_FALSE(optimizer->optimizeLoop(
            *f.map, f.keyFrame(kRevisit - 1), f.keyFrame(7), &first, {}, true, 6, f.stats));
        EXPECT_EQ(bits, ba_test::valueBits(*f.map));
        const util::SE3 second = loopPose(kRevisit, c.secondAlong);
        EXPECT_EQ(c.secondAccepted,
            optimizer->optimizeLoop(*f.map, f.keyFrame(kRevisit), f.keyFrame(8), &second, {}, true, 6, f.stats));
        if (!c.secondAccepted) EXPECT_EQ(bits, ba_test::valueBits(*f.map));
    }
}

// A walk past places that only look alike: the textures repeat a lap and a
// little later, so that the revisit sees what the keyframes a poster (7.5
// degrees round the room, 0.4 m along its walls) or a wall (a quarter turn)
// before it saw. Re-recognition finds the look-alike; closing that loop
// would bend the map by the poster or the wall. The plain revisit closes.
TEST(LoopClosureOptimizer, APlaceThatOnlyLooksAlikeIsNotClosed) {
    struct Case {
        const char *name;
        int textureRepeat; // keyframes; 0: once a lap
        bool accepted;
    };
    const Case cases[] = {
        {"the place itself", 0, true},
        {"a poster along", 48 + 1, false},
        {"a poster two along", 48 + 2, false},
        {"a wall a quarter turn along", 48 + 12, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(0.002);
        test::SyntheticMapSettings settings = loopSettings(0.002, 0.0);
        settings.textureRepeatKeyFrames = c.textureRepeat;
        f.map = test::renderedMap(settings);
        stateOdometryCovariances(*f.map);
        auto reRecognition = slam::ReRecognition::create(f.parameters, nullptr);
        slam::ReRecognition::Result result;
        slam::KeyFrame &current = f.keyFrame(kRevisit);
        reRecognition->matchMapPointsOutsideLocalMap(*f.map, current, f.map->camera(0), false, true, result);
        // The wall's points face away from where the revisit looks: no
        // candidate, nothing recognised.
        if (result.matchedKeyFrame == nullptr) {
            EXPECT_FALSE(c.accepted);
            continue;
        }
        const double before = rmse(*f.map, *f.truth);
        const auto bits = ba_test::valueBits(*f.map);
        auto optimizer = f.optimizer();
        const bool accepted = optimizer->optimizeLoop(
            *f.map, current, *result.matchedKeyFrame, nullptr, result.matches, true, 6, f.stats);
        EXPECT_EQ(c.accepted, accepted);
        if (!accepted) EXPECT_EQ(bits, ba_test::valueBits(*f.map));
        EXPECT_LE(rmse(*f.map, *f.truth), before + 0.002);
    }
}

// The odometry slipped once, 8 cm sideways between keyframes 30 and 31, and
// said so: that link's covariance is large, every other link's small. The
// loop puts the slip back where it happened: the keyframes after it move
// back by the slip, those before it stay. (Spread evenly over the chain,
// keyframe 31 would stay 4 cm off.)
TEST(LoopClosureOptimizer, TheCorrectionGoesWhereTheOdometryWasLeastSure) {
    Fixture f;
    f.map = test::renderedMap(loopSettings(0, 0));
    stateOdometryCovariances(*f.map);
    const Eigen::Vector3d slip(0.06, -0.05, 0.0);
    for (auto &entry : f.map->keyFrames()) {
        if (entry.first > 30) entry.second.pose.translation() += slip;
    }
    for (const auto &entry : f.map->keyFrames()) {
        const slam::KeyFrame &keyFrame = entry.second;
        if (keyFrame.previous == nullptr) continue;
        const std::int32_t previous = static_cast<std::int32_t>(keyFrame.previous->id);
        slam::KeyFrameLink &link = f.map->link(previous, entry.first);
        link.relativePose = keyFrame.pose.inverse() * keyFrame.previous->pose;
        if (entry.first == 31) link.statistics = linkCovariance(0.5, 0.01);
    }
    const std::vector<cv::DMatch> matches = f.matches();
    ASSERT_GT(matches.size(), 75u);
    auto optimizer = f.optimizer();
    ASSERT_TRUE(
        optimizer->optimizeLoop(*f.map, f.keyFrame(kRevisit), f.keyFrame(8), nullptr, matches, true, 6, f.stats));
    double before = 0, after = 0;
    for (std::int32_t k = 9; k <= kRevisit; ++k) {
        (k <= 30 ? before : after) = std::max(k <= 30 ? before : after, positionError(*f.map, *f.truth, k));
    }
    RecordProperty("worstBeforeSlip", std::to_string(before));
    RecordProperty("worstAfterSlip", std::to_string(after));
    EXPECT_LT(before, 0.01);
    EXPECT_LT(after, 0.02);
}

// Every keyframe held to its odometry pose (2 cm, as the map is built): after
// the loop those poses follow the correction, so the next local adjustment
// keeps the loop closed instead of pulling the newest keyframes back to where
// the drifting odometry had them.
TEST(LoopClosureOptimizer, TheNextAdjustmentKeepsTheLoopClosed) {
    Fixture f;
    f.parameters.slam.localBundleAdjustmentEnabled = true;
    for (const auto &entry : f.map->keyFrames()) f.map->addPrior(entry.first) = slam::makeKeyFramePriorKind3();
    const std::vector<cv::DMatch> matches = f.matches();
    const double endBefore = positionError(*f.map, *f.truth, kRevisit);
    auto optimizer = f.optimizer();
    ASSERT_TRUE(
        optimizer->optimizeLoop(*f.map, f.keyFrame(kRevisit), f.keyFrame(8), nullptr, matches, true, 6, f.stats));
    const double endClosed = positionError(*f.map, *f.truth, kRevisit);
    auto adjuster = slam::makeBundleAdjuster(f.parameters);
    ASSERT_NE(slam::OptimizationStatus::NumericalFailure, adjuster->localBA(*f.map, -1, nullptr));
    const double endAdjusted = positionError(*f.map, *f.truth, kRevisit);
    RecordProperty("endBefore", std::to_string(endBefore));
    RecordProperty("endClosed", std::to_string(endClosed));
    RecordProperty("endAdjusted", std::to_string(endAdjusted));
    EXPECT_LT(endClosed, 0.2 * endBefore);
    EXPECT_LT(endAdjusted, 0.2 * endBefore);
}

TEST(LoopClosureOptimizer, IcpPoseHoldsTheCurrentKeyFrameAndMatchesStillMerge) {
    Fixture f;
    auto optimizer = f.optimizer();
    const std::vector<cv::DMatch> matches = f.matches();
    const util::SE3 icpPose = f.truth->keyFrame(kRevisit, false).pose;
    const double before = rmse(*f.map, *f.truth);
    ASSERT_TRUE(optimizer->optimizeLoop(
        *f.map, f.keyFrame(kRevisit), f.keyFrame(8), &icpPose, matches, true, 6, f.stats));
    EXPECT_EQ(icpPose.translation(), f.keyFrame(kRevisit).pose.translation());
    EXPECT_LT(rmse(*f.map, *f.truth), 0.4 * before);
    for (const cv::DMatch &match : matches) EXPECT_FALSE(f.map->hasMapPoint(match.trainIdx));
    EXPECT_FALSE(f.stats.loopAttempted); // statistics only with a publisher
}

} // namespace loop_closure_optimizer_test
