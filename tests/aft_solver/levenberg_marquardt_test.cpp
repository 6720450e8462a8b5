// Damping, acceptance, rejection and stopping rules of the Levenberg-Marquardt
// loop, driven through a one-variable problem whose costs and steps are
// scripted.

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "aft/levenberg_marquardt.hpp"

namespace kelvaro {
namespace lm_test {

using aft::LMStepResult;
using aft::OptimizerResult;

template <typename T> class ScriptedProblem : public aft::LMProblem<T> {
public:
    double x = 1.0;
    std::function<double(double)> cost = [](double v) { return v * v; };
    // The step the solver gets, and whether the solve succeeds.
    std::function<bool(double, T &)> step = [](double v, T &s) {
        s = T(-v / 2);
        return true;
    };
    std::vector<double> dampings;
    std::vector<double> rejectedDampings;
    int builds = 0;
    int evaluations = 0;

    T computeCost(double *parameters, bool buildSystem) override {
        parameters[0] = x;
        builds += buildSystem ? 1 : 0;
        ++evaluations;
        return T(cost(x));
    }
    void setDamping(double lambda) override { dampings.push_back(lambda); }
    void onStepRejected(double lambda) override { rejectedDampings.push_back(lambda); }
    bool solveStep(T *update) override { return step(x, update[0]); }
    bool applyStep(const double *base, const T *update) override {
        x = base[0] + double(update[0]);
        return true;
    }
};

template <typename T> struct Fixture {
    ScriptedProblem<T> problem;
    std::unique_ptr<aft::LMSolver<T>> solver = aft::makeLMSolver<T>(&problem);
    Fixture() { solver->reset(1, 1); }
};

TEST(LevenbergMarquardt, ConvergedFromTheStart) {
    Fixture<double> f;
    f.problem.cost = [](double) { return 1e-7; };
    const OptimizerResult r = aft::runOptimization(*f.solver, 10);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.rejectedSteps, 0);
    EXPECT_DOUBLE_EQ(r.initialCost, 1e-7);
    EXPECT_EQ(r.finalCost, -1.0);
    EXPECT_EQ(f.problem.x, 1.0);
}

TEST(LevenbergMarquardt, AcceptanceDividesAndRejectionMultipliesTheDamping) {
    // Equal cost counts as accepted.
    Fixture<double> f;
    f.problem.cost = [](double) { return 2.0; };
    LMStepResult s = f.solver->iterate();
    EXPECT_TRUE(s.accepted);
    EXPECT_EQ(s.status, 1);
    f.solver->iterate();
    ASSERT_EQ(f.problem.dampings.size(), 2u);
    EXPECT_DOUBLE_EQ(f.problem.dampings[0], 0.01);
    EXPECT_DOUBLE_EQ(f.problem.dampings[1], 0.001);
    // The system is rebuilt after every accepted step.
    EXPECT_EQ(f.problem.builds, 2);
}

TEST(LevenbergMarquardt, TenRejectionsEndTheRunAtTheStartingPoint) {
    Fixture<double> f;
    f.problem.cost = [](double v) { return v == 1.0 ? 1.0 : 5.0; };
    const OptimizerResult r = aft::runOptimization(*f.solver, 50);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.iterations, 10);
    EXPECT_EQ(r.rejectedSteps, 10);
    EXPECT_EQ(r.finalCost, 1.0);
    EXPECT_EQ(f.problem.x, 1.0);
    ASSERT_EQ(f.problem.dampings.size(), 10u);
    EXPECT_NEAR(f.problem.dampings[9], 1e7, 1e-3);
    EXPECT_EQ(f.problem.rejectedDampings, f.problem.dampings);
    // Only the first iteration builds the system; later ones resolve it.
    EXPECT_EQ(f.problem.builds, 1);
    // Finished is sticky until the next reset.
    EXPECT_EQ(f.solver->iterate().status, 4);
    EXPECT_EQ(f.problem.dampings.size(), 10u);
}

TEST(LevenbergMarquardt, ZeroDampingStopsAtTheFirstRejection) {
    Fixture<double> f;
    f.solver->setDamping(0.0);
    const double costs[] = {3.0, 2.0, 2.0, 10.0};
    int calls = 0;
    f.problem.cost = [&](double) { return costs[calls++]; };
    EXPECT_TRUE(f.solver->iterate().accepted);
    const LMStepResult s = f.solver->iterate();
    EXPECT_FALSE(s.accepted);
    EXPECT_EQ(s.status, 4);
    EXPECT_EQ(f.problem.dampings, (std::vector<double>{0.0, 0.0}));
}

