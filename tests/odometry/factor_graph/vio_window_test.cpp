// The VIO window's pieces on small hand-made maps: which keyframe culling
// removes, how keyframes start, the orientation convention of what goes in
// and comes out, and the settings the factor-graph VIO side refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/sync/output.hpp"
#include "parameters/parameters.hpp"
#include "odometry/factor_graph/factor_graph_vio.hpp"
#include "slam/map/map.hpp"
#include "odometry/factor_graph/output_converter.hpp"
#include "odometry/factor_graph/vio_keyframe_creator.hpp"
#include "odometry/factor_graph/vio_map_culling.hpp"
#include "tests/error_text.hpp"

namespace kelvaro {
namespace vio_window_test {

constexpr double kOrientationTolerance = 1e-6;

// A committed keyframe `id`, 10 cm beyond the one before, facing along z.
void appendKeyFrame(slam::Map &map, std::int32_t id, const Eigen::Vector3d &position) {
    const std::int32_t previous =
        map.keyFrameCount() > 0 ? static_cast<std::int32_t>(map.keyFramesNewestFirst().begin()->second.id) : -1;
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = id * 0.1;
    keyFrame.pose = util::SE3(position, Eigen::Quaterniond::Identity());
    keyFrame.vioPose = keyFrame.pose;
    if (previous >= 0) map.setPreviousKeyFrame(id, previous);
}

std::vector<std::int32_t> idsNewestFirst(const slam::Map &map) {
    std::vector<std::int32_t> ids;
    for (const auto &entry : map.keyFramesNewestFirst()) ids.push_back(entry.first);
    return ids;
}

odometry::Parameters visualOnlyWindow() {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    // Plain removals: this test is about the choice, not the information.
    parameters.slam.slamIgnoreImu = true;
    parameters.odometry.cameraTrailLength = 20;
    return parameters;
}

TEST(VioMapCulling, ThinningVisitsOlderPositionsGeometrically) {
    const odometry::Parameters parameters = visualOnlyWindow();
    auto map = slam::Map::create();
    std::int32_t next = 1;
    for (; next <= 21; ++next) appendKeyFrame(*map, next, Eigen::Vector3d(0.1 * next, 0, 0));
    auto culling = aft::makeVioMapCulling(parameters, nullptr);
    std::vector<int> removedIndices;
    for (int call = 1; call <= 32; ++call) {
        const std::vector<std::int32_t> before = idsNewestFirst(*map);
        ASSERT_TRUE(culling->cull(*map));
        const std::vector<std::int32_t> after = idsNewestFirst(*map);
        ASSERT_EQ(after.size(), 20u);
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (std::find(after.begin(), after.end(), before[i]) == after.end()) removedIndices.push_back(int(i));
        }
        appendKeyFrame(*map, next, Eigen::Vector3d(0.1 * next, 0, 0));
        ++next;
    }
    const std::vector<int> expected = {16, 17, 16, 18, 16, 17, 16, 19, 16, 17, 16, 18, 16, 17, 16, 20, 16, 17, 16, 18,
        16, 17, 16, 19, 16, 17, 16, 18, 16, 17, 16, 20};
    EXPECT_EQ(removedIndices, expected);

