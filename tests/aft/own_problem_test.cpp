// The own problem: block layout, residual identifiers, the evaluation
// pipeline as the optimiser's callback sees it, and its Jacobians against
// central differences of the whole problem in both precisions.

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "aft/problem_adapter_impl.hpp"
#include "aft/rotation_helpers.hpp"
#include "aft/schur_optimizer.hpp"
#include "error_text.hpp"
#include "parameters/parameters.hpp"
#include "residual_fixtures.hpp"
#include "support/allocation_counter.hpp"
#include "support/synthetic_slam_problem.hpp"

namespace kelvaro {
namespace {

using aft_test::RB;
using slam::ProblemAdapter;

// Records every callback operation.
template <typename T> struct RecordingCallback : aft::OptimizationProblem<T>::ResidualBlockCallback {
    // A copy of one Jacobian block. The values are copied out of the view, so a test can read them
    // after the evaluation has returned.
    struct Block {
        int rows, cols, offset;
        std::vector<T> values;
    };
    // The names of the calls in the order they came, for comparison with a whole expected
    // sequence. A call that is missing, extra or misplaced therefore shows up.
    std::vector<std::string> calls;
    std::vector<std::vector<T>> residuals;
    // The first row of each announced residual within the whole residual vector. Residuals that
    // make no callback still take up rows, so the first entry need not be 0.
    std::vector<int> residualOffsets;
    std::vector<Block> blocks;
    bool throwOnBlock = false;

    void beginResidual(const aft::BlockView<T> &r) override {
        calls.push_back("begin");
        residuals.emplace_back(r.values, r.values + r.rows);
        residualOffsets.push_back(r.offset);
    }
    void addJacobianBlock(const aft::BlockView<T> &b) override {
        calls.push_back("block");
        // Throws after the call has been logged but before the block is stored, so that calls
        // shows how the problem cleans up after a failing receiver.
        if (throwOnBlock) throw std::runtime_error("receiver failed");
        blocks.push_back({int(b.rows), int(b.cols), b.offset, std::vector<T>(b.values, b.values + b.rows * b.cols)});
    }
    void endResidual() override { calls.push_back("end"); }
    // Hessian and right-hand side blocks are logged by position alone, without their values. That
    // is enough to make one of these calls break a comparison of the expected sequence.
    void addHessianBlock(int row, int col, const aft::MatrixView<T> &) override {
        calls.push_back("hessian " + std::to_string(row) + " " + std::to_string(col));
    }
    void addRightHandSideBlock(int offset, const aft::VectorView<T> &) override {
        calls.push_back("rhs " + std::to_string(offset));
    }
};

// Takes the example noise and replaces just the Huber threshold. The tests use 0 for a plain
// quadratic loss, a small value to force the outlier branch, and 1e6 to keep residuals inside the
// quadratic part.
slam::NoiseParameters testNoise(float huber) {
    slam::NoiseParameters noise = aft_test::exampleNoise();
    noise.huberThreshold = huber;
    return noise;
}

// Starts as the identity pose, with the scalar part of the quaternion last. The problem knows
// blocks by the address of these arrays, so a Pose has to stay in place for as long as the problem
// uses it.
struct Pose {
    std::array<double, 3> p{};
    std::array<double, 4> q{0, 0, 0, 1};
};

TEST(OwnProblem, LayoutFollowsGroupsNotCallOrder) {
    aft::ProblemAdapterImpl<double> problem(testNoise(1.5f), 1);
    std::array<double, 3> point{}, camP{};
    std::array<double, 4> camQ{0, 0, 0, 1};
    std::array<double, 9> velocity{}, poseVelocity{};
    Pose pose;
    // The point goes in first on purpose, yet it has to end up behind all the other blocks in the
    // layout.
    problem.addPoint({point.data(), false});
    problem.addPose({pose.p.data(), pose.q.data(), false, false});
    ProblemAdapter::CameraVariable camera;
    camera.position = camP.data();
    camera.orientation = camQ.data();
    camera.noIntrinsics = true;
    problem.addCamera(camera);
    problem.addVelocityAndBiases({velocity.data(), false}, false);
    // The flag true ties this block to the pose group, so it lands right behind the pose at
    // tangent offset 6. The block added with false goes behind the camera at 21.
    problem.addVelocityAndBiases({poseVelocity.data(), false}, true);
    problem.markCheckpoint();
    struct Expected {
        const double *address;
        int tangentOffset, parameterOffset;
    };
    // Tangent and parameter offsets drift apart by one after each orientation, which has four
    // stored values but three directions of change. After pose.q the offsets are 6 and 7, after
    // camQ they are 21 and 23.
    const Expected expected[] = {{pose.p.data(), 0, 0}, {pose.q.data(), 3, 3}, {poseVelocity.data(), 6, 7},
        {camP.data(), 15, 16}, {camQ.data(), 18, 19}, {velocity.data(), 21, 23}, {point.data(), 30, 32}};
    for (const Expected &e : expected) {
        const aft::ParameterBlockRecord *record = problem.findBlock(e.address);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->tangentOffset, e.tangentOffset);
        EXPECT_EQ(record->parameterOffset, e.parameterOffset);
    }
    // The tangent size is 6 for the pose, 9 for its velocity block, 6 for the camera, 9 for the
    // free velocity block and 3 for the point. The parameter size adds one for each of the two
    // quaternions.
    EXPECT_EQ(problem.tangentDimension(), 33);
    EXPECT_EQ(problem.parameterDimension(), 35);
    EXPECT_EQ(problem.layout().state, 0);
    // The reduced system keeps the pose, its velocity block and the camera, 6 + 9 + 6 = 21. The
    // checkpoint covers the 9 unknowns that follow, and the point lies outside both.
    EXPECT_EQ(problem.layout().reducedDimension, 21);
    ASSERT_EQ(problem.layout().checkpoints.size(), 1u);
    EXPECT_EQ(problem.layout().checkpoints[0].start, 21);
    EXPECT_EQ(problem.layout().checkpoints[0].size, 9);
}

// A residual's cost is that of the values of its own problem: a new problem
// of the same size, or a solve, is read afresh (the outlier tests of the map
// optimiser once judged a frame's sightings by an earlier frame's values).
TEST(OwnProblem, ResidualCostReadsTheCurrentValues) {
    aft::ProblemAdapterImpl<double> problem(testNoise(1.5f), 1);
    std::array<double, 3> first{1, 2, 3}, second{0, 0, 1};
    RB::Vector3Prior prior;
    // Entries 0, 4 and 8 are the diagonal of the 3 by 3 weight, so the weighted residual is simply
    // the point itself, the mean being left at its default.
    prior.weight[0] = prior.weight[4] = prior.weight[8] = 1;
    // One problem object serves both points, and the residual gets identifier 1 each time. The
    // right costs are 14 and then 1, so a cost kept from the first round would be noticed.
    for (std::array<double, 3> *x : {&first, &second}) {
        problem.clear();
        problem.addPoint({x->data(), false});
        prior.blocks[0] = x->data();
        ASSERT_EQ(problem.addVector3Prior(prior), 1);
        EXPECT_DOUBLE_EQ(problem.residualCost(1), (*x)[0] * (*x)[0] + (*x)[1] * (*x)[1] + (*x)[2] * (*x)[2]);
    }
    problem.solve(5, 1e-6);
    // The prior is the sole residual, so the solve can bring the point to its mean and the cost
    // from 1 down to zero. An answer remembered from before the solve would still be 1.
    EXPECT_NEAR(problem.residualCost(1), 0.0, 1e-12);
}

// After a solve the outlier costs of the reprojections may come from the
// solver's last cost pass: they must be exactly what the kernels give for
// the values then held, also when the step was undone or a constant block
// moved after the solve.
TEST(OwnProblem, OutlierCostsAfterASolveAreThoseOfTheHeldValues) {
    struct Case {
        const char *name;
        float huber;
        double observationError; // normalised units added to every sighting
        bool moveCamera;
    };
    const Case cases[] = {
        {"plain loss", 0.0f, 0.01, false},
        {"Huber loss, some sightings beyond it", 0.02f, 0.01, false},
        {"camera moved after the solve", 0.02f, 0.01, true},
        {"exact sightings: nothing to improve", 0.02f, 0.0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pose fixed, moving, camera;
        moving.p = {0.3, 0.05, -0.02};
        // Kept because the solve writes its result into the caller's arrays; without this copy
        // there would be nothing to show that a step was taken.
        const Pose start = moving;
        const std::vector<std::array<double, 3>> truth = {
            {0.2, 0.1, 3}, {-0.5, 0.3, 2.5}, {0.4, -0.6, 4}, {-0.1, -0.2, 2}, {0.7, 0.5, 3.5}};
        std::vector<std::array<double, 3>> points = truth;
        // Builds the same problem from whatever the arrays hold at the time of the call. Called
        // before the solve it gives the starting problem, called after it a second problem over
        // the solved values.
        const auto build = [&](aft::ProblemAdapterImpl<double> &problem) {
            problem.clear();
            // Holding one pose and the camera constant removes the freedom to shift and rotate the
            // whole scene. The prior on the other pose's position settles the scale, which
            // sightings from two views leave open.
            problem.addPose({fixed.p.data(), fixed.q.data(), true, true});
            problem.addPose({moving.p.data(), moving.q.data(), false, false});
            ProblemAdapter::CameraVariable cam;
            cam.position = camera.p.data();
            cam.orientation = camera.q.data();
            cam.positionConstant = cam.orientationConstant = cam.noIntrinsics = true;
            problem.addCamera(cam);
            for (auto &x : points) problem.addPoint({x.data(), false});
            RB::Vector3Prior prior;
            prior.weight[0] = prior.weight[4] = prior.weight[8] = 1;
            prior.mean[0] = 0.25;
            prior.blocks[0] = moving.p.data();
            // Added before the sightings, so it has identifier 1 and the reprojections have 2 to
            // 11.
            problem.addVector3Prior(prior);
            for (std::size_t i = 0; i < points.size(); ++i) {
                for (Pose *pose : {&fixed, &moving}) {
                    // Sightings from the true pose of `moving` (0.25, 0, 0).
                    const double dx = pose == &fixed ? 0.0 : 0.25;
                    // The sign alternates from point to point, so the errors are not one common
                    // shift that a small camera movement could absorb. For point 0 seen from the
                    // moving pose, the first coordinate is (0.2 - 0.25) / 3 + 0.01, about -0.0067.
                    const double sign = i % 2 == 0 ? 1.0 : -1.0;
                    RB::ReprojectionError r;
                    r.observation[0] = static_cast<float>((truth[i][0] - dx) / truth[i][2] + sign * c.observationError);
                    r.observation[1] = static_cast<float>(truth[i][1] / truth[i][2] - sign * c.observationError);
                    // This order is fixed by the residual kind: pose position, pose orientation,
                    // point, camera position, camera orientation.
                    double *blocks[] = {pose->p.data(), pose->q.data(), points[i].data(), camera.p.data(), camera.q.data()};
                    std::copy(blocks, blocks + 5, r.blocks);
                    problem.addReprojectionError(r);
                }
            }
        };
        aft::ProblemAdapterImpl<double> solved(testNoise(c.huber), 1);
        build(solved);
        solved.solve(1, 1e-6);
        if (c.observationError > 0) EXPECT_NE(moving.p, start.p); // a step was taken
        // The camera is constant, so the solver does not know that it moved. Costs left over from
        // the last pass no longer fit and have to be computed again.
        if (c.moveCamera) camera.p[0] += 0.01;
        solved.evaluateResiduals();
        // This problem has never been solved, so it has no earlier pass to draw on and must
        // compute its costs from the arrays as they are now.
        aft::ProblemAdapterImpl<double> fresh(testNoise(c.huber), 1);
        build(fresh);
        fresh.evaluateResiduals();
        const ProblemAdapter::ResidualId count = static_cast<ProblemAdapter::ResidualId>(1 + 2 * points.size());
        for (ProblemAdapter::ResidualId id = 1; id <= count; ++id) {
            // The comparison is exact, without a tolerance, because outliers are judged against a
            // limit and even a difference in the last digit could tip a sighting to the other
            // side.
            EXPECT_EQ(solved.residualCost(id), fresh.residualCost(id)) << "residual " << id;
        }
    }
}

TEST(OwnProblem, IdentifiersCostsAndRefusals) {
    aft::ProblemAdapterImpl<double> problem(testNoise(1.5f), 1);
    std::array<double, 3> x{1, 2, 3}, unknown{};
    problem.addPoint({x.data(), true});
    RB::Vector3Prior prior;
    prior.weight[0] = prior.weight[4] = prior.weight[8] = 1;
    prior.blocks[0] = x.data();
    // Identifiers count up from 1, also when the same record is added twice. That makes 0 and 3
    // the nearest values outside the range, which the checks below expect to be refused.
    EXPECT_EQ(problem.addVector3Prior(prior), 1);
    EXPECT_EQ(problem.addVector3Prior(prior), 2);
    // A constant block takes no place in the vectors; residuals read it in place.
    EXPECT_EQ(problem.parameterDimension(), 0);
    // The cost is 1 + 4 + 9 = 14, read straight from the caller's array, since the constant point
    // has no entry in the parameter vector.
    EXPECT_DOUBLE_EQ(problem.residualCost(1), 14.0);
    EXPECT_EQ(test::errorText<std::out_of_range>([&] { problem.residualCost(0); }), "invalid vector subscript");
    EXPECT_EQ(test::errorText<std::out_of_range>([&] { problem.residualCost(3); }), "invalid vector subscript");
    // Blocks are looked up by address. This array holds ordinary values but was never added, so
    // naming it in a residual is an error.
    prior.blocks[0] = unknown.data();
    EXPECT_EQ(test::errorText([&] { problem.addVector3Prior(prior); }),
        "Kelvaro error: residual names a parameter block that was not added to the problem");
    EXPECT_EQ(test::errorText([&] { problem.addPoint({unknown.data(), false}); }),
        "Kelvaro error: parameter blocks must be added before the first residual");
    // These three kinds are refused by this adapter, each with its own code. An empty record is
    // enough, as the error must not depend on the contents.
    EXPECT_EQ(test::errorText([&] { problem.addNormalPrior({}); }), "Kelvaro error: x:329");
    EXPECT_EQ(test::errorText([&] { problem.addReprojectionErrorWithDepthAndIntrinsics({}); }), "Kelvaro error: x:324");
    EXPECT_EQ(test::errorText([&] { problem.addReprojectionErrorWithVariableCamera({}); }), "Kelvaro error: x:319");
    // Clearing drops both blocks and residuals: the point may be added again, this time as
    // variable, and the next residual has identifier 1 once more.
    problem.clear();
    problem.addPoint({x.data(), false});
    EXPECT_EQ(test::errorText([&] { problem.addPoint({x.data(), false}); }), "Kelvaro error: parameter block added twice");
    prior.blocks[0] = x.data();
    EXPECT_EQ(problem.addVector3Prior(prior), 1);
    EXPECT_EQ(problem.getType(), 1);
    // A kernel would read past a block of the wrong size.
    RB::QuaternionPrior wrongSize;
    // The address is known to the problem, but it belongs to a block of three values where a
    // quaternion needs four.
    wrongSize.blocks[0] = x.data();
    EXPECT_EQ(test::errorText([&] { problem.addQuaternionPrior(wrongSize); }),
        "Kelvaro error: residual names a parameter block of the wrong size");

    odometry::Parameters parameters;
    EXPECT_EQ(test::errorText([&] { aft::createProblemAdapter(parameters, 2); }), "Kelvaro error: x:131");
    // The returned object is a temporary that lives to the end of the statement, so its type is
    // tested in place and no pointer to it is kept. Double is the default, and
    // singlePrecisionSolver selects float.
    EXPECT_NE(dynamic_cast<aft::ProblemAdapterImpl<double> *>(aft::createProblemAdapter(parameters, 1).get()), nullptr);
    parameters.slam.singlePrecisionSolver = true;
    EXPECT_NE(dynamic_cast<aft::ProblemAdapterImpl<float> *>(aft::createProblemAdapter(parameters, 0).get()), nullptr);
}

// One state of every block kind and a residual of every own kind over them.
struct EveryKindProblem {
    Pose a, b, camera;
    std::array<double, 9> va{}, vb{};
    std::array<double, 3> point{}, constantPoint{0.2, 0.1, 5};
    slam::KeyFrameMotion motion;
    slam::DensePriorRecord dense;

    // The generator has a fixed seed, so the states drawn from it are the same in each run. The
    // rotations are away from the identity, where errors in a rotation derivative could cancel and
    // go unseen.
    EveryKindProblem() {
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> u(-1, 1);
        a.p = {0.1, -0.2, 0.05};
        a.q = aft_test::randomRotation(rng, 0.2);
        b.p = {0.5, 0.1, -0.1};
        b.q = aft_test::randomRotation(rng, 0.3);
        camera.p = {0.02, -0.01, 0.03};
        camera.q = aft_test::randomRotation(rng, 0.05);
        for (auto &v : va) v = 0.3 * u(rng);
        for (auto &v : vb) v = 0.3 * u(rng);
        point = {0.3, -0.2, 4};
        motion.angularVelocity[1] = 0.4;
        motion.velocity[0] = 0.2;
        dense.state = 1;
        // Six columns match the tangent sizes of the two blocks named in build, three for a
        // position and three for an orientation. The linearisation point below has seven entries
        // instead, because the orientation is stored with four values.
        dense.matrix = Eigen::MatrixXd::Random(5, 6);
        dense.vector = Eigen::VectorXd::Random(5);
        dense.linearizationPoint.resize(7);
        dense.linearizationPoint << 0.1, -0.1, 0.0, 0, 0, 0, 1;
    }

    // Every residual kind `repeat` times over the same blocks.
    void build(ProblemAdapter &problem, int repeat = 1) {
        // All blocks go in before the first residual, as the problem refuses later ones. It gets
        // the addresses of this object's members, so the object must outlive the problem, and a
        // copy needs a build of its own.
        problem.addPose({a.p.data(), a.q.data(), false, false});
        problem.addPose({b.p.data(), b.q.data(), false, false});
        problem.addVelocityAndBiases({va.data(), false}, false);
        problem.addVelocityAndBiases({vb.data(), false}, false);
        ProblemAdapter::CameraVariable cam;
        cam.position = camera.p.data();
        cam.orientation = camera.q.data();
        cam.noIntrinsics = true;
        problem.addCamera(cam);
        problem.addPoint({point.data(), false});
        problem.addPoint({constantPoint.data(), true});
        for (int copy = 0; copy < repeat; ++copy) addResiduals(problem);
        // Dense prior over a variable position, the constant point and an orientation.
        problem.addDensePrior(dense, {a.p.data(), b.q.data()});
    }

    void addResiduals(ProblemAdapter &problem) {
        // The seed is set anew in each call, so repeated copies of the residuals have identical
        // weights and differ in nothing but their number.
        std::mt19937 rng(4);

        RB::ReprojectionError reprojection;
        reprojection.observation[0] = 0.05f;
        aft_test::fillWeight(reprojection.weight, 2, rng, 1.0f);
        reprojection.rollingShutterTime = 0.01f;
        reprojection.rollingShutterMotion = &motion;
        double *rBlocks[] = {a.p.data(), a.q.data(), point.data(), camera.p.data(), camera.q.data()};
        std::copy(rBlocks, rBlocks + 5, reprojection.blocks);
        reprojection.rollingShutterMotion = nullptr; // keep all blocks exact for the difference check
        problem.addReprojectionError(reprojection);
        // This kind names three blocks, the pose and the point, and none for the camera. It uses
        // pose b, so the point is tied to both poses.
        RB::ReprojectionErrorWithDepth depth;
        depth.inverseDepth = 0.25f;
        aft_test::fillWeight(depth.weight, 3, rng, 1.0f);
        depth.blocks[0] = b.p.data();
        depth.blocks[1] = b.q.data();
        depth.blocks[2] = point.data();
        problem.addReprojectionErrorWithDepth(depth);
        RB::PoseGraphConstraint graph;
        graph.relativePosition[0] = 0.3;
        aft_test::fillWeight(graph.weight, 6, rng, 2.0f);
        double *gBlocks[] = {a.p.data(), a.q.data(), b.p.data(), b.q.data()};
        std::copy(gBlocks, gBlocks + 4, graph.blocks);
        problem.addPoseGraphConstraint(graph);
        RB::Vector3Prior v3;
        v3.mean[2] = 3.9;
        aft_test::fillWeight(v3.weight, 3, rng, 1.0f);
        v3.blocks[0] = point.data();
        problem.addVector3Prior(v3);
        RB::QuaternionPrior qp;
        aft_test::fillWeight(qp.weight, 4, rng, 1.0f);
        qp.blocks[0] = b.q.data();
        problem.addQuaternionPrior(qp);
        RB::PosePrior pp;
        pp.position[1] = 0.2;
        aft_test::fillWeight(pp.weight, 6, rng, 1.0f);
        pp.blocks[0] = b.p.data();
        pp.blocks[1] = b.q.data();
        problem.addPosePrior(pp);
        RB::AbsolutePositionPrior ap;
        ap.offset[0] = 0.3f;
        aft_test::fillWeight(ap.weight, 3, rng, 1.0f);
        ap.blocks[0] = a.p.data();
        ap.blocks[1] = a.q.data();
        problem.addAbsolutePositionPrior(ap);
        RB::ImuFactor imu;
        imu.dt = 0.2f;
        imu.acceleration[2] = 9.8f;
        imu.angularVelocity[0] = 0.1f;
        // The three inertial factors below share these six blocks: position, orientation and
        // velocity with biases, first for the earlier state and then for the later one. A block
        // exchanged here would be wrong in all three.
        double *sBlocks[] = {a.p.data(), a.q.data(), va.data(), b.p.data(), b.q.data(), vb.data()};
        std::copy(sBlocks, sBlocks + 6, imu.blocks);
        problem.addImuFactor(imu);
        slam::RecoveredImuFactorRecord recovered;
        recovered.factor.dt = 0.2f;
        recovered.factor.gravityProjection = {1, 0, 0, 0, 1, 0};
        // A sine fills the matrix with varied, repeatable numbers, so that a swapped row or column
        // changes the result, which a constant or an identity might hide.
        for (size_t i = 0; i < recovered.factor.jacobian.size(); ++i) recovered.factor.jacobian[i] = std::sin(double(i));
        std::copy(sBlocks, sBlocks + 6, recovered.blocks);
        problem.addRecoveredImuFactor(recovered);
        RB::VioFactor vio;
        for (int i = 0; i < 26 * 26; ++i) vio.weight[i] = 0.1 * std::cos(double(i));
        // Stepping by 27 through a 26 by 26 matrix follows its diagonal: entries 0, 27, 54 and so
        // on. Adding 1 there to the small cosine terms keeps the weight dominated by its diagonal.
        for (int i = 0; i < 26; ++i) vio.weight[i * 27] += 1;
        std::copy(sBlocks, sBlocks + 6, vio.blocks);
        problem.addVioFactor(vio);
        RB::VelocityAndBiasPrior vbp;
        vbp.blocks[0] = va.data();
        problem.addVelocityAndBiasPrior(vbp);
        RB::GravityPrior gp;
        const float basis[6] = {1, 0, 0, 0, 1, 0};
        std::copy(basis, basis + 6, gp.basis);
        gp.blocks[0] = a.q.data();
        problem.addGravityPrior(gp);
        RB::GaugeFixConstraint gauge;
        gauge.reference[2] = 0.1f;
        gauge.blocks[0] = a.q.data();
        problem.addGaugeFixConstraint(gauge);
    }
};

// Compares the analytic Jacobian, computed in T, with central differences computed in double. The
// reference stays in double even for float, since a step of 1e-6 would drown in single precision
// rounding. The threshold of 1e6 keeps the Huber loss in its quadratic part, so there is no kink
// to difference across.
template <typename T>
void checkWholeProblem(double tolerance) {
    EveryKindProblem values;
    aft::ProblemAdapterImpl<T> problem(testNoise(1e6f), 1);
    values.build(problem);
    aft::ProblemAdapterImpl<double> reference(testNoise(1e6f), 1);
    // The reference gets its own copy of the states, because applyUpdate writes into the arrays
    // behind the problem and would otherwise move the values of the problem under test too.
    EveryKindProblem copy = values;
    copy.build(reference);
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd residuals;
    problem.evaluate(&jacobian, &residuals, nullptr, nullptr);
    ASSERT_EQ(jacobian.cols(), problem.tangentDimension());
    ASSERT_EQ(jacobian.rows(), problem.residualDimension());
    std::vector<double> base(reference.parameterDimension());
    // With a null callback this call serves to read the current values into base, the point from
    // which the steps below start.
    reference.evaluate(base.data(), nullptr);
    const double step = 1e-6;
    for (int k = 0; k < reference.tangentDimension(); ++k) {
        std::vector<double> update(reference.tangentDimension(), 0.0);
        Eigen::VectorXd plus, minus;
        update[k] = step;
        // Each step starts from base and not from the values then held, so steps do not add up
        // from one direction to the next. Orientations are also stepped in their three tangent
        // directions, which matches the columns of the Jacobian.
        reference.applyUpdate(base.data(), update.data());
        reference.evaluate(nullptr, &plus, nullptr, nullptr);
        update[k] = -step;
        reference.applyUpdate(base.data(), update.data());
        reference.evaluate(nullptr, &minus, nullptr, nullptr);
        // The truncation error shrinks with the square of the step, about 1e-12, and rounding in
        // double adds roughly 1e-10 for residuals near one. Both stay well below the tolerances
        // used by the callers.
        const Eigen::VectorXd numeric = (plus - minus) / (2 * step);
        for (int r = 0; r < numeric.size(); ++r)
            EXPECT_NEAR(jacobian(r, k), numeric[r], tolerance * (1 + std::abs(numeric[r]))) << "row " << r << " column " << k;
    }
    // The last difference step left the reference displaced by -step in its last direction. An
    // update of zero must bring back base bit for bit, also for the quaternions, where a needless
    // renormalisation could change the last digit.
    std::vector<double> zero(reference.tangentDimension(), 0.0);
    reference.applyUpdate(base.data(), zero.data());
    std::vector<double> after(reference.parameterDimension());
    reference.evaluate(after.data(), nullptr);
    EXPECT_EQ(after, base); // a zero update restores the values exactly
}

TEST(OwnProblem, WholeProblemJacobianMatchesCentralDifferences) {
    checkWholeProblem<double>(1e-6);
    // Single precision carries about seven digits, and the analytic derivatives lose some of them
    // on the way, hence the much wider tolerance.
    checkWholeProblem<float>(2e-3);
}

TEST(OwnProblem, ReducedSystemAndNullCallbackAgree) {
    EveryKindProblem values;
    aft::ProblemAdapterImpl<double> problem(testNoise(1.5f), 1);
    values.build(problem);
    // The velocities form the dense group, eliminated with the point.
    problem.markCheckpoint();
    Eigen::MatrixXd j, h;
    Eigen::VectorXd r, g;
    const double cost = problem.evaluate(&j, &r, &h, &g);
    // Asking for no output must not change the cost. The small relative tolerance allows for sums
    // taken in a different order.
    EXPECT_NEAR(problem.evaluate(nullptr, nullptr, nullptr, nullptr), cost, 1e-9 * cost);
    // The normal matrix is the Schur complement of J^T J on the poses and
    // the camera (no damping given yet), symmetric.
    const Eigen::MatrixXd full = j.transpose() * j;
    // The two poses and the camera make m = 18. The rest is 21: nine for each velocity block and
    // three for the variable point, while the constant point takes no place.
    const int m = problem.layout().reducedDimension, rest = problem.tangentDimension() - m;
    // The lower left block of J^T J couples the eliminated unknowns (rows) with the kept ones
    // (columns). This split works because the layout puts the kept unknowns first.
    const Eigen::MatrixXd coupling = full.bottomLeftCorner(rest, m);
    const Eigen::MatrixXd expected =
        full.topLeftCorner(m, m) - coupling.transpose() * full.bottomRightCorner(rest, rest).ldlt().solve(coupling);
    ASSERT_EQ(h.rows(), m);
    EXPECT_LT((h - expected).norm(), 1e-9 * expected.norm());
    // Exact equality, so both triangles must hold the same numbers and not merely two nearly equal
    // sums.
    EXPECT_EQ(h, h.transpose());
    // The right-hand side covers the whole tangent space and is not reduced like h. Its sign is
    // that of the normal equations, minus J^T r.
    EXPECT_TRUE(g.isApprox(-j.transpose() * r));
    RecordingCallback<double> callback;
    std::vector<double> x(problem.parameterDimension());
    EXPECT_NEAR(problem.evaluate(x.data(), &callback), cost, 1e-9 * cost);
    for (const auto &block : callback.blocks) EXPECT_NE(block.cols, 4); // quaternion blocks arrive with 3 columns
}

// Returns how many heap allocations a repeated evaluation makes. The first call is left uncounted
// because it may set up buffers that later calls reuse; the second sees the same problem and the
// same parameters.
template <typename T> long rebuildAllocations(int repeat) {
    EveryKindProblem values;
    aft::ProblemAdapterImpl<T> problem(testNoise(1.5f), 1);
    values.build(problem, repeat);
    problem.markCheckpoint();
    auto optimizer = aft::makeOptimizerSchurRCS<T>(std::is_same<T, float>::value);
    std::vector<double> parameters(static_cast<size_t>(problem.parameterDimension()));
    optimizer->evaluateProblem(&problem, parameters.data(), true);
    return test::allocationsOnThisThread([&] { optimizer->evaluateProblem(&problem, parameters.data(), true); });
}

TEST(OwnProblem, RebuildingTheSystemAllocatesNothingPerResidual) {
    if (!test::kAllocationCountingAvailable) GTEST_SKIP() << "allocation counting is off under sanitizers";
    // Every residual kind once and twenty times: the products of every block
    // pair take no heap memory of their own.
    EXPECT_EQ(rebuildAllocations<double>(20), rebuildAllocations<double>(1));
    EXPECT_EQ(rebuildAllocations<float>(20), rebuildAllocations<float>(1));
}

TEST(OwnProblem, EvaluatingAHundredKeyframeMapTakesLittleMemory) {
    if (!test::kAllocationCountingAvailable) GTEST_SKIP() << "allocation counting is off under sanitizers";
    // 5000 points each seen by 7 of 100 keyframes: a dense Jacobian would
    // take 70 000 rows by 15 594 unknowns, 8.7 GB.
    test::SyntheticBundleAdjustment ba = test::makeWindowedBundleAdjustment(100);
    odometry::Parameters parameters;
    aft::ProblemAdapterImpl<double> problem(slam::NoiseParameters(parameters), 0);
    ba.build(problem, 500.0f);
    Eigen::MatrixXd h;
    Eigen::VectorXd r, g;
    double cost = 0;
    // The Jacobian is not requested, as returning it would mean building the very dense matrix
    // that the test is about. The rows come from 5000 * 7 sightings with two values each.
    const test::AllocationFigures heap =
        test::allocationFiguresOnThisThread([&] { cost = problem.evaluate(nullptr, &r, &h, &g); });
    // The limit applies to the sum of all bytes requested, which is stricter than a limit on what
    // is held at once. The peak is printed to help find the cause when the test fails.
    EXPECT_LT(heap.bytes, 50'000'000) << "of which held at once: " << heap.peakBytes;
    EXPECT_GT(cost, 0.0);
    // The normal matrix has the reduced size, whereas the gradient and the residuals keep their
    // full length.
    EXPECT_EQ(h.rows(), problem.layout().reducedDimension);
    EXPECT_EQ(g.size(), problem.tangentDimension());
    EXPECT_EQ(r.size(), problem.residualDimension());
}

TEST(OwnProblem, CallbackOrderForConstantBlocks) {
    aft::ProblemAdapterImpl<double> problem(testNoise(1.5f), 1);
    Pose fixedA, fixedB;
    fixedB.p = {1, 0, 0};
    std::array<double, 3> x{1, 2, 2};
    problem.addPose({fixedA.p.data(), fixedA.q.data(), true, true});
    // The position is constant but the orientation is not, which makes this quaternion the one
    // variable block of the whole problem.
    problem.addPose({fixedB.p.data(), fixedB.q.data(), true, false});
    problem.addPoint({x.data(), true});
    RB::Vector3Prior prior;
    prior.weight[0] = prior.weight[4] = prior.weight[8] = 1;
    prior.blocks[0] = x.data();
    problem.addVector3Prior(prior);
    RB::PoseGraphConstraint graph;
    for (int i = 0; i < 6; ++i) graph.weight[i * 7] = 1;
    // The last entry names the orientation of fixedA again instead of that of fixedB, so this
    // first pose graph residual touches constant blocks alone.
    double *blocks[] = {fixedA.p.data(), fixedA.q.data(), fixedB.p.data(), fixedA.q.data()};
    std::copy(blocks, blocks + 4, graph.blocks);
    problem.addPoseGraphConstraint(graph);
    RB::GaugeFixConstraint gauge;
    gauge.blocks[0] = fixedA.q.data();
    problem.addGaugeFixConstraint(gauge);
    // The same record is used again with the variable orientation in the last place. The residual
    // added earlier keeps the blocks it was given, as its empty bracket in the expected calls
    // shows.
    graph.blocks[3] = fixedB.q.data();
    problem.addPoseGraphConstraint(graph);
    RecordingCallback<double> callback;
    std::vector<double> parameters(problem.parameterDimension());
    const double cost = problem.evaluate(parameters.data(), &callback);
    // Vector3Prior on a constant block: no call; all-constant pose graph and
    // gauge fix: an empty bracket; the last residual has one variable block.
    const std::vector<std::string> expected = {"begin", "end", "begin", "end", "begin", "block", "end"};
    EXPECT_EQ(callback.calls, expected);
    // The silent prior still takes rows 0 to 2. The first pose graph follows with rows 3 to 8, the
    // gauge fix with row 9, and the second pose graph starts at row 10.
    EXPECT_EQ(callback.residualOffsets, (std::vector<int>{3, 9, 10}));
    ASSERT_EQ(callback.blocks.size(), 1u);
    EXPECT_EQ(callback.blocks[0].cols, 3);
    EXPECT_EQ(callback.blocks[0].offset, 0);
    EXPECT_DOUBLE_EQ(problem.residualCost(1), 9.0); // |(1, 2, 2)|^2, no factor one half
    // The prior alone accounts for 9, so residuals over constant blocks count towards the total
    // even though they send no Jacobian.
    EXPECT_GT(cost, 9.0);
    // A receiver that throws still gets its residual closed, once.
    RecordingCallback<double> failing;
    failing.throwOnBlock = true;
    EXPECT_THROW(problem.evaluate(parameters.data(), &failing), std::runtime_error);
    // The exception must reach the caller, but only after the open residual has been closed. A
    // receiver can therefore rely on each begin having its end, even when it was the one that
    // failed.
    EXPECT_EQ(failing.calls.back(), "end");
    EXPECT_EQ(std::count(failing.calls.begin(), failing.calls.end(), "end"),
        std::count(failing.calls.begin(), failing.calls.end(), "begin"));
}

// The kind-0 worked example through the pipeline: inlier without a
// threshold, Huber outlier branch scaled by sqrt(c / sqrt(s)).
TEST(OwnProblem, ReprojectionLossThroughThePipeline) {
    for (const float threshold : {0.0f, 0.1f}) {
        aft::ProblemAdapterImpl<double> problem(testNoise(threshold), 1);
        Pose pose, camera;
        // The point projects to (0.4 / 2, -0.2 / 2) = (0.2, -0.1). Against the observation (0.1,
        // 0) this leaves the residual (0.1, -0.1), whose squared length is s = 0.02.
        std::array<double, 3> x{0.4, -0.2, 2};
        problem.addPose({pose.p.data(), pose.q.data(), false, false});
        ProblemAdapter::CameraVariable cam;
        cam.position = camera.p.data();
        cam.orientation = camera.q.data();
        cam.positionConstant = cam.orientationConstant = cam.noIntrinsics = true;
        problem.addCamera(cam);
        problem.addPoint({x.data(), false});
        RB::ReprojectionError r;
        r.observation[0] = 0.1f;
        double *blocks[] = {pose.p.data(), pose.q.data(), x.data(), camera.p.data(), camera.q.data()};
        std::copy(blocks, blocks + 5, r.blocks);
        problem.addReprojectionError(r);
        RecordingCallback<double> callback;
        std::vector<double> parameters(problem.parameterDimension());
        const double cost = problem.evaluate(parameters.data(), &callback);
        const double s = 0.02;
        // The residual's length is sqrt(0.02), about 0.141, which is beyond the threshold 0.1. The
        // scale is then sqrt(0.1 / 0.141), about 0.841, and the cost falls from 0.01 to about
        // 0.00914.
        const double scale = threshold > 0 ? std::sqrt(0.1 / std::sqrt(s)) : 1.0;
        const double expectedCost = threshold > 0 ? 0.5 * (2 * 0.1 * std::sqrt(s) - 0.01) : 0.5 * s;
        EXPECT_NEAR(cost, expectedCost, 1e-8);
        // The outlier measure is the plain 0.5 s either way, as on the Ceres
        // back end, so that both remove the same observations.
        EXPECT_NEAR(problem.residualCost(1), 0.5 * s, 1e-8);
        ASSERT_EQ(callback.residuals.size(), 1u);
        EXPECT_NEAR(callback.residuals[0][1], -0.1 * scale, 1e-8);
        // Pose position, pose orientation and point, in this order; the constant camera sends no
        // blocks.
        ASSERT_EQ(callback.blocks.size(), 3u);
        // The derivative of x / z with respect to the camera's own position is -1 / z = -0.5,
        // scaled like the residual so that the two stay consistent in the normal equations.
        EXPECT_NEAR(callback.blocks[0].values[0], -0.5 * scale, 1e-8); // d r0 / d p_x
        // Values lie row by row, so index 2 of this 2 by 3 block is the first row's z column. The
        // derivative is -x / z^2 = -0.4 / 4 = -0.1.
        EXPECT_NEAR(callback.blocks[2].values[2], -0.1 * scale, 1e-8); // d r0 / d X_z
    }
}

TEST(OwnProblem, ZeroDepthGivesAnInfiniteCostNotNaN) {
    aft::ProblemAdapterImpl<float> problem(testNoise(1.5f), 1);
    Pose pose, camera;
    // The point lies in the plane of the camera, so the projection divides by a depth of zero.
    std::array<double, 3> x{0.4, -0.2, 0};
    problem.addPose({pose.p.data(), pose.q.data(), false, false});
    ProblemAdapter::CameraVariable cam;
    cam.position = camera.p.data();
    cam.orientation = camera.q.data();
    cam.noIntrinsics = true;
    problem.addCamera(cam);
    problem.addPoint({x.data(), false});
    RB::ReprojectionError r;
    double *blocks[] = {pose.p.data(), pose.q.data(), x.data(), camera.p.data(), camera.q.data()};
    std::copy(blocks, blocks + 5, r.blocks);
    problem.addReprojectionError(r);
    RecordingCallback<float> callback;
    std::vector<double> parameters(problem.parameterDimension());
    const float cost = problem.evaluate(parameters.data(), &callback);
    // An infinite cost compares as worse than a finite one, so a step that leads here can be
    // turned down. A NaN would make each such comparison false.
    EXPECT_TRUE(std::isinf(cost));
    // The receiver hears nothing about this residual, which keeps infinite numbers out of the
    // system it assembles.
    EXPECT_TRUE(callback.calls.empty());
}

TEST(DensePrior, FormsAndTheirCosts) {
    aft::ProblemAdapterImpl<double> problem(testNoise(1.5f), 1);
    std::array<double, 3> x{1, 1, 1}, fixed{0, 0, 0};
    problem.addPoint({x.data(), false});
    problem.addPoint({fixed.data(), true});
    slam::DensePriorRecord info;
    info.state = 0;
    // With d = (1, 1, 1) from the zero linearisation point, d'Hd is 2 * 3 = 6 and 2 b'd is 2,
    // which gives the 4 named below. The inverse of H is one half of the identity, hence the
    // constant 0.5.
    info.matrix = 2 * Eigen::MatrixXd::Identity(3, 3);
    info.vector = Eigen::Vector3d(1, 0, 0);
    info.linearizationPoint = Eigen::Vector3d::Zero();
    EXPECT_EQ(problem.addDensePrior(info, {x.data()}), 1);
    // The information form (b a right-hand side of the normal equations) is
    // kept as square-root rows, one per direction: its cost d'Hd - 2 b'd = 4
    // plus the constant b'H^-1 b = 0.5 that keeps it from going negative
    // near its minimum.
    RecordingCallback<double> callback;
    std::vector<double> parameters(problem.parameterDimension());
    EXPECT_NEAR(problem.evaluate(parameters.data(), &callback), 4.5, 1e-12);
    EXPECT_EQ(callback.calls, (std::vector<std::string>{"begin", "block", "end", "begin", "block", "end", "begin",
                                  "block", "end"}));
    EXPECT_EQ(problem.residualDimension(), 3);

    // Square-root form: one row each; at the linearisation point the cost is |b|^2.
    aft::ProblemAdapterImpl<double> sqrtProblem(testNoise(1.5f), 1);
    sqrtProblem.addPoint({x.data(), false});
    sqrtProblem.addPoint({fixed.data(), true});
    slam::DensePriorRecord prior;
    prior.state = 1;
    // The random matrix does not affect the expected cost: the linearisation point equals the
    // current values, so it is multiplied by zero and |b|^2 = 9 + 16 = 25 remains.
    prior.matrix = Eigen::MatrixXd::Random(2, 6);
    prior.vector = Eigen::Vector2d(3, 4);
    prior.linearizationPoint.resize(6);
    // The linearisation point covers the constant block as well, which also has its three columns
    // in the matrix. In the callback, however, each row sends one block, that of the variable
    // point.
    prior.linearizationPoint << 1, 1, 1, 0, 0, 0;
    sqrtProblem.addDensePrior(prior, {x.data(), fixed.data()});
    RecordingCallback<double> rows;
    std::vector<double> p2(sqrtProblem.parameterDimension());
    EXPECT_DOUBLE_EQ(sqrtProblem.evaluate(p2.data(), &rows), 25.0);
    EXPECT_EQ(rows.calls, (std::vector<std::string>{"begin", "block", "end", "begin", "block", "end"}));
    EXPECT_EQ(rows.residualOffsets, (std::vector<int>{0, 1}));

    // Sizes that do not match the blocks are refused; an unknown form fails when evaluated.
    slam::DensePriorRecord wrong = prior;
    // Five columns, where the two points need three each.
    wrong.matrix = Eigen::MatrixXd::Zero(2, 5);
    EXPECT_EQ(test::errorText([&] { sqrtProblem.addDensePrior(wrong, {x.data(), fixed.data()}); }),
        "Kelvaro error: dense prior dimensions do not match its blocks");
    aft::ProblemAdapterImpl<double> unknownProblem(testNoise(1.5f), 1);
    unknownProblem.addPoint({x.data(), false});
    slam::DensePriorRecord unknownForm = prior;
    unknownForm.state = 2;
    // This call stands outside the error check, so adding the record must succeed. The form is
    // examined when the problem is evaluated, and the error is expected there.
    unknownProblem.addDensePrior(unknownForm, {x.data()});
    std::vector<double> p3(unknownProblem.parameterDimension());
    EXPECT_EQ(test::errorText([&] { unknownProblem.evaluate(p3.data(), nullptr); }), "Kelvaro error: x:878");
}

} // namespace
} // namespace kelvaro
