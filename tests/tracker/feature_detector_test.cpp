#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "support/camera_rig.hpp"
#include "support/room_scene.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/bitmap.hpp"

namespace {

using kelvaro::odometry::FrameVisualization;
using kelvaro::odometry::ParametersTracker;
using kelvaro::tracker::Feature;
using kelvaro::tracker::FeatureDetector;
using Points = std::vector<Feature::Point>;

// Grey background with bright squares, slightly blurred so that corner
// scores have no exact ties (non-maximum suppression drops tied neighbours).
cv::Mat squares(int width, int height, int background, int foreground, int step = 16, int side = 6) {
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(background));
    for (int y = step / 2; y + side < height; y += step) {
        for (int x = step / 2; x + side < width; x += step) {
            image(cv::Rect(x, y, side, side)).setTo(foreground);
        }
    }
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.0);
    return image;
}

std::unique_ptr<kelvaro::util::Bitmap> bitmapOf(cv::Mat &image) {
    return kelvaro::util::Bitmap::createReference(image);
}

float minDistance(const Points &points) {
    float best = INFINITY;
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            best = std::min(best, std::hypot(points[i].x - points[j].x, points[i].y - points[j].y));
        }
    }
    return best;
}

TEST(FeatureDetector, BuildsByExactName) {
    ParametersTracker p;
    for (const char *name : {"FAST", "GFTT"}) {
        p.featureDetector = name;
        EXPECT_NE(nullptr, FeatureDetector::build(64, 48, p, nullptr, 0));
    }
    for (const char *name : {"fast", "Gftt", "", "ORB"}) {
        SCOPED_TRACE(name);
        p.featureDetector = name;
        try {
            FeatureDetector::build(64, 48, p, nullptr, 0);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string("Kelvaro error: invalid feature detector ") + name, e.what());
        }
    }
}

TEST(FeatureDetector, RejectsSizesItWasNotBuiltFor) {
    ParametersTracker p;
    EXPECT_THROW(FeatureDetector::build(0, 48, p, nullptr, 0), std::runtime_error);
    cv::Mat wrongMask(10, 10, CV_8UC1, cv::Scalar(1));
    EXPECT_THROW(FeatureDetector::build(64, 48, p, &wrongMask, 0), std::runtime_error);
    auto detector = FeatureDetector::build(64, 48, p, nullptr, 0);
    cv::Mat image = squares(48, 64, 50, 200);
    auto bitmap = bitmapOf(image);
    Points points;
    EXPECT_THROW(detector->detect(*bitmap, points, {}, 0, nullptr), std::runtime_error);
}

// The working mask, as exported to the visualisation, around existing points.
TEST(FeatureDetector, MaskAroundExistingPoints) {
    ParametersTracker p;
    p.displayFeatureDetectionMask = true;
    const int w = 40, h = 30;
    const struct {
        const char *name;
        Points existing;
        int radius;
        cv::Rect zeroed; // empty: nothing masked
    } cases[] = {
        {"half-open square", {{5.7f, 5.2f}}, 3, cv::Rect(2, 2, 6, 6)},
        {"radius 0 masks nothing", {{5.7f, 5.2f}}, 0, cv::Rect()},
        {"x = 0 masks nothing", {{0.0f, 10.0f}}, 3, cv::Rect()},
        {"y = 0 masks nothing", {{10.0f, 0.0f}}, 3, cv::Rect()},
        {"outside masks nothing", {{-4.0f, 10.0f}, {40.0f, 10.0f}, {10.0f, 31.0f}}, 3, cv::Rect()},
        {"NaN masks nothing", {{NAN, 10.0f}}, 3, cv::Rect()},
        {"clipped at the far corner", {{39.5f, 29.5f}}, 5, cv::Rect(34, 24, 5, 5)},
        {"huge radius stays inside", {{20.0f, 15.0f}}, 2000000000, cv::Rect(0, 0, 39, 29)},
    };
    cv::Mat image(h, w, CV_8UC1, cv::Scalar(0));
    auto bitmap = bitmapOf(image);
    for (const char *kind : {"FAST", "GFTT"}) {
        p.featureDetector = kind;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(kind) + ": " + c.name);
            auto detector = FeatureDetector::build(w, h, p, nullptr, 1);
            FrameVisualization visualization;
            visualization.detectionMasks.resize(2);
            Points points;
            detector->detect(*bitmap, points, c.existing, c.radius, &visualization);
            const cv::Mat &mask = visualization.detectionMasks[1];
            ASSERT_EQ(h, mask.rows);
            ASSERT_EQ(w, mask.cols);
            cv::Mat expected(h, w, CV_8UC1, cv::Scalar(1));
            if (!c.zeroed.empty()) expected(c.zeroed).setTo(0);
            EXPECT_EQ(0, cv::countNonZero(mask != expected));
        }
    }
}

