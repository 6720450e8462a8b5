#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tracker/frame_visualization.hpp"
#include "visual_update_scene.hpp"

namespace {

using namespace kelvaro::odometry;
using kelvaro::test::VisualUpdateScene;

TEST(VisualUpdate, OneUpdateCorrectsThePerturbedPoseWithinTheTrackBudget) {
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        VisualUpdateScene scene(stereo);
        scene.build();
        const double positionBefore = scene.positionErrorNorm();
        const double angleBefore = scene.orientationErrorAngle();
        const auto update = VisualUpdate::build(scene.parameters);
        std::vector<VisualUpdateTrackResult> results;
        VisualUpdateCounters counters;
        scene.runUpdate(*update, results, counters);

        // Mono tracks remove about 90 % of the error, stereo tracks (whose
        // fused point moves with the perturbed reference camera) about 75 %.
        EXPECT_LT(scene.positionErrorNorm(), 0.35 * positionBefore);
        EXPECT_LT(scene.orientationErrorAngle(), 0.35 * angleBefore);
        // Defaults: the loop ends at the fifth accepted track, which is reported too.
        EXPECT_EQ(5, counters.accepted);
        EXPECT_GE(counters.measured, counters.accepted);
        EXPECT_LE(counters.measured, 10);
        EXPECT_EQ(5u, counters.acceptedTracks.size());
        ASSERT_EQ(5u, results.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(TRACK_TRIANGULATED, results[i].status);
            const int id = results[i].trackId;
            EXPECT_EQ(scene.tracks[counters.acceptedTracks[i]].id, id);
            const Eigen::Vector3d &truePoint = scene.points.at(id);
            EXPECT_LT((results[i].point - truePoint).norm(), 0.1 * (truePoint - scene.truth[0].position).norm());
        }
    }
}

