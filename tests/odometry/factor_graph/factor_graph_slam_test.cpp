// The factor-graph SLAM step on messages built by hand: the response names
// the newest keyframe, the absolute alignment is reported once, the map keeps
// the vertical the VIO side handed over, and the end-of-run work
// (final adjustment, files) behaves as configured.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "odometry/factor_graph/factor_graph_slam.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"
#include "support/synthetic_map.hpp"
#include "tests/slam/map_fixtures.hpp"

namespace kelvaro {
namespace {

using aft::SlamToVioResponse;
using aft::VioToSlamMessage;
using slam::VariableId;

// Each message holds the previous keyframe again and a new one, 0.3 m on,
// seeing a few map points; the new keyframe's map pose is tilted against its
// odometry pose by `tilt` radians about x.
struct MessageSource {
    std::unique_ptr<slam::Map> vio = slam::Map::create();
    double tilt = 0;
    std::int32_t next = 1;
    bool withAbsolutePose = false;

    MessageSource() { vio->addCamera(0); }

    void fill(VioToSlamMessage &message) {
        const std::int32_t id = next++;
        slam::KeyFrame &keyFrame = slam_test::appendKeyFrame(*vio, id, false);
        keyFrame.pose = slam_test::makePose(Eigen::Vector3d(0.3 * id, 0, 1), Eigen::Vector3d::UnitZ(), 0);
        keyFrame.vioPose = keyFrame.pose;
        keyFrame.pose.quaternion() = keyFrame.pose.quaternion() * Eigen::Quaterniond(Eigen::AngleAxisd(tilt, Eigen::Vector3d::UnitX()));
        vio->addVelocityAndBiases(id);
        for (std::int32_t m = 10 * id; m < 10 * id + 4; ++m) slam_test::observe(*vio, id, m);
        if (withAbsolutePose) {
            slam::KeyFramePrior &prior = vio->addPrior(id);
            prior.kind = slam::KeyFramePrior::Kind::AbsolutePose;
            prior.position = keyFrame.pose.translation() + Eigen::Vector3d(5, 0, 0);
            prior.positionCovariance = Eigen::Matrix3d::Identity() * 1e-4;
            prior.hasOrientation = true;
            prior.orientation = keyFrame.pose.quaternion();
            prior.orientationCovariance = Eigen::Matrix3d::Identity() * 1e-4;
        }
        message.map = slam::Map::create();
        slam::Map &sent = *message.map;
        slam::Camera::copyTo(vio->camera(0), sent.addCamera(0));
        for (std::int32_t k = std::max(1, id - 1); k <= id; ++k) {
            slam::KeyFrame &copy = sent.addKeyFrame(k);
            copy = vio->keyFrame(k, false);
            copy.previous = nullptr;
            if (k > 1 && sent.findKeyFrame(k - 1, false) != nullptr) sent.setPreviousKeyFrame(k, k - 1);
            sent.addVelocityAndBiases(k) = vio->velocityAndBiases(k);
            for (const slam::KeyFramePrior &prior : vio->priors(k)) sent.addPrior(k) = prior;
            for (std::int32_t m : vio->observedMapPointIds(k)) {
                if (!sent.hasMapPoint(m)) sent.addMapPoint(m).position = vio->mapPoint(m).position;
                sent.addObservation(k, m) = vio->observation(k, m);
            }
        }
        message.sharedVariables = {VariableId::keyFrame(id)};
        message.frames = nullptr;
    }
};

odometry::Parameters stepParameters() {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    parameters.slam.useSlam = true;
    return parameters;
}

TEST(FactorGraphSlamStep, AnswersWithTheNewestKeyFrameAndAlignsToAbsolutePosesOnce) {
    odometry::Parameters parameters = stepParameters();
    parameters.slam.useAbsolutePosePrior = true;
    auto slamSide = aft::makeSyncSlam(parameters, nullptr);
    MessageSource source;
    VioToSlamMessage message;
    SlamToVioResponse response;
    int alignedResponses = 0;
    for (int step = 1; step <= 6; ++step) {
        source.withAbsolutePose = step == 3;
        source.fill(message);
        slamSide->step(message, response);
        ASSERT_FALSE(response.failed);
        ASSERT_FALSE(response.sharedVariables.empty());
        EXPECT_EQ(response.sharedVariables.front(), VariableId::keyFrame(step));
        ASSERT_TRUE(response.map);
        EXPECT_NE(response.map->findKeyFrame(step, false), nullptr);
        if (response.aligned) {
            ++alignedResponses;
            EXPECT_EQ(step, 3);
            EXPECT_NEAR(response.alignment.translation().x(), 5.0, 1e-9);
        }
    }
    EXPECT_EQ(alignedResponses, 1);
}

// The map keeps the vertical the VIO side handed over: the window holds the
// keyframes this side answers with, so re-aligning the map to the window's
// vertical (the start's, or this map's own once the window follows it) only
// froze an early tilt. A keyframe tilted against its odometry pose stays as
// sent on every step, whatever the re-alignment settings of the SLAM
// service path say.
TEST(FactorGraphSlamStep, KeepsTheVerticalTheVioSideHandedOver) {
    for (const unsigned limit : {20u, 1000u}) {
        SCOPED_TRACE("mapAlignmentKeyframes " + std::to_string(limit));
        odometry::Parameters parameters = stepParameters();
        parameters.slam.localBundleAdjustmentEnabled = true;
        parameters.slam.mapAlignmentKeyframes = limit;
        // The hand-made keyframes have no IMU links to recover factors from:
        // keep the stretch culling away from them.
        parameters.slam.delayFrames = 1000;
        auto slamSide = aft::makeSyncSlam(parameters, nullptr);
        MessageSource source;
        source.tilt = 0.1;
        VioToSlamMessage message;
        SlamToVioResponse response;
        for (int step = 1; step <= 30; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            source.fill(message);
            const util::SE3 sent = message.map->keyFrame(step, false).pose;
            slamSide->step(message, response);
            ASSERT_FALSE(response.failed);
            const util::SE3 &answered = response.map->keyFrame(step, false).pose;
            EXPECT_TRUE(answered.quaternion().isApprox(sent.quaternion(), 1e-12));
            EXPECT_TRUE(answered.translation().isApprox(sent.translation(), 1e-12));
        }
    }
}

// A rendered map arrives in one message; a NaN keyframe position makes the
// final global adjustment fail numerically, and without that adjustment the
// map and trajectory are not written either: the loader would refuse the
// map, the trajectory would hold nulls. The errors name the files not
// written and why.
TEST(FactorGraphSlamStep, FailedFinalAdjustmentSkipsTheFiles) {
    const std::string mapPath = testing::TempDir() + "factor_graph_slam_step_map.bin";
    const std::string trajectoryPath = testing::TempDir() + "factor_graph_slam_step_trajectory.jsonl";
    struct Case {
        const char *name;
        bool finalAdjustment;
        bool breakObservation;
        double brokenX; // the first keyframe's x coordinate when broken
        bool expectFiles;
        std::vector<std::string> errors; // parts of the error lines; none: no error
    };
    const double nan = std::nan("");
    const std::string notWritten =
        "not written: the SLAM map to " + mapPath + ", the keyframe trajectory to " + trajectoryPath;
    const std::vector<Case> cases = {
        {"final adjustment on a keyframe that is not a number", true, true, nan, false,
            {"final bundle adjustment failed, skipping serialization: ", "has a pose that is not a number",
                notWritten}},
        {"final adjustment failing numerically", true, true, 1e300, false,
            {"Kelvaro ERROR: final BA failed, skipping serialization\n", "failed numerically in round 1 of 1",
                notWritten}},
        {"final adjustment", true, false, 0, true, {}},
        {"no final adjustment", false, true, nan, false, {"has a pose or time that is not a number"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(mapPath.c_str());
        std::remove(trajectoryPath.c_str());
        odometry::Parameters parameters = stepParameters();
        parameters.slam.finalBundleAdjustment = c.finalAdjustment;
        parameters.slam.mapSavePath = mapPath;
        parameters.slam.trajectoryOutputFile = trajectoryPath;
        auto slamSide = aft::makeSyncSlam(parameters, nullptr);
        test::SyntheticMapSettings settings;
        settings.keyFrames = 8;
        settings.stereoBaseline = 0.1;
        settings.observeLaterPoints = true;
        VioToSlamMessage message;
        message.map = test::renderedMap(settings);
        if (c.breakObservation) {
            // A keyframe the adjustment cannot evaluate (an unusable sighting
            // now only sits out), or one it cannot solve for.
            message.map->keyFrames().begin()->second.pose.translation().x() = c.brokenX;
        }
        SlamToVioResponse response;
        slamSide->step(message, response);
        testing::internal::CaptureStderr();
        slamSide.reset();
        const std::string errors = testing::internal::GetCapturedStderr();
        if (!c.errors.empty()) {
            EXPECT_NE(errors.find("Kelvaro ERROR: "), std::string::npos) << errors;
            for (const std::string &part : c.errors) EXPECT_NE(errors.find(part), std::string::npos) << part << "\n" << errors;
        } else {
            EXPECT_EQ(errors.find("Kelvaro ERROR: "), std::string::npos) << errors;
        }
        EXPECT_EQ(std::ifstream(mapPath).good(), c.expectFiles);
        EXPECT_EQ(std::ifstream(trajectoryPath).good(), c.expectFiles);
    }
}

TEST(FactorGraphSlamStep, WithoutPathsOrFinalAdjustmentNothingIsWrittenOrSaid) {
    auto slamSide = aft::makeSyncSlam(stepParameters(), nullptr);
    MessageSource source;
    VioToSlamMessage message;
    SlamToVioResponse response;
    source.fill(message);
    slamSide->step(message, response);
    testing::internal::CaptureStderr();
    slamSide.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
} // namespace kelvaro