TEST(FeatureDetector, MaskExportNeedsASlotForTheCamera) {
    ParametersTracker p;
    p.displayFeatureDetectionMask = true;
    auto detector = FeatureDetector::build(40, 30, p, nullptr, 3);
    cv::Mat image(30, 40, CV_8UC1, cv::Scalar(0));
    auto bitmap = bitmapOf(image);
    FrameVisualization visualization;
    visualization.detectionMasks.resize(3);
    Points points;
    EXPECT_THROW(detector->detect(*bitmap, points, {}, 0, &visualization), std::out_of_range);
}

TEST(FeatureDetector, FastBudgetAndSpacing) {
    cv::Mat image = squares(160, 120, 60, 200);
    auto bitmap = bitmapOf(image);
    const struct {
        int maxTracks, radius;
        std::size_t expectedCount; // 0: just at most the budget
        float minSpacing;
    } cases[] = {
        {200, 0, 200, 0},   // budget reached, no spacing applied
        {10, 0, 10, 0},
        {1000, 12, 0, 12},  // spacing limits the count
        {0, 0, 1, 0},       // a budget of 0 still keeps the strongest point
        {-5, 4, 1, 0},
    };
    ParametersTracker p;
    Points points;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "maxTracks " << c.maxTracks << " radius " << c.radius);
        p.maxTracks = c.maxTracks;
        auto detector = FeatureDetector::build(160, 120, p, nullptr, 0);
        detector->detect(*bitmap, points, {}, c.radius, nullptr);
        if (c.expectedCount > 0) {
            EXPECT_EQ(c.expectedCount, points.size());
        } else {
            EXPECT_GT(points.size(), 10u);
        }
        if (c.minSpacing > 0) EXPECT_GE(minDistance(points), c.minSpacing);
    }
}

TEST(FeatureDetector, NoDetectionsNearExistingPointsOrInTheBaseMask) {
    cv::Mat image = squares(160, 120, 60, 200);
    auto bitmap = bitmapOf(image);
    cv::Mat mask(120, 160, CV_8UC1, cv::Scalar(1));
    mask(cv::Rect(0, 0, 80, 120)).setTo(0); // left half excluded
    for (const char *kind : {"FAST", "GFTT"}) {
        SCOPED_TRACE(kind);
        ParametersTracker p;
        p.featureDetector = kind;
        auto detector = FeatureDetector::build(160, 120, p, &mask, 0);
        const Points existing = {{120.0f, 60.0f}};
        Points points;
        detector->detect(*bitmap, points, existing, 20, nullptr);
        ASSERT_FALSE(points.empty());
        for (const Feature::Point &q : points) {
            EXPECT_GE(q.x, 80.0f);
            const bool nearExisting = std::fabs(q.x - 120.0f) < 19 && std::fabs(q.y - 60.0f) < 19;
            EXPECT_FALSE(nearExisting) << q.x << "," << q.y;
        }
    }
}

