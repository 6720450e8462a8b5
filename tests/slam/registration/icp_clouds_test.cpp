// Cloud preparation of the ICP service: normals filter, cache bound,
// down-sampling switch, and merged history and neighbourhood clouds that
// must land on the rendered surfaces.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "slam/registration/icp_impl.hpp"
#include "slam/map/map_search.hpp"
#include "slam/registration/pointmatch/registry.hpp"
#include "tests/error_text.hpp"
#include "tests/slam/registration/icp_fixtures.hpp"

namespace icp_clouds_test {

using namespace kelvaro;
using namespace icp_fixtures;
using pointmatch::DataPoints;

// Bounds the worst single point of a merged cloud, not the average, so one keyframe merged at a
// wrong pose is enough to exceed it.
constexpr double kOnSurface = 1e-3; // metres

// The matrices fill row by row while each column is one point, so the points at x = 1, 2, 3 get
// the normals (0,0,0), (0,0,1) and (NaN,0,0). Only the first is all zeros and goes; x = 2 and x =
// 3 move up to columns 0 and 1.
TEST(RemoveWithoutNormals, KeepsPointsWithANonZeroOrNaNComponentInOrder) {
    Eigen::Matrix3Xf positions(3, 3);
    positions << 1, 2, 3, 0, 0, 0, 0, 0, 0;
    DataPoints cloud = DataPoints::withPositions(positions);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cloud.descriptor("normals") << 0, 0, nan, 0, 0, 0, 0, 1, 0;
    pointmatch::RemovePointsWithoutNormalsDataPointsFilter filter;
    filter.inPlaceFilter(cloud);
    ASSERT_EQ(cloud.size(), 2);
    EXPECT_EQ(cloud.features(0, 0), 2);
    EXPECT_EQ(cloud.features(0, 1), 3);

    // A cloud with no normals descriptor at all is an error for the filter; it is not treated as a
    // cloud whose normals are all zero, which would silently empty it.
    DataPoints bare;
    bare.features = Eigen::MatrixXf::Zero(4, 2);
    EXPECT_EQ(test::errorText<std::runtime_error>([&] { filter.inPlaceFilter(bare); }),
        "Kelvaro error: RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
}

// The messages are compared in full, so their wording is part of what callers can rely on. The
// cases go from the element's name to the parameter's name, then to its text and last to its
// range.
TEST(Registry, RefusesUnknownNamesAndUnreadableParameters) {
    using pointmatch::InvalidElement;
    EXPECT_EQ(test::errorText<InvalidElement>([] { pointmatch::createMatcher("BruteForceMatcher"); }),
        "unknown matcher BruteForceMatcher");
    EXPECT_EQ(test::errorText<InvalidElement>([] { pointmatch::createMatcher("KDTreeMatcher", {{"maxDistance", "1"}}); }),
        "KDTreeMatcher: unknown parameter maxDistance");
    // The text begins with a valid number, but the trailing unit must make the whole value
    // unreadable instead of being dropped to give 0.1.
    EXPECT_EQ(test::errorText<InvalidElement>([] { pointmatch::createMatcher("KDTreeMatcher", {{"maxDist", "0.1m"}}); }),
        "KDTreeMatcher: parameter maxDist has the unreadable value \"0.1m\"");
    // 1.5 reads well as a number, so this refusal comes from the range check: the upper bound 1 is
    // allowed, 0 is not.
    EXPECT_EQ(test::errorText<InvalidElement>(
                  [] { pointmatch::createOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "1.5"}}); }),
        "TrimmedDistOutlierFilter: ratio must be in (0, 1]");
}

