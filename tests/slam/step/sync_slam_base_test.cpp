/*
 * Drives SyncSlamBase directly to check which bundle adjustment a request reaches, how the lower
 * bound of the local adjustment moves, how map points are scored and when a calibration validator
 * exists. Driver opens up the inherited members, load fills its map from a rendered one, and the
 * tests call optimizeMap or priority and then read the state back. The bound and its repeat count
 * live in the driver and carry over between requests, so the order of requests matters within a
 * test. Settings are filled in before the driver is built from them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "slam/map/map.hpp"
#include "slam/optimization/optimized_calibration_validator.hpp"
#include "slam/step/sync_slam_base.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/bundle_adjustment_fixtures.hpp"
#include "tests/slam/map_fixtures.hpp"

namespace kelvaro {
namespace sync_slam_base_test {

using slam::Map;
using Kind = slam::SyncSlamBase::MapOptimizationKind;
using Status = slam::BundleAdjuster::Status;

// A driver that only exposes what the base keeps.
class Driver : public slam::SyncSlamBase {
public:
    explicit Driver(const odometry::Parameters &parameters) : SyncSlamBase("SLAM", parameters, nullptr) {}
    using SyncSlamBase::bundleAdjuster;
    using SyncSlamBase::calibrationValidator;
    using SyncSlamBase::localLowerBound;
    using SyncSlamBase::localLowerBoundRepeats;
    using SyncSlamBase::map;
    using SyncSlamBase::optimisationCount;
    using SyncSlamBase::optimizeMap;
    using SyncSlamBase::priority;

    // Sets only the kind and leaves the other arguments at their defaults; a test that also needs
    // loopKeyFrameId has to build its own args.
    Status request(Kind kind) {
        MapOptimizationArgs args;
        args.kind = kind;
        return optimizeMap(args);
    }
};

// Moves the rendered map into the driver's map.
void load(Driver &driver, std::unique_ptr<Map> source) {
    // The transfer goes through a slice: the builder is bound to the source map, collects its
    // cameras, keyframes and points, and the built slice tells copyBetweenMaps what to take. The
    // source is held by value and destroyed on return, so callers perturb it before loading.
    auto builder = slam::makeMapSliceBuilder();
    builder->reset(*source);
    builder->addAllCameras(false);
    builder->addAllKeyFrames(false);
    builder->addAllMapPoints(slam::MapSlice::Builder::Filter());
    slam::MapSlice slice;
    builder->build(slice);
    slam::MapSlice::copyBetweenMaps(slice, *source, *driver.map);
}

TEST(SyncSlamBase, LocalRequestWithDefaultSettingsDoesNothing) {
    Driver driver{odometry::Parameters()};
    EXPECT_EQ(nullptr, driver.calibrationValidator);
    auto map = test::renderedMap(ba_test::stereoSettings(10));
    // The map is disturbed first so that an adjustment would have something to correct; unchanged
    // values below then show that none was applied.
    ba_test::perturb(*map, 1, 0.05, 2.0, 0.05);
    load(driver, std::move(map));
    const std::vector<std::uint64_t> before = ba_test::valueBits(*driver.map);
    EXPECT_EQ(Status::NotOptimized, driver.request(Kind::Local));
    // The count goes up even though the request ended as NotOptimized, so it can't be read as the
    // number of successful adjustments.
    EXPECT_EQ(1u, driver.optimisationCount);
    EXPECT_TRUE(before == ba_test::valueBits(*driver.map));
}

TEST(SyncSlamBase, RequestsReachTheirAdjustment) {
    struct Case {
        const char *name;
        Kind kind;
        bool localEnabled;
        bool alwaysGlobal;
        const char *label;
    };
    const std::vector<Case> cases = {
        {"local replaced by global", Kind::Local, true, true, "global BA"},
        {"local", Kind::Local, true, false, "local BA"},
        {"global", Kind::Global, false, false, "global BA"},
        {"loop closure", Kind::LoopClosurePost, false, false, "loop closure BA post"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = ba_test::noiseMatchedParameters();
        parameters.slam.localBundleAdjustmentEnabled = c.localEnabled;
        parameters.slam.alwaysGlobalBundleAdjustment = c.alwaysGlobal;
        // A fresh driver for each case keeps a label left by the previous case from satisfying the
        // check.
        Driver driver(parameters);
        auto map = test::renderedMap(ba_test::stereoSettings(10));
        ba_test::perturb(*map, 1, 0.02, 1.0, 0.02);
        load(driver, std::move(map));
        slam::SyncSlamBase::MapOptimizationArgs args;
        args.kind = c.kind;
        args.loopKeyFrameId = 3;
        EXPECT_EQ(Status::Optimized, driver.optimizeMap(args));
        // The label tells which adjustment ran, which the status can't: in the first case a Local
        // request has to end as "global BA" because alwaysGlobal is set.
        EXPECT_EQ(c.label, driver.bundleAdjuster->label());
    }
    Driver driver{odometry::Parameters()};
    // The cast forces a kind past the type system to reach the runtime check. The whole message is
    // compared, so changing its text breaks this test.
    EXPECT_EQ("Kelvaro error: x:220", test::errorText<std::runtime_error>([&] {
        driver.request(static_cast<Kind>(7));
    }));
}

// With two repeats allowed the bound walks back from the newest keyframe by
// at most the window, then advances one keyframe per two requests.
TEST(SyncSlamBase, LocalLowerBoundAdvancesAfterItsRepeats) {
    odometry::Parameters parameters;
    parameters.slam.localBundleAdjustmentEnabled = true;
    parameters.slam.localBundleAdjustmentAnchorRepeats = 2;
    Driver driver(parameters);
    for (std::int32_t k = 1; k <= 9; ++k) slam_test::appendKeyFrame(*driver.map, k);
    // Pairs of bound and repeat count after each request. With newest keyframe 9 the walk back
    // stops at 5, and the count restarts at 1, not 0, when the bound moves. Nine requests end at
    // {9, 1}, leaving keyframe 9 one repeat for the steps below.
    const std::vector<std::pair<std::int32_t, std::int32_t>> expected = {
        {5, 1}, {5, 2}, {6, 1}, {6, 2}, {7, 1}, {7, 2}, {8, 1}, {8, 2}, {9, 1}};
    for (const auto &bound : expected) {
        // The status is ignored because only the bookkeeping of the bound is under test.
        driver.request(Kind::Local);
        EXPECT_EQ(bound.first, driver.localLowerBound);
        EXPECT_EQ(bound.second, driver.localLowerBoundRepeats);
    }
    // Keyframe 10 arrives: 9 is kept once more, then the bound moves to 10.
    slam_test::appendKeyFrame(*driver.map, 10);
    driver.request(Kind::Local);
    EXPECT_EQ(9, driver.localLowerBound);
    EXPECT_EQ(2, driver.localLowerBoundRepeats);
    driver.request(Kind::Local);
    EXPECT_EQ(10, driver.localLowerBound);
    EXPECT_EQ(1, driver.localLowerBoundRepeats);
}

TEST(SyncSlamBase, MapPointPriority) {
    Driver driver{odometry::Parameters()};
    Map &map = *driver.map;
    map.addCamera(0);
    map.addCamera(1);
    for (std::int32_t k : {8, 9, 10}) slam_test::appendKeyFrame(map, k);
    // Point 1: the newest keyframe sees it with both cameras.
    slam_test::observe(map, 10, 1).pixels.push_back({1, 0.0f, 0.0f});
    // Point 2: keyframes 9 and 10, one camera each.
    slam_test::observe(map, 9, 2);
    slam_test::observe(map, 10, 2);
    // Point 3: keyframe 9 only; keyframe 8 is outside the slice.
    slam_test::observe(map, 9, 3);
    slam_test::observe(map, 8, 3);
    auto builder = slam::makeMapSliceBuilder();
    builder->reset(map);
    builder->addKeyFrame(9);
    builder->addKeyFrame(10);
    // Worked through: adding keyframe 8 below lifts point 3 from 11010 to 11020, so a keyframe of
    // the slice that sees the point counts 10. Without that share, points 1, 2 and 3 score 121000,
    // 111000 and 11000: the second camera in the newest keyframe is worth 10000 and being seen by
    // the newest keyframe 100000, so both outweigh an extra keyframe.
    EXPECT_EQ(121010.0f, driver.priority(1, *builder));
    EXPECT_EQ(111020.0f, driver.priority(2, *builder));
    EXPECT_EQ(11010.0f, driver.priority(3, *builder));
    // A keyframe added after scoring counts from then on.
    builder->addKeyFrame(8);
    EXPECT_EQ(11020.0f, driver.priority(3, *builder));
}

// Counterpart of the null check in the default settings test: the output path is the only setting
// changed here.
TEST(SyncSlamBase, CalibrationValidatorOnlyWithAnOutputPath) {
    odometry::Parameters parameters;
    parameters.slam.calibrationResultPath = "calibration_result.json";
    Driver driver(parameters);
    EXPECT_NE(nullptr, driver.calibrationValidator);
}

} // namespace sync_slam_base_test
} // namespace kelvaro