// FAST runs only where the mask leaves pixels open; the corners, their order
// and the thinning must be those of FAST on the whole image under the mask.
// Sizes off the detector's internal grid, points near borders and a base mask
// with a hole at odd coordinates.
TEST(FeatureDetector, FastUnderTheMaskEqualsFastOnTheWholeImage) {
    const struct {
        int width, height, radius;
        bool baseMask;
        std::size_t existingCount;
    } cases[] = {
        {160, 120, 0, false, 0},
        {173, 101, 5, false, 60},
        {173, 101, 9, true, 25},
        {64, 37, 3, true, 200},
        {200, 150, 30, true, 8},
        // Nothing to mask: one pass over the image; with a wide radius the
        // thinning reads past the strongest few hundred corners.
        {160, 120, 7, false, 0},
        {320, 240, 40, false, 0},
        // A base mask but no points (a second camera's first detection).
        {173, 101, 5, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " radius " << c.radius);
        cv::Mat image(c.height, c.width, CV_8UC1);
        cv::RNG rng(c.width * 7 + c.height);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(image, image, cv::Size(3, 3), 0.8);
        auto bitmap = bitmapOf(image);
        cv::Mat base(c.height, c.width, CV_8UC1, cv::Scalar(1));
        if (c.baseMask) base(cv::Rect(c.width / 3 + 1, 5, c.width / 3, c.height - 13)).setTo(0);
        Points existing;
        for (std::size_t i = 0; i < c.existingCount; ++i) {
            existing.push_back({rng.uniform(-2.0f, c.width + 2.0f), rng.uniform(-2.0f, c.height + 2.0f)});
        }
        // The whole-image reference: FAST, masked, strongest first in scan
        // order, thinned greedily to the radius and the budget.
        cv::Mat mask = base.clone();
        for (const Feature::Point &q : existing) {
            if (!(0 < q.x && q.x < c.width && 0 < q.y && q.y < c.height) || c.radius <= 0) continue;
            const int x = static_cast<int>(q.x);
            const int y = static_cast<int>(q.y);
            const int r0 = std::max(y - c.radius, 0), r1 = std::min(y + c.radius, c.height - 1);
            const int c0 = std::max(x - c.radius, 0), c1 = std::min(x + c.radius, c.width - 1);
            if (r0 < r1 && c0 < c1) mask(cv::Range(r0, r1), cv::Range(c0, c1)).setTo(0);
        }
        ParametersTracker p;
        p.maxTracks = 150;
        std::vector<cv::KeyPoint> corners;
        cv::FAST(image, corners, p.fastThreshold, true);
        Points expected;
        std::stable_sort(corners.begin(), corners.end(),
            [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
        const float r2 = static_cast<float>(c.radius * c.radius);
        for (const cv::KeyPoint &k : corners) {
            if (!mask.at<unsigned char>(static_cast<int>(k.pt.y), static_cast<int>(k.pt.x))) continue;
            bool close = false;
            for (const Feature::Point &e : expected) {
                close = close || (e.x - k.pt.x) * (e.x - k.pt.x) + (e.y - k.pt.y) * (e.y - k.pt.y) < r2;
            }
            if (!close) expected.push_back({k.pt.x, k.pt.y});
            if (expected.size() >= 150u) break;
        }
        ASSERT_GT(expected.size(), 3u);

        auto detector = FeatureDetector::build(c.width, c.height, p, &base, 0);
        Points points;
        for (int repeat = 0; repeat < 2; ++repeat) { // the second call reuses the working mask
            detector->detect(*bitmap, points, existing, c.radius, nullptr);
            ASSERT_EQ(expected.size(), points.size());
            for (std::size_t i = 0; i < points.size(); ++i) {
                EXPECT_EQ(expected[i].x, points[i].x) << i;
                EXPECT_EQ(expected[i].y, points[i].y) << i;
            }
        }
    }
}

TEST(FeatureDetector, GfttRespectsBudgetAndScaledMinimumDistance) {
    cv::Mat image = squares(720, 360, 60, 200, 12, 5);
    auto bitmap = bitmapOf(image);
    ParametersTracker p;
    p.featureDetector = "GFTT";
    p.maxTracks = 40;
    p.gfttMinDistance = 30; // for a 720-pixel side: 15 pixels here
    auto detector = FeatureDetector::build(720, 360, p, nullptr, 0);
    Points points;
    detector->detect(*bitmap, points, {}, 0, nullptr);
    EXPECT_EQ(40u, points.size());
    EXPECT_GE(minDistance(points), 15.0f);
}

// Blurred corners of contrast 14 need a FAST threshold of 8 or less; the adaptive
// threshold gets there after nine frames without corners (10 * 1.02^-9 =
// 8.37).
TEST(FeatureDetector, AdaptiveFastThresholdFindsLowContrastCorners) {
    cv::Mat image = squares(96, 96, 100, 114);
    auto bitmap = bitmapOf(image);
    for (bool adaptive : {false, true}) {
        SCOPED_TRACE(adaptive ? "adaptive" : "fixed");
        ParametersTracker p;
        p.adaptiveFastThreshold = adaptive;
        auto detector = FeatureDetector::build(96, 96, p, nullptr, 0);
        int firstCallWithCorners = -1;
        Points points;
        for (int call = 0; call < 15 && firstCallWithCorners < 0; ++call) {
            detector->detect(*bitmap, points, {}, 0, nullptr);
            if (!points.empty()) firstCallWithCorners = call;
        }
        EXPECT_EQ(adaptive ? 9 : -1, firstCallWithCorners);
    }
}

namespace strong_pass_test {

constexpr int kFactor = 4;

// A grey room wall as a camera sees it, looking along world x.
cv::Mat roomView(int width, int height) {
    kelvaro::test::PinholeIntrinsics intrinsics;
    intrinsics.width = width;
    intrinsics.height = height;
    intrinsics.focalLength = 0.6 * width;
    intrinsics.principalPointX = 0.5 * (width - 1);
    intrinsics.principalPointY = 0.5 * (height - 1);
    Eigen::Matrix3d cameraToWorld;
    cameraToWorld << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    const kelvaro::test::RoomScene room;
    return room.render(intrinsics, cameraToWorld, Eigen::Vector3d(-1.0, 0.3, 1.4));
}

// Many faint blurred squares (corners below the strong cut) and a few bright
// ones: the strongest corners alone do not fill a budget of more than a few.
cv::Mat faintSquares() {
    cv::Mat image = squares(160, 120, 100, 122);
    for (int i = 0; i < 3; ++i) image(cv::Rect(24 + 48 * i, 40, 6, 6)).setTo(250);
    cv::GaussianBlur(image, image, cv::Size(3, 3), 0.6);
    return image;
}

// Isolated single bright pixels on a flat background: a pixel brighter by d
// than its whole circle is a corner of score d - 1. Six score exactly
// kFactor x the threshold (tied, so their order is that of their
// positions), ten score less.
cv::Mat spots(int threshold) {
    cv::Mat image(60, 200, CV_8UC1, cv::Scalar(100));
    for (int i = 0; i < 16; ++i) {
        const int d = i < 6 ? kFactor * threshold + 1 : kFactor * threshold - 10;
        image.at<unsigned char>(10 + 20 * (i % 2), 10 + 11 * i) = static_cast<unsigned char>(100 + d);
    }
    return image;
}

cv::Mat noise(int width, int height) {
    cv::Mat image(height, width, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// Whether the kept corners all reach the strong cut (the first pass alone
// gives them), some do not (only the full pass can) or there are none.
enum class Kept { strongOnly, someWeak, none };

} // namespace strong_pass_test

// With nothing masked, a detector built with a strong pass factor looks for
// the corners of at least that many times the threshold first and for all
// corners only when those do not fill the budget. The kept corners, their
// order and their scores must be those of the detector without it, both
// when the strong corners suffice and when the full pass is needed.
TEST(FeatureDetector, StrongCornersFirstKeepTheSameCorners) {
    using namespace strong_pass_test;
    const int threshold = ParametersTracker().fastThreshold;
    const struct {
        const char *name;
        cv::Mat image;
        int maxTracks, radius;
        Kept kept;
    } cases[] = {
        {"room", roomView(320, 200), 60, 5, Kept::strongOnly},
        {"room, small level", roomView(96, 60), 12, 2, Kept::strongOnly},
        {"room, spacing before the budget", roomView(320, 200), 1000, 30, Kept::someWeak},
        {"room, budget 0", roomView(96, 60), 0, 0, Kept::strongOnly},
        {"spots at the cut", spots(threshold), 6, 0, Kept::strongOnly},
        {"spots past the cut", spots(threshold), 8, 0, Kept::someWeak},
        {"faint squares", faintSquares(), 40, 4, Kept::someWeak},
        {"faint squares, budget 0", squares(160, 120, 100, 122), 0, 0, Kept::someWeak},
        {"tiny", noise(6, 5), 10, 0, Kept::none},
        {"flat", cv::Mat(48, 64, CV_8UC1, cv::Scalar(90)), 10, 2, Kept::none},
        {"flat, budget 0", cv::Mat(48, 64, CV_8UC1, cv::Scalar(90)), 0, 0, Kept::none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat image = c.image.clone();
        auto bitmap = bitmapOf(image);
        ParametersTracker p;
        p.maxTracks = c.maxTracks;
        auto full = FeatureDetector::build(image.cols, image.rows, p, nullptr, 0);
        auto strongFirst = FeatureDetector::build(image.cols, image.rows, p, nullptr, 0, kFactor);
        Points expected, points;
        full->detect(*bitmap, expected, {}, c.radius, nullptr);

        std::vector<cv::KeyPoint> all;
        cv::FAST(image, all, threshold, true);
        const auto score = [&](const Feature::Point &q) {
            for (const cv::KeyPoint &k : all) {
                if (k.pt.x == q.x && k.pt.y == q.y) return k.response;
            }
            return -1.0f;
        };
        float weakest = INFINITY;
        for (const Feature::Point &q : expected) weakest = std::min(weakest, score(q));
        switch (c.kept) {
        case Kept::strongOnly:
            EXPECT_GE(weakest, static_cast<float>(kFactor * threshold));
            EXPECT_GT(all.size(), expected.size()); // the cut leaves weaker corners out
            break;
        case Kept::someWeak: EXPECT_LT(weakest, static_cast<float>(kFactor * threshold)); break;
        case Kept::none: EXPECT_TRUE(expected.empty()); break;
        }

        for (int repeat = 0; repeat < 2; ++repeat) { // the threshold is the same after either pass
            strongFirst->detect(*bitmap, points, {}, c.radius, nullptr);
            ASSERT_EQ(expected.size(), points.size());
            for (std::size_t i = 0; i < points.size(); ++i) {
                EXPECT_EQ(expected[i].x, points[i].x) << i;
                EXPECT_EQ(expected[i].y, points[i].y) << i;
                EXPECT_EQ(score(expected[i]), score(points[i])) << i;
            }
        }
    }
}

} // namespace