    // Within the window nothing leaves.
    auto small = slam::Map::create();
    for (std::int32_t id = 1; id <= 20; ++id) appendKeyFrame(*small, id, Eigen::Vector3d(0.1 * id, 0, 0));
    ASSERT_TRUE(culling->cull(*small));
    EXPECT_EQ(small->keyFrameCount(), 20u);
}

TEST(VioMapCulling, ShortWindowsKeepTheNewestKeyFrameAndTheirSize) {
    for (const int trail : {-3, 0, 1, 2, 5}) {
        SCOPED_TRACE(trail);
        odometry::Parameters parameters = visualOnlyWindow();
        parameters.odometry.cameraTrailLength = trail;
        const std::size_t window = static_cast<std::size_t>(std::max(1, trail));
        auto map = slam::Map::create();
        auto culling = aft::makeVioMapCulling(parameters, nullptr);
        for (std::int32_t id = 1; id <= 40; ++id) {
            appendKeyFrame(*map, id, Eigen::Vector3d(0.1 * id, 0, 0));
            ASSERT_TRUE(culling->cull(*map));
            EXPECT_EQ(map->keyFramesNewestFirst().begin()->first, id);
            EXPECT_EQ(map->keyFrameCount(), std::min<std::size_t>(window, static_cast<std::size_t>(id)));
        }
    }
}

TEST(VioMapCulling, RedundantSecondNewestKeyFrameLeavesFirst) {
    const odometry::Parameters parameters = visualOnlyWindow();
    struct Case {
        const char *what;
        Eigen::Vector3d offset; // of the second-newest keyframe from keyframe 5
        double turnDegrees;     // about x, of the second-newest keyframe
        bool absolutePrior;     // on the second-newest keyframe only
        bool redundant;
    };
    const Case cases[] = {
        {"within 1 cm and 30 degrees", Eigen::Vector3d(0.005, 0, 0), 10.0, false, true},
        {"2 cm away", Eigen::Vector3d(0.02, 0, 0), 0.0, false, false},
        {"turned 40 degrees", Eigen::Vector3d(0.005, 0, 0), 40.0, false, false},
        {"starts the absolute poses", Eigen::Vector3d(0.005, 0, 0), 0.0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto map = slam::Map::create();
        for (std::int32_t id = 1; id <= 21; ++id) appendKeyFrame(*map, id, Eigen::Vector3d(0.1 * id, 0, 0));
        slam::KeyFrame &second = map->keyFrame(20, false);
        second.pose = util::SE3(map->keyFrame(5, false).pose.translation() + c.offset,
            Eigen::Quaterniond(Eigen::AngleAxisd(c.turnDegrees * M_PI / 180.0, Eigen::Vector3d::UnitX())));
        if (c.absolutePrior) {
            slam::AbsolutePoseSample sample;
            map->addPrior(20) = slam::makeKeyFramePriorKind1(sample);
        }
        auto culling = aft::makeVioMapCulling(parameters, nullptr);
        ASSERT_TRUE(culling->cull(*map));
        EXPECT_EQ(map->findKeyFrame(20, false) == nullptr, c.redundant);
        EXPECT_EQ(map->keyFrameCount(), 20u);
    }
}

// A keyframe the SLAM side put into the window: no predecessor, no link.
void addDetachedKeyFrame(slam::Map &map, std::int32_t id) {
    slam::KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = id * 0.1;
    keyFrame.pose = util::SE3(Eigen::Vector3d(0.1 * id, 1, 0), Eigen::Quaterniond::Identity());
    keyFrame.vioPose = keyFrame.pose;
}

std::vector<std::int32_t> idsOldestFirst(const slam::Map &map) {
    std::vector<std::int32_t> ids;
    for (const auto &entry : map.keyFrames()) ids.push_back(entry.first);
    return ids;
}

// With a SLAM side and `windowedVioMapCulling`, keyframes the SLAM side put
// into the window do not count against its size, and one left before such a
// break that the SLAM side no longer holds leaves at once; without the
// setting every keyframe counts.
TEST(VioMapCulling, WindowedCullingCountsTheChainOnly) {
    struct Case {
        const char *what;
        bool windowed;
        std::vector<std::int32_t> expected; // ids after one cull, oldest first
    };
    const Case cases[] = {
        // 7 chained keyframes over a window of 5: the thinning rule takes
        // the third newest; the unshared keyframe 5 before the chain goes.
        {"windowed", true, {1, 3, 10, 11, 12, 13, 15, 16}},
        // 10 keyframes: the thinning rule takes index 5 of them.
        {"every keyframe counts", false, {1, 3, 5, 10, 12, 13, 14, 15, 16}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        odometry::Parameters parameters = visualOnlyWindow();
        parameters.odometry.cameraTrailLength = 5;
        parameters.slam.windowedVioMapCulling = c.windowed;
        const std::unordered_set<slam::VariableId> shared = {slam::VariableId::keyFrame(1), slam::VariableId::keyFrame(3)};
        auto map = slam::Map::create();
        for (const std::int32_t id : {1, 3, 5}) addDetachedKeyFrame(*map, id);
        addDetachedKeyFrame(*map, 10);
        for (std::int32_t id = 11; id <= 16; ++id) appendKeyFrame(*map, id, Eigen::Vector3d(0.1 * id, 0, 0));
        auto culling = aft::makeVioMapCulling(parameters, &shared);
        ASSERT_TRUE(culling->cull(*map));
        EXPECT_EQ(idsOldestFirst(*map), c.expected);
    }

    // A SLAM keyframe placed between two chained keyframes (the window had
    // merged it out): it leaves, and the chain around it stays as it was;
    // the unshared keyframe before it still leads the chain and stays.
    odometry::Parameters parameters = visualOnlyWindow();
    parameters.odometry.cameraTrailLength = 5;
    parameters.slam.windowedVioMapCulling = true;
    const std::unordered_set<slam::VariableId> shared;
    auto map = slam::Map::create();
    for (std::int32_t id = 1; id <= 3; ++id) appendKeyFrame(*map, id, Eigen::Vector3d(0.1 * id, 0, 0));
    appendKeyFrame(*map, 5, Eigen::Vector3d(0.5, 0, 0));
    addDetachedKeyFrame(*map, 4);
    auto culling = aft::makeVioMapCulling(parameters, &shared);
    ASSERT_TRUE(culling->cull(*map));
    EXPECT_EQ(idsOldestFirst(*map), (std::vector<std::int32_t>{1, 2, 3, 5}));
    ASSERT_NE(map->keyFrame(5, false).previous, nullptr);
    EXPECT_EQ(map->keyFrame(5, false).previous->id, 3u);
}

odometry::Parameters imuParameters() {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    return parameters;
}

aft::VioSample sampleAt(double time, bool hasFrame, const Eigen::Vector3f &accelerometer) {
    aft::VioSample sample;
    sample.time = time;
    sample.hasFrame = hasFrame;
    sample.accelerometer = {accelerometer.x(), accelerometer.y(), accelerometer.z()};
    sample.gyroscope = {0.01f, -0.02f, 0.005f};
    return sample;
}

TEST(VioKeyFrameCreator, FirstKeyFrameIsLevelWithZeroStateAndAnchored) {
    const odometry::Parameters parameters = imuParameters();
    std::uint32_t nextMapPointId = 1;
    auto creator = aft::makeKeyFrameCreator(&nextMapPointId, parameters, true, nullptr);
    auto map = slam::Map::create();
    // A device rolled by 20 degrees and yawed by 50 (IMU-to-world), at rest.
    const Eigen::Quaterniond truth = Eigen::Quaterniond(Eigen::AngleAxisd(0.9, Eigen::Vector3d::UnitZ()))
        * Eigen::Quaterniond(Eigen::AngleAxisd(0.35, Eigen::Vector3d::UnitX()));
    const Eigen::Vector3f up = (truth.conjugate() * Eigen::Vector3d(0, 0, 9.819)).cast<float>();
    aft::VioSample first = sampleAt(2.0, true, up);
    // The odometry's heading guess: yaw 50 degrees, level.
    const Eigen::Quaterniond guess(Eigen::AngleAxisd(0.9, Eigen::Vector3d::UnitZ()));
    first.orientation = {float(guess.x()), float(guess.y()), float(guess.z()), float(guess.w())};
    ASSERT_TRUE(creator->addVioSample(*map, first));
    const slam::KeyFrame *keyFrame = map->pendingKeyFrame();
    ASSERT_NE(keyFrame, nullptr);
    EXPECT_EQ(keyFrame->id, 1u);
    EXPECT_EQ(keyFrame->previous, nullptr);
    EXPECT_LT(keyFrame->pose.quaternion().angularDistance(truth), 1e-5);
    EXPECT_TRUE(keyFrame->vioPose.quaternion().isApprox(keyFrame->pose.quaternion()));
    for (double value : map->velocityAndBiases(1).values) EXPECT_EQ(value, 0.0);
    ASSERT_EQ(map->priors(1).size(), 1u);
    EXPECT_EQ(map->priors(1)[0].kind, slam::KeyFramePrior::Kind::Anchor);
    EXPECT_TRUE(map->links().empty());
    map->commitPendingKeyFrame();

    // A second frame at the same time adds no IMU time: no keyframe.
    EXPECT_FALSE(creator->addVioSample(*map, sampleAt(2.0, true, up)));
    EXPECT_EQ(map->pendingKeyFrame(), nullptr);
    // IMU samples without a frame never start one.
    EXPECT_FALSE(creator->addVioSample(*map, sampleAt(2.005, false, up)));
    // The next frame after IMU time does, linked by the interval's IMU factor.
    ASSERT_TRUE(creator->addVioSample(*map, sampleAt(2.01, true, up)));
    ASSERT_NE(map->pendingKeyFrame(), nullptr);
    EXPECT_EQ(map->pendingKeyFrame()->id, 2u);
    ASSERT_TRUE(map->hasLink(1, 2));
    EXPECT_EQ(map->link(1, 2).kind, slam::KeyFrameLink::Kind::RecoveredImuFactor);
    EXPECT_EQ(creator->trackOfMapPoint(12345), -1);
}

TEST(FactorGraphVio, OrientationComesOutAsItWentIn) {
    // Visual-only keyframes keep the pose they are given, so the convention
    // of both hand-overs shows directly.
    odometry::Parameters parameters = imuParameters();
    parameters.slam.slamIgnoreImu = true;
    auto vio = slam::makeSyncVio(parameters, nullptr, nullptr);
    EXPECT_EQ(vio->nextMapPointId(), 1u);
    // The odometry's orientation (w, x, y, z), world-to-IMU.
    const Eigen::Quaterniond odometry =
        Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized()));
    aft::VioSample sample = sampleAt(1.0, true, Eigen::Vector3f(0, 0, 9.8f));
    const Eigen::Quaterniond stored = odometry.conjugate();
    sample.orientation = {float(stored.x()), float(stored.y()), float(stored.z()), float(stored.w())};
    sample.position = {1.0, 2.0, 3.0};
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    ASSERT_TRUE(vio->addVioSample(sample, position, orientation));
    EXPECT_EQ(position, Eigen::Vector3d(1, 2, 3));
    EXPECT_LT((orientation - Eigen::Vector4d(odometry.w(), odometry.x(), odometry.y(), odometry.z())).norm(),
        kOrientationTolerance);

    // The output converter reads the stored pose back the same way.
    auto map = slam::Map::create();
    std::uint32_t next = 1;
    auto creator = aft::makeKeyFrameCreator(&next, parameters, true, nullptr);
    auto converter = aft::makeOutputConverter(parameters, *creator);
    ASSERT_TRUE(creator->addVioSample(*map, sample));
    map->commitPendingKeyFrame();
    odometry::Output output;
    converter->convert(*map, map->keyFrame(1, false), sample, true, false, output);
    EXPECT_EQ(output.status, 2);
    EXPECT_LT((output.pose.orientation - Eigen::Vector4d(odometry.w(), odometry.x(), odometry.y(), odometry.z())).norm(),
        kOrientationTolerance);
    EXPECT_EQ(output.poseTrailSize(), 0u);
    // A failed frame reports the pose, lost, and nothing else.
    odometry::Output failed;
    converter->convert(*map, map->keyFrame(1, false), sample, true, true, failed);
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.poseTrail, nullptr);
    odometry::Output early;
    converter->convert(*map, map->keyFrame(1, false), sample, false, false, early);
    EXPECT_EQ(early.status, 0);
    EXPECT_EQ(early.pointFeatures, nullptr);
}

