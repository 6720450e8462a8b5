// VIO factor recovery on a rendered map as the factor-graph back end holds
// it (IMU-frame keyframes, pre-integrated IMU links, noisy stereo sightings):
// the factor that replaces a culled stretch must agree with the true
// relative motion of its two keyframes to within its own stated
// uncertainty, and the culling that uses it must write nothing when the
// recovery fails.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <unordered_set>

#include "parameters/parameters.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "odometry/factor_graph/map_culling_helpers.hpp"
#include "slam/map/map_slice.hpp"
#include "odometry/factor_graph/slam_map_culling.hpp"
#include "odometry/factor_graph/vio_factor_recovery.hpp"
#include "support/imu_generator.hpp"
#include "support/synthetic_map.hpp"

namespace kelvaro {
namespace vio_recovery_test {

// 99 % quantile of the chi-square distribution with 26 degrees of freedom.
constexpr double kChiSquare26Quantile99 = 45.642;
// The 95 % band of the mean of ten such values (the 2.5 % and 97.5 %
// quantiles of chi-square with 260 degrees of freedom, over ten).
constexpr double kMeanOfTenLow = 21.72;
constexpr double kMeanOfTenHigh = 30.66;
// Pixel noise of the rendered sightings; what the map optimiser is told.
constexpr double kPixelNoise = 0.5;
// The scale between the tracker's pixel noise and the map optimiser's.
constexpr double kPixelToNormalized = 0.0021835300140082836;

odometry::Parameters recoveryParameters() {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    test::configureImu(parameters, test::ImuNoise::datasheet(), 0, 0);
    const test::PinholeIntrinsics intrinsics;
    parameters.slam.slamVisualNoise = static_cast<float>(kPixelNoise / intrinsics.focalLength);
    // The IMU noise keys are read at the scale slamVisualNoise /
    // (visualMeasurementStd * kPixelToNormalized): make it one.
    parameters.odometry.visualMeasurementStd = parameters.slam.slamVisualNoise / kPixelToNormalized;
    return parameters;
}

// The seed draws the sighting noise, the IMU noise and the initial biases.
std::unique_ptr<slam::Map> imuMap(
    const odometry::Parameters &parameters, int keyFrames, unsigned seed = 1, double stereoBaseline = 0.1) {
    test::SyntheticMapSettings settings;
    settings.keyFrames = keyFrames;
    settings.interval = 0.25;
    settings.stereoBaseline = stereoBaseline;
    settings.pixelNoise = kPixelNoise;
    settings.seed = seed;
    settings.velocities = false;
    settings.imuLinks = true;
    settings.imuNoise = test::ImuNoise::datasheet();
    settings.imuNoise.drawInitialBiases(0.01, 0.05, seed + 2);
    settings.imuSeed = seed + 10;
    settings.imuParameters = &parameters;
    return test::renderedMap(settings);
}

// Keyframes older..newer with their map points seen at least twice.
slam::MapSlice stretchSlice(slam::Map &map, std::int32_t older, std::int32_t newer) {
    auto builder = slam::makeMapSliceBuilder();
    builder->reset(map);
    builder->addAllCameras(true);
    builder->addKeyFrame(older);
    builder->addKeyFrame(newer);
    builder->addKeyFrameMapPoints(newer);
    builder->addKeyFrameMapPoints(older);
    for (std::int32_t k = newer - 1; k > older; --k) {
        builder->addKeyFrame(k);
        builder->addKeyFrameMapPoints(k);
    }
    builder->pruneMapPoints(2);
    slam::MapSlice slice;
    builder->build(slice);
    return slice;
}

// Counts what the recoverer shows of its working map.
class WorkingMapRecorder : public slam::DebugPublisher {
public:
    void publishKeyFrame(std::int32_t id, double, const Eigen::Matrix4d &, std::bitset<11> flags) override {
        keyFrames.push_back({id, static_cast<int>(flags.to_ulong())});
    }
    void publishMapPoint(std::int32_t, const Eigen::Vector3d &, int flags) override {
        if (flags == 1024) ++mapPoints;
    }
    std::vector<std::pair<std::int32_t, int>> keyFrames;
    int mapPoints = 0;
};

// Whitened squared residual of the factor at the map's (true) states.
double chiSquare(const slam::VioFactorRecord &factor, const slam::Map &map, std::int32_t older, std::int32_t newer,
    const Eigen::Vector3d &newerShift = Eigen::Vector3d::Zero()) {
    util::SE3 newerPose = map.keyFrame(newer, false).pose;
    newerPose.translation() += newerShift;
    const Eigen::Matrix<double, 26, 1> z = aft::mapCullingHelpers::vioFactorQuantities(factor,
        map.keyFrame(older, false).pose, newerPose, map.velocityAndBiases(older), map.velocityAndBiases(newer), nullptr);
    const Eigen::Matrix<double, 26, 1> r = Eigen::Map<const Eigen::Matrix<double, 26, 26>>(factor.weight) * z
        + Eigen::Map<const Eigen::Matrix<double, 26, 1>>(factor.residualOffset);
    return r.squaredNorm();
}

// Whitened squared residual of the pre-integrated IMU links older..newer at
// the map's (true) states: chi-square with 15 degrees of freedom per link.
double imuChiSquare(const slam::Map &map, std::int32_t older, std::int32_t newer) {
    double sum = 0;
    for (std::int32_t id = older + 1; id <= newer; ++id) {
        const util::SE3 &a = map.keyFrame(id - 1, false).pose, &b = map.keyFrame(id, false).pose;
        const Eigen::Vector4d qa = a.quaternion().coeffs(), qb = b.quaternion().coeffs();
        const double *values[6] = {a.translation().data(), qa.data(), map.velocityAndBiases(id - 1).values.data(),
            b.translation().data(), qb.data(), map.velocityAndBiases(id).values.data()};
        Eigen::Matrix<double, 15, 1> r;
        EXPECT_TRUE(map.link(id - 1, id).recoveredImuFactor.evaluateDouble(values, r.data(), nullptr));
        sum += r.squaredNorm();
    }
    return sum;
}

// The factor is neither over- nor under-confident: at the true states its
// whitened residual is chi-square with 26 degrees of freedom, over seeds,
// whether it is taken at the map's states or after the recoverer's own
// optimisation, over a longer stretch, or with one camera. The links it
// summarises are checked too, so that a failure names its source: the
// pre-integration (its noise model) or the marginal built from it.
// (The pre-integration once held the position to the start's velocity over
// each step, several of its own standard deviations off per keyframe
// interval, and so made every recovered factor over-confident.)
TEST(VioFactorRecovery, FactorIsConsistentOverSeeds) {
    struct Case {
        const char *name;
        int keyFrames;
        std::int32_t older, newer;
        double stereoBaseline;
        bool optimizeFirst;
    };
    const Case cases[] = {
        {"at the map's states", 8, 2, 6, 0.1, false},
        {"optimised first", 8, 2, 6, 0.1, true},
        {"eight keyframes apart", 12, 2, 10, 0.1, true},
        {"one camera", 8, 2, 6, 0.0, true},
    };
    const odometry::Parameters parameters = recoveryParameters();
    auto recoverer = aft::mapCullingHelpers::makeVioFactorRecoverer(parameters);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int links = c.newer - c.older;
        // 99 % quantile of chi-square with 15 x links degrees of freedom and
        // the upper end of the 95 % band of the mean of ten (Wilson-Hilferty).
        const double imuDegrees = 15.0 * links;
        const auto quantile = [](double k, double zScore) {
            const double a = 2.0 / (9.0 * k);
            return k * std::pow(1.0 - a + zScore * std::sqrt(a), 3.0);
        };
        const double imuQuantile99 = quantile(imuDegrees, 2.326);
        const double imuMeanHigh = quantile(10 * imuDegrees, 1.960) / 10;
        double sum = 0, imuSum = 0;
        int beyond99 = 0, imuBeyond99 = 0;
        for (unsigned seed = 1; seed <= 10; ++seed) {
            auto map = imuMap(parameters, c.keyFrames, seed, c.stereoBaseline);
            const double imu = imuChiSquare(*map, c.older, c.newer);
            imuSum += imu;
            imuBeyond99 += imu > imuQuantile99 ? 1 : 0;
            slam::VioFactorRecord factor;
            ASSERT_TRUE(recoverer->recover(*map, stretchSlice(*map, c.older, c.newer), c.older, c.newer, factor,
                nullptr, c.optimizeFirst)) << seed;
            const double value = chiSquare(factor, *map, c.older, c.newer);
            std::printf("%s, seed %u: chi-square %.2f (links %.2f of %.0f)\n", c.name, seed, value, imu, imuDegrees);
            sum += value;
            beyond99 += value > kChiSquare26Quantile99 ? 1 : 0;
        }
        // The links may claim a little more noise than they have, never less.
        EXPECT_LT(imuSum / 10, imuMeanHigh);
        EXPECT_LE(imuBeyond99, 1);
        EXPECT_GT(sum / 10, kMeanOfTenLow);
        EXPECT_LT(sum / 10, kMeanOfTenHigh);
        EXPECT_LE(beyond99, 1);
    }
}

TEST(VioFactorRecovery, FactorOverACulledStretchAgreesWithTheTrueMotion) {
    const odometry::Parameters parameters = recoveryParameters();
    auto map = imuMap(parameters, 8);
    auto recoverer = aft::mapCullingHelpers::makeVioFactorRecoverer(parameters);
    const util::SE3 before = map->keyFrame(6, false).pose;
    for (bool optimizeFirst : {false, true}) {
        SCOPED_TRACE(optimizeFirst ? "optimised first" : "at the map's states");
        const slam::MapSlice slice = stretchSlice(*map, 2, 6);
        slam::VioFactorRecord factor;
        util::SE3 newerPose;
        ASSERT_TRUE(recoverer->recover(*map, slice, 2, 6, factor, &newerPose, optimizeFirst));
        // The caller's map is never changed.
        EXPECT_EQ(map->keyFrame(6, false).pose.translation(), before.translation());
        EXPECT_LT((newerPose.translation() - before.translation()).norm(), 0.05);
        const double atTruth = chiSquare(factor, *map, 2, 6);
        EXPECT_LT(atTruth, kChiSquare26Quantile99);
        // Not vacuous: 3 cm off in the newer position is far outside it.
        EXPECT_GT(chiSquare(factor, *map, 2, 6, Eigen::Vector3d(0.03, 0, 0)), 10 * kChiSquare26Quantile99);
    }
    // The last recovery's working map, its two kept keyframes marked.
    WorkingMapRecorder recorder;
    recoverer->publishDebug(recorder);
    const std::vector<std::pair<std::int32_t, int>> expected{
        {2 - 100000, 320}, {3 - 100000, 256}, {4 - 100000, 256}, {5 - 100000, 256}, {6 - 100000, 320}};
    EXPECT_EQ(recorder.keyFrames, expected);
    EXPECT_GT(recorder.mapPoints, 0);
}

TEST(VioFactorRecovery, CulledStretchBecomesOneFactorLinkAndAFailedRecoveryWritesNothing) {
    odometry::Parameters parameters = recoveryParameters();
    parameters.slam.delayFrames = 2;
    parameters.slam.factorGraphCullingKeyframeDelay = 4;
    parameters.slam.maxKeyframes = 0;
    {
        auto map = imuMap(parameters, 12);
        std::unordered_set<slam::VariableId> shared{slam::VariableId::keyFrame(12)};
        auto culling = aft::makeSlamMapCulling(parameters, &shared);
        ASSERT_TRUE(culling->cull(*map));
        // Frames 1..12: the stretch from the oldest to frame 12 - 2 = 10.
        std::vector<std::int32_t> ids;
        for (const auto &entry : map->keyFrames()) ids.push_back(entry.first);
        EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 10, 11, 12}));
        ASSERT_TRUE(map->hasLink(1, 10));
        EXPECT_EQ(map->link(1, 10).kind, slam::KeyFrameLink::Kind::VioFactor);
        EXPECT_EQ(map->keyFrame(10, false).previous, &map->keyFrame(1, false));
        EXPECT_LT(chiSquare(map->link(1, 10).vioFactor, *map, 1, 10), kChiSquare26Quantile99);
    }
    for (bool optimizeFirst : {true, false}) {
        // A state no optimisation (or, without one, no marginal) survives:
        // the stretch stays as it was, and so does the newer keyframe's
        // first pose.
        SCOPED_TRACE(optimizeFirst ? "failing optimisation" : "failing marginalisation");
        parameters.slam.vioFactorRecoveryOptimize = optimizeFirst;
        auto map = imuMap(parameters, 12);
        map->velocityAndBiases(5).values[0] = std::numeric_limits<double>::quiet_NaN();
        // The odometry's pose of keyframe 10 differs from its map pose.
        map->keyFrame(10, false).vioPose.translation() += Eigen::Vector3d(0.01, 0, 0);
        const util::SE3 firstPose = map->keyFrame(10, false).vioPose;
        std::unordered_set<slam::VariableId> shared{slam::VariableId::keyFrame(12)};
        auto culling = aft::makeSlamMapCulling(parameters, &shared);
        EXPECT_FALSE(culling->cull(*map));
        EXPECT_EQ(map->keyFrameCount(), 12u);
        for (std::int32_t id = 2; id <= 12; ++id) EXPECT_TRUE(map->hasLink(id - 1, id)) << id;
        EXPECT_EQ(map->keyFrame(10, false).vioPose.translation(), firstPose.translation());
        EXPECT_EQ(map->keyFrame(10, false).vioPose.quaternion().coeffs(), firstPose.quaternion().coeffs());
    }
}

} // namespace vio_recovery_test
} // namespace kelvaro

