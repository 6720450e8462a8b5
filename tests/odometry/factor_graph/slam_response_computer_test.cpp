// The SLAM side's answer to the VIO side: which keyframes become shared, what
// part of the map goes back, and what a response carries when nothing can be
// shared.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "odometry/factor_graph/slam_response_computer.hpp"
#include "support/synthetic_map.hpp"

namespace kelvaro {
namespace slam_response_test {

struct Response {
    bool hasPrior = false;
    slam::DensePriorRecord prior;
    std::unique_ptr<slam::Map> map;
    std::vector<slam::VariableId> sharedVariables;
    bool failed = false;
};

odometry::Parameters responseParameters(int trail, unsigned interval, unsigned recent) {
    odometry::Parameters parameters;
    parameters.slam.useFactorGraphBackEnd = true;
    parameters.odometry.cameraTrailLength = trail;
    parameters.slam.keyframeCandidateInterval = interval;
    parameters.slam.localBundleAdjustmentKeyframes = recent;
    return parameters;
}

// 20 keyframes in a row, every point seen by every later keyframe that has
// it in view: recent keyframes share many points with the newest.
std::unique_ptr<slam::Map> walkMap(bool velocities) {
    test::SyntheticMapSettings settings;
    settings.keyFrames = 20;
    settings.interval = 0.1;
    settings.velocities = velocities;
    settings.stereoBaseline = 0.1;
    return test::renderedMap(settings);
}

std::unordered_set<slam::VariableId> allKeyFrames(const slam::Map &map) {
    std::unordered_set<slam::VariableId> shared;
    for (const auto &entry : map.keyFrames()) shared.insert(slam::VariableId::keyFrame(entry.first));
    return shared;
}

std::vector<std::int32_t> idsOf(const std::vector<slam::VariableId> &variables) {
    std::vector<std::int32_t> ids;
    for (const slam::VariableId &v : variables) ids.push_back(v.id);
    return ids;
}

std::vector<std::int32_t> keyFrameIds(const slam::Map &map) {
    std::vector<std::int32_t> ids;
    for (const auto &entry : map.keyFramesNewestFirst()) ids.push_back(entry.first);
    return ids;
}

TEST(SlamResponseComputer, SelectionIsNewestFirstAndCappedBySignedTrailArithmetic) {
    auto map = walkMap(true);
    const auto shared = allKeyFrames(*map);
    struct Case {
        const char *what;
        int trail;
        unsigned interval;
        unsigned recent;
        std::vector<std::int32_t> expected;
    };
    const Case cases[] = {
        {"defaults: 20 - 8 - 1 = 11 of the 16 recent", 20, 8, 15, {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10}},
        {"recent window of 4 below the cap", 20, 8, 4, {20, 19, 18, 17, 16}},
        {"factor-graph preset: 8 - 4 - 1 = 3", 8, 4, 15, {20, 19, 18}},
        {"one below the cap's zero", 9, 8, 4, {}},
        {"trail shorter than the offset (unsigned would wrap to ~4e9)", 5, 8, 4, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const odometry::Parameters parameters = responseParameters(c.trail, c.interval, c.recent);
        auto computer = aft::makeSlamResponseComputer(parameters);
        Response response;
        aft::computeResponseInto(*computer, *map, shared, response);
        EXPECT_EQ(idsOf(response.sharedVariables), c.expected);
        // Nothing selected: failed, and no field read beyond the empty list.
        EXPECT_EQ(response.failed, c.expected.empty());
        EXPECT_FALSE(response.hasPrior);
        if (c.expected.empty()) continue;
        ASSERT_NE(response.map, nullptr);
        // The default response map is exactly the selected keyframes, fixed.
        std::vector<std::int32_t> copied = keyFrameIds(*response.map);
        EXPECT_EQ(copied, c.expected);
        EXPECT_EQ(response.map->mapPointCount(), 0u);
    }
}

TEST(SlamResponseComputer, OnlySharedKeyFramesBesideTheNewestAndEmptySharedSetFails) {
    auto map = walkMap(true);
    const odometry::Parameters parameters = responseParameters(20, 8, 15);
    auto computer = aft::makeSlamResponseComputer(parameters);
    {
        std::unordered_set<slam::VariableId> shared{slam::VariableId::keyFrame(17), slam::VariableId::keyFrame(12),
            slam::VariableId::keyFrame(2)};
        Response response;
        aft::computeResponseInto(*computer, *map, shared, response);
        EXPECT_FALSE(response.failed);
        // 2 is too old for the recent window; 20 is the newest, shared or not.
        EXPECT_EQ(idsOf(response.sharedVariables), (std::vector<std::int32_t>{20, 17, 12}));
    }
    {
        Response response;
        response.sharedVariables = {slam::VariableId::keyFrame(3)};
        aft::computeResponseInto(*computer, *map, {}, response);
        EXPECT_TRUE(response.failed);
        EXPECT_TRUE(response.sharedVariables.empty());
        EXPECT_EQ(response.map, nullptr);
    }
    {
        // A map that has lost every keyframe answers the same way.
        auto empty = slam::Map::create();
        Response response;
        aft::computeResponseInto(*computer, *empty, allKeyFrames(*map), response);
        EXPECT_TRUE(response.failed);
        EXPECT_TRUE(response.sharedVariables.empty());
    }
}

TEST(SlamResponseComputer, PriorModeSendsTheNewestKeyFrameWithAPriorOverAllSelected) {
    auto map = walkMap(false);
    odometry::Parameters parameters = responseParameters(20, 8, 4);
    parameters.slam.useFullMarginalization = true;
    auto computer = aft::makeSlamResponseComputer(parameters);
    Response response;
    aft::computeResponseInto(*computer, *map, allKeyFrames(*map), response);
    ASSERT_FALSE(response.failed);
    EXPECT_TRUE(response.hasPrior);
    const std::vector<std::int32_t> selected{20, 19, 18, 17, 16};
    EXPECT_EQ(idsOf(response.sharedVariables), selected);
    EXPECT_EQ(keyFrameIds(*response.map), std::vector<std::int32_t>{20});
    // Position and orientation tangent of each selected keyframe, square-root form.
    EXPECT_EQ(response.prior.state, 1u);
    EXPECT_EQ(response.prior.matrix.rows(), 6 * static_cast<int>(selected.size()));
    EXPECT_EQ(response.prior.matrix.cols(), 6 * static_cast<int>(selected.size()));
    EXPECT_TRUE(response.prior.matrix.allFinite());
}

// The odometry shares one keyframe per exchange; when the one before lies
// beyond the recent window the prior covers the newest alone, and the
// odometry would drop the rest of its window silently. Said once.
TEST(SlamResponseComputer, PriorOnTheNewestAloneIsReportedOnce) {
    auto map = walkMap(false);
    const auto keyFrames = [](std::initializer_list<std::int32_t> ids) {
        std::unordered_set<slam::VariableId> shared;
        for (std::int32_t id : ids) shared.insert(slam::VariableId::keyFrame(id));
        return shared;
    };
    struct Case {
        const char *what;
        bool prior;
        std::unordered_set<slam::VariableId> shared;
        std::vector<std::int32_t> expected;
        int warnings; // over two responses
    };
    const Case cases[] = {
        {"previous shared keyframe beyond the newest 4", true, keyFrames({20, 12}), {20}, 1},
        {"previous shared keyframe within the newest 4", true, keyFrames({20, 17}), {20, 17}, 0},
        {"only the newest offered: the first exchange", true, keyFrames({20}), {20}, 0},
        {"no prior: the shared keyframes all go back", false, keyFrames({20, 12}), {20}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        odometry::Parameters parameters = responseParameters(20, 8, 4);
        parameters.slam.useFullMarginalization = c.prior;
        auto computer = aft::makeSlamResponseComputer(parameters);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 2; ++i) {
            Response response;
            aft::computeResponseInto(*computer, *map, c.shared, response);
            EXPECT_FALSE(response.failed);
            EXPECT_EQ(idsOf(response.sharedVariables), c.expected);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        int warnings = 0;
        for (std::size_t at = err.find("Kelvaro WARN: useFullMarginalization"); at != std::string::npos;
             at = err.find("Kelvaro WARN: useFullMarginalization", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings, c.warnings) << err;
        if (c.warnings > 0) EXPECT_NE(err.find("localBundleAdjustmentKeyframes"), std::string::npos) << err;
    }
}

TEST(SlamResponseComputer, WindowedModeAddsOlderCovisibleAnchorsAsFixed) {
    auto map = walkMap(true);
    odometry::Parameters parameters = responseParameters(8, 4, 2);
    parameters.slam.windowedVioMapCulling = true;
    auto computer = aft::makeSlamResponseComputer(parameters);
    Response response;
    aft::computeResponseInto(*computer, *map, allKeyFrames(*map), response);
    ASSERT_FALSE(response.failed);
    EXPECT_EQ(idsOf(response.sharedVariables), (std::vector<std::int32_t>{20, 19, 18}));
    const std::vector<std::int32_t> copied = keyFrameIds(*response.map);
    // The three selected and anchors up to the trail length, all older than
    // the window of max(4, 2) keyframes behind the newest (id 16).
    ASSERT_GT(copied.size(), 3u);
    EXPECT_LE(copied.size(), 8u);
    EXPECT_EQ(std::vector<std::int32_t>(copied.begin(), copied.begin() + 3), (std::vector<std::int32_t>{20, 19, 18}));
    for (std::size_t i = 3; i < copied.size(); ++i) EXPECT_LT(copied[i], 16);
}

} // namespace slam_response_test
} // namespace kelvaro