TEST(Settings, UnusableValuesAreRefusedNamingTheKey) {
    struct Row {
        std::function<void(odometry::ParametersSlam &)> set;
        const char *error;
    };
    // Each row spoils one field of otherwise default parameters, so the message can only come from
    // that field. The values sit at or just past the limit where there is one: 0 for a ratio in
    // (0, 1], 0 iterations where 1 is the least, 2 neighbours where 3 are.
    const Row rows[] = {
        {[](odometry::ParametersSlam &p) { p.icpTrimRatio = 0; }, "Kelvaro error: icpTrimRatio must be in (0, 1], got 0"},
        {[](odometry::ParametersSlam &p) { p.icpMaxMatchDistance = -1; },
            "Kelvaro error: icpMaxMatchDistance must be positive and finite, got -1"},
        {[](odometry::ParametersSlam &p) { p.icpMaxIterations = 0; },
            "Kelvaro error: icpMaxIterations must be at least 1, got 0"},
        {[](odometry::ParametersSlam &p) { p.icpNormalsNeighbours = 2; },
            "Kelvaro error: icpNormalsNeighbours must be at least 3, got 2"},
        {[](odometry::ParametersSlam &p) { p.icpVioMinEigenRatio = NAN; },
            "Kelvaro error: icpVioMinEigenRatio must be finite, got nan"},
    };
    for (const Row &row : rows) {
        odometry::Parameters parameters;
        row.set(parameters.slam);
        EXPECT_EQ(test::errorText<std::runtime_error>([&] { slam::makeIcp(parameters, nullptr); }), row.error);
    }
    // The defaults have to pass; otherwise the rows above could fail for a reason other than the
    // value they set.
    odometry::Parameters defaults;
    EXPECT_NO_THROW(slam::checkIcpParameters(defaults.slam));
}

// The ids arrive as 5, 3, 7 with room for two. Dropping the oldest arrival would leave 3 and 7;
// dropping the smallest id leaves 5 and 7, which is what is expected. The ids are read in the
// cache's own iteration order, so that order has to be ascending too.
TEST(CloudCache, KeepsTheLargestIdsWithinTheKeyframeLimit) {
    odometry::Parameters parameters;
    parameters.slam.maxKeyframes = 2;
    slam::ICPImpl icp(parameters, nullptr);
    auto cloud = depthCloud(room(), pathPose(1), 40, 30);
    for (std::uint32_t id : {5u, 3u, 7u}) icp.keyFrameCloud(keyFrameAt(id, util::SE3(), cloud), util::SE3());
    std::vector<std::int32_t> ids;
    for (const auto &entry : icp.cloudCache) ids.push_back(entry.first);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{5, 7}));
}

TEST(Downsampling, NodeSizeBelowAMillimetreBuildsNoFilter) {
    auto cloud = depthCloud(room(), pathPose(1));
    for (float nodeSize : {0.0005f, 0.1f}) {
        SCOPED_TRACE(nodeSize);
        odometry::Parameters parameters;
        parameters.slam.icpOctreeMaxSizeByNode = nodeSize;
        slam::ICPImpl icp(parameters, nullptr);
        const DataPoints prepared = icp.keyFrameCloud(keyFrameAt(1, util::SE3(), cloud), util::SE3());
        // Without a filter every input point must come through; with 0.1 the cloud must shrink to
        // less than half yet keep over 100 points, so a filter that discards nearly everything
        // fails as well.
        if (nodeSize < 0.001f) {
            EXPECT_EQ(icp.octreeFilter, nullptr);
            EXPECT_EQ(prepared.size(), static_cast<int>(cloud->points.size()));
        } else {
            EXPECT_LT(prepared.size(), static_cast<int>(cloud->points.size()) / 2);
            EXPECT_GT(prepared.size(), 100);
        }
    }
}

