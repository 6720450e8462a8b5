/*
 * Tests minimal and least-squares pose solvers by building scenes from a known pose, feeding the
 * solver only the derived rays or features, and looking for that pose among the returned
 * candidates. Such solvers can return several valid answers in no fixed order, so the tests search
 * the lists, and where it applies they also check that every candidate fits the data. Degenerate
 * inputs are covered separately: some must be rejected, others need only return. Pose conventions
 * differ between solvers: P3P gives the camera centre, the upright and DLS solvers the translation
 * added after rotating.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "pose_test_util.hpp"
#include "util/sac/cubic_system_solver.hpp"
#include "util/sac/dls_pnp.hpp"
#include "util/sac/five_point.hpp"
#include "util/sac/p3p.hpp"
#include "util/sac/polynomial3.hpp"
#include "util/sac/relative_pose_ransac.hpp"
#include "util/sac/upright_two_point.hpp"

namespace {

using namespace kelvaro::util::sac;
using kelvaro::test::randomPointInView;
using kelvaro::test::randomRotation;
using kelvaro::test::randomVector;
using kelvaro::test::rotationAngle;
using kelvaro::test::uniform;

// Shared by most of the randomized tests; each seeds its own generator with a fixed number, so
// adding draws to one test leaves the others' scenes unchanged.
constexpr int TRIALS = 200;

TEST(CubicSystemSolver, FindsEveryRealRootOfKnownSystems) {
    const Polynomial3 x = Polynomial3::variable(0);
    const Polynomial3 y = Polynomial3::variable(1);
    const Polynomial3 z = Polynomial3::variable(2);
    const Polynomial3 one = Polynomial3::constant(1.0);
    auto c = [](double v) { return Polynomial3::constant(v); };
    using List = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;

    // Each polynomial is taken as equal to zero. The expected list holds the real solutions only,
    // in any order.
    struct Case {
        const char *name;
        std::array<Polynomial3, 3> equations;
        List expected;
    };
    std::vector<Case> cases;
    {
        // Separable: 3 x 3 x 3 real roots.
        Case k{"separable", {(x - one) * (x + c(2)) * (x - c(0.5)), (y + one) * (y - c(3)) * y,
                                (z - c(0.25)) * (z + c(0.75)) * (z - c(4))}, {}};
        // Each equation uses a single variable, so the solutions are all combinations of the three
        // root lists: 3 * 3 * 3 = 27 points. That is also the most isolated solutions three cubics
        // can have.
        for (double a : {1.0, -2.0, 0.5}) {
            for (double b : {-1.0, 3.0, 0.0}) {
                for (double d : {0.25, -0.75, 4.0}) k.expected.emplace_back(a, b, d);
            }
        }
        cases.push_back(k);
    }
    // Complex roots are left out: (x² + 1)(x - 2) has one real root.
    cases.push_back({"complex pairs", {(x * x + one) * (x - c(2)), y - x * c(0.5), z * z * z - c(8)},
        {Eigen::Vector3d(2, 1, 2)}});
    // Coupled: y = x², z = x y, x³ = 2 x.
    cases.push_back({"coupled", {x * x * x - x * c(2), y - x * x, z - x * y},
        {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(std::sqrt(2.0), 2, 2 * std::sqrt(2.0)),
            Eigen::Vector3d(-std::sqrt(2.0), 2, -2 * std::sqrt(2.0))}});
    // Fewer finite roots than the degree bound (paths to infinity).
    cases.push_back({"linear", {x - c(3), y + x, z - y * c(2)}, {Eigen::Vector3d(3, -3, -6)}});

    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        List found;
        solveCubicSystem(k.equations, found);
        // The count and the distances work together: the count exposes repeated or spurious roots,
        // the nearest-distance search exposes missing ones. Starting from 1e9 makes an empty
        // result fail for each expected root.
        EXPECT_EQ(k.expected.size(), found.size());
        for (const Eigen::Vector3d &e : k.expected) {
            double best = 1e9;
            for (const Eigen::Vector3d &f : found) best = std::min(best, (e - f).norm());
            EXPECT_LT(best, 1e-9) << e.transpose();
        }
    }
}

// Every candidate has to reproduce the three rays, but only one has to be the true pose, since
// three points can admit several.
TEST(MinimalSolvers, P3pSolutionsContainTheTruthAndFitTheSample) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < TRIALS; ++trial) {
        SCOPED_TRACE(trial);
        const Eigen::Matrix3d R = randomRotation(rng);
        const Eigen::Vector3d c = randomVector(rng, -5, 5);
        Eigen::Vector3d rays[3], world[3];
        for (int i = 0; i < 3; ++i) {
            const Eigen::Vector3d pc = randomPointInView(rng, 1, 10);
            // Only the direction of a ray carries information. The factor is positive, so the ray
            // still points towards its point.
            rays[i] = pc * uniform(rng, 0.1, 3); // any length
            // Inverse of pc = R * (X - c), where c is the camera centre in world coordinates. The
            // check below applies the forward form to each candidate.
            world[i] = R.transpose() * pc + c;
        }
        Matrix3dList rotations;
        Vector3dList positions;
        ASSERT_TRUE(solveP3p(rays, world, rotations, positions));
        bool truthFound = false;
        for (std::size_t k = 0; k < rotations.size(); ++k) {
            // A determinant of +1 rules out reflections, which could otherwise fit the rays as
            // well.
            EXPECT_NEAR(1.0, rotations[k].determinant(), 1e-9);
            for (int i = 0; i < 3; ++i) {
                const Eigen::Vector3d p = rotations[k] * (world[i] - positions[k]);
                // The cross product of two unit vectors has the sine of their angle as its length,
                // so this bounds the direction error whatever the lengths of p and the ray. It
                // does not tell a point in front from one behind.
                EXPECT_LT(p.normalized().cross(rays[i].normalized()).norm(), 1e-6);
            }
            // Rotation and position must match in the same candidate; a right rotation paired with
            // a wrong position does not count.
            truthFound |= rotationAngle(rotations[k], R) < 1e-6 && (positions[k] - c).norm() < 1e-6;
        }
        EXPECT_TRUE(truthFound);
    }
}

TEST(MinimalSolvers, P3pRejectsCollinearPoints) {
    // The data is consistent: from a camera at (0, 0, -5) without rotation the points lie at (0,
    // 0, 10), (1, 0, 10) and (2, 0, 10), exactly along these rays. The refusal is thus due to the
    // points being on one line, not to a poor fit.
    const Eigen::Vector3d rays[3] = {{0, 0, 1}, {0.1, 0, 1}, {0.2, 0, 1}};
    const Eigen::Vector3d world[3] = {{0, 0, 5}, {1, 0, 5}, {2, 0, 5}};
    Matrix3dList rotations;
    Vector3dList positions;
    EXPECT_FALSE(solveP3p(rays, world, rotations, positions));
    EXPECT_TRUE(rotations.empty());
}

TEST(MinimalSolvers, FivePointSolutionsContainTheTruth) {
    std::mt19937 rng(12);
    for (int trial = 0; trial < TRIALS; ++trial) {
        SCOPED_TRACE(trial);
        // X2 = R X1 + t.
        const Eigen::Matrix3d R = Eigen::AngleAxisd(uniform(rng, 0, 0.5), randomVector(rng, -1, 1).normalized())
                                      .toRotationMatrix();
        // Unit length, because two views alone do not reveal the scale of the motion.
        const Eigen::Vector3d t = randomVector(rng, -1, 1).normalized();
        Eigen::Vector2d f1[5], f2[5];
        for (int i = 0; i < 5; ++i) {
            Eigen::Vector3d X1, X2;
            // The first view guarantees depth only for camera 1. Points behind or close to the
            // second camera are drawn again, since hnormalized() divides by z.
            do {
                X1 = randomPointInView(rng, 2, 10);
                X2 = R * X1 + t;
            } while (X2.z() < 0.5);
            f1[i] = X1.hnormalized();
            f2[i] = X2.hnormalized();
        }
        Matrix3dList essentials;
        ASSERT_TRUE(solveFivePoint(f1, f2, essentials));
        Eigen::Matrix3d tx;
        // Matrix form of the cross product, tx * v = t x v, which makes the essential matrix tx *
        // R for X2 = R X1 + t.
        tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
        const Eigen::Matrix3d truth = (tx * R).normalized();
        bool truthFound = false;
        for (const Eigen::Matrix3d &E : essentials) {
            for (int i = 0; i < 5; ++i) {
                // Epipolar constraint: each sample pair must satisfy it for every returned matrix,
                // not just for the true one.
                EXPECT_NEAR(0.0, f2[i].homogeneous().dot(E * f1[i].homogeneous()), 1e-8);
            }
            // An essential matrix is defined only up to scale and sign. The truth is brought to
            // unit Frobenius norm and tried with both signs, so the comparison relies on the
            // solver returning matrices of unit norm.
            truthFound |= std::min((E - truth).norm(), (E + truth).norm()) < 1e-6;
        }
        EXPECT_TRUE(truthFound);
    }
}

TEST(MinimalSolvers, EssentialDecompositionAndCheiralityRecoverTheMotion) {
    std::mt19937 rng(13);
    for (int trial = 0; trial < TRIALS; ++trial) {
        SCOPED_TRACE(trial);
        const Eigen::Matrix3d R = Eigen::AngleAxisd(uniform(rng, 0, 1), randomVector(rng, -1, 1).normalized())
                                      .toRotationMatrix();
        const Eigen::Vector3d t = randomVector(rng, -1, 1).normalized();
        Eigen::Matrix3d tx;
        tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
        Matrix3dList rotations;
        Vector3dList translations;
        // The factor -3 shows that neither scale nor sign of the input matters: the translations
        // must still come back with unit length, and the true one must still be among them.
        decomposeEssentialMatrix(-3.0 * tx * R, rotations, translations);
        // Two rotations, each combined with both signs of the translation. The assertion also
        // protects the loop below, which indexes up to 3.
        ASSERT_EQ(4u, rotations.size());
        // A point in front of both true cameras selects exactly the truth.
        Eigen::Vector3d X1;
        do {
            X1 = randomPointInView(rng, 1, 5);
        } while ((R * X1 + t).z() < 0.2);
        const Eigen::Vector2d f1 = X1.hnormalized();
        const Eigen::Vector2d f2 = (R * X1 + t).hnormalized();
        int selected = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(1.0, rotations[k].determinant(), 1e-9);
            // The cheirality check takes a camera centre, while the decomposition yields t in X2 =
            // R X1 + t. Setting X2 to zero gives the centre as -R^T t.
            const Eigen::Vector3d position = -rotations[k].transpose() * translations[k];
            // Candidates that place the point behind either camera are skipped. Only one of the
            // four may remain, which the counter confirms after the loop.
            if (!isInFrontOfBothCameras(f1, f2, rotations[k], position)) continue;
            ++selected;
            EXPECT_LT(rotationAngle(rotations[k], R), 1e-9);
            EXPECT_LT((translations[k] - t).norm(), 1e-9);
        }
        EXPECT_EQ(1, selected);
    }
}

TEST(MinimalSolvers, SampsonDistanceMatchesTheImageDistanceForSmallErrors) {
    // Pure sideways motion: epipolar lines are horizontal, so a vertical
    // offset dy in the second image has Sampson distance dy² / 2 (the error is
    // shared between both images).
    Eigen::Matrix3d E;
    E << 0, 0, 0, 0, 0, -1, 0, 1, 0; // [t]x with t = (1, 0, 0), R = I
    const struct {
        double dy;
    } cases[] = {{0.0}, {1e-3}, {-2e-3}, {1e-2}};
    for (const auto &c : cases) {
        // E * x1 is (0, -1, 0.2) and its product with x2 is -(0.2 + dy) + 0.2 = -dy. The first two
        // components of E * x1 and of E^T * x2 have squares that sum to 1 + 1 = 2, which gives dy²
        // / 2; for dy = 0.01 that is 5e-5. Moving along the line, from 0.1 to 0.3 in x, costs
        // nothing.
        const double d = squaredSampsonDistance(E, {0.1, 0.2}, {0.3, 0.2 + c.dy});
        EXPECT_NEAR(c.dy * c.dy / 2, d, 1e-12) << c.dy;
    }
}

TEST(MinimalSolvers, UprightTwoPointSolutionsContainTheTruth) {
    std::mt19937 rng(14);
    const Eigen::Vector3d axis(0, 0, 1);
    for (int trial = 0; trial < TRIALS; ++trial) {
        SCOPED_TRACE(trial);
        // With the vertical axis known, the rotation has a single unknown angle. Together with the
        // translation that makes four unknowns, matched by two constraints from each of the two
        // rays.
        const Eigen::Quaterniond q(Eigen::AngleAxisd(uniform(rng, -M_PI, M_PI), axis));
        const Eigen::Vector3d t = randomVector(rng, -2, 2);
        Eigen::Vector3d points[2], rays[2];
        for (int i = 0; i < 2; ++i) {
            // Rays all around (the frame is levelled, so the camera may look
            // anywhere), but off the horizontal plane.
            Eigen::Vector3d pc = randomVector(rng, -5, 5);
            // Values of small size and either sign become +0.2, which keeps the ray clear of the
            // horizontal case tested on its own below.
            if (std::abs(pc.z()) < 0.2) pc.z() = 0.2;
            rays[i] = pc * uniform(rng, 0.5, 2);
            // Inverse of pc = q * X + t; the conjugate is the inverse because q has unit length.
            points[i] = q.conjugate() * (pc - t);
        }
        QuaterniondList rotations;
        Vector3dList translations;
        ASSERT_TRUE(solveUprightTwoPoint(axis, points, rays, rotations, translations));
        EXPECT_LE(rotations.size(), 2u);
        bool truthFound = false;
        for (std::size_t k = 0; k < rotations.size(); ++k) {
            const Eigen::Vector3d rotatedAxis = rotations[k] * axis;
            // Each candidate must turn about the given axis only, so it has to leave that axis
            // where it is.
            EXPECT_LT((rotatedAxis - axis).norm(), 1e-9);
            for (int i = 0; i < 2; ++i) {
                const Eigen::Vector3d p = rotations[k] * points[i] + translations[k];
                // The cross product on the next line is also zero for a point opposite to the ray,
                // so the sign of the dot product is checked as well.
                EXPECT_GT(p.dot(rays[i]), 0);
                EXPECT_LT(p.normalized().cross(rays[i].normalized()).norm(), 1e-8);
            }
            // angularDistance() treats q and -q as the same rotation, so the sign the solver picks
            // does not matter.
            truthFound |= rotations[k].angularDistance(q) < 1e-8 && (translations[k] - t).norm() < 1e-8;
        }
        EXPECT_TRUE(truthFound);
    }
}

TEST(MinimalSolvers, UprightTwoPointHorizontalRays) {
    const Eigen::Vector3d axis(0, 0, 1);
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.7, axis));
    const Eigen::Vector3d t(0.3, -0.2, 0.1);
    const Eigen::Vector3d cameraPoints[2][2] = {
        {{2, 1, 0}, {1, -2, 1.5}}, // first ray horizontal: solved after swapping
        {{2, 1, 0}, {1, -2, 0}},   // both horizontal: no solution
    };
    // Horizontal here means perpendicular to the axis, that is z = 0 in the camera frame. One ray
    // with a vertical part is enough to solve the pose, whichever place it has in the input.
    const bool solvable[2] = {true, false};
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        Eigen::Vector3d points[2], rays[2];
        for (int i = 0; i < 2; ++i) {
            rays[i] = cameraPoints[c][i];
            points[i] = q.conjugate() * (cameraPoints[c][i] - t);
        }
        QuaterniondList rotations;
        Vector3dList translations;
        ASSERT_EQ(solvable[c], solveUprightTwoPoint(axis, points, rays, rotations, translations));
        bool truthFound = false;
        for (std::size_t k = 0; k < rotations.size(); ++k) {
            truthFound |= rotations[k].angularDistance(q) < 1e-9 && (translations[k] - t).norm() < 1e-9;
        }
        // In the unsolvable case the loop must find nothing, so a refusal that still leaves the
        // true pose in the lists fails too.
        EXPECT_EQ(solvable[c], truthFound);
    }
}

TEST(DlsPnp, NoiseFreeSolutionsContainTheTruth) {
    std::mt19937 rng(15);
    // Covers four points as well as larger, overdetermined sets. With exact data each size must
    // yield the pose to the same tight tolerance.
    for (int pointCount : {4, 6, 20}) {
        for (int trial = 0; trial < 40; ++trial) {
            SCOPED_TRACE(testing::Message() << pointCount << " points, trial " << trial);
            const Eigen::Matrix3d R = randomRotation(rng);
            const Eigen::Vector3d t = randomVector(rng, -3, 3);
            std::vector<Eigen::Vector2d> features;
            std::vector<Eigen::Vector3d> world;
            for (int i = 0; i < pointCount; ++i) {
                const Eigen::Vector3d pc = randomPointInView(rng, 1, 10);
                features.push_back(pc.hnormalized());
                // The pose here is pc = R * X + t, so t is not the camera centre as it is in the
                // P3P test.
                world.push_back(R.transpose() * (pc - t));
            }
            // Any starting rotation: the truth must be found from far away too.
            const Eigen::Matrix3d base = randomRotation(rng);
            QuaterniondList rotations;
            Vector3dList translations;
            ASSERT_TRUE(solveDlsPnp(features, world, base, rotations, translations));
            bool truthFound = false;
            for (std::size_t k = 0; k < rotations.size(); ++k) {
                truthFound |= rotationAngle(rotations[k].toRotationMatrix(), R) < 1e-8
                    && (translations[k] - t).norm() < 1e-8;
            }
            EXPECT_TRUE(truthFound);
        }
    }
}

TEST(DlsPnp, NoisyPointsGiveThePoseToTheNoiseLevel) {
    std::mt19937 rng(16);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        const Eigen::Matrix3d R = randomRotation(rng);
        const Eigen::Vector3d t = randomVector(rng, -1, 1);
        std::vector<Eigen::Vector2d> features;
        std::vector<Eigen::Vector3d> world;
        for (int i = 0; i < 50; ++i) {
            const Eigen::Vector3d pc = randomPointInView(rng, 2, 8);
            // About one pixel at a focal length of 500.
            features.push_back(pc.hnormalized() + Eigen::Vector2d(kelvaro::test::gaussian(rng, 0.002),
                                                      kelvaro::test::gaussian(rng, 0.002)));
            world.push_back(R.transpose() * (pc - t));
        }
        QuaterniondList rotations;
        Vector3dList translations;
        // Passing the true rotation as the base leaves noise as the only difficulty; distant bases
        // are covered by the noise-free test.
        ASSERT_TRUE(solveDlsPnp(features, world, R, rotations, translations));
        double bestAngle = 1e9;
        for (std::size_t k = 0; k < rotations.size(); ++k) {
            bestAngle = std::min(bestAngle, rotationAngle(rotations[k].toRotationMatrix(), R));
        }
        // Only the rotation of the best candidate is bounded, at 2.5 times the 0.002 used for the
        // noise. The translation is not compared.
        EXPECT_LT(bestAngle, 0.005);
    }
}

TEST(DlsPnp, DegenerateScenesFinish) {
    // Collinear world points leave a rotation about their line free, and
    // coincident ones everything: the solver must come back either way.
    const std::vector<Eigen::Vector2d> features = {{0, 0}, {0.1, 0}, {0.2, 0}, {0.3, 0}, {0.4, 0}};
    // These points fit the features exactly under the identity pose: x = 0.2 at depth 2 projects
    // to 0.1, and so on. The coincident set below cannot fit at all, as one point has one
    // projection but the features differ.
    const std::vector<Eigen::Vector3d> collinear = {{0, 0, 2}, {0.2, 0, 2}, {0.4, 0, 2}, {0.6, 0, 2}, {0.8, 0, 2}};
    const std::vector<Eigen::Vector3d> coincident(5, Eigen::Vector3d(0, 0, 2));
    for (const auto *points : {&collinear, &coincident}) {
        QuaterniondList rotations;
        Vector3dList translations;
        // The result is ignored because both success and failure are acceptable here. What must
        // hold is that the two lists stay paired, since callers index them together.
        solveDlsPnp(features, *points, Eigen::Matrix3d::Identity(), rotations, translations);
        EXPECT_EQ(rotations.size(), translations.size());
    }
}

TEST(DlsPnp, RejectsDegenerateInput) {
    const std::vector<Eigen::Vector2d> twoFeatures = {{0, 0}, {0.1, 0}};
    const std::vector<Eigen::Vector3d> twoPoints = {{0, 0, 1}, {1, 0, 1}};
    const std::vector<Eigen::Vector2d> nanFeatures = {{0, 0}, {0.1, 0}, {NAN, 0.2}, {0.3, 0.1}};
    const std::vector<Eigen::Vector3d> fourPoints = {{0, 0, 1}, {1, 0, 1}, {0, 1, 2}, {1, 1, 3}};
    const std::vector<Eigen::Vector2d> fourFeatures = {{0, 0}, {0.1, 0}, {0, 0.2}, {0.3, 0.1}};
    // The entries refer to the vectors above instead of copying them, so those must outlive the
    // table.
    const struct {
        const char *name;
        const std::vector<Eigen::Vector2d> &features;
        const std::vector<Eigen::Vector3d> &points;
    } cases[] = {
        {"two points", twoFeatures, twoPoints},
        {"size mismatch", fourFeatures, twoPoints},
        {"not finite", nanFeatures, fourPoints},
    };
    for (const auto &c : cases) {
        QuaterniondList rotations;
        Vector3dList translations;
        // Each case has one defect: too few points, four features against two points, or a single
        // NaN coordinate in an otherwise complete set. The solver must return false and leave no
        // rotation behind.
        EXPECT_FALSE(solveDlsPnp(c.features, c.points, Eigen::Matrix3d::Identity(), rotations, translations))
            << c.name;
        EXPECT_TRUE(rotations.empty()) << c.name;
    }
}

} // namespace
