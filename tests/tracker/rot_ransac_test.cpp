/*
 * Checks that a rotation-only outlier test keeps the correspondences explained by one common
 * rotation and marks the others. Synthetic scenes turn pixel bearings by a known rotation, or
 * shift the camera sideways, and both pixel lists go to the estimator with the same camera on
 * either side. It fills one status per correspondence and an inlier count, which the tests compare
 * with the known outliers. Scenes and estimator draw from separate generators with fixed seeds, so
 * a change in scene generation does not shift the estimator's random draws.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "tests/tracker/stereo_rig_scene.hpp"
#include "tracker/camera.hpp"
#include "tracker/rot_ransac.hpp"

namespace {

using kelvaro::odometry::Parameters;
using kelvaro::tracker::Feature;
using kelvaro::tracker::RotRansac;
using kelvaro::tracker::TrackStatus;

// Pixels of random bearings seen before and after the camera turns by
// `rotation`; the listed correspondences are turned further by their angle
// (degrees) about an axis perpendicular to the bearing.
struct RotationScene {
    std::vector<Feature::Point> reference;
    std::vector<Feature::Point> current;
};

// An offset's index counts accepted correspondences, not draws: when a turned bearing leaves the
// image the draw is dropped, and the next one gets the same index and offset. An index of `n` or
// more is never applied.
RotationScene makeRotationScene(std::mt19937 &rng, int n, const Eigen::Matrix3d &rotation,
    const std::vector<std::pair<int, double>> &offsets = {}) {
    const auto camera = kelvaro::testing::rigCamera();
    std::uniform_real_distribution<double> px(40, 600), py(40, 440);
    RotationScene scene;
    while (static_cast<int>(scene.reference.size()) < n) {
        const int k = static_cast<int>(scene.reference.size());
        const Eigen::Vector2d a(px(rng), py(rng));
        Eigen::Vector3d ray;
        EXPECT_TRUE(camera->pixelToRay(a, ray));
        Eigen::Vector3d b = rotation * ray;
        for (const auto &offset : offsets) {
            if (offset.first != k) continue;
            // Because the axis is perpendicular to the bearing, the bearing moves by the full
            // offset angle. About a slanted axis, 0.11 degrees could move it by less than the 0.1
            // degree limit.
            const Eigen::Vector3d axis = b.cross(Eigen::Vector3d::UnitX()).normalized();
            b = Eigen::AngleAxisd(offset.second * M_PI / 180.0, axis) * b;
        }
        Eigen::Vector2d p;
        if (!camera->rayToPixel(b, p) || p.x() < 0 || p.y() < 0 || p.x() > 639 || p.y() > 479) continue;
        // Rounding to float is harmless to the angle margins: near x = 600 neighbouring floats lie
        // about 0.00006 pixels apart, while 0.01 degrees spans about 0.07 pixels at the image
        // centre with focal length 400.
        scene.reference.push_back({float(a.x()), float(a.y())});
        scene.current.push_back({float(p.x()), float(p.y())});
    }
    return scene;
}

TEST(RotRansac, PureRotationMakesEveryCorrespondenceAnInlier) {
    const Parameters parameters;
    auto ransac = RotRansac::build(parameters);
    const auto camera = kelvaro::testing::rigCamera();
    std::mt19937 rng(1);
    // Two bearings that are not parallel already fix a rotation, so n = 2 is the smallest solvable
    // scene.
    for (int n : {2, 3, 50}) {
        SCOPED_TRACE(n);
        const Eigen::Matrix3d R = Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
        const RotationScene scene = makeRotationScene(rng, n, R);
        // Starting from NONE shows that the estimator itself writes TRACKED.
        std::vector<TrackStatus> statuses(n, TrackStatus::NONE);
        std::uint64_t count = 0;
        std::mt19937 draws(4649);
        ransac->estimate(scene.reference, scene.current, *camera, *camera, statuses, count, draws);
        EXPECT_EQ(std::uint64_t(n), count);
        EXPECT_EQ(std::vector<TrackStatus>(n, TrackStatus::TRACKED), statuses);
    }
}

TEST(RotRansac, InlierAngleAndOutliers) {
    // Default inlier angle 0.1 degrees; one correspondence is turned off the
    // common rotation by the given angle, or several by gross angles. The
    // final refit includes the inliers, so many correspondences keep the fitted
    // rotation close enough to the true one for the 0.01 degree margins.
    const Parameters parameters;
    auto ransac = RotRansac::build(parameters);
    const auto camera = kelvaro::testing::rigCamera();
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.1, Eigen::Vector3d(1, 0.3, -0.2).normalized()).toRotationMatrix();
    // The first three cases bracket the inlier angle, with both signs of turn just beyond it. The
    // last has 4 gross outliers among 40, so 36 inliers are expected.
    const struct {
        int n;
        std::vector<std::pair<int, double>> offsets;
        std::vector<int> outliers;
    } cases[] = {
        {400, {{5, 0.09}}, {}},
        {400, {{5, 0.11}}, {5}},
        {400, {{5, -0.11}}, {5}},
        {40, {{3, 2.0}, {11, -5.0}, {12, 5.0}, {20, 30.0}}, {3, 11, 12, 20}},
    };
    std::mt19937 rng(2);
    for (const auto &c : cases) {
        const RotationScene scene = makeRotationScene(rng, c.n, R, c.offsets);
        std::vector<TrackStatus> statuses(c.n, TrackStatus::NONE);
        std::uint64_t count = 0;
        std::mt19937 draws(4649);
        ransac->estimate(scene.reference, scene.current, *camera, *camera, statuses, count, draws);
        for (int k = 0; k < c.n; ++k) {
            const bool outlier = std::find(c.outliers.begin(), c.outliers.end(), k) != c.outliers.end();
            EXPECT_EQ(outlier ? TrackStatus::RANSAC : TrackStatus::TRACKED, statuses[k]) << k;
        }
        EXPECT_EQ(c.n - c.outliers.size(), count);
    }
}

TEST(RotRansac, TranslationIsNotARotation) {
    // Sideways motion in front of near points: no rotation explains it.
    const Parameters parameters;
    auto ransac = RotRansac::build(parameters);
    const auto camera = kelvaro::testing::rigCamera();
    std::mt19937 rng(3);
    std::vector<Feature::Point> reference, current;
    const auto extrinsics = kelvaro::testing::rigExtrinsics();
    while (reference.size() < 30) {
        const Eigen::Vector3d world(std::uniform_real_distribution<double>(-1, 1)(rng),
            std::uniform_real_distribution<double>(-1, 1)(rng), std::uniform_real_distribution<double>(1.5, 3)(rng));
        Feature::Point a, b;
        if (!kelvaro::testing::rigPixel(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), extrinsics[0], world, a)) continue;
        // The 0.2 shift moves a point at depth 1.5 by 400 * 0.2 / 1.5, about 53 pixels, but one at
        // depth 3 by only about 27, so one rotation cannot fit both depths.
        if (!kelvaro::testing::rigPixel(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.2, 0, 0), extrinsics[0], world, b)) continue;
        reference.push_back(a);
        current.push_back(b);
    }
    std::vector<TrackStatus> statuses(30);
    std::uint64_t count = 0;
    std::mt19937 draws(4649);
    ransac->estimate(reference, current, *camera, *camera, statuses, count, draws);
    // Some points may still agree with a rotation by chance, so the bound is below half of the 30
    // rather than zero.
    EXPECT_LT(count, 15u);
}

TEST(RotRansac, SameGeneratorStateSameResultAndShortStatusListThrows) {
    const Parameters parameters;
    auto ransac = RotRansac::build(parameters);
    const auto camera = kelvaro::testing::rigCamera();
    std::mt19937 rng(4);
    const RotationScene scene = makeRotationScene(rng, 30, Eigen::Matrix3d::Identity(), {{1, 1.0}, {5, 1.0}, {9, 3.0}});
    std::vector<TrackStatus> first(30), second(30);
    std::uint64_t firstCount = 0, secondCount = 0;
    std::mt19937 a(77), b(77);
    ransac->estimate(scene.reference, scene.current, *camera, *camera, first, firstCount, a);
    ransac->estimate(scene.reference, scene.current, *camera, *camera, second, secondCount, b);
    EXPECT_EQ(first, second);
    EXPECT_EQ(firstCount, secondCount);
    // Equal generator states show that both runs also consumed the same random draws.
    EXPECT_EQ(a, b);

    std::vector<TrackStatus> tooShort(29, TrackStatus::NONE);
    EXPECT_THROW(ransac->estimate(scene.reference, scene.current, *camera, *camera, tooShort, firstCount, a),
        std::out_of_range);
    // No status may change before the throw, so a list that is too short is never left half
    // written.
    EXPECT_EQ(std::vector<TrackStatus>(29, TrackStatus::NONE), tooShort);
}

} // namespace