TEST(LevenbergMarquardt, RunResultsByLimitAndFailure) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char *name;
        int limit;
        std::function<double(double)> cost;
        bool solveFails;
        int status, iterations, rejected;
        double initialCost, finalCost, x;
    } cases[] = {
        {"limit one, accepted", 1, [](double v) { return v * v; }, false, 2, 1, 0, 1.0, 0.25, 0.5},
        {"limit zero", 0, [](double v) { return v * v; }, false, 4, 0, 0, -1.0, -1.0, 1.0},
        {"candidate below threshold", 5, [](double v) { return v == 1.0 ? 1.0 : 1e-8; }, false, 1, 1, 0, 1.0, 1e-8, 0.5},
        {"negative start cost", 5, [](double) { return -1.0; }, false, 4, 1, 1, -1.0, -1.0, 1.0},
        {"negative candidate cost", 5, [](double v) { return v == 1.0 ? 1.0 : -1.0; }, false, 4, 1, 1, 1.0, 1.0, 1.0},
        // Not a number: a failed evaluation at the start, a rejected step at
        // the candidate; never accepted into the variables.
        {"NaN start cost", 5, [=](double) { return nan; }, false, 4, 1, 1, -1.0, -1.0, 1.0},
        {"NaN candidate cost", 3, [=](double v) { return v == 1.0 ? 1.0 : nan; }, false, 2, 3, 3, 1.0, 1.0, 1.0},
        {"failed solves", 3, [](double v) { return v * v; }, true, 2, 3, 3, 1.0, 1.0, 1.0},
        // Converged: a real change of the cost within its tolerance. A gain
        // is kept, a rise (rounding at the minimum) undone.
        {"negligible gain", 5, [](double v) { return v == 1.0 ? 1.0 : 1.0 - 1e-14; }, false, 1, 1, 0, 1.0,
            1.0 - 1e-14, 0.5},
        {"negligible rise", 5, [](double v) { return v == 1.0 ? 1.0 : 1.0 + 1e-14; }, false, 1, 1, 0, 1.0, 1.0, 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture<double> f;
        f.problem.cost = c.cost;
        if (c.solveFails) f.problem.step = [](double, double &s) {
            s = 100;
            return false;
        };
        const OptimizerResult r = aft::runOptimization(*f.solver, c.limit);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.iterations, c.iterations);
        EXPECT_EQ(r.rejectedSteps, c.rejected);
        EXPECT_EQ(r.initialCost, c.initialCost);
        EXPECT_EQ(r.finalCost, c.finalCost);
        EXPECT_EQ(f.problem.x, c.x);
        if (c.limit == 0) EXPECT_EQ(f.problem.evaluations, 0);
    }
}

// A run stops once its steps gain nothing: the same iterations and the same
// result under any larger limit, at the cost where the gain fell below the
// tolerance; a step too small to move the variables stops it where it is.
TEST(LevenbergMarquardt, ConvergenceStopsTheRunBeforeItsLimit) {
    std::vector<OptimizerResult> runs;
    std::vector<double> ends;
    for (int limit : {40, 100}) {
        Fixture<double> f;
        // Each step halves the distance to the minimum 1 at 0.
        f.problem.cost = [](double v) { return 1.0 + v * v; };
        runs.push_back(aft::runOptimization(*f.solver, limit));
        ends.push_back(f.problem.x);
    }
    EXPECT_EQ(runs[0].status, 1);
    EXPECT_LT(runs[0].iterations, 40);
    EXPECT_EQ(runs[0].iterations, runs[1].iterations);
    EXPECT_EQ(runs[0].rejectedSteps, 0);
    EXPECT_EQ(ends[0], ends[1]);
    EXPECT_LT(ends[0] * ends[0], 1e-9);
    EXPECT_EQ(runs[0].finalCost, 1.0 + ends[0] * ends[0]);

    Fixture<double> f;
    f.problem.step = [](double, double &s) {
        s = 1e-12;
        return true;
    };
    const OptimizerResult r = aft::runOptimization(*f.solver, 10);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.finalCost, 1.0);
    EXPECT_EQ(f.problem.x, 1.0);
    // The stop happened before the step was tried: one evaluation only.
    EXPECT_EQ(f.problem.evaluations, 1);
}

TEST(LevenbergMarquardt, FloatSolverPassesSinglePrecisionDamping) {
    Fixture<float> f;
    f.solver->setDamping(0.1f);
    f.solver->iterate();
    ASSERT_FALSE(f.problem.dampings.empty());
    EXPECT_EQ(f.problem.dampings[0], double(0.1f));
    EXPECT_NE(f.problem.dampings[0], 0.1);
}

} // namespace lm_test
} // namespace kelvaro