// The window, with or without a SLAM side, whitens its reprojections by
// slamVisualNoise but weighs them against the IMU as visualMeasurementStd
// says: its Huber threshold must count in the latter, so that a track at ten
// of those deviations is down-weighted while one at a single deviation is
// not. (In units of slamVisualNoise the threshold sat at some 160 deviations
// and never acted.)
TEST(FactorGraphVio, HuberThresholdCountsInTheOdometrysVisualNoise) {
    // Pixels to normalised image units, as the noise record converts them.
    constexpr double kPixelToNormalized = 0.0021835300140082836;
    const char *configurations[] = {
        "", "parameterSets: [factor-graph]\n", "parameterSets: [factor-graph]\nuseSlam: false\n",
        "visualMeasurementStd: 0.2\n"};
    for (const char *yaml : configurations) {
        SCOPED_TRACE(yaml);
        odometry::Parameters parameters;
        std::istringstream stream(std::string("useFactorGraphBackEnd: true\n") + yaml);
        parameters.setFromYaml(stream);
        const float callers = parameters.slam.huberLossThreshold;
        const odometry::Parameters vio = aft::vioSideParameters(parameters);
        const double deviation = parameters.odometry.visualMeasurementStd * kPixelToNormalized;
        const double threshold = double(vio.slam.huberLossThreshold) * double(vio.slam.slamVisualNoise);
        EXPECT_GT(threshold, deviation);
        EXPECT_LT(threshold, 10 * deviation);
        // The caller's settings, which the SLAM side works with, stay.
        EXPECT_EQ(parameters.slam.huberLossThreshold, callers);
    }
}

