/*
 * Checks OpticalFlowPass and checkEpipolarConsistency on frames of a synthetic PlaneScene, whose
 * transfer function gives the true position of a point in another view. In the pass tests, source
 * points go through a recording predictor into the flow, which fills target points and statuses;
 * these, the recorded predictions and the errors raised are then examined. The epipolar test runs
 * no flow and takes its matches straight from transfer. Pyramids must exist on both frames before
 * a pass, so Fixture builds them up front.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "parameters/parameters.hpp"
#include "tests/tracker/frame_test_util.hpp"
#include "tests/tracker/tracker_scene.hpp"
#include "tracker/epipolar_check.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"

namespace {

using kelvaro::odometry::FrameVisualization;
using kelvaro::odometry::Parameters;
using kelvaro::testing::messageOf;
using kelvaro::testing::PlaneScene;
using kelvaro::tracker::Feature;
using kelvaro::tracker::FlowPredictor;
using kelvaro::tracker::Frame;
using kelvaro::tracker::FrameImpl;
using kelvaro::tracker::OpticalFlow;
using kelvaro::tracker::OpticalFlowPass;
using Points = std::vector<Feature::Point>;

// Two frame sets of a stereo pair with built pyramids.
struct Fixture {
    // Tests change these between passes. Each pass gets a pointer to the tracker part, so a new
    // setting takes effect on the next run, while the pyramid factory and the flow were built from
    // the values at construction.
    Parameters parameters;
    PlaneScene scene{2, 2};
    std::shared_ptr<kelvaro::tracker::FrameSet> previous, current;
    std::unique_ptr<kelvaro::tracker::ImagePyramid::Factory> pyramids;
    std::unique_ptr<OpticalFlow> flow;

    Fixture() {
        previous = scene.frameSet(0, parameters);
        current = scene.frameSet(1, parameters);
        pyramids = kelvaro::tracker::ImagePyramid::Factory::build(parameters.tracker);
        for (auto *set : {previous.get(), current.get()}) {
            for (auto &frame : set->frames) frame->ensurePyramid(*pyramids);
        }
        flow = OpticalFlow::build(parameters.tracker);
    }
    // Step 0 selects the previous set and other values the current one. The pointer does not own
    // the frame; the fixture's sets keep it alive.
    FrameImpl *frame(int step, int camera) const {
        return (step == 0 ? previous : current)->frames[static_cast<std::size_t>(camera)].get();
    }
};

// Records the predictor's arguments and predicts the true motion.
struct Predictor {
    const PlaneScene *scene;
    int calls = 0;
    int temporal = -1;
    // The returned function captures this object by pointer, so the Predictor must stay alive and
    // in place for as long as the function is used.
    FlowPredictor function() {
        return [this](const Points &points, const std::vector<int> &, const Frame &, const Frame &, int t, int,
                   Points &out) {
            ++calls;
            temporal = t;
            // Writes one prediction per input point in the same order, so that index i keeps
            // matching the source point and its id.
            out.clear();
            for (const auto &p : points) {
                // The frames passed in are ignored: the motion is always that of camera 0 from
                // step 0 to step 1, which is the truth only for a pass between those two frames.
                const Eigen::Vector2d q = scene->transfer(0, 0, 1, 0, Eigen::Vector2d(p.x, p.y));
                out.push_back({static_cast<float>(q.x()), static_cast<float>(q.y())});
            }
        };
    }
};

// Covers when predictions are made and under which camera they are recorded. In these cases
// recording happens only where the display mode equals the pass kind and prediction is on.
TEST(OpticalFlowPass, PredictsRecordsAndFlows) {
    Fixture f;
    Predictor recorder{&f.scene};
    const FlowPredictor predictor = recorder.function();
    const Points source = {{200, 150}, {400, 250}};
    // Parallel to source: id 9 belongs to the point at (400, 250).
    const std::vector<int> ids = {5, 9};
    const struct {
        int mode, kind;
        int recordedCamera; // -1 none
        bool predict;
    } cases[] = {
        {1, 1, 0, true},   // temporal predictions go to the source frame's camera
        {2, 2, 1, true},   // stereo predictions to the target frame's camera
        {1, 2, -1, true},
        {0, 1, -1, true},
        {1, 1, -1, false}, // no prediction, nothing to record
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " kind " << c.kind);
        f.parameters.tracker.displayOpticalFlow = c.mode;
        f.parameters.tracker.useOpticalFlowPrediction = c.predict;
        FrameVisualization visualization;
        // The caller must provide one map per camera; the pass does not add missing ones, as the
        // Failures test shows.
        visualization.flowPredictions.resize(2);
        Points target;
        std::vector<int> status;
        // The recorder is shared by the cases, so its count has to start from zero in each.
        recorder.calls = 0;
        // The stereo kind is recorded under the target frame's camera, so that
        // case flows from camera 0 into camera 1 of the same step.
        FrameImpl *to = c.kind == 2 ? f.frame(0, 1) : f.frame(1, 0);
        OpticalFlowPass pass{source, target, ids, status, f.frame(0, 0), to, 1, 0, *f.flow, &predictor,
            &f.parameters.tracker, c.kind, &visualization};
        pass.run();
        EXPECT_EQ(c.predict ? 1 : 0, recorder.calls);
        EXPECT_EQ(2u, status.size());
        // A recordedCamera of -1 equals neither index, so both maps must then be empty.
        for (int camera = 0; camera < 2; ++camera) {
            EXPECT_EQ(camera == c.recordedCamera ? 2u : 0u, visualization.flowPredictions[camera].size());
        }
        // The maps are keyed by track id rather than by position in source.
        if (c.recordedCamera >= 0) EXPECT_EQ(1u, visualization.flowPredictions[c.recordedCamera].count(9));
        // Positions are checked for the temporal kind only, where transfer from step 0 to step 1
        // is the truth. This includes the case without prediction, in which the flow has to find
        // the motion unaided.
        if (c.kind == 1) {
            for (std::size_t i = 0; i < source.size(); ++i) {
                const Eigen::Vector2d truth = f.scene.transfer(0, 0, 1, 0, Eigen::Vector2d(source[i].x, source[i].y));
                EXPECT_EQ(1, status[i]);
                EXPECT_NEAR(truth.x(), target[i].x, 0.15);
                EXPECT_NEAR(truth.y(), target[i].y, 0.15);
            }
        }
    }
}

// The order of the checks matters: the first ones need the pyramids that the last ones remove, and
// the display mode set on the way stays on.
TEST(OpticalFlowPass, Failures) {
    Fixture f;
    Predictor recorder{&f.scene};
    const FlowPredictor predictor = recorder.function();
    const FlowPredictor empty;
    const Points source = {{200, 150}};
    const std::vector<int> ids = {1};
    Points target;
    std::vector<int> status;
    const auto run = [&](FrameImpl *from, FrameImpl *to, const FlowPredictor *p, FrameVisualization *v) {
        OpticalFlowPass pass{source, target, ids, status, from, to, 1, 0, *f.flow, p, &f.parameters.tracker, 1, v};
        pass.run();
    };
    // An empty function and a null pointer must fail alike. Both lines rely on prediction being on
    // in the default parameters, as the predictor is not called otherwise.
    EXPECT_THROW(run(f.frame(0, 0), f.frame(1, 0), &empty, nullptr), std::bad_function_call);
    EXPECT_THROW(run(f.frame(0, 0), f.frame(1, 0), nullptr, nullptr), std::bad_function_call);

    // Too few per-camera prediction maps for the recorded camera.
    f.parameters.tracker.displayOpticalFlow = 1;
    // The prediction maps are not resized here, so there is no slot for camera 0.
    FrameVisualization small;
    EXPECT_THROW(run(f.frame(0, 0), f.frame(1, 0), &predictor, &small), std::out_of_range);

    // Missing pyramids: the source is checked first.
    f.frame(0, 0)->pyramid.reset();
    // With both pyramids gone, the error tells which frame is examined first.
    f.frame(1, 0)->pyramid.reset();
    EXPECT_EQ("Kelvaro error: x:95", messageOf([&] { run(f.frame(0, 0), f.frame(1, 0), &predictor, nullptr); }));
    // Restoring the source alone leaves the target as the only frame without a pyramid, which
    // gives the second message.
    f.frame(0, 0)->ensurePyramid(*f.pyramids);
    EXPECT_EQ("Kelvaro error: x:96", messageOf([&] { run(f.frame(0, 0), f.frame(1, 0), &predictor, nullptr); }));
}

TEST(EpipolarCheck, RejectsStereoPairsOffTheirCurve) {
    Fixture f;
    const FrameImpl &first = *f.frame(1, 0);
    const FrameImpl &second = *f.frame(1, 1);
    // True matches, and the same matches moved 4 pixels off the epipolar
    // line (the bound is 5 / 720 of the 400-pixel side: 2.78 pixels).
    Points firstPoints, secondPoints;
    for (const Eigen::Vector2d p : {Eigen::Vector2d(100, 100), Eigen::Vector2d(300, 250), Eigen::Vector2d(500, 300)}) {
        // The pair belongs to step 1, matching the two frames above: camera 0 is the first view
        // and camera 1 the second.
        const Eigen::Vector2d q = f.scene.transfer(1, 0, 1, 1, p);
        firstPoints.push_back({static_cast<float>(p.x()), static_cast<float>(p.y())});
        secondPoints.push_back({static_cast<float>(q.x()), static_cast<float>(q.y())});
    }
    // Must be taken before the loop, which appends to the same vector; testing against the growing
    // size would never end. Afterwards indices 0 to 2 are true pairs and 3 to 5 their shifted
    // copies.
    const std::size_t good = firstPoints.size();
    for (std::size_t i = 0; i < good; ++i) {
        firstPoints.push_back(firstPoints[i]);
        secondPoints.push_back({secondPoints[i].x, secondPoints[i].y + 4.0f});
    }
    // The expected values show the rules: 7 marks a rejected view, first views with status 1 or 2
    // are checked, and a pair whose first view has status 3 is left as it was.
    const struct {
        const char *name;
        float threshold;
        bool keepFirst;
        int firstStatusOfBadOnes; // input status of the first views of the bad pairs
        int expectedFirst, expectedSecond;
        bool recorded;
    } cases[] = {
        {"check off", 0.0f, false, 1, 1, 1, false},
        {"both views rejected", 5.0f, false, 1, 7, 7, true},
        {"first view kept", 5.0f, true, 1, 1, 7, true},
        {"untracked first views are not checked", 5.0f, false, 3, 3, 1, false},
        {"promoted views are checked", 5.0f, false, 2, 7, 7, true},
        {"a wider bound accepts them", 20.0f, false, 1, 1, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A threshold of 0 turns the check off instead of demanding an exact match. At 20 the
        // bound is 20 / 720 * 400 = 11.1 pixels, so the 4-pixel shift passes.
        f.parameters.tracker.stereoEpipolarThreshold = c.threshold;
        f.parameters.tracker.displayStereoEpipolarCurves = 3;
        // The check changes the statuses in place, so each case starts from new ones.
        std::vector<int> firstStatus(2 * good, 1), secondStatus(2 * good, 1);
        for (std::size_t i = good; i < 2 * good; ++i) firstStatus[i] = c.firstStatusOfBadOnes;
        Points curve;
        FrameVisualization visualization;
        kelvaro::tracker::checkEpipolarConsistency(firstPoints, secondPoints, first, second, firstStatus,
            secondStatus, curve, f.parameters, c.keepFirst, &visualization);
        // The true pairs must keep status 1 in all cases; only the shifted copy at good + i may
        // change.
        for (std::size_t i = 0; i < good; ++i) {
            EXPECT_EQ(1, firstStatus[i]);
            EXPECT_EQ(1, secondStatus[i]);
            EXPECT_EQ(c.expectedFirst, firstStatus[good + i]);
            EXPECT_EQ(c.expectedSecond, secondStatus[good + i]);
        }
        // Each rejected pair leaves one entry in all three lists, also when its first view is
        // kept.
        const std::size_t recorded = c.recorded ? good : 0;
        EXPECT_EQ(recorded, visualization.epipolarFailureFirstPoints.size());
        EXPECT_EQ(recorded, visualization.epipolarFailureSecondPoints.size());
        // A mismatch here ends the test at once, before the loop looks into the curves.
        ASSERT_EQ(recorded, visualization.epipolarFailureCurves.size());
        for (const auto &failedCurve : visualization.epipolarFailureCurves) EXPECT_FALSE(failedCurve.empty());
    }
}

} // namespace
