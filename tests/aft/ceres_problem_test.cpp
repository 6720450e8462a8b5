// The Ceres back end: known answers of a bundle adjustment and a pose graph,
// the documented status codes, evaluation and the terms with intrinsics.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "aft/ceres_cost_functions.hpp"
#include "aft/rotation_helpers.hpp"
#include "error_text.hpp"
#include "parameters/parameters.hpp"
#include "residual_fixtures.hpp"
#include "support/synthetic_slam_problem.hpp"

namespace kelvaro {
namespace {

using aft_test::RB;
using slam::ProblemAdapter;

constexpr double kSolvedTolerance = 1e-6;

TEST(CeresProblem, BundleAdjustmentReachesTheKnownAnswer) {
    test::SyntheticBundleAdjustment ba = test::makeBundleAdjustment(10, 500);
    // These two checks guard the test itself: with few observations, or a start already near the
    // answer, meeting the tolerance below would prove little.
    ASSERT_GT(ba.observations.size(), 4000u);
    ASSERT_GT(ba.maxPositionError(), 0.01);
    odometry::Parameters parameters;
    auto problem = slam::createCeresProblemAdapter(parameters);
    // Weight 500: residuals in pixels of a 500-pixel focal length.
    ba.build(*problem, 500.0f);
    // In these tests solve answers 0 when the cost fell, 1 when it could not fall and 2 when the
    // solve failed.
    EXPECT_EQ(problem->solve(100, 1e-4), 0);
    EXPECT_LT(ba.maxPositionError(), kSolvedTolerance);
    EXPECT_LT(ba.maxPointError(), kSolvedTolerance);
    for (const auto &pose : ba.poses) {
        const double n = pose.orientation[0] * pose.orientation[0] + pose.orientation[1] * pose.orientation[1] +
                         pose.orientation[2] * pose.orientation[2] + pose.orientation[3] * pose.orientation[3];
        EXPECT_NEAR(n, 1.0, 1e-12);
    }
    // Nothing left to improve: a second solve changes nothing that matters
    // (what it may still gain is rounding of the single-precision
    // observations, below a billionth of the cost).
    const double solved = problem->evaluate(nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(problem->solve(10, 1e-4), 2);
    EXPECT_LT(ba.maxPositionError(), kSolvedTolerance);
    EXPECT_LE(problem->evaluate(nullptr, nullptr, nullptr, nullptr), solved);
    EXPECT_GT(problem->evaluate(nullptr, nullptr, nullptr, nullptr), solved * (1 - 1e-9));

    // At an exact minimum the cost cannot fall: not improved.
    problem->clear();
    std::array<double, 3> x{1, 2, 3};
    problem->addPoint({x.data(), false});
    RB::Vector3Prior prior;
    // Entries 0, 4 and 8 are the diagonal of the 3x3 weight. With the mean set to the point itself
    // the residual starts at zero, so the cost is 0 and no step can lower it.
    prior.weight[0] = prior.weight[4] = prior.weight[8] = 1;
    std::copy(x.begin(), x.end(), prior.mean);
    prior.blocks[0] = x.data();
    problem->addVector3Prior(prior);
    EXPECT_EQ(problem->solve(10, 1e-4), 1);
}

TEST(CeresProblem, PoseGraphReachesTheKnownAnswer) {
    test::SyntheticPoseGraph graph = test::makePoseGraph(10);
    ASSERT_GT(graph.maxPositionError(), 0.05);
    odometry::Parameters parameters;
    auto problem = slam::createCeresProblemAdapter(parameters);
    graph.build(*problem);
    EXPECT_EQ(problem->solve(50, 0.01), 0);
    EXPECT_LT(graph.maxPositionError(), kSolvedTolerance);
    EXPECT_LT(graph.maxOrientationError(), kSolvedTolerance);
}

TEST(CeresProblem, HeldHeightWithTheTwoDimensionalSetting) {
    test::SyntheticPoseGraph graph = test::makePoseGraph(6);
    std::vector<double> heights;
    for (const auto &pose : graph.poses) heights.push_back(pose.position[2]);
    odometry::Parameters parameters;
    parameters.slam.slamForce2d = true;
    auto problem = slam::createCeresProblemAdapter(parameters);
    graph.build(*problem);
    // Only failure is ruled out: whether the cost falls is not the point here, but a failed solve
    // could leave the heights unchanged and make the check below meaningless.
    EXPECT_NE(problem->solve(20, 0.01), 2);
    for (size_t k = 0; k < heights.size(); ++k) EXPECT_EQ(graph.poses[k].position[2], heights[k]);
}

TEST(CeresProblem, FailureAboveTheCostLimitAndRefusedOperations) {
    odometry::Parameters parameters;
    auto problem = slam::createCeresProblemAdapter(parameters);
    // `fixed` is held constant 1e4 away from a zero mean. With weight 100 its residual is 1e6,
    // whose square of 1e12 no step can reduce, so the total cost stays over the limit however well
    // `free` is solved.
    std::array<double, 3> fixed{1e4, 0, 0}, free{0, 0, 0};
    problem->addPoint({fixed.data(), true});
    problem->addPoint({free.data(), false});
    RB::Vector3Prior far;
    far.weight[0] = far.weight[4] = far.weight[8] = 100;
    far.blocks[0] = fixed.data();
    problem->addVector3Prior(far);
    RB::Vector3Prior near;
    near.weight[0] = near.weight[4] = near.weight[8] = 1;
    // Gives the solver something to improve, moving `free` from 0 towards 1, so the 2 below comes
    // from the cost limit and not from a lack of progress.
    near.mean[0] = 1;
    near.blocks[0] = free.data();
    problem->addVector3Prior(near);
    // The cost decreases but stays far above 1e10.
    EXPECT_EQ(problem->solve(10, 0.01), 2);
    EXPECT_EQ(test::errorText([&] { problem->addDensePrior({}, {}); }), "Kelvaro error: x:354");
    slam::DensePriorRecord out;
    EXPECT_EQ(test::errorText([&] { problem->marginalize({}, 0.0f, out); }), "Kelvaro error: x:414");
    // Misuse that Ceres would answer by aborting the process is refused.
    std::array<double, 9> velocity{};
    problem->addVelocityAndBiases({velocity.data(), false}, false);
    RB::Vector3Prior wrongSize;
    wrongSize.blocks[0] = velocity.data();
    EXPECT_EQ(test::errorText([&] { problem->addVector3Prior(wrongSize); }),
        "Kelvaro error: residual names a parameter block of the wrong size");
    RB::PoseGraphConstraint twice;
    std::array<double, 3> pa{};
    std::array<double, 4> qa{0, 0, 0, 1};
    problem->addPose({pa.data(), qa.data(), false, false});
    // Both ends name the same registered pose, so each size is right and the repetition alone is
    // what gets refused.
    double *sameBlocks[] = {pa.data(), qa.data(), pa.data(), qa.data()};
    std::copy(sameBlocks, sameBlocks + 4, twice.blocks);
    EXPECT_EQ(test::errorText([&] { problem->addPoseGraphConstraint(twice); }),
        "Kelvaro error: residual names a parameter block twice");
    EXPECT_EQ(test::errorText([&] { problem->addGravityPrior({}); }), "Kelvaro error: residual without a parameter block");
    RB::ReprojectionErrorWithIntrinsics five;
    five.intrinsicsCount = 5;
    EXPECT_EQ(test::errorText([&] { problem->addReprojectionErrorWithVariableCamera(five); }),
        "Kelvaro error: unsupported number of intrinsics 5");
}

// An orientation whose squared norm leaves [1e-6, 1e6] after solving is a
// failure, whatever the costs, and is not renormalised; a non-finite value is
// refused before Ceres could abort the process on it.
TEST(CeresProblem, DegenerateOrientationsFailTheSolve) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The squared norms are 4000 * 4000 = 1.6e7, above the upper bound, and 1e-4 * 1e-4 = 1e-8,
    // below the lower one, so both ends of the range are tried.
    for (const std::array<double, 4> bad : {std::array<double, 4>{0, 0, 0, 4000}, std::array<double, 4>{0, 0, 1e-4, 0}}) {
        odometry::Parameters parameters;
        auto problem = slam::createCeresProblemAdapter(parameters);
        std::array<double, 3> p{0, 0, 0}, x{1, 0, 0};
        std::array<double, 4> q = bad;
        // The pose is constant and no residual uses it, so the solver has no reason to change it.
        // The point alone can be improved, which would give 0; the 2 must come from the
        // orientation check.
        problem->addPose({p.data(), q.data(), true, true});
        problem->addPoint({x.data(), false});
        RB::Vector3Prior prior;
        prior.weight[0] = prior.weight[4] = prior.weight[8] = 1;
        prior.blocks[0] = x.data();
        problem->addVector3Prior(prior);
        EXPECT_EQ(problem->solve(10, 0.01), 2);
        EXPECT_EQ(q, bad);
    }
    odometry::Parameters parameters;
    auto problem = slam::createCeresProblemAdapter(parameters);
    std::array<double, 3> p{0, 0, 0};
    std::array<double, 4> q{0, 0, nan, 1};
    EXPECT_EQ(test::errorText([&] { problem->addPose({p.data(), q.data(), false, false}); }),
        "Kelvaro error: parameter block with non-finite values");
    // Values turned non-finite after they were added fail the solve.
    std::array<double, 3> x{1, 0, 0};
    problem->addPoint({x.data(), false});
    RB::Vector3Prior prior;
    prior.weight[0] = prior.weight[4] = prior.weight[8] = 1;
    prior.blocks[0] = x.data();
    problem->addVector3Prior(prior);
    // Written through the caller's own array after the problem has been built: the check made on
    // adding cannot see it, so solve has to look at the values again.
    x[1] = nan;
    EXPECT_EQ(problem->solve(10, 0.01), 2);
}

TEST(CeresProblem, EvaluateNormalPriorAndRawResidualCost) {
    odometry::Parameters parameters;
    parameters.slam.huberLossThreshold = 0.1f;
    auto problem = slam::createCeresProblemAdapter(parameters);
    std::array<double, 3> p{0, 0, 0}, x{0.4, -0.2, 2}, tc{0, 0, 0};
    std::array<double, 4> q{0, 0, 0, 1}, qc{0, 0, 0, 1};
    std::array<double, 3> intrinsics{3, 4, 5};
    problem->addPose({p.data(), q.data(), false, false});
    ProblemAdapter::CameraVariable camera;
    camera.position = tc.data();
    camera.orientation = qc.data();
    camera.positionConstant = camera.orientationConstant = true;
    camera.intrinsics = intrinsics.data();
    camera.intrinsicsCount = 3;
    problem->addCamera(camera);
    problem->addPoint({x.data(), true});
    RB::ReprojectionError r;
    r.observation[0] = 0.1f;
    // Order matters: position, orientation, point, camera position, camera orientation. The
    // intrinsics are not among these blocks, so only the prior below acts on them.
    double *blocks[] = {p.data(), q.data(), x.data(), tc.data(), qc.data()};
    std::copy(blocks, blocks + 5, r.blocks);
    const auto id = problem->addReprojectionError(r);
    ProblemAdapter::NormalPrior normal;
    normal.stiffness = 2;
    normal.size = 3;
    // The first `leadingOnes` values are pulled towards 1 and the rest towards 0, each scaled by
    // the stiffness: (3, 4, 5) gives 2 * (3 - 1) = 4, 2 * 4 = 8 and 2 * 5 = 10.
    normal.leadingOnes = 1;
    normal.values = intrinsics.data();
    problem->addNormalPrior(normal);
    // Beyond the Huber threshold residualCost still reports the raw 0.5 |r|^2.
    EXPECT_NEAR(problem->residualCost(id), 0.01, 1e-8);
    Eigen::MatrixXd j, h;
    Eigen::VectorXd residuals, g;
    problem->evaluate(&j, &residuals, &h, &g);
    // Variable pose (3 + 3 tangent) and intrinsics (3); the constant point is left out.
    EXPECT_EQ(j.cols(), 9);
    EXPECT_EQ(h.rows(), 9);
    // Two reprojection rows come first, then three prior rows, in the order the terms were added,
    // which is why the prior starts at index 2.
    ASSERT_EQ(residuals.size(), 5);
    EXPECT_NEAR(residuals[2], 2 * (3 - 1), 1e-12);
    EXPECT_NEAR(residuals[3], 2 * 4, 1e-12);
    EXPECT_NEAR(residuals[4], 2 * 5, 1e-12);
    // The Hessian is the Gauss-Newton one, built from first derivatives alone, so it must equal
    // the product of the returned Jacobian with itself.
    EXPECT_TRUE(h.isApprox(j.transpose() * j));
}

// Central differences of any Ceres term, orientation blocks (size 4) along q (x) Exp(2 delta).
void checkTerm(const ceres::CostFunction &term, std::vector<std::vector<double>> values, const std::string &name) {
    const auto &sizes = term.parameter_block_sizes();
    const int rows = term.num_residuals();
    std::vector<std::vector<double>> storage;
    std::vector<double *> jacobians;
    for (int size : sizes) storage.emplace_back(rows * size);
    for (auto &s : storage) jacobians.push_back(s.data());
    auto evaluate = [&](const std::vector<std::vector<double>> &v, double **jac) {
        std::vector<const double *> pointers;
        for (auto &b : v) pointers.push_back(b.data());
        std::vector<double> r(rows);
        EXPECT_TRUE(term.Evaluate(pointers.data(), r.data(), jac));
        return r;
    };
    evaluate(values, jacobians.data());
    // For values near one this step gives a truncation error around 1e-12 and a rounding error
    // around 1e-10, both well under the tolerance.
    const double h = 1e-6;
    for (size_t b = 0; b < sizes.size(); ++b) {
        Eigen::MatrixXd analytic = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
            storage[b].data(), rows, sizes[b]);
        // Size alone cannot tell an orientation, since four intrinsics also make a block of size
        // 4; the position in the block list settles it.
        const bool orientation = sizes[b] == 4 && (b == 1 || b == 4); // q, and q_c of the camera terms
        // Four ambient columns become three tangent ones, so the loop over k below runs to 3 and
        // fits the three entries of d.
        if (orientation)
            analytic = Eigen::MatrixXd(analytic * aft::quaternionLeftProductJacobian<double>(
                Eigen::Vector4d(values[b][0], values[b][1], values[b][2], values[b][3])));
        for (int k = 0; k < analytic.cols(); ++k) {
            auto moved = [&](double step) {
                auto v = values;
                if (orientation) {
                    Eigen::Vector3d d = Eigen::Vector3d::Zero();
                    d[k] = step;
                    const Eigen::Vector4d q = aft::quaternionPlusWithJacobian(
                        Eigen::Vector4d(v[b][0], v[b][1], v[b][2], v[b][3]), d, nullptr);
                    for (int i = 0; i < 4; ++i) v[b][i] = q[i];
                } else {
                    v[b][k] += step;
                }
                return evaluate(v, nullptr);
            };
            const auto plus = moved(h), minus = moved(-h);
            // The allowance grows with the entry: 1e-6 near zero, about 4e-4 for an entry of 400.
            for (int r = 0; r < rows; ++r)
                EXPECT_NEAR(analytic(r, k), (plus[r] - minus[r]) / (2 * h), 1e-6 * (1 + std::abs(analytic(r, k))))
                    << name << " block " << b << " row " << r << " column " << k;
        }
    }
}

// pi = f (1 + k1 r^2 + k2 r^4) n with intrinsics (f, k1, k2).
const slam::ProjectionHook kRadialHook = [](const Eigen::Vector2d &n, Eigen::Vector2d &pi, const double *k,
                                             Eigen::Matrix2d *dn, double *dk) {
    const double f = k[0], k1 = k[1], k2 = k[2], r2 = n.squaredNorm();
    const double radial = 1 + k1 * r2 + k2 * r2 * r2;
    pi = f * radial * n;
    // Product rule: the first part scales n by a fixed `radial`, the second adds the change of
    // `radial` itself, whose gradient is (2 k1 + 4 k2 r2) n.
    if (dn) *dn = f * (radial * Eigen::Matrix2d::Identity() + (2 * k1 + 4 * k2 * r2) * n * n.transpose());
    if (dk) {
        // Eigen's default layout is column by column, so `dk` holds the two derivatives by f, then
        // those by k1, then those by k2.
        Eigen::Map<Eigen::Matrix<double, 2, 3>> m(dk);
        m.col(0) = radial * n;
        m.col(1) = f * r2 * n;
        m.col(2) = f * r2 * r2 * n;
    }
    return true;
};

TEST(CeresTerms, IntrinsicsTermsMatchCentralDifferences) {
    std::mt19937 rng(11);
    slam::KeyFrameMotion motion;
    motion.angularVelocity[0] = 0.2;
    motion.velocity[2] = 0.3;
    auto rot = [&](double a) {
        const auto q = aft_test::randomRotation(rng, a);
        return std::vector<double>(q.begin(), q.end());
    };
    RB::ReprojectionErrorWithIntrinsics camera;
    camera.observation[0] = 0.1f;
    aft_test::fillWeight(camera.weight, 2, rng, 1.0f);
    camera.intrinsicsCount = 3;
    camera.projection = &kRadialHook;
    auto term = slam::optimization::makeVariableCameraTerm(camera);
    // Camera blocks leave out the rolling-shutter factor, so no motion here.
    checkTerm(*term, {{0.1, 0, -0.1}, rot(0.2), {0.3, -0.2, 4}, {0.01, 0.02, 0}, rot(0.05), {1.2, 0.1, -0.05}},
        "VariableCamera<3>");
    RB::ReprojectionErrorWithDepthAndIntrinsics depth;
    depth.inverseDepth = 0.2f;
    aft_test::fillWeight(depth.weight, 3, rng, 1.0f);
    depth.intrinsicsCount = 3;
    depth.projection = &kRadialHook;
    // Unlike the camera term, this one is checked with rolling-shutter motion in place, so its
    // pose and point Jacobians must include that factor.
    depth.rollingShutterTime = 0.01f;
    depth.rollingShutterMotion = &motion;
    checkTerm(*slam::optimization::makeDepthIntrinsicsTerm(depth),
        {{0.1, 0, -0.1}, rot(0.2), {0.3, -0.2, 4}, {1.2, 0.1, -0.05}}, "ErrDepthAndVariableIntrinsics<3>");
    depth.intrinsicsCount = 0;
    depth.projection = nullptr;
    checkTerm(*slam::optimization::makeDepthIntrinsicsTerm(depth), {{0.1, 0, -0.1}, rot(0.2), {0.3, -0.2, 4}},
        "ErrDepthAndZeroVariableIntrinsics");
}

TEST(CeresTerms, WorkedExamples) {
    // Pinhole-like hook with four intrinsics: pi = (k0 n.x + k2, k1 n.y + k3).
    const slam::ProjectionHook pinhole = [](const Eigen::Vector2d &n, Eigen::Vector2d &pi, const double *k,
                                             Eigen::Matrix2d *dn, double *dk) {
        pi = Eigen::Vector2d(k[0] * n.x() + k[2], k[1] * n.y() + k[3]);
        if (dn) *dn << k[0], 0, 0, k[1];
        if (dk) {
            // Same column by column layout as in the radial hook: (n.x, 0), (0, n.y), (1, 0) and
            // (0, 1) for k0 to k3.
            const double m[8] = {n.x(), 0, 0, n.y(), 1, 0, 0, 1};
            std::copy(m, m + 8, dk);
        }
        return true;
    };
    RB::ReprojectionErrorWithIntrinsics camera;
    camera.observation[0] = 10;
    camera.observation[1] = 20;
    camera.intrinsicsCount = 4;
    camera.projection = &pinhole;
    auto term = slam::optimization::makeVariableCameraTerm(camera);
    const double p[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, x[3] = {0.1, 0.2, 2}, k[4] = {400, 400, 300, 200};
    // p and q serve twice, as the pose and as the camera's placement on it, both the identity, so
    // x is already in camera coordinates.
    const double *values[] = {p, q, x, p, q, k};
    double r[3];
    ASSERT_TRUE(term->Evaluate(values, r, nullptr));
    // n = (0.1 / 2, 0.2 / 2) = (0.05, 0.1) projects to (400 * 0.05 + 300, 400 * 0.1 + 200) = (320,
    // 240); less the observation (10, 20) that leaves (310, 220).
    EXPECT_NEAR(r[0], 310, 1e-9);
    EXPECT_NEAR(r[1], 220, 1e-9);
    // A failing hook fails the evaluation and leaves the residual alone.
    const slam::ProjectionHook failing = [](const Eigen::Vector2d &, Eigen::Vector2d &, const double *,
                                             Eigen::Matrix2d *, double *) { return false; };
    camera.projection = &failing;
    // A marker: a write to the residual would replace it.
    r[0] = 7;
    EXPECT_FALSE(slam::optimization::makeVariableCameraTerm(camera)->Evaluate(values, r, nullptr));
    EXPECT_EQ(r[0], 7);
    // Straight ahead at depth 2 with the matching inverse depth.
    RB::ReprojectionErrorWithDepthAndIntrinsics depth;
    depth.inverseDepth = 0.5f;
    const double ahead[3] = {0, 0, 2};
    const double *depthValues[] = {p, q, ahead};
    ASSERT_TRUE(slam::optimization::makeDepthIntrinsicsTerm(depth)->Evaluate(depthValues, r, nullptr));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], 0, 1e-12);
    // Gauge fix with the reference at the identity.
    slam::NoiseParameters noise;
    noise.gaugeFixWeight = 2;
    RB::GaugeFixConstraint gauge;
    auto gaugeTerm = slam::optimization::makeTerm(gauge, &noise);
    // Quaternions hold half angles, so these are turns of 90 degrees, stored in x, y, z, w order.
    // Only the turn about z is penalised: the weight 2 times its z part 0.7071 gives about 1.414,
    // while the turn about x has no z part.
    const double s = std::sin(M_PI / 4), c = std::cos(M_PI / 4);
    const double aboutX[4] = {s, 0, 0, c}, aboutZ[4] = {0, 0, s, c};
    const double *gx[] = {aboutX}, *gz[] = {aboutZ};
    gaugeTerm->Evaluate(gx, r, nullptr);
    EXPECT_NEAR(r[0], 0, 1e-12);
    gaugeTerm->Evaluate(gz, r, nullptr);
    EXPECT_NEAR(r[0], 2 * s, 1e-12);
}

} // namespace
} // namespace kelvaro
