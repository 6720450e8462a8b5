#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "tests/slam/bundle_adjustment_fixtures.hpp"
#include "tests/slam/map_fixtures.hpp"

namespace kelvaro {
namespace bundle_adjuster_test {

using slam::BundleAdjuster;
using slam::Map;
using Status = slam::BundleAdjuster::Status;

constexpr int kIterations = 20;

struct Adjusted {
    std::unique_ptr<Map> map;
    Status status = Status::NotOptimized;
    slam::MapSlice slice;
};

// The noisy stereo map of ten keyframes, moved off the truth (keyframe 1,
// which global adjustment holds fixed, excepted) and globally adjusted.
Adjusted adjustNoisyMap(bool ownSolver) {
    odometry::Parameters parameters = ba_test::noiseMatchedParameters();
    parameters.slam.mapOptimizerIterations = kIterations;
    parameters.slam.useOwnSolver = ownSolver;
    // Every observation stays, so that the residual level covers them all.
    parameters.slam.slamOutlierThreshold = 100;
    Adjusted out;
    out.map = test::renderedMap(ba_test::stereoSettings(10));
    ba_test::perturb(*out.map, 1, 0.05, 2.0, 0.05);
    auto adjuster = slam::makeBundleAdjuster(parameters);
    out.status = adjuster->globalBA(*out.map);
    out.slice = adjuster->selectGlobal(*out.map);
    return out;
}

TEST(BundleAdjuster, GlobalAdjustmentOfANoisyMapReachesTheTruthOnBothBackEnds) {
    const auto truth = test::renderedMap(ba_test::stereoSettings(10, 0.0));
    const Adjusted ceres = adjustNoisyMap(false);
    ASSERT_EQ(Status::Optimized, ceres.status);

    const ba_test::PoseErrors errors = ba_test::poseErrors(*ceres.map, *truth);
    EXPECT_LT(errors.position, 0.005);
    EXPECT_LT(errors.orientation, 0.1);

    // A least-squares fit leaves residuals of σ √(1 - p/m).
    const std::vector<std::int32_t> points = ba_test::slicePoints(ceres.slice);
    std::size_t m = 0;
    const double rms = ba_test::reprojectionRms(*ceres.map, points, &m);
    const double p = 6.0 * ba_test::freeKeyFrames(ceres.slice) + 3.0 * static_cast<double>(points.size());
    const double expected = ba_test::kPixelNoise * std::sqrt(1.0 - p / static_cast<double>(m));
    EXPECT_NEAR(expected, rms, 0.1 * expected) << "p " << p << " m " << m;

    const Adjusted own = adjustNoisyMap(true);
    ASSERT_EQ(Status::Optimized, own.status);
    const ba_test::PoseErrors between = ba_test::poseErrors(*own.map, *ceres.map);
    EXPECT_LT(between.position, 0.001);
    EXPECT_LT(between.orientation, 0.02);
}

// With velocities and biases the oldest keyframe is the gauge rather than
// fixed: its position stays put, its orientation is held near its VIO
// orientation by soft priors only (Ceres Solver's default function tolerance
// stopped 0.15 degrees off; both back ends now converge onto it), and the
// map converges around it.
TEST(BundleAdjuster, TheGaugeKeyFrameAnchorsAMapWithVelocities) {
    for (bool ownSolver : {false, true}) {
        SCOPED_TRACE(ownSolver ? "own solver" : "Ceres Solver");
        test::SyntheticMapSettings settings = ba_test::stereoSettings(10);
        settings.velocities = true;
        test::SyntheticMapSettings exact = settings;
        exact.pixelNoise = 0;
        const auto truth = test::renderedMap(exact);
        odometry::Parameters parameters = ba_test::noiseMatchedParameters();
        parameters.slam.mapOptimizerIterations = 50;
        parameters.slam.useOwnSolver = ownSolver;
        auto map = test::renderedMap(settings);
        ba_test::perturb(*map, 1, 0.05, 2.0, 0.05);
        const Eigen::Vector3d gaugePosition = map->keyFrame(1, false).pose.translation();
        auto adjuster = slam::makeBundleAdjuster(parameters);
        ASSERT_EQ(Status::Optimized, adjuster->globalBA(*map));
        EXPECT_TRUE(adjuster->isGaugeKeyFrame(1));
        EXPECT_FALSE(adjuster->isKeyFrameFixed(1));

        const slam::KeyFrame &gauge = map->keyFrame(1, false);
        EXPECT_TRUE(gaugePosition == gauge.pose.translation());
        EXPECT_LT(gauge.pose.quaternion().angularDistance(gauge.vioPose.quaternion()) * 180.0 / M_PI, 0.01);
        // The map seen from the gauge keyframe.
        const util::SE3 truthGauge = truth->keyFrame(1, false).pose;
        for (const auto &entry : map->keyFrames()) {
            const util::SE3 relative = gauge.pose.inverse() * entry.second.pose;
            const util::SE3 expected = truthGauge.inverse() * truth->keyFrame(entry.first, false).pose;
            EXPECT_LT((relative.translation() - expected.translation()).norm(), 0.005) << "keyframe " << entry.first;
            EXPECT_LT(relative.quaternion().angularDistance(expected.quaternion()) * 180.0 / M_PI, 0.1)
                << "keyframe " << entry.first;
        }
    }
}

// The noisy stereo map of ten keyframes (with velocities and biases or
// without), moved off the truth and globally adjusted with an iteration limit
// on one back end.
std::unique_ptr<Map> adjustedMap(bool velocities, bool ownSolver, unsigned iterations, Status *status = nullptr) {
    test::SyntheticMapSettings settings = ba_test::stereoSettings(10);
    settings.velocities = velocities;
    odometry::Parameters parameters = ba_test::noiseMatchedParameters();
    parameters.slam.mapOptimizerIterations = iterations;
    parameters.slam.useOwnSolver = ownSolver;
    auto map = test::renderedMap(settings);
    ba_test::perturb(*map, 1, 0.05, 2.0, 0.05);
    auto adjuster = slam::makeBundleAdjuster(parameters);
    const Status result = adjuster->globalBA(*map);
    if (status != nullptr) *status = result;
    return map;
}

// The own solver stops when its steps no longer gain anything, as Ceres
// Solver does: more iterations allowed change nothing (the Huber reweighting
// halves the remaining gain per step, so stopping takes 20 to 30 iterations
// here). Both stop by the same rule and reach one map, also where the map is
// held only softly (the gauge keyframe's heading with velocities, which
// Ceres Solver's default tolerance left 0.15 degrees off).
TEST(BundleAdjuster, BothBackEndsConvergeToOneMapAndStop) {
    for (bool velocities : {false, true}) {
        SCOPED_TRACE(velocities ? "velocities" : "no velocities");
        Status status = Status::NotOptimized;
        const auto own30 = adjustedMap(velocities, true, 30, &status);
        EXPECT_EQ(Status::Optimized, status);
        const auto own50 = adjustedMap(velocities, true, 50);
        EXPECT_TRUE(ba_test::valueBits(*own30) == ba_test::valueBits(*own50));
        const auto ceres = adjustedMap(velocities, false, 50, &status);
        EXPECT_EQ(Status::Optimized, status);
        const ba_test::PoseErrors between = ba_test::poseErrors(*own50, *ceres);
        EXPECT_LT(between.position, 1e-5);
        EXPECT_LT(between.orientation, 1e-3);
        double pointDistance = 0;
        for (const auto &entry : ceres->mapPoints()) {
            ASSERT_TRUE(own50->hasMapPoint(entry.first));
            pointDistance =
                std::max(pointDistance, (own50->mapPoint(entry.first).position - entry.second.position).norm());
        }
        EXPECT_LT(pointDistance, 1e-4);
        EXPECT_EQ(own50->mapPointCount(), ceres->mapPointCount());
    }
}

// Every (keyframe, map point) observation of the map.
std::set<std::pair<std::int32_t, std::int32_t>> observationSet(const Map &map) {
    std::set<std::pair<std::int32_t, std::int32_t>> out;
    for (const auto &entry : map.keyFrames()) {
        for (const slam::KeyFrameObservation &observation : map.observationsOf(entry.first)) {
            out.insert({entry.first, observation.mapPointId});
        }
    }
    return out;
}

// Both back ends measure an observation by its plain squared residual against
// the outlier threshold (the own one once took its Huber cost, which grows
// only linearly beyond the threshold, and kept most of what Ceres removed):
// at the default threshold the same observations go, the gross ones among
// them.
TEST(BundleAdjuster, BothBackEndsRemoveTheSameOutliers) {
    std::vector<std::pair<std::int32_t, std::int32_t>> gross;
    std::set<std::pair<std::int32_t, std::int32_t>> removed[2];
    for (bool ownSolver : {false, true}) {
        SCOPED_TRACE(ownSolver ? "own solver" : "Ceres Solver");
        odometry::Parameters parameters = ba_test::noiseMatchedParameters();
        parameters.slam.mapOptimizerIterations = 50;
        parameters.slam.useOwnSolver = ownSolver;
        auto map = test::renderedMap(ba_test::stereoSettings(10));
        ba_test::perturb(*map, 1, 0.05, 2.0, 0.05);
        // Ten pixels off in one camera of every 97th observation.
        gross.clear();
        int n = 0;
        for (const auto &entry : map->keyFrames()) {
            for (slam::KeyFrameObservation &observation : map->observationsOf(entry.first)) {
                if (++n % 97 != 0 || map->observerCount(observation.mapPointId) < 3) continue;
                observation.pixels.back().y += static_cast<float>(10.0 / ba_test::kFocalLength);
                gross.push_back({entry.first, observation.mapPointId});
            }
        }
        const auto before = observationSet(*map);
        auto adjuster = slam::makeBundleAdjuster(parameters);
        ASSERT_EQ(Status::Optimized, adjuster->globalBA(*map));
        const auto after = observationSet(*map);
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
            std::inserter(removed[ownSolver ? 1 : 0], removed[ownSolver ? 1 : 0].end()));
        for (const auto &observation : gross) {
            EXPECT_EQ(0u, after.count(observation)) << observation.first << " " << observation.second;
        }
        // Correct ones go at the rate of Gaussian noise beyond two sigma
        // per coordinate: e^-4 per camera.
        const double share = static_cast<double>(removed[ownSolver ? 1 : 0].size() - gross.size())
            / static_cast<double>(before.size() - gross.size());
        EXPECT_LT(share, 0.05);
    }
    EXPECT_GT(gross.size(), 20u);
    EXPECT_TRUE(removed[0] == removed[1]) << removed[0].size() << " and " << removed[1].size() << " removed";
}

// A map point observed by at least `observers` keyframes.
std::int32_t wellObservedPoint(const Map &map, std::size_t observers) {
    for (const auto &entry : map.mapPoints()) {
        if (map.observerCount(entry.first) >= observers) return entry.first;
    }
    return -1;
}

TEST(BundleAdjuster, AGrossObservationIsReportedAndRemoved) {
    const odometry::Parameters parameters = ba_test::noiseMatchedParameters();
    const auto render = [] { return test::renderedMap(ba_test::stereoSettings(10)); };
    auto map = render();
    const std::int32_t point = wellObservedPoint(*map, 4);
    ASSERT_GE(point, 0);
    const std::int32_t keyFrame = map->sortedObservers(point)[1];
    const auto inject = [&](Map &target) {
        target.observation(keyFrame, point).pixels[0].x += static_cast<float>(20.0 / ba_test::kFocalLength);
    };
    inject(*map);

    // Through the optimiser's query: reported, and few good ones with it.
    auto adjuster = slam::makeBundleAdjuster(parameters);
    const slam::MapSlice slice = adjuster->selectGlobal(*map);
    ASSERT_EQ(Status::Optimized, adjuster->mapOptimizer().optimize(*map, slice));
    bool reported = false;
    int outliers = 0, total = 0;
    adjuster->mapOptimizer().reprojectionOutliers(
        *map, [&](std::int32_t k, std::int32_t m, std::int32_t camera, bool outlier) {
            ++total;
            outliers += outlier ? 1 : 0;
            if (k == keyFrame && m == point && camera == 0) reported = outlier;
        });
    EXPECT_TRUE(reported);
    EXPECT_LT(outliers, total / 20);

    // Through the adjustment: the observation goes, the point stays.
    auto fresh = render();
    inject(*fresh);
    auto second = slam::makeBundleAdjuster(parameters);
    ASSERT_EQ(Status::Optimized, second->globalBA(*fresh));
    EXPECT_EQ("global BA", second->label());
    EXPECT_FALSE(fresh->hasObservation(keyFrame, point));
    EXPECT_TRUE(fresh->hasMapPoint(point));
    EXPECT_GE(second->outlierObservationCount(), 1);
}

// An observation whose every camera is an outlier is one outlying
// observation, removed once, whichever of its cameras are off.
TEST(BundleAdjuster, EachOutlyingObservationCountsOnce) {
    const odometry::Parameters parameters = ba_test::noiseMatchedParameters();
    const struct {
        const char *name;
        bool first, second;
    } cases[] = {{"first camera", true, false}, {"second camera", false, true}, {"both cameras", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = test::renderedMap(ba_test::stereoSettings(10));
        std::vector<std::pair<std::int32_t, std::int32_t>> gross;
        int n = 0;
        for (const auto &entry : map->keyFrames()) {
            for (slam::KeyFrameObservation &observation : map->observationsOf(entry.first)) {
                if (++n % 97 != 0 || map->observerCount(observation.mapPointId) < 4 || observation.pixels.size() < 2) {
                    continue;
                }
                const float off = static_cast<float>(20.0 / ba_test::kFocalLength);
                if (c.first) observation.pixels.front().x += off;
                if (c.second) observation.pixels.back().x += off;
                gross.push_back({entry.first, observation.mapPointId});
            }
        }
        ASSERT_GT(gross.size(), 10u);
        const auto before = observationSet(*map);
        auto adjuster = slam::makeBundleAdjuster(parameters);
        ASSERT_EQ(Status::Optimized, adjuster->globalBA(*map));
        const auto after = observationSet(*map);
        for (const auto &observation : gross) EXPECT_EQ(0u, after.count(observation));
        // Counted outliers are observations that left the map: none twice.
        EXPECT_GE(adjuster->outlierObservationCount(), static_cast<int>(gross.size()));
        EXPECT_LE(adjuster->outlierObservationCount(), static_cast<int>(before.size() - after.size()));
    }
}

TEST(BundleAdjuster, APointBehindACameraIsDeleted) {
    auto map = test::renderedMap(ba_test::stereoSettings(10, 0.0));
    const std::int32_t point = wellObservedPoint(*map, 3);
    ASSERT_GE(point, 0);
    // Observed consistently two metres behind its first observer: the fit is
    // perfect, the geometry impossible.
    const slam::KeyFrame &first = map->keyFrame(map->sortedObservers(point)[0], false);
    const Eigen::Vector3d behind = first.pose.transformPoint(Eigen::Vector3d(0.1, 0.05, -2.0));
    map->mapPoint(point).position = behind;
    for (std::int32_t k : map->observers(point)) {
        const Eigen::Vector3d inKeyFrame = map->keyFrame(k, false).pose.inverse().transformPoint(behind);
        for (slam::PixelObservation &pixel : map->observation(k, point).pixels) {
            const Eigen::Vector3d c = map->camera(pixel.cameraId).pose.transformPoint(inKeyFrame);
            pixel.x = static_cast<float>(c.x() / c.z());
            pixel.y = static_cast<float>(c.y() / c.z());
        }
    }
    const std::size_t points = map->mapPointCount();
    auto adjuster = slam::makeBundleAdjuster(ba_test::noiseMatchedParameters());
    EXPECT_NE(Status::NumericalFailure, adjuster->globalBA(*map));
    EXPECT_FALSE(map->hasMapPoint(point));
    EXPECT_EQ(points - 1, map->mapPointCount());
    EXPECT_EQ(1, adjuster->removedMapPointCount());
}

TEST(BundleAdjuster, AFailedSolveLeavesTheMapBitIdentical) {
    for (bool ownSolver : {false, true}) {
        SCOPED_TRACE(ownSolver ? "own solver" : "Ceres Solver");
        odometry::Parameters parameters = ba_test::noiseMatchedParameters();
        parameters.slam.useOwnSolver = ownSolver;
        auto map = test::renderedMap(ba_test::stereoSettings(10));
        ba_test::perturb(*map, 1, 0.05, 2.0, 0.05);
        // Every sighting of two keyframes far off the image (yet usable): a
        // cost no solve brings below the failure limit.
        for (std::int32_t k : {5, 6}) {
            for (slam::KeyFrameObservation &observation : map->observationsOf(k)) {
                for (slam::PixelObservation &pixel : observation.pixels) pixel.x = 9e5f;
            }
        }
        const std::vector<std::uint64_t> before = ba_test::valueBits(*map);
        auto adjuster = slam::makeBundleAdjuster(parameters);
        EXPECT_EQ(Status::NumericalFailure, adjuster->globalBA(*map));
        EXPECT_TRUE(before == ba_test::valueBits(*map));
    }
}

// One observation that cannot be evaluated (a coordinate that is not a
// number, infinite or absurd, a point in the observing camera's centre, a
// measured depth of zero) gets no residual: the map adjusts as if it were
// not there, on both back ends, and again on the next call, instead of
// every adjustment failing from then on.
TEST(BundleAdjuster, APoisonedObservationDoesNotStopAdjustment) {
    const auto truth = test::renderedMap(ba_test::stereoSettings(10, 0.0));
    struct Poison {
        const char *name;
        std::function<void(Map &, std::int32_t keyFrame, std::int32_t point)> apply;
    };
    const auto setX = [](float x) {
        return [x](Map &map, std::int32_t k, std::int32_t p) { map.observation(k, p).pixels[0].x = x; };
    };
    const std::vector<Poison> poisons = {
        {"NaN pixel", setX(std::nanf(""))},
        {"+inf pixel", setX(std::numeric_limits<float>::infinity())},
        {"-inf pixel", setX(-std::numeric_limits<float>::infinity())},
        {"1e30 pixel", setX(1e30f)},
        {"point at the camera centre",
            [](Map &map, std::int32_t k, std::int32_t p) {
                const slam::KeyFrame &keyFrame = map.keyFrame(k, false);
                const slam::Camera &camera = map.camera(map.observation(k, p).pixels[0].cameraId);
                map.mapPoint(p).position = keyFrame.pose.transformPoint(camera.pose.inverse().translation());
            }},
        {"measured depth 0",
            [](Map &map, std::int32_t k, std::int32_t p) {
                map.observation(k, p).depthMeasured = true;
                map.observation(k, p).depth = 0.0f;
            }},
    };
    for (const Poison &poison : poisons) {
        for (bool ownSolver : {false, true}) {
            SCOPED_TRACE(std::string(poison.name) + (ownSolver ? ", own solver" : ", Ceres Solver"));
            odometry::Parameters parameters = ba_test::noiseMatchedParameters();
            parameters.slam.mapOptimizerIterations = kIterations;
            parameters.slam.useOwnSolver = ownSolver;
            auto map = test::renderedMap(ba_test::stereoSettings(10));
            ba_test::perturb(*map, 1, 0.05, 2.0, 0.05);
            const std::int32_t point = wellObservedPoint(*map, 4);
            ASSERT_GE(point, 0);
            poison.apply(*map, map->sortedObservers(point)[2], point);
            auto adjuster = slam::makeBundleAdjuster(parameters);
            ASSERT_EQ(Status::Optimized, adjuster->globalBA(*map));
            const ba_test::PoseErrors errors = ba_test::poseErrors(*map, *truth);
            EXPECT_LT(errors.position, 0.005);
            EXPECT_LT(errors.orientation, 0.1);
            EXPECT_NE(Status::NumericalFailure, adjuster->globalBA(*map));
        }
    }
}

// Keyframes 1..10 on the x axis (0.1 m apart, looking along z), each with
// twelve points it shares with its predecessor; the newest also sees points
// of keyframes 1, 2, 3 and 5.
std::unique_ptr<Map> selectionMap() {
    auto map = Map::create();
    map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
    const auto observeAt = [&](std::int32_t k, std::int32_t m) {
        const Eigen::Vector3d c = map->keyFrame(k, false).pose.inverse().transformPoint(map->mapPoint(m).position);
        map->addObservation(k, m).pixels.push_back(
            {0, static_cast<float>(c.x() / c.z()), static_cast<float>(c.y() / c.z())});
    };
    for (std::int32_t k = 1; k <= 10; ++k) {
        slam_test::appendKeyFrame(*map, k);
        for (std::int32_t j = 0; j < 12; ++j) {
            const std::int32_t m = 100 * k + j;
            map->addMapPoint(m).position = Eigen::Vector3d(0.1 * k + 0.05 * j - 0.3, 0.02 * j - 0.1, 3.0);
            observeAt(k, m);
            if (k > 1) observeAt(k - 1, m);
        }
    }
    for (std::int32_t k : {1, 2, 3, 5}) {
        const std::int32_t m = 2000 + k;
        map->addMapPoint(m).position = Eigen::Vector3d(0.1 * k, 0.0, 3.0);
        observeAt(k, m);
        observeAt(10, m);
    }
    return map;
}

TEST(BundleAdjuster, LocalAndGlobalSelections) {
    struct Case {
        const char *name;
        unsigned window;
        unsigned fixedTarget;
        std::int32_t minKeyFrameId;
        std::vector<std::int32_t> free;
        std::vector<std::int32_t> fixed;
        const char *label = "local BA";
    };
    const std::vector<Case> cases = {
        {"plain window", 4, 0, -1, {10, 9, 8, 7}, {6}},
        // Next to the newest (5), then far from all chosen (1).
        {"alternating anchors", 2, 3, -1, {10, 9}, {8, 5, 1}},
        {"as many candidates as slots", 2, 5, -1, {10, 9}, {8, 1, 2, 3, 5}},
        {"lower bound inside the window", 4, 0, 9, {10, 9}, {8}},
        {"lower bound above the newest", 4, 0, 20, {10}, {9}},
        // No more keyframes than the window: the whole map, oldest fixed.
        {"window covering the map", 10, 6, -1, {2, 3, 4, 5, 6, 7, 8, 9, 10}, {1}, "global BA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        parameters.slam.localBundleAdjustmentEnabled = true;
        parameters.slam.localBundleAdjustmentKeyframes = c.window;
        parameters.slam.localBundleAdjustmentFixedKeyframes = c.fixedTarget;
        auto map = selectionMap();
        auto adjuster = slam::makeBundleAdjuster(parameters);
        adjuster->localBA(*map, c.minKeyFrameId, nullptr);
        EXPECT_EQ(c.label, adjuster->label());
        for (std::int32_t k = 1; k <= 10; ++k) {
            const bool isFree = std::find(c.free.begin(), c.free.end(), k) != c.free.end();
            const bool isFixed = std::find(c.fixed.begin(), c.fixed.end(), k) != c.fixed.end();
            EXPECT_EQ(isFree || isFixed, adjuster->isKeyFrameSelected(k)) << "keyframe " << k;
            EXPECT_EQ(isFixed, adjuster->isKeyFrameFixed(k)) << "keyframe " << k;
            EXPECT_FALSE(adjuster->isGaugeKeyFrame(k));
        }
    }

    // The oldest keyframe is the gauge with velocity and biases, fixed
    // without, and neither once the map is anchored externally.
    struct GaugeCase {
        const char *name;
        bool velocities;
        bool anchored;
        bool fixed;
        bool gauge;
    };
    for (const GaugeCase &c : std::vector<GaugeCase>{{"no velocity", false, false, true, false},
             {"velocity and biases", true, false, false, true}, {"anchored", true, true, false, false}}) {
        SCOPED_TRACE(c.name);
        auto map = selectionMap();
        if (c.velocities) map->addVelocityAndBiases(1);
        auto adjuster = slam::makeBundleAdjuster(odometry::Parameters());
        if (c.anchored) adjuster->setExternallyAnchored();
        const slam::MapSlice &slice = adjuster->selectGlobal(*map);
        EXPECT_EQ(c.fixed, adjuster->isKeyFrameFixed(1));
        EXPECT_EQ(c.gauge, adjuster->isGaugeKeyFrame(1));
        EXPECT_FALSE(slice.imuGauge);
        EXPECT_TRUE(adjuster->isKeyFrameSelected(10));
        EXPECT_FALSE(adjuster->isKeyFrameFixed(2));
    }
}

TEST(BundleAdjuster, LocalAdjustmentIsOffByDefault) {
    auto map = selectionMap();
    const std::vector<std::uint64_t> before = ba_test::valueBits(*map);
    auto adjuster = slam::makeBundleAdjuster(odometry::Parameters());
    EXPECT_EQ(Status::NotOptimized, adjuster->localBA(*map, -1, nullptr));
    EXPECT_TRUE(before == ba_test::valueBits(*map));
}

} // namespace bundle_adjuster_test
} // namespace kelvaro
