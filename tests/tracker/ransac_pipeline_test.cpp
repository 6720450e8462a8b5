/*
 * Generates feature tracks for a known motion of a one- or two-camera rig, spoils some of them and
 * checks which ones rejectOutliers() marks as RANSAC in the current list. Tracks seen by both
 * cameras form one group and those seen by one camera another, judged later; lastResult()
 * describes the group judged last. The index map links each reference track to its position in the
 * current list. Which model decides, PnP, essential matrix or rotation, depends on the switches,
 * the camera count and the motion. Seeded generators make the tracks repeatable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "tests/tracker/stereo_rig_scene.hpp"
#include "tracker/ransac_pipeline.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::testing::makeRigTracks;
using kelvaro::testing::RigFrames;
using kelvaro::testing::RigTracks;
using kelvaro::testing::rigExtrinsics;
using kelvaro::tracker::Feature;
using kelvaro::tracker::OverlapRect;
using kelvaro::tracker::RansacPipeline;
using kelvaro::tracker::TrackStatus;
using Model = RansacPipeline::Model;

// The first two numbers are camera indices, and both directions are listed, 0 to 1 and 1 to 0.
const std::vector<OverlapRect> STEREO_PAIRS = {{0, 1, 0, 0, 640, 480}, {1, 0, 0, 0, 640, 480}};

// A small forward-and-turning step of the rig.
void stepMotion(std::mt19937 &rng, Eigen::Matrix3d &R, Eigen::Vector3d &t) {
    std::uniform_real_distribution<double> unit(-1, 1);
    // Turns by 0.02 rad, about 1.1 degrees, round a random axis and moves 0.05 in a random
    // direction. Normalising fixes the size of the step, so only its direction varies with the
    // seed.
    R = Eigen::AngleAxisd(0.02, Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized()).toRotationMatrix();
    t = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized() * 0.05;
}

// Moves the current first-view pixel of every `stride`-th track by 20 to 40
// pixels in a random direction.
std::set<std::size_t> injectOutliers(std::mt19937 &rng, RigTracks &tracks, int stride, int offset = 3) {
    std::uniform_real_distribution<double> angle(0, 2 * M_PI), length(20, 40);
    std::set<std::size_t> outliers;
    // Offset 3 with stride 10 hits tracks 3, 13, ..., 93 of 100, ten in all. Only the first view
    // moves; the second still fits the true motion, so tests that expect both views to be rejected
    // also check that a track is judged as a whole.
    for (std::size_t k = offset; k < tracks.current.size(); k += stride) {
        const double a = angle(rng), l = length(rng);
        tracks.current[k].point[0].x += float(l * std::cos(a));
        tracks.current[k].point[0].y += float(l * std::sin(a));
        outliers.insert(k);
    }
    return outliers;
}

// Reference and current frames get the same cameras and extrinsics; the motion is found in the
// tracks alone.
struct PipelineRig {
    explicit PipelineRig(const Parameters &parameters, int cameras = 2)
        : reference(cameras, rigExtrinsics(), parameters), current(cameras, rigExtrinsics(), parameters) {}
    RigFrames reference;
    RigFrames current;
};

TEST(RansacPipeline, StereoSequenceRejectsInjectedOutliersAndRepeats) {
    const Parameters parameters;
    PipelineRig rig(parameters);
    std::vector<std::vector<Feature>> runs[2];
    for (auto &run : runs) {
        // Pipeline and generator are both made anew for each run, so the two runs get identical
        // tracks and must give identical statuses. Within a run the pipeline is kept for six
        // steps, which brings any state it carries between calls under the same comparison.
        auto pipeline = RansacPipeline::build(parameters);
        std::mt19937 rng(41);
        for (int step = 0; step < 6; ++step) {
            SCOPED_TRACE(step);
            Eigen::Matrix3d R;
            Eigen::Vector3d t;
            stepMotion(rng, R, t);
            RigTracks tracks = makeRigTracks(rng, 100, R, t);
            const std::set<std::size_t> outliers = injectOutliers(rng, tracks, 10);
            pipeline->rejectOutliers(tracks.reference, tracks.current, tracks.indexMap, rig.reference.frames,
                rig.current.frames, STEREO_PAIRS, nullptr);
            for (std::size_t k = 0; k < tracks.current.size(); ++k) {
                const TrackStatus expected = outliers.count(k) ? TrackStatus::RANSAC : TrackStatus::TRACKED;
                EXPECT_EQ(expected, tracks.current[k].status[0]) << k;
                EXPECT_EQ(expected, tracks.current[k].status[1]) << k;
            }
            EXPECT_EQ(Model::STEREO_PNP, pipeline->lastResult().model);
            // 100 tracks minus the 10 displaced ones.
            EXPECT_EQ(90u, pipeline->lastResult().inlierCount);
            run.push_back(tracks.current);
        }
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (std::size_t step = 0; step < runs[0].size(); ++step) {
        for (std::size_t k = 0; k < runs[0][step].size(); ++k) {
            EXPECT_EQ(runs[0][step][k].status, runs[1][step][k].status);
        }
    }
}

TEST(RansacPipeline, SingleViewTracksGoThroughTheTwoViewCheck) {
    // The essential matrix from the five-point estimator, or from OpenCV.
    for (bool fivePoint : {true, false}) {
        SCOPED_TRACE(fivePoint);
        Parameters parameters;
        parameters.tracker.useOwnRelativePoseRansac = fivePoint;
        PipelineRig rig(parameters);
        auto pipeline = RansacPipeline::build(parameters);
        std::mt19937 rng(42);
        Eigen::Matrix3d R;
        Eigen::Vector3d t;
        stepMotion(rng, R, t);
        // Stretches the step from 0.05 to 0.2. With too little translation a rotation alone can
        // explain the tracks, and the pipeline then reports that model instead.
        t *= 4; // parallax for the essential matrix
        // Every other track is seen by camera 0 only.
        RigTracks tracks = makeRigTracks(rng, 120, R, t, 2);
        pipeline->rejectOutliers(tracks.reference, tracks.current, tracks.indexMap, rig.reference.frames,
            rig.current.frames, STEREO_PAIRS, nullptr);
        for (const Feature &f : tracks.current) {
            EXPECT_EQ(TrackStatus::TRACKED, f.status[0]);
        }
        // The single-camera group is judged last.
        EXPECT_EQ(Model::ESSENTIAL, pipeline->lastResult().model);
        // Half of the 120 tracks are single-view. The result covers that group alone, so it has 60
        // statuses and not 120.
        EXPECT_EQ(60u, pipeline->lastResult().inlierCount);
        EXPECT_EQ(std::vector<TrackStatus>(60, TrackStatus::TRACKED), pipeline->lastResult().statuses);
    }
}

TEST(RansacPipeline, PureRotationSkipsTheEssentialMatrix) {
    const Parameters parameters;
    PipelineRig rig(parameters, 1);
    auto pipeline = RansacPipeline::build(parameters);
    std::mt19937 rng(43);
    // An essential matrix is the product of translation and rotation, so it vanishes when the
    // camera only turns; the rotation has to explain all 50 tracks.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.03, Eigen::Vector3d(0.3, 1, 0).normalized()).toRotationMatrix();
    RigTracks tracks = makeRigTracks(rng, 50, R, Eigen::Vector3d::Zero(), 1); // all single-view
    pipeline->rejectOutliers(tracks.reference, tracks.current, tracks.indexMap, rig.reference.frames,
        rig.current.frames, {}, nullptr);
    EXPECT_EQ(Model::ROTATION, pipeline->lastResult().model);
    EXPECT_EQ(50u, pipeline->lastResult().inlierCount);
    for (const Feature &f : tracks.current) EXPECT_EQ(TrackStatus::TRACKED, f.status[0]);
}

TEST(RansacPipeline, SwitchesAndFallbacks) {
    // Stereo tracks 0..59 with stereo outliers at 3, 13, ...; tracks at odd
    // positions from 60 on are single-view.
    const struct {
        const char *name;
        // With all switches off nothing is judged. PnP with one camera also leaves the tracks
        // alone, while with two cameras it judges the stereo group and, with no two-view check to
        // turn to, the single-view group is rejected entirely. The last case hands the stereo
        // tracks to the two-view check.
        bool pnp, upright, twoView;
        int cameras;
        bool stereoJudged;      // stereo outliers rejected, inliers kept
        bool monoRejected;      // every single-view candidate rejected
        bool untouched;         // no status changes at all
        Model lastModel;
    } cases[] = {
        {"all off", false, false, false, 2, false, false, true, Model::NONE},
        {"two-view off, one camera", true, false, false, 1, false, false, true, Model::NONE},
        {"two-view off", true, false, false, 2, true, true, false, Model::STEREO_PNP},
        {"pnp off, no levelling: two-view on stereo", false, false, true, 2, true, false, false, Model::ROTATION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Parameters parameters;
        parameters.tracker.useAbsolutePoseRansac = c.pnp;
        parameters.tracker.useStereoUpright2pRansac = c.upright;
        parameters.tracker.useEssentialMatrixRansac = c.twoView;
        PipelineRig rig(parameters, c.cameras);
        auto pipeline = RansacPipeline::build(parameters);
        std::mt19937 rng(44);
        const Eigen::Matrix3d R = Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitY()).toRotationMatrix();
        // About 0.003 long, small enough for the pure rotation model to fit, hence ROTATION in the
        // last case.
        const Eigen::Vector3d t(0.002, 0, 0.002);
        RigTracks stereo = makeRigTracks(rng, 60, R, t);
        const std::set<std::size_t> outliers = injectOutliers(rng, stereo, 10);
        RigTracks mono = makeRigTracks(rng, 20, R, t, 1);
        for (std::size_t k = 0; k < mono.reference.size(); ++k) {
            // Pushed before the reference list grows, so the entry equals the position the next
            // track will take: 60 for the first one. Swapping these lines would make each entry
            // one too high.
            stereo.indexMap.push_back(stereo.reference.size());
            stereo.reference.push_back(mono.reference[k]);
            stereo.current.push_back(mono.current[k]);
        }
        // rejectOutliers() changes the current tracks in place, so the untouched cases need a copy
        // to compare with.
        const std::vector<Feature> before = stereo.current;
        // A rig with one camera gets no pairs, since a pair naming camera 1 would point beyond its
        // frames.
        pipeline->rejectOutliers(stereo.reference, stereo.current, stereo.indexMap, rig.reference.frames,
            rig.current.frames, c.cameras == 2 ? STEREO_PAIRS : std::vector<OverlapRect>{}, nullptr);
        EXPECT_EQ(c.lastModel, pipeline->lastResult().model);
        for (std::size_t k = 0; k < stereo.current.size(); ++k) {
            const Feature &f = stereo.current[k];
            if (c.untouched) {
                EXPECT_EQ(before[k].status, f.status) << k;
                continue;
            }
            if (k < 60 && c.stereoJudged) {
                const TrackStatus expected = outliers.count(k) ? TrackStatus::RANSAC : TrackStatus::TRACKED;
                EXPECT_EQ(expected, f.status[0]) << k;
                EXPECT_EQ(expected, f.status[1]) << k;
            }
            if (k >= 60 && c.monoRejected) {
                EXPECT_EQ(TrackStatus::RANSAC, f.status[0]) << k;
                // The view that never existed stays NONE; rejection marks only the view that was
                // judged.
                EXPECT_EQ(TrackStatus::NONE, f.status[1]) << k;
            }
        }
    }
}

TEST(RansacPipeline, FailedEstimationsRejectTheirWholeGroup) {
    const Parameters parameters;
    PipelineRig rig(parameters);
    std::mt19937 rng(45);
    const Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    const Eigen::Vector3d t(0.01, 0, 0);

    // Two stereo candidates: too few for the PnP model.
    {
        auto pipeline = RansacPipeline::build(parameters);
        RigTracks tracks = makeRigTracks(rng, 2, R, t);
        pipeline->rejectOutliers(tracks.reference, tracks.current, tracks.indexMap, rig.reference.frames,
            rig.current.frames, STEREO_PAIRS, nullptr);
        // No track was displaced here. When the estimation fails there is no model to vouch for a
        // track, so both views of both tracks are rejected.
        for (const Feature &f : tracks.current) {
            EXPECT_EQ(TrackStatus::RANSAC, f.status[0]);
            EXPECT_EQ(TrackStatus::RANSAC, f.status[1]);
        }
        EXPECT_EQ(Model::NONE, pipeline->lastResult().model);
    }
    // Two single-view candidates: the essential matrix needs five, the
    // rotation fits both.
    {
        auto pipeline = RansacPipeline::build(parameters);
        RigTracks tracks = makeRigTracks(rng, 2, R, t, 1);
        pipeline->rejectOutliers(tracks.reference, tracks.current, tracks.indexMap, rig.reference.frames,
            rig.current.frames, STEREO_PAIRS, nullptr);
        // A failed essential matrix does not reject the group by itself as long as the rotation
        // fits.
        EXPECT_EQ(Model::ROTATION, pipeline->lastResult().model);
        for (const Feature &f : tracks.current) EXPECT_EQ(TrackStatus::TRACKED, f.status[0]);
    }
}

TEST(RansacPipeline, NonCandidatesAreNeverModified) {
    const Parameters parameters;
    PipelineRig rig(parameters);
    auto pipeline = RansacPipeline::build(parameters);
    std::mt19937 rng(46);
    RigTracks tracks = makeRigTracks(rng, 40, Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.02, 0, 0));
    // Failed views, a track of another camera, and one whose second view
    // failed: it is judged alone, on its first view only.
    tracks.current[1].status = {TrackStatus::FLOW, TrackStatus::FLOW};
    // The second view keeps its status here, but without a usable first view the track is no
    // candidate at all.
    tracks.current[2].status[0] = TrackStatus::CULLED;
    tracks.current[3].camera = {5, -1};
    tracks.current[4].status[1] = TrackStatus::EPIPOLAR;
    const std::vector<Feature> before = tracks.current;
    pipeline->rejectOutliers(tracks.reference, tracks.current, tracks.indexMap, rig.reference.frames,
        rig.current.frames, STEREO_PAIRS, nullptr);
    // Whole status lists are compared, covering both views. For track 4 only the second view is
    // checked, as its first may be judged.
    for (std::size_t k : {1u, 2u, 3u}) EXPECT_EQ(before[k].status, tracks.current[k].status) << k;
    EXPECT_EQ(TrackStatus::EPIPOLAR, tracks.current[4].status[1]);
}

TEST(RansacPipeline, InconsistentIndicesThrow) {
    const Parameters parameters;
    PipelineRig rig(parameters);
    std::mt19937 rng(47);
    const RigTracks good = makeRigTracks(rng, 10, Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.02, 0, 0));
    const std::vector<OverlapRect> pairBeyondFrames = {{0, 2, 0, 0, 640, 480}};
    const struct {
        const char *name;
        std::vector<std::uint64_t> indexMap;
        // Held by reference so that the address test in the loop can recognise pairBeyondFrames; a
        // copied vector would have its data elsewhere and never match.
        const std::vector<OverlapRect> &pairs;
        int currentCameras;
    } cases[] = {
        {"entry beyond the current tracks", {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}, STEREO_PAIRS, 2},
        {"map shorter than the reference tracks", {0, 1, 2}, STEREO_PAIRS, 2},
        {"pair beyond the frames", good.indexMap, pairBeyondFrames, 2},
    };
    // Ten tracks allow entries 0 to 9, so a final 10 is one too far; three entries leave reference
    // tracks 3 to 9 without one; camera 2 does not exist beside cameras 0 and 1.
    for (const auto &c : cases) {
        auto pipeline = RansacPipeline::build(parameters);
        RigTracks tracks = good;
        if (c.pairs.data() == pairBeyondFrames.data()) {
            // Puts the tracks on cameras 0 and 2 so that they match the pair under test.
            for (Feature &f : tracks.current) f.camera = {0, 2};
        }
        EXPECT_THROW(pipeline->rejectOutliers(tracks.reference, tracks.current, c.indexMap, rig.reference.frames,
                         rig.current.frames, c.pairs, nullptr),
            std::out_of_range)
            << c.name;
    }
}

} // namespace
