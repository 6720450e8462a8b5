/*
 * Tracks points between two rendered views of one noise texture, where the true displacement is
 * known, and compares positions and statuses with it. Each test builds one pyramid per view and a
 * flow from the same parameters, then calls track(), which fills the target and status lists with
 * one entry per source point. When a guess is in use, target is read as well as written. A flow
 * can carry a threshold from call to call, so its history matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.hpp"
#include "tests/tracker/synthetic_scene.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"

namespace {

using kelvaro::odometry::ParametersTracker;
using kelvaro::tracker::Feature;
using kelvaro::tracker::ImagePyramid;
using kelvaro::tracker::OpticalFlow;
using kelvaro::tracker::TrackStatus;
using Points = std::vector<Feature::Point>;

constexpr int TRACKED = static_cast<int>(TrackStatus::TRACKED);
constexpr int FLOW = static_cast<int>(TrackStatus::FLOW);
constexpr int FLOW_RANGE = static_cast<int>(TrackStatus::FLOW_RANGE);

// The flow's input as the pyramid builder of the tracker makes it.
class TestPyramid : public ImagePyramid {
public:
    TestPyramid(const cv::Mat &image, const ParametersTracker &p) {
        // The window size must be the one the flow uses, since the border around each level is
        // made wide enough for it. The last argument lets OpenCV use the input's memory for level
        // 0 instead of copying it, where its borders allow.
        cv::buildOpticalFlowPyramid(image, pyramid, cv::Size(p.opticalFlowWindow, p.opticalFlowWindow),
            p.opticalFlowPyramidLevels, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    }
    const std::vector<cv::Mat> &levels() const override { return pyramid; }
    std::vector<cv::Mat> pyramid;
};

class EmptyPyramid : public ImagePyramid {
public:
    const std::vector<cv::Mat> &levels() const override { return none; }
    std::vector<cv::Mat> none;
};

// A texture and the same texture moved by (dx, dy).
struct ShiftedPair {
    cv::Mat first, second;
    ShiftedPair(int width, int height, double dx, double dy, unsigned seed = 3) {
        using namespace kelvaro::testing;
        // Leaves a 20 pixel margin of texture on every side of the view, enough for the shifts
        // used here, at most 6 pixels along an axis.
        const cv::Mat texture = makeNoiseTexture(width + 40, height + 40, seed);
        first = renderHomographyView(texture, translation(-20, -20), width, height);
        second = renderHomographyView(texture, translation(-20 + dx, -20 + dy), width, height);
    }
};

Points grid(float x0, float y0, float x1, float y1, float step) {
    Points points;
    // Both ends are included and points run row by row: 40 to 280 by 40 to 200 in steps of 20
    // gives 13 x 9 = 117.
    for (float y = y0; y <= y1; y += step) {
        for (float x = x0; x <= x1; x += step) points.push_back({x, y});
    }
    return points;
}

TEST(OpticalFlow, FollowsAKnownShift) {
    const double dx = 3.4, dy = -2.3;
    ShiftedPair images(320, 240, dx, dy);
    ParametersTracker p;
    TestPyramid from(images.first, p), to(images.second, p);
    auto flow = OpticalFlow::build(p);
    const Points source = grid(40, 40, 280, 200, 20);
    for (bool guess : {false, true}) {
        SCOPED_TRACE(guess ? "from a guess" : "from the source points");
        Points target;
        if (guess) {
            // The guess is wrong by 0.9 and 0.8 pixels, more than the tolerance of 0.15, so
            // returning it unrefined would fail.
            for (const auto &s : source) target.push_back({s.x + 2.5f, s.y - 1.5f});
        }
        std::vector<int> status;
        flow->track(from, to, source, target, status, guess, -1);
        ASSERT_EQ(source.size(), target.size());
        ASSERT_EQ(source.size(), status.size());
        for (std::size_t i = 0; i < source.size(); ++i) {
            EXPECT_EQ(TRACKED, status[i]);
            EXPECT_NEAR(source[i].x + dx, target[i].x, 0.15);
            EXPECT_NEAR(source[i].y + dy, target[i].y, 0.15);
        }
    }
}

TEST(OpticalFlow, PointsEndingOutsideTheImageAreOutOfRange) {
    ShiftedPair images(200, 150, 6.0, 5.0);
    ParametersTracker p;
    TestPyramid from(images.first, p), to(images.second, p);
    auto flow = OpticalFlow::build(p);
    // Near the right and bottom edges the true position lies outside; NaN
    // and far-off guesses must never come back as tracked.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Points source = {{196.0f, 70.0f}, {100.0f, 147.0f}, {100.0f, 70.0f}, {100.0f, 70.0f}, {60.0f, 60.0f}};
    // The first two guesses are the true positions: 196 + 6 = 202 is past the width of 200, and
    // 147 + 5 = 152 past the height of 150. The third, (106, 75), lies inside and must track even
    // in the company of the bad ones.
    Points target = {{202.0f, 75.0f}, {106.0f, 152.0f}, {106.0f, 75.0f}, {nan, nan}, {1e30f, -1e30f}};
    std::vector<int> status;
    flow->track(from, to, source, target, status, true, -1);
    ASSERT_EQ(5u, status.size());
    EXPECT_EQ(FLOW_RANGE, status[0]);
    EXPECT_EQ(FLOW_RANGE, status[1]);
    EXPECT_EQ(TRACKED, status[2]);
    EXPECT_NE(TRACKED, status[3]);
    EXPECT_NE(TRACKED, status[4]);
    for (int s : status) EXPECT_TRUE(s == TRACKED || s == FLOW || s == FLOW_RANGE);
}

TEST(OpticalFlow, EmptyAndInconsistentInput) {
    ShiftedPair images(100, 80, 1, 1);
    ParametersTracker p;
    TestPyramid from(images.first, p), to(images.second, p);
    auto flow = OpticalFlow::build(p);
    Points target = {{1, 1}};
    // Leftovers of other lengths go in to show that both lists are emptied. One guess for zero
    // sources is not treated as a mismatch.
    std::vector<int> status = {7, 7};
    flow->track(from, to, {}, target, status, true, -1);
    EXPECT_TRUE(target.empty());
    EXPECT_TRUE(status.empty());

    // A guess list of another length than the source list is refused.
    const Points source = {{50, 40}, {60, 40}};
    target = {{50, 40}};
    EXPECT_THROW(flow->track(from, to, source, target, status, true, -1), std::runtime_error);

    EmptyPyramid empty;
    // With no guess in use the length of target does not matter, which leaves the missing levels
    // as the cause of the throw.
    EXPECT_THROW(flow->track(from, empty, source, target, status, false, -1), std::out_of_range);
}

// Without a pyramid one iteration cannot converge on a shift of several
// pixels; the override applies to its own call only.
TEST(OpticalFlow, IterationOverrideAppliesToOneCall) {
    ShiftedPair images(320, 240, 3.3, 2.1);
    ParametersTracker p;
    // Only level 0 remains, so the shift of about 3.9 pixels has to be found in one search at full
    // resolution.
    p.opticalFlowPyramidLevels = 0;
    p.opticalFlowWindow = 21;
    TestPyramid from(images.first, p), to(images.second, p);
    auto flow = OpticalFlow::build(p);
    const Points source = grid(60, 60, 260, 180, 40);
    const auto worstError = [&](int iterationOverride) {
        Points target;
        std::vector<int> status;
        flow->track(from, to, source, target, status, false, iterationOverride);
        double worst = 0;
        for (std::size_t i = 0; i < source.size(); ++i) {
            // Distance between the found and the true displacement. Statuses are ignored, so a
            // lost point counts too.
            worst = std::max(worst, std::hypot(target[i].x - source[i].x - 3.3, target[i].y - source[i].y - 2.1));
        }
        return worst;
    };
    const double configured = worstError(-1);
    EXPECT_LT(configured, 0.15);
    // 0 and -1 both select the configured iteration count, and identical input gives identical
    // results, so exact equality holds. The last call shows that the override of 1 was not kept.
    EXPECT_EQ(configured, worstError(0));
    EXPECT_GT(worstError(1), 0.5);
    EXPECT_EQ(configured, worstError(-1));
}

// All points tracked raises the adaptive eigenvalue threshold every call until
// the flow starts refusing points; a fixed threshold keeps tracking them.
TEST(OpticalFlow, AdaptiveEigenvalueThresholdRisesWhileEverythingIsTracked) {
    ShiftedPair images(320, 240, 1.5, 0.5);
    for (bool adaptive : {false, true}) {
        SCOPED_TRACE(adaptive ? "adaptive" : "fixed");
        ParametersTracker p;
        p.adaptiveOpticalFlowMinEigenvalue = adaptive;
        TestPyramid from(images.first, p), to(images.second, p);
        // Built inside the loop because the adaptive threshold lives on in the flow between calls.
        auto flow = OpticalFlow::build(p);
        const Points source = grid(40, 40, 280, 200, 30);
        int firstLoss = -1;
        for (int call = 0; call < 120 && firstLoss < 0; ++call) {
            Points target;
            std::vector<int> status;
            flow->track(from, to, source, target, status, false, -1);
            for (int s : status) {
                if (s != TRACKED) firstLoss = call;
            }
        }
        // In the adaptive case call 0 must still track everything; the first loss has to come
        // later, within the 120 calls allowed.
        if (adaptive) {
            EXPECT_GT(firstLoss, 0);
        } else {
            EXPECT_EQ(-1, firstLoss);
        }
    }
}

} // namespace
