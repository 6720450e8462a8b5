/*
 * Tests the sample-consensus loop from its parts up to the two camera pose solvers. A line fit
 * with exactly known outliers drives the generic loop, so that the model, the inlier list and the
 * iteration count can be predicted by hand; the samplers are also run alone. The pose tests build
 * synthetic correspondences from a known camera pose or motion, spoil every fifth one, and expect
 * both the pose and the exact set of spoiled indices back. Every generator has a fixed seed, and
 * the loop's sampler draws from the one held in the settings, so a run is repeatable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "pose_test_util.hpp"
#include "util/sac/absolute_pose_ransac.hpp"
#include "util/sac/ransac_settings.hpp"
#include "util/sac/relative_pose_ransac.hpp"
#include "util/sac/sample_consensus.hpp"
#include "util/sac/sampler.hpp"

namespace {

using namespace kelvaro::util::sac;
using kelvaro::test::gaussian;
using kelvaro::test::randomPointInView;
using kelvaro::test::randomRotation;
using kelvaro::test::randomVector;
using kelvaro::test::rotationAngle;
using kelvaro::test::uniform;

// y = a x + b through two samples; residual |y - (a x + b)|.
struct Line {
    double a = 0, b = 0;
};
class LineEstimator : public Estimator<Eigen::Vector2d, Line> {
public:
    int sampleSize() const override { return 2; }
    // Appends at most one model. Two samples with the same x have no finite slope, so they are
    // refused before the division; linePoints() gives each point its own x, so distinct indices
    // never hit this case.
    bool estimateModel(const std::vector<Eigen::Vector2d> &sample, std::vector<Line> &models) const override {
        const double dx = sample[1].x() - sample[0].x();
        if (dx == 0) return false;
        Line line;
        line.a = (sample[1].y() - sample[0].y()) / dx;
        line.b = sample[0].y() - line.a * sample[0].x();
        models.push_back(line);
        return true;
    }
    double error(const Eigen::Vector2d &p, const Line &line) const override {
        return std::abs(p.y() - (line.a * p.x() + line.b));
    }
};

// Points of y = 2x + 1 at x = 0..n-1, every `outlierStride`-th lifted by 100.
std::vector<Eigen::Vector2d> linePoints(int n, int outlierStride, std::set<int> &outliers) {
    // Index 0 is an outlier whenever the stride is positive. The lifted points are themselves
    // collinear, on y = 2x + 101, so they support a rival line: with stride 4 and 60 points it
    // explains 15 points against 45.
    std::vector<Eigen::Vector2d> points;
    for (int i = 0; i < n; ++i) {
        double y = 2.0 * i + 1.0;
        if (outlierStride > 0 && i % outlierStride == 0) {
            y += 100.0;
            outliers.insert(i);
        }
        points.emplace_back(i, y);
    }
    return points;
}

RansacSettings lineSettings(int seed) {
    // The threshold of 0.5 lies far above rounding and far below the lift of 100, so a point's
    // class under the true line is never in doubt. Callers pass settings.rng on to the sampler,
    // which makes the seed fix the whole run.
    RansacSettings settings;
    settings.rng = std::make_shared<RandomGenerator>(seed);
    settings.errorThreshold = 0.5;
    settings.failureProbability = 1e-4;
    settings.minIterations = 20;
    settings.maxIterations = 300;
    return settings;
}

TEST(RansacIterationBound, FollowsTheAllInlierSampleProbability) {
    const struct {
        double ratio;
        int sampleSize;
        int minIterations, maxIterations;
        int expected;
    } cases[] = {
        {0.5, 3, 50, 500, 68},   // log(1e-4) / log(1 - 0.125) = 68.97
        {0.5, 2, 10, 500, 32},   // log(1e-4) / log(0.75) = 32.02
        {0.1, 2, 50, 500, 500},  // 916 capped
        {0.9, 3, 50, 500, 50},   // 5.4 raised to the minimum
        {1.0, 3, 50, 500, 50},   // certain inliers: the minimum
        {0.0, 3, 50, 500, 500},  // hopeless: the maximum
        {0.5, 3, 80, 60, 80},    // minimum above maximum: never fewer than the minimum
    };
    // The bound is log(failure probability) / log(1 - ratio^sampleSize), cut to a whole number:
    // 68.97 gives 68. Ratios 1 and 0 need care because they make the lower logarithm infinite or
    // zero.
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, ransacIterationBound(c.ratio, c.sampleSize, 1e-4, c.minIterations, c.maxIterations))
            << c.ratio << " " << c.sampleSize;
    }
}

TEST(SampleConsensusCost, TruncatedSumOrOutlierCount) {
    // With truncation, residuals from the threshold up count as 0.5 each, and so does NaN, which
    // gives 0.1 + 0.4 + 3 * 0.5 = 2.0. Without it they count 1 each. NaN compares false with
    // everything, so it must end on the outlier side.
    const std::vector<double> residuals = {0.1, 0.4, 2.0, NAN, 0.5};
    EXPECT_DOUBLE_EQ(0.1 + 0.4 + 0.5 + 0.5 + 0.5, sampleConsensusCost(residuals, 0.5, true));
    EXPECT_DOUBLE_EQ(3.0, sampleConsensusCost(residuals, 0.5, false)); // 2.0, NaN, 0.5 are not below
}

TEST(SampleConsensus, SeparatesInliersFromOutliers) {
    for (bool useMle : {false, true}) {
        for (SamplingKind kind : {SamplingKind::RANDOM, SamplingKind::PROSAC}) {
            SCOPED_TRACE(testing::Message() << "mle " << useMle << " prosac " << (kind == SamplingKind::PROSAC));
            std::set<int> outliers;
            const auto points = linePoints(60, 4, outliers);
            RansacSettings settings = lineSettings(7);
            settings.useMle = useMle;
            auto sampler = Sampler::build(kind, 2, settings.rng);
            Line line;
            RansacSummary summary;
            ASSERT_TRUE(estimateBySampleConsensus(LineEstimator(), points, settings, *sampler, line, summary));
            EXPECT_NEAR(2.0, line.a, 1e-12);
            EXPECT_NEAR(1.0, line.b, 1e-9);
            // Built in ascending order and compared as a whole, so the summary has to list the
            // inliers sorted and without duplicates.
            std::vector<int> expected;
            for (int i = 0; i < 60; ++i) {
                if (!outliers.count(i)) expected.push_back(i);
            }
            EXPECT_EQ(expected, summary.inliers);
        }
    }
}

TEST(SampleConsensus, IterationBoundAdaptsToTheBestModel) {
    LineEstimator estimator;
    const struct {
        const char *name;
        int outlierStride;
        double minInlierRatio;
        int expectedIterations;
    } cases[] = {
        // Every sample is all-inlier: the bound drops to the minimum.
        {"clean", 0, 0.0, 20},
        // Three quarters inliers: log(1e-4) / log(1 - 0.5625) = 11.1, raised to 20.
        {"quarter outliers", 4, 0.0, 20},
        // Every other point is an outlier, no model reaches the ratio.
        {"unreachable ratio", 0, 1.5, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::set<int> outliers;
        const auto points = linePoints(40, c.outlierStride, outliers);
        RansacSettings settings = lineSettings(3);
        settings.minInlierRatio = c.minInlierRatio;
        auto sampler = Sampler::build(SamplingKind::RANDOM, 2, settings.rng);
        Line line;
        RansacSummary summary;
        // With the ratio of 1.5 all 40 points still fit the line, so the run stops at 20 like the
        // clean case; the ratio then only turns the result into a failure.
        const bool ok = estimateBySampleConsensus(estimator, points, settings, *sampler, line, summary);
        EXPECT_EQ(c.minInlierRatio <= 1.0, ok);
        EXPECT_EQ(c.expectedIterations, summary.iterations);
    }

    // Nothing fits: without a minimum ratio the loop runs to the maximum.
    std::vector<Eigen::Vector2d> scattered;
    // With a threshold of 1e-9 a line through two random points explains hardly more than those
    // two. A ratio of 2 / 40 = 0.05 gives log(1e-4) / log(1 - 0.0025), about 3680 iterations,
    // which is capped at 300.
    std::mt19937 rng(5);
    for (int i = 0; i < 40; ++i) scattered.emplace_back(i, uniform(rng, -1000, 1000));
    RansacSettings settings = lineSettings(3);
    settings.errorThreshold = 1e-9;
    auto sampler = Sampler::build(SamplingKind::RANDOM, 2, settings.rng);
    Line line;
    RansacSummary summary;
    estimateBySampleConsensus(estimator, scattered, settings, *sampler, line, summary);
    EXPECT_EQ(300, summary.iterations);
}

TEST(SampleConsensus, FailsWithoutEnoughDataOrInliers) {
    LineEstimator estimator;
    std::set<int> outliers;
    RansacSettings settings = lineSettings(1);
    auto sampler = Sampler::build(SamplingKind::RANDOM, 2, settings.rng);
    Line line;
    RansacSummary summary;
    // One point cannot fill a sample of two, so the call must fail before its first iteration. The
    // outlier set is only there to satisfy the helper's signature.
    EXPECT_FALSE(estimateBySampleConsensus(estimator, linePoints(1, 0, outliers), settings, *sampler, line, summary));
    EXPECT_EQ(0, summary.iterations);
    // Half the points are outliers, so the best line explains 50 %.
    settings.minInlierRatio = 0.6;
    EXPECT_FALSE(estimateBySampleConsensus(estimator, linePoints(40, 2, outliers), settings, *sampler, line, summary));
    // Exactly 20 of 40 points fit, so this also fixes that a ratio equal to the minimum is
    // accepted.
    settings.minInlierRatio = 0.5;
    EXPECT_TRUE(estimateBySampleConsensus(estimator, linePoints(40, 2, outliers), settings, *sampler, line, summary));
}

TEST(Samplers, DrawDistinctIndicesAndProsacFavoursTheBestData) {
    const std::size_t n = 100;
    for (SamplingKind kind : {SamplingKind::RANDOM, SamplingKind::PROSAC}) {
        auto sampler = Sampler::build(kind, 3, std::make_shared<RandomGenerator>(9));
        // The sampler has to know the number of data before the first draw, since it bounds the
        // indices.
        sampler->initialize(n);
        std::vector<int> sample;
        int largestEarlyIndex = 0;
        std::set<int> seen;
        // PROSAC reaches all data after its whole budget of samples.
        for (int k = 0; k < 250000; ++k) {
            // The same vector is passed for each draw, so sample() must replace its content;
            // appending would break the size check that follows.
            sampler->sample(sample);
            ASSERT_EQ(3u, sample.size());
            ASSERT_EQ(3u, std::set<int>(sample.begin(), sample.end()).size());
            for (int index : sample) {
                ASSERT_GE(index, 0);
                ASSERT_LT(index, int(n));
                // Only the first 20 draws are watched, because PROSAC widens its pool as it goes
                // on and would later reach high indices too.
                if (k < 20) largestEarlyIndex = std::max(largestEarlyIndex, index);
                seen.insert(index);
            }
        }
        EXPECT_EQ(n, seen.size()); // all data are reached eventually
        if (kind == SamplingKind::PROSAC) {
            // PROSAC takes the data as sorted best first, so its early samples must stay among the
            // first ten of the 100 indices.
            EXPECT_LT(largestEarlyIndex, 10);
        } else {
            // Sixty uniform draws all at or below index 50 have a chance of about 0.51^60, so a
            // random sampler passes with practically any seed.
            EXPECT_GT(largestEarlyIndex, 50);
        }
    }
}

TEST(Samplers, SameSeedSameSamples) {
    for (SamplingKind kind : {SamplingKind::RANDOM, SamplingKind::PROSAC}) {
        std::vector<std::vector<int>> runs[2];
        for (auto &run : runs) {
            // Each run gets a new generator with the same seed. Sharing one would let the second
            // run continue the sequence where the first stopped, and the runs would differ.
            auto sampler = Sampler::build(kind, 5, std::make_shared<RandomGenerator>(4649));
            sampler->initialize(50);
            for (int k = 0; k < 100; ++k) {
                std::vector<int> sample;
                sampler->sample(sample);
                run.push_back(sample);
            }
        }
        EXPECT_EQ(runs[0], runs[1]);
    }
}

// 2D-3D correspondences seen by a random camera, with every fifth one an
// outlier (a random image point).
struct PnpScene {
    // Turns world axes into camera axes: camera point = rotation * (world point - position).
    Eigen::Matrix3d rotation;
    // The camera centre in world coordinates, not the translation of the world-to-camera
    // transform.
    Eigen::Vector3d position;
    std::vector<FeatureCorrespondence2D3D> correspondences;
    std::set<int> outliers;
};

PnpScene makePnpScene(std::mt19937 &rng, int count, double noise) {
    PnpScene scene;
    scene.rotation = randomRotation(rng);
    scene.position = randomVector(rng, -3, 3);
    for (int i = 0; i < count; ++i) {
        // The point is drawn in the camera frame and then moved to the world, which guarantees
        // that it is in front of the camera and in view without rejecting any draws.
        const Eigen::Vector3d pc = randomPointInView(rng, 1, 10);
        FeatureCorrespondence2D3D c;
        c.worldPoint = scene.rotation.transpose() * pc + scene.position;
        c.feature = pc.hnormalized() + Eigen::Vector2d(gaussian(rng, noise), gaussian(rng, noise));
        if (i % 5 == 2) {
            // Good features also lie within [-1, 1] on both axes, as |x| and |y| do not exceed z,
            // so an outlier cannot be told by its place in the image. Indices 2, 7, ..., 57 are
            // replaced: 12 of 60.
            c.feature = Eigen::Vector2d(uniform(rng, -1, 1), uniform(rng, -1, 1));
            scene.outliers.insert(i);
        }
        scene.correspondences.push_back(c);
    }
    return scene;
}

TEST(AbsolutePoseRansac, RecoversThePoseAndTheOutliers) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        // The scene generator runs on across the trials, so each has a new scene, while the
        // solver's generator starts from the same seed every time.
        const PnpScene scene = makePnpScene(rng, 60, 0.0);
        RansacSettings settings;
        settings.rng = std::make_shared<RandomGenerator>(4649);
        settings.errorThreshold = 1e-4;
        settings.failureProbability = 1e-4;
        settings.minInlierRatio = 0.1;
        settings.minIterations = 50;
        settings.maxIterations = 500;
        settings.useMle = true;
        AbsolutePoseRansac ransac(settings, SamplingKind::RANDOM);
        CalibratedAbsolutePose pose;
        RansacSummary summary;
        ASSERT_TRUE(ransac.estimate(scene.correspondences, pose, summary));
        EXPECT_LT(rotationAngle(pose.rotation, scene.rotation), 1e-9);
        EXPECT_LT((pose.position - scene.position).norm(), 1e-8);
        for (int i = 0; i < 60; ++i) {
            // The binary search needs the inlier indices in ascending order.
            const bool inlier = std::binary_search(summary.inliers.begin(), summary.inliers.end(), i);
            EXPECT_EQ(!scene.outliers.count(i), inlier) << i;
        }
    }
}

TEST(AbsolutePoseRansac, PointsBehindTheCameraAreOutliers) {
    AbsolutePoseEstimator estimator;
    CalibratedAbsolutePose pose; // identity
    FeatureCorrespondence2D3D front, behind;
    front.worldPoint = Eigen::Vector3d(0.2, 0.1, 2.0);
    front.feature = Eigen::Vector2d(0.1, 0.05);
    // Dividing by the negative depth gives (-0.2 / -2, -0.1 / -2) = (0.1, 0.05), the same feature
    // as the front point. The reprojection distance alone would be zero, so only the sign of the
    // depth tells them apart.
    behind.worldPoint = Eigen::Vector3d(-0.2, -0.1, -2.0); // same normalised point
    behind.feature = Eigen::Vector2d(0.1, 0.05);
    EXPECT_NEAR(0.0, estimator.error(front, pose), 1e-15);
    EXPECT_EQ(std::numeric_limits<double>::max(), estimator.error(behind, pose));
}

TEST(RelativePoseRansac, RecoversTheMotionAndTheOutliers) {
    std::mt19937 rng(22);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        const Eigen::Matrix3d R = Eigen::AngleAxisd(uniform(rng, 0, 0.3), randomVector(rng, -1, 1).normalized())
                                      .toRotationMatrix();
        // A wide baseline: with a weak one a sample holding one outlier can
        // bend the model onto it at less cost than the inliers' residuals.
        const Eigen::Vector3d t = randomVector(rng, -1, 1).normalized();
        std::vector<FeatureCorrespondence> correspondences;
        std::set<int> outliers;
        for (int i = 0; i < 60; ++i) {
            Eigen::Vector3d X1, X2;
            // A point in view of the first camera can end up close to or behind the second one
            // after the motion. Redrawing until its depth there is at least 1 keeps the division
            // in hnormalized() well conditioned.
            do {
                X1 = randomPointInView(rng, 2, 6);
                X2 = R * X1 + t;
            } while (X2.z() < 1);
            FeatureCorrespondence c;
            c.feature1 = X1.hnormalized();
            c.feature2 = X2.hnormalized();
            if (i % 5 == 3) {
                // Off the epipolar line (E x1 in the second image): a shift
                // along it would still fit the motion.
                Eigen::Matrix3d tx;
                // The cross-product matrix of t, so that tx * v equals t x v and tx * R is the
                // essential matrix E.
                tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
                const Eigen::Vector3d line = tx * R * c.feature1.homogeneous();
                // The first two coefficients of a line are its normal in the image. Moving the
                // feature along the unit normal puts it 0.05 to 0.2 from its epipolar line.
                c.feature2 += uniform(rng, 0.05, 0.2) * line.head<2>().normalized();
                outliers.insert(i);
            }
            correspondences.push_back(c);
        }
        RansacSettings settings;
        settings.rng = std::make_shared<RandomGenerator>(4649);
        settings.errorThreshold = 5e-5;
        settings.failureProbability = 1e-4;
        settings.minInlierRatio = 0.1;
        settings.minIterations = 50;
        settings.maxIterations = 75;
        settings.useMle = true;
        RelativePoseRansac ransac(settings, SamplingKind::RANDOM);
        RelativePose pose;
        RansacSummary summary;
        ASSERT_TRUE(ransac.estimate(correspondences, pose, summary));
        // X2 = R (X1 - c): the position is the direction of -Rᵀ t.
        EXPECT_LT(rotationAngle(pose.rotation, R), 1e-8);
        // The sum vanishes only if the sign is right too: the opposite direction would give a norm
        // of 2.
        EXPECT_LT((pose.position + R.transpose() * t.normalized()).norm(), 1e-7);
        for (int i = 0; i < 60; ++i) {
            const bool inlier = std::binary_search(summary.inliers.begin(), summary.inliers.end(), i);
            EXPECT_EQ(!outliers.count(i), inlier) << i;
        }
    }
}

} // namespace