// Normals estimated from the points face the sensor (at the origin of the
// cloud's frame) and lie along the room's faces away from its edges: made
// by the registration for a cloud without its own, and given to a keyframe
// cloud by estimateCloudNormals (which drops the points that get none, with
// their colours).
TEST(OwnNormals, FaceTheSensorAndLieAlongTheFaceNormals) {
    const odometry::Parameters parameters; // point-to-plane: normals needed
    auto withNormals = depthCloud(room(), pathPose(1), 80, 60);
    // A deep copy: clearing its normals leaves those of `withNormals` in place as the reference to
    // compare with.
    auto bare = std::make_shared<util::PointCloud>(*withNormals);
    bare->normals.clear();
    // A failed ASSERT in here returns from the lambda only, and the calling block carries on.
    const auto expectAlongTheFaces = [&](const std::vector<Eigen::Vector3f> &points,
                                         const std::vector<Eigen::Vector3f> &normals) {
        ASSERT_GT(points.size(), 100u);
        ASSERT_EQ(normals.size(), points.size());
        std::size_t alongFace = 0, facingAway = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            // The sensor is at the origin, so -points[i] points from the surface to it, and a
            // negative product means the normal looks away.
            if (normals[i].dot(-points[i]) < 0) ++facingAway;
            for (std::size_t j = 0; j < withNormals->points.size(); ++j) {
                // The reference normal is found by exact position. A point that equals no input
                // point is not counted as lying along a face, so moved or averaged points would
                // lower the share.
                if (withNormals->points[j] == points[i]) {
                    // The sign is ignored because facing is counted separately; 0.99 allows about
                    // 8 degrees between the two normals.
                    if (std::abs(normals[i].dot(withNormals->normals[j])) > 0.99f) ++alongFace;
                    break;
                }
            }
        }
        EXPECT_EQ(facingAway, 0u);
        // Four fifths are enough, since near the room's edges the neighbours of a point can lie on
        // two faces and tilt its normal.
        EXPECT_GT(alongFace, points.size() * 8 / 10);
    };
    {
        SCOPED_TRACE("registration");
        slam::ICPImpl icp(parameters, nullptr);
        const DataPoints prepared = icp.toDataPoints(bare);
        std::vector<Eigen::Vector3f> points, normals;
        for (int i = 0; i < prepared.size(); ++i) {
            points.push_back(prepared.features.col(i).head<3>());
            normals.push_back(prepared.descriptor("normals").col(i).head<3>());
        }
        expectAlongTheFaces(points, normals);
    }
    {
        SCOPED_TRACE("keyframe cloud");
        util::PointCloud cloud = *bare;
        cloud.colors.clear();
        // The grey value encodes the point's index, so a colour that slips by one place shows:
        // point 300 gets 49, point 301 gets 50. The remainder stays at or below 250 and fits a
        // byte.
        for (std::size_t i = 0; i < cloud.points.size(); ++i) cloud.colors.addGray(static_cast<int>(i % 251));
        // A stray point far from the rest has no neighbours for a normal.
        cloud.points.push_back(Eigen::Vector3f(0, 0, 50));
        // 255 is a value that i % 251 cannot give, so the stray point's colour cannot pass for
        // another point's.
        cloud.colors.addGray(255);
        slam::estimateCloudNormals(cloud, parameters.slam);
        expectAlongTheFaces(cloud.points, cloud.normals);
        ASSERT_EQ(cloud.colors.size(), cloud.points.size());
        // Every kept point keeps its own colour; the stray one is gone.
        std::size_t j = 0;
        for (std::size_t i = 0; i < cloud.points.size(); ++i) {
            while (j < bare->points.size() && bare->points[j] != cloud.points[i]) ++j;
            // The search index only moves forward, so it runs off the end if the kept points
            // changed order, or if the stray point, which `bare` does not hold, survived.
            ASSERT_LT(j, bare->points.size()) << i;
            EXPECT_EQ(cloud.colors.data[i], static_cast<std::uint8_t>(j % 251)) << i;
        }
    }
}

// The drift is the identity, so the keyframes' map poses put their clouds onto the room's faces.
// In the closing comparison, a neighbourhood count of 10 at the newest keyframe has to give
// exactly the points of a history count of 6.
TEST(MergedClouds, HistoryAndNeighbourhoodLandOnTheSurfaces) {
    odometry::Parameters parameters;
    auto map = pathMap(10, 99, util::SE3());
    auto search = slam::MapSearch::create();
    slam::ICPImpl icp(parameters, search.get());
    const slam::KeyFrame &middle = map->keyFrame(5, false);
    const slam::KeyFrame &newest = map->keyFrame(10, false);
    const DataPoints single = icp.keyFrameCloud(middle, middle.pose);
    const DataPoints history = icp.historyCloud(middle, middle.pose, 10, map.get());
    const DataPoints neighbourhood = icp.neighbourhoodCloud(middle, middle.pose, *map, 10);
    for (const DataPoints *cloud : {&history, &neighbourhood}) {
        // Merging has to add points even after the merged cloud is down-sampled; a result holding
        // only the middle keyframe's cloud would pass the surface check but fail here.
        EXPECT_GT(cloud->size(), single.size());
        double worst = 0;
        for (int i = 0; i < cloud->size(); ++i) {
            worst = std::max(worst, distanceToRoom(cloud->features.col(i).head<3>().cast<double>()));
        }
        EXPECT_LT(worst, kOnSurface);
    }
    // The newest keyframe has no followers: its neighbourhood is its history.
    EXPECT_EQ(icp.neighbourhoodCloud(newest, newest.pose, *map, 10).features,
        icp.historyCloud(newest, newest.pose, 6, map.get()).features);
}