TEST(VisualUpdate, TrackLimits) {
    const struct {
        const char *name;
        int maxUpdateTracks;
        int maxTriangulatedTracks;
        int expectedAccepted;
    } cases[] = {
        {"accepted-track limit", 3, 10, 3},
        {"triangulation limit", 0, 7, 7},
        {"both limits off: every candidate", 0, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VisualUpdateScene scene;
        scene.parameters.odometry.maxUpdateTracks = c.maxUpdateTracks;
        scene.parameters.odometry.maxTriangulatedTracks = c.maxTriangulatedTracks;
        scene.build();
        const auto update = VisualUpdate::build(scene.parameters);
        std::vector<VisualUpdateTrackResult> results;
        VisualUpdateCounters counters;
        scene.runUpdate(*update, results, counters);
        if (c.expectedAccepted >= 0) {
            EXPECT_EQ(c.expectedAccepted, counters.accepted);
        } else {
            EXPECT_EQ(static_cast<int>(scene.candidates.size()), counters.measured);
            EXPECT_GT(counters.accepted, static_cast<int>(scene.candidates.size()) * 9 / 10);
        }
        EXPECT_EQ(static_cast<std::size_t>(counters.accepted), results.size());
    }
}

TEST(VisualUpdate, SameSeedSameResult) {
    std::vector<Eigen::VectorXd> means;
    std::vector<std::vector<int>> ids;
    for (int run = 0; run < 2; ++run) {
        VisualUpdateScene scene;
        scene.build();
        const auto update = VisualUpdate::build(scene.parameters);
        std::vector<VisualUpdateTrackResult> results;
        VisualUpdateCounters counters;
        scene.runUpdate(*update, results, counters);
        scene.runUpdate(*update, results, counters);
        means.push_back(scene.ekf->meanRef());
        ids.emplace_back();
        for (const auto &r : results) ids.back().push_back(r.trackId);
    }
    EXPECT_EQ(0, std::memcmp(means[0].data(), means[1].data(), sizeof(double) * means[0].size()));
    EXPECT_EQ(ids[0], ids[1]);
}

TEST(VisualUpdate, NoFramesFails) {
    VisualUpdateScene scene;
    scene.build();
    const auto update = VisualUpdate::build(scene.parameters);
    const Eigen::VectorXd before = scene.ekf->meanRef();
    std::vector<VisualUpdateTrackResult> results;
    VisualUpdateCounters counters;
    try {
        update->update(*scene.ekf, *scene.store, {nullptr, nullptr}, {}, {}, {}, results, true, true, std::nullopt,
            {}, counters, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("Kelvaro error: No frames to compute visual scaling factor.", e.what());
    }
    EXPECT_EQ(before, scene.ekf->meanRef());
}

// The latest update's counts are kept whether or not the statistics are on:
// tracking quality reads the rejections there.
TEST(VisualUpdate, OutliersAreRejectedBlacklistedAndSkippedLater) {
    for (bool statistics : {true, false}) {
        SCOPED_TRACE(statistics ? "statistics on" : "statistics off");
        VisualUpdateScene scene;
        scene.parameters.odometry.visualUpdateStats = statistics;
        scene.parameters.odometry.maxUpdateTracks = 0;
        scene.parameters.odometry.maxTriangulatedTracks = 0;
        scene.build();
        // Move one observation of some tracks by 100 pixels.
        std::vector<int> corrupted;
        for (std::size_t i = 0; i < scene.tracks.size(); i += 8) {
            auto &o = scene.store->frame(5).tracks.at(scene.tracks[i].id);
            o.cameras[0].normalized.x() += 100.0 / kelvaro::test::CameraRig::FOCAL_LENGTH;
            corrupted.push_back(scene.tracks[i].id);
        }
        const int corruptedCount = static_cast<int>(corrupted.size());
        const auto update = VisualUpdate::build(scene.parameters);
        std::vector<VisualUpdateTrackResult> results;
        VisualUpdateCounters counters;
        FrameVisualization visualization;
        update->update(*scene.ekf, *scene.store, scene.rig->trailFrames(), scene.tracks, {}, {}, results, true, true,
            std::nullopt, scene.candidates, counters, &visualization);
        for (int id : corrupted) {
            EXPECT_NE(counters.blacklisted.end(),
                std::find(counters.blacklisted.begin(), counters.blacklisted.end(), id))
                << id;
            const auto it = std::find_if(results.begin(), results.end(),
                [&](const VisualUpdateTrackResult &r) { return r.trackId == id; });
            ASSERT_NE(results.end(), it);
            EXPECT_EQ(TRACK_REJECTED, it->status);
        }
        EXPECT_EQ(static_cast<std::size_t>(counters.measured), visualization.visualUpdateEntries.size());
        const auto &stats = update->statistics();
        EXPECT_EQ(stats.latestMeasured(), counters.measured);
        EXPECT_EQ(stats.latestRejected(), corruptedCount);
        EXPECT_EQ(stats.latest[6], corruptedCount);
        if (statistics) {
            EXPECT_EQ(corruptedCount, stats.cumulative.at(6));
            EXPECT_EQ(counters.accepted, stats.cumulative.at(0));
            EXPECT_EQ(static_cast<int>(scene.candidates.size()), stats.candidatesTotal);
        } else {
            EXPECT_TRUE(stats.cumulative.empty());
        }

        // The next update skips them.
        counters = VisualUpdateCounters();
        update->update(*scene.ekf, *scene.store, scene.rig->trailFrames(), scene.tracks, {}, {}, results, true, true,
            std::nullopt, scene.candidates, counters, nullptr);
        EXPECT_EQ(stats.latest[2], corruptedCount);
        EXPECT_EQ(stats.latestRejected(), 0);
        if (statistics) EXPECT_EQ(corruptedCount, stats.cumulative.at(2));
    }
}

TEST(VisualUpdate, FeatureSlotsTakeTheFirstTracksAndServeAsKnownPointsLater) {
    VisualUpdateScene scene;
    scene.parameters.odometry.stateFeaturePointCount = 2;
    scene.build();
    const auto update = VisualUpdate::build(scene.parameters);
    std::vector<VisualUpdateTrackResult> results;
    VisualUpdateCounters counters;
    scene.runUpdate(*update, results, counters);
    const std::vector<int> slots = scene.store->featureSlots();
    ASSERT_NE(-1, slots[0]);
    ASSERT_NE(-1, slots[1]);
    for (int i = 0; i < 2; ++i) {
        // Triangulated before the filter was corrected.
        const Eigen::Vector3d &truePoint = scene.points.at(slots[i]);
        EXPECT_LT((scene.ekf->featurePoint(i) - truePoint).norm(), 0.15 * (truePoint - scene.truth[0].position).norm());
    }

    // Not an update frame: only the tracks with a point in the state are used.
    scene.runUpdate(*update, results, counters, false);
    EXPECT_EQ(2, counters.accepted);
    ASSERT_EQ(2u, results.size());
    for (const auto &r : results) {
        EXPECT_EQ(TRACK_FEATURE_POINT, r.status);
        EXPECT_NE(slots.end(), std::find(slots.begin(), slots.end(), r.trackId));
    }
}

TEST(VisualUpdate, TracksOutsideTheFirstCameraUpdateButAreNotReported) {
    VisualUpdateScene scene(true);
    scene.parameters.odometry.maxUpdateTracks = 0;
    scene.build();
    // Swap the cameras of every second track in the newest tracker list.
    for (std::size_t i = 0; i < scene.tracks.size(); i += 2) std::swap(scene.tracks[i].camera[0], scene.tracks[i].camera[1]);
    const auto update = VisualUpdate::build(scene.parameters);
    std::vector<VisualUpdateTrackResult> results;
    VisualUpdateCounters counters;
    scene.runUpdate(*update, results, counters);
    for (const auto &r : results) {
        const auto it = std::find_if(scene.tracks.begin(), scene.tracks.end(),
            [&](const kelvaro::tracker::Feature &f) { return f.id == r.trackId; });
        ASSERT_NE(scene.tracks.end(), it);
        EXPECT_EQ(0, it->camera[0]);
    }
    EXPECT_GT(static_cast<std::size_t>(counters.accepted), results.size());
}

TEST(VisualUpdate, BatchedUpdatesCorrectLikeSingleOnes) {
    const struct {
        const char *name;
        double rowFactor; // batch capacity: rows = state dimension x factor
    } cases[] = {
        {"one batch holds every track", 1.0},
        {"batches of about two tracks", 0.3},
        // 8 rows: smaller than one track's 20, which is then applied on its own.
        {"batch smaller than a track", 0.05},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VisualUpdateScene scene;
        scene.parameters.odometry.alwaysBatchVisualUpdate = true;
        scene.parameters.odometry.batchRowsPerStateDimension = c.rowFactor;
        scene.build();
        const double before = scene.positionErrorNorm();
        const auto update = VisualUpdate::build(scene.parameters);
        std::vector<VisualUpdateTrackResult> results;
        VisualUpdateCounters counters;
        scene.runUpdate(*update, results, counters);
        EXPECT_EQ(5, counters.accepted);
        EXPECT_LT(scene.positionErrorNorm(), 0.35 * before);
    }
}

TEST(VisualUpdate, FailedTriangulationAfterAShorterTrackOnlyDropsTheTrack) {
    // Track 0 is seen in the four newest frames only. Track 1 is seen in all
    // of them, but the oldest trail pose coincides with the current one, so
    // its starting two-view triangulation has no baseline and fails. Visiting
    // the short track first must not leave its derivative blocks to the long one.
    int shortFirst = 0;
    for (int seed = 0; seed < 8; ++seed) {
        SCOPED_TRACE(seed);
        VisualUpdateScene scene;
        scene.positionError.setZero();
        scene.rotationError.setZero();
        scene.parameters.odometry.trackScoringMethod = 0;
        scene.parameters.odometry.randomGeneratorSeed = seed;
        scene.parameters.odometry.maxUpdateTracks = 0;
        scene.parameters.odometry.maxTriangulatedTracks = 0;
        scene.build();
        const int shortId = scene.tracks[0].id;
        const int longId = scene.tracks[1].id;
        for (std::size_t i = 4; i < scene.store->trailSize(); ++i) scene.store->frame(i).tracks.erase(shortId);
        const auto &layout = scene.ekf->stateIndex();
        Eigen::VectorXd mean = scene.ekf->meanRef();
        const int oldest = layout.cam + 7 * (VisualUpdateScene::POSES - 2);
        mean.segment<3>(oldest) = mean.segment<3>(layout.pos);
        mean.segment<4>(oldest + 3) = mean.segment<4>(layout.ori);
        scene.ekf->setMean(mean);
        scene.candidates = {0, 1};

        const auto update = VisualUpdate::build(scene.parameters);
        std::vector<VisualUpdateTrackResult> results;
        VisualUpdateCounters counters;
        FrameVisualization visualization;
        ASSERT_NO_THROW(update->update(*scene.ekf, *scene.store, scene.rig->trailFrames(), scene.tracks, {}, {},
            results, true, true, std::nullopt, scene.candidates, counters, &visualization));
        ASSERT_EQ(2, counters.measured);
        EXPECT_EQ(1, counters.accepted);
        EXPECT_EQ(std::vector<int>{longId}, counters.blacklisted);
        ASSERT_EQ(1u, results.size());
        EXPECT_EQ(shortId, results[0].trackId);
        ASSERT_EQ(2u, visualization.visualUpdateEntries.size());
        if (visualization.visualUpdateEntries[0].triangulationResult == 0) ++shortFirst;
    }
    EXPECT_GT(shortFirst, 0);
}

TEST(VisualUpdate, FailedFrameCheckAdvancesTheTrackOrderLikeACompletedUpdate) {
    // The order is drawn before the frame check, so a call that fails there
    // moves the random engine as a completed call does: the next update
    // visits the same tracks either way.
    const auto nextUpdateIds = [](bool failFirst) {
        VisualUpdateScene first;
        VisualUpdateScene second;
        for (VisualUpdateScene *scene : {&first, &second}) {
            scene->parameters.odometry.trackScoringMethod = 0;
            scene->parameters.odometry.skipRejectedTracks = false;
            scene->build();
        }
        const auto update = VisualUpdate::build(second.parameters);
        std::vector<VisualUpdateTrackResult> results;
        VisualUpdateCounters counters;
        if (failFirst) {
            EXPECT_THROW(update->update(*second.ekf, *second.store, {nullptr}, second.tracks, {}, {}, results, true,
                true, std::nullopt, second.candidates, counters, nullptr), std::runtime_error);
        } else {
            first.runUpdate(*update, results, counters);
        }
        second.runUpdate(*update, results, counters);
        std::vector<int> ids;
        for (const auto &r : results) ids.push_back(r.trackId);
        return ids;
    };
    const std::vector<int> afterFailure = nextUpdateIds(true);
    EXPECT_FALSE(afterFailure.empty());
    EXPECT_EQ(nextUpdateIds(false), afterFailure);
}

// Share of the prior variance along a rigid move that an update must keep.
constexpr double UNOBSERVABLE_VARIANCE_KEPT = 0.99;

// The state moved as a whole: every position and the velocity turned by
// `yaw` about the world vertical through the origin and shifted by `shift`;
// every orientation (world to IMU) turned with it.
Eigen::VectorXd movedState(const Eigen::VectorXd &mean, const EKFStateIndex &layout, int trailPoses, double yaw,
    const Eigen::Vector3d &shift) {
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Quaterniond back(Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ()));
    Eigen::VectorXd moved = mean;
    const auto movePose = [&](int pos, int ori) {
        moved.segment<3>(pos) = turn * mean.segment<3>(pos) + shift;
        const Eigen::Vector4d q = mean.segment<4>(ori);
        const Eigen::Quaterniond r = Eigen::Quaterniond(q(0), q(1), q(2), q(3)) * back;
        moved.segment<4>(ori) = Eigen::Vector4d(r.w(), r.x(), r.y(), r.z());
    };
    movePose(layout.pos, layout.ori);
    moved.segment<3>(layout.vel) = turn * mean.segment<3>(layout.vel);
    for (int s = 0; s < trailPoses; ++s) movePose(layout.cam + 7 * s, layout.cam + 7 * s + 3);
    return moved;
}

TEST(VisualUpdate, ImagesSayNothingAboutGlobalPositionAndHeading) {
    // A rigid move of the whole trail (the points with it) about the world
    // vertical changes no image: rows linearised at one state must leave the
    // variance along those directions as it was. Rows that claim information
    // there (a derivative block of the point missing, a lever arm left out)
    // make the filter overconfident in exactly what it cannot observe.
    // (Tracks applied one after another are each linearised at the state the
    // earlier ones moved; that is not covered here.)
    const struct {
        const char *name;
        bool stereo;
        bool batch;
        int tracks;
    } cases[] = {
        {"mono, one track", false, false, 1},
        {"stereo, one track", true, false, 1},
        {"mono, five tracks in one batch", false, true, 5},
        {"stereo, five tracks in one batch", true, true, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VisualUpdateScene scene(c.stereo);
        scene.parameters.odometry.maxUpdateTracks = c.tracks;
        scene.parameters.odometry.alwaysBatchVisualUpdate = c.batch;
        scene.parameters.odometry.batchRowsPerStateDimension = 4.0;
        scene.build();
        const EKFStateIndex &layout = scene.ekf->stateIndex();
        const Eigen::VectorXd mean = scene.ekf->meanRef();
        const int trail = VisualUpdateScene::POSES - 1;
        const double h = 1e-6;
        std::vector<std::pair<const char *, Eigen::VectorXd>> directions;
        const char *axes[] = {"x", "y", "z"};
        for (int a = 0; a < 3; ++a) {
            const Eigen::Vector3d step = h * Eigen::Vector3d::Unit(a);
            directions.emplace_back(axes[a],
                (movedState(mean, layout, trail, 0, step) - movedState(mean, layout, trail, 0, -step)) / (2 * h));
        }
        const Eigen::Vector3d none = Eigen::Vector3d::Zero();
        directions.emplace_back(
            "yaw", (movedState(mean, layout, trail, h, none) - movedState(mean, layout, trail, -h, none)) / (2 * h));
        // A prior that is loose (1 m, 1 rad) along the rigid moves.
        const double c2 = scene.parameters.odometry.noiseScale * scene.parameters.odometry.noiseScale;
        Eigen::MatrixXd covariance = scene.ekf->covarianceRef();
        for (const auto &d : directions) covariance += c2 * d.second * d.second.transpose();
        scene.ekf->setCovariance(covariance);

        const auto update = VisualUpdate::build(scene.parameters);
        std::vector<VisualUpdateTrackResult> results;
        VisualUpdateCounters counters;
        scene.runUpdate(*update, results, counters);
        ASSERT_EQ(c.tracks, counters.accepted);
        const Eigen::MatrixXd &after = scene.ekf->covarianceRef();
        for (const auto &d : directions) {
            SCOPED_TRACE(d.first);
            const Eigen::VectorXd u = d.second.normalized();
            EXPECT_GT(u.dot(after * u) / u.dot(covariance * u), UNOBSERVABLE_VARIANCE_KEPT);
        }
    }
}

} // namespace