TEST(FactorGraphVio, UnsupportedSettingsAreRefusedOnConstruction) {
    struct Case {
        void (*set)(odometry::Parameters &);
        const char *expected;
    };
    const Case cases[] = {
        {[](odometry::Parameters &p) { p.slam.useLandmarks = true; }, "Kelvaro error: x:83"},
        {[](odometry::Parameters &p) {
             p.slam.mapLoadPath = "map.bin";
             p.slam.fixedMap = true;
         },
            "Kelvaro error: x:84"},
        {[](odometry::Parameters &p) { p.slam.icpEnabled = true; }, "Kelvaro error: x:85"},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters = imuParameters();
        c.set(parameters);
        EXPECT_EQ(test::errorText([&] { slam::makeSyncVio(parameters, nullptr, nullptr); }), c.expected);
    }
}


TEST(FactorGraphVio, MapPointIdsStopShortOfTheSlamSideRange) {
    EXPECT_NO_THROW(aft::checkMapPointIdRoom(1));
    EXPECT_NO_THROW(aft::checkMapPointIdRoom(998999999u));
    EXPECT_EQ(test::errorText([] { aft::checkMapPointIdRoom(999000000u); }),
        "Kelvaro error: the VIO side ran out of map point ids (next 999000000); restart the session");
    EXPECT_THROW(aft::checkMapPointIdRoom(0xffffffffu), std::runtime_error);
}


TEST(FactorGraphVio, CalibrationResultIsWrittenWhenTheVioSideEnds) {
    const std::string path = testing::TempDir() + "factor_graph_calibration_result.json";
    std::remove(path.c_str());
    odometry::Parameters parameters = imuParameters();
    parameters.slam.calibrationResultPath = path;
    parameters.calibrationJson = R"({"cameras":[]})";
    {
        // Without camera refinement nothing is written.
        auto vio = slam::makeSyncVio(parameters, nullptr, nullptr);
    }
    EXPECT_FALSE(std::ifstream(path).good());
    parameters.slam.optimizeCameraOrientation = true;
    {
        auto vio = slam::makeSyncVio(parameters, nullptr, nullptr);
    }
    std::ifstream file(path);
    ASSERT_TRUE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})");
}

} // namespace vio_window_test
} // namespace kelvaro