TEST(MergedClouds, AMissingLinkEndsTheHistory) {
    odometry::Parameters parameters;
    auto map = slam::Map::create();
    for (int i = 1; i <= 2; ++i) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(i);
        keyFrame.pose = pathPose(i);
        keyFrame.pointCloud = depthCloud(room(), pathPose(i), 80, 60);
    }
    // This orders the keyframes, but no addLink follows. Keyframe 1 has a cloud and a pose, yet
    // the history of keyframe 2 must stop before it.
    map->setPreviousKeyFrame(2, 1);
    slam::ICPImpl icp(parameters, nullptr);
    const slam::KeyFrame &second = map->keyFrame(2, false);
    // Its own cloud, down-sampled once more as every merged cloud is.
    DataPoints expected = icp.keyFrameCloud(second, util::SE3());
    // The comparison below is exact, so the order matters: down-sample in the keyframe's own frame
    // first, then move to the map pose. Cells laid over already rotated points could group them
    // differently.
    icp.downsample(expected);
    ASSERT_TRUE(icp.applyTransformation(expected, second.pose));
    EXPECT_EQ(icp.historyCloud(second, second.pose, 10, map.get()).features, expected.features);
}

// Keyframes with and without sensor normals merge into one cloud that
// keeps its normals.
TEST(MergedClouds, MixOfGivenAndEstimatedNormals) {
    odometry::Parameters parameters;
    auto map = pathMap(3, 99, util::SE3());
    // Keyframe 2 lies between the other two, so the history from 3 back to 1 has to cross it. Its
    // normals go before `icp` exists, so no cloud prepared with them can already be in the cache.
    map->keyFrame(2, false).pointCloud->normals.clear();
    slam::ICPImpl icp(parameters, nullptr);
    const slam::KeyFrame &newest = map->keyFrame(3, false);
    const DataPoints history = icp.historyCloud(newest, newest.pose, 3, map.get());
    EXPECT_GT(history.size(), icp.keyFrameCloud(newest, newest.pose).size());
    // Merging a cloud that has normals with one that lacks them must not drop the descriptor or
    // leave unfilled values for keyframe 2's points.
    ASSERT_TRUE(history.hasDescriptor("normals"));
    EXPECT_TRUE(history.descriptor("normals").allFinite());
}

// A cloud without normals (a depth camera's without
// `computePointCloudNormals`, a lidar's) gets them where the minimiser or the
// angle filter needs them, instead of ending the SLAM step with an error.
TEST(MissingNormals, AreEstimatedWhereTheRegistrationNeedsThem) {
    auto bare = depthCloud(room(), pathPose(1), 40, 30, 8.0, false);
    struct Row {
        bool pointToPlane;
        float maxAngle;
        bool normals;
    };
    // Normals are needed if either the point-to-plane minimiser is on or the angle limit is above
    // 0; only the last row has both off.
    const Row rows[] = {{true, 0.0f, true}, {true, 0.78f, true}, {false, 0.78f, true}, {false, 0.0f, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.pointToPlane) + " " + std::to_string(row.maxAngle));
        odometry::Parameters parameters;
        parameters.slam.icpPointToPlane = row.pointToPlane;
        parameters.slam.icpMaxCorrespondenceAngle = row.maxAngle;
        EXPECT_EQ(slam::registrationNeedsNormals(parameters.slam), row.normals);
        slam::ICPImpl icp(parameters, nullptr);
        DataPoints prepared;
        EXPECT_NO_THROW(prepared = icp.toDataPoints(bare));
        EXPECT_GT(prepared.size(), 50);
        // With neither user of normals active, the row only asks that preparation succeeds and
        // keeps enough points.
        if (!row.normals) continue;
        ASSERT_TRUE(prepared.hasDescriptor("normals"));
        const auto normals = prepared.descriptor("normals");
        EXPECT_TRUE(normals.allFinite());
        // A zero vector would pass the finite check above, so the length is tested as well.
        for (int i = 0; i < prepared.size(); ++i) EXPECT_NEAR(normals.col(i).norm(), 1.0f, 1e-4f) << i;
    }
}

} // namespace icp_clouds_test
