// Uniform B-splines of the camera-IMU calibration: constant tables, values
// and derivatives, the time range, and every analytic Jacobian of the
// splines and the inertial residuals against numeric differentiation.
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "camcalib/spline/se3_spline.hpp"
#include "spline_test_support.hpp"

namespace calib_spline_test {

using namespace camcalib;
using calib_spline_support::expectJacobianMatchesDifferences;
using calib_spline_support::incrementKnots;
using calib_spline_support::wavySpline;

// Used on the 24-fold tables, whose entries are whole numbers, and scaled by the knot rate where
// derivatives are compared.
constexpr double kTableTolerance = 1e-12;
constexpr double kSplineJacobianTolerance = 1e-6;
// Knot spacing of 10 ms in nanoseconds. A derivative over the segment parameter u therefore
// becomes one per second by a factor of 1e9 / kDt = 100, and a second derivative by 10,000.
constexpr int64_t kDt = 10'000'000;

// Row i of blending and cumulative belongs to knot i and column j to u^j. The first blending row
// is (1 - u)^4 = 1 - 4u + 6u^2 - 4u^3 + u^4, over 24. Each cumulative row is the sum of the
// blending rows from its own down: 11 + 11 + 1 + 0 = 23 starts the second one. Entry (d, j) of
// base is the factor left after differentiating u^j d times, such as 4 * 3 = 12 for d = 2, j = 4.
TEST(CalibrationSpline, TablesMatchTheClosedForms) {
    Eigen::Matrix<double, 5, 5> blending24, cumulative24, base;
    blending24 << 1, -4, 6, -4, 1, 11, -12, -6, 12, -4, 11, 12, -6, -12, 6, 1, 4, 6, 4, -4, 0, 0, 0, 0, 1;
    cumulative24 << 24, 0, 0, 0, 0, 23, 4, -6, 4, -1, 12, 16, 0, -8, 3, 1, 4, 6, 4, -3, 0, 0, 0, 0, 1;
    base << 1, 1, 1, 1, 1, 0, 1, 2, 3, 4, 0, 0, 2, 6, 12, 0, 0, 0, 6, 24, 0, 0, 0, 0, 24;
    EXPECT_LT((RdSpline<3, 5>::blending() * 24 - blending24).norm(), kTableTolerance);
    EXPECT_LT((So3Spline<5>::cumulative() * 24 - cumulative24).norm(), kTableTolerance);
    EXPECT_LT((RdSpline<3, 5>::base() - base).norm(), kTableTolerance);
}

TEST(CalibrationSpline, WeightsAtTheStartAndPartitionOfUnity) {
    // The start time of 1000 ns makes t = 1000 the point u = 0 of the first segment, so the test
    // also covers the subtraction of the start time.
    Se3Spline<5> spline = wavySpline(8, kDt, 1000);
    const RdSpline<3, 5> &pos = spline.getPosSpline();
    RdSpline<3, 5>::JacobianStruct j0, j1, j2;
    pos.evaluate<0>(1000, &j0);
    pos.evaluate<1>(1000, &j1);
    pos.evaluate<2>(1000, &j2);
    const double f = 1e9 / double(kDt);
    // At u = 0 just one power survives each derivative, so the weights are columns of the blending
    // table: column 0 for the value, column 1 for the first derivative and twice column 2 for the
    // second, e.g. 2 * 6 = 12.
    const double w0[5] = {1, 11, 11, 1, 0}, w1[5] = {-4, -12, 12, 4, 0}, w2[5] = {12, -12, -12, 12, 0};
    EXPECT_EQ(j0.start_idx, 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(j0.d_value_d_knot[i], w0[i] / 24, kTableTolerance);
        EXPECT_NEAR(j1.d_value_d_knot[i], w1[i] / 24 * f, kTableTolerance * f);
        EXPECT_NEAR(j2.d_value_d_knot[i], w2[i] / 24 * f * f, kTableTolerance * f * f);
    }
    // At u = 0 the power vector is (1, 0, 0, 0, 0), which picks the first cumulative column: 24,
    // 23, 12, 1 and 0 over 24.
    const Eigen::Matrix<double, 5, 1> k =
        So3Spline<5>::cumulative() * Eigen::Matrix<double, 5, 1>(1, 0, 0, 0, 0);
    EXPECT_LT((k - Eigen::Matrix<double, 5, 1>(1, 23.0 / 24, 0.5, 1.0 / 24, 0)).norm(), kTableTolerance);

    // The step is no multiple of the knot spacing, so the samples fall at different u in the four
    // segments. The last of the 13 is 40'000'996, 3 ns before the end of the range. The weights
    // must sum to 1 and their derivatives to 0, otherwise shifting all knots by one vector would
    // not shift the curve by it. The bounds widen with each derivative because the weights grow by
    // the knot rate.
    for (int64_t t = 1000; t <= spline.maxTimeNs(); t += 3'333'333) {
        pos.evaluate<0>(t, &j0);
        pos.evaluate<1>(t, &j1);
        pos.evaluate<2>(t, &j2);
        double s0 = 0, s1 = 0, s2 = 0;
        for (int i = 0; i < 5; ++i) {
            s0 += j0.d_value_d_knot[i];
            s1 += j1.d_value_d_knot[i];
            s2 += j2.d_value_d_knot[i];
        }
        EXPECT_NEAR(s0, 1.0, 1e-12);
        EXPECT_NEAR(s1, 0.0, 1e-9);
        EXPECT_NEAR(s2, 0.0, 1e-6);
    }
}

// A segment needs five knots, so n knots cover n - 4 intervals and the last valid time is start +
// (n - 4) * dt - 1. With four knots this gives 999, one below the start, which is how an empty
// range shows.
TEST(CalibrationSpline, TimeRangeFollowsTheKnotCount) {
    Se3Spline<5> spline(kDt);
    spline.setStartTimeNs(1000);
    spline.setKnots(SE3d(), 4);
    EXPECT_EQ(spline.maxTimeNs(), 999);
    spline.setKnots(SE3d(), 5);
    EXPECT_EQ(spline.maxTimeNs(), 1000 + kDt - 1);
    // Growing to 9 knots at one pose and then shrinking to 7 at another shows that setKnots
    // overwrites the knots that stay, not just the added ones.
    spline.setKnots(SE3d(SO3d::exp(Eigen::Vector3d(0.1, 0.2, 0.3)), Eigen::Vector3d(1, 2, 3)), 9);
    EXPECT_EQ(spline.numKnots(), 9u);
    spline.setKnots(SE3d(SO3d(), Eigen::Vector3d(4, 5, 6)), 7);
    EXPECT_EQ(spline.numKnots(), 7u);
    EXPECT_EQ(spline.maxTimeNs(), 1000 + 3 * kDt - 1);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(spline.posKnot(i), Eigen::Vector3d(4, 5, 6));
        EXPECT_LT(spline.so3Knot(i).log().norm(), 1e-15);
    }

    RdSpline<3, 5>::JacobianStruct j;
    // The last valid time is 3 * kDt - 1 after the start, so the segment index is 2 and the knots
    // used are 2 to 6, exactly the last five of seven.
    spline.getPosSpline().evaluate<0>(spline.maxTimeNs(), &j);
    EXPECT_EQ(j.start_idx, 2u);
    // Outside the range the caller has made a programming error: reported, thrown, never aborted.
    testing::internal::CaptureStderr();
    // One nanosecond later the segment index is 3, which would need knots 3 to 7 of a spline that
    // ends at knot 6. The time 750 lies before the start and gives 750 - 1000 = -250, the number
    // looked for in the text. Both messages land in the same captured string.
    EXPECT_THROW(spline.pose(spline.maxTimeNs() + 1), std::runtime_error);
    EXPECT_THROW(spline.pose(750), std::runtime_error);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("size_t(s + N) <= knots_.size()"), std::string::npos) << err;
    EXPECT_NE(err.find("st_ns -250 time_ns 750 start_t_ns 1000"), std::string::npos) << err;
}

TEST(CalibrationSpline, EqualKnotsGiveTheirValueAndClosedFormJacobians) {
    // The rotation must differ from the identity, or the velocity Jacobian's factor r0^-1 could
    // not be told from no factor at all.
    const SO3d r0 = SO3d::exp(Eigen::Vector3d(0.3, -1.0, 0.4));
    Se3Spline<5> spline(kDt);
    spline.setKnots(SE3d(r0, Eigen::Vector3d(1, -2, 3)), 6);
    // 13 ms is 1.3 knot intervals, so the segment starts at knot 1 of 6 with u = 0.3.
    const int64_t t = 13'000'000;
    const double u = 0.3;
    const Eigen::Matrix<double, 5, 1> p(1, u, u * u, u * u * u, u * u * u * u);
    const Eigen::Matrix<double, 5, 1> pd(0, 1, 2 * u, 3 * u * u, 4 * u * u * u);
    const Eigen::Matrix<double, 5, 1> k = So3Spline<5>::cumulative() * p;
    const Eigen::Matrix<double, 5, 1> kd = So3Spline<5>::cumulative() * pd * (1e9 / kDt);

    So3Spline<5>::JacobianStruct jr, jv;
    const SE3d pose = spline.pose(t);
    EXPECT_LT((pose.translation() - Eigen::Vector3d(1, -2, 3)).norm(), 1e-12);
    EXPECT_LT((spline.getSo3Spline().evaluate(t, &jr).inverse() * r0).log().norm(), 1e-12);
    EXPECT_LT(spline.getSo3Spline().velocityBody(t, &jv).norm(), 1e-12);
    const Eigen::Matrix3d rt = r0.inverse().matrix();
    for (int i = 0; i < 5; ++i) {
        // A left increment of knot i enters the step from knot i - 1 with weight k[i] and the step
        // to knot i + 1 with -k[i + 1]. Knot 0 has weight 1 as the base rotation and the last knot
        // has no following step. For i = 0 and u = 0.3 this gives 1 - 23.7599 / 24 = 0.7^4 / 24,
        // the plain blending weight.
        const double ke = (i == 0 ? 1.0 : k[i]) - (i < 4 ? k[i + 1] : 0.0);
        // The same difference for the rates. The base rotation has a constant weight, hence 0 for
        // knot 0, and rt turns the left increments into the body frame in which the velocity is
        // given.
        const double kv = (i == 0 ? 0.0 : kd[i]) - (i < 4 ? kd[i + 1] : 0.0);
        EXPECT_LT((jr.d_value_d_knot[i] - ke * Eigen::Matrix3d::Identity()).norm(), 1e-12) << i;
        EXPECT_LT((jv.d_value_d_knot[i] - kv * rt).norm(), 1e-9) << i;
    }
}

// Applying one small left rotation to all knots turns the whole trajectory by it. The orientation
// Jacobians must therefore sum to the identity, and those of the body velocity, which such a turn
// leaves unchanged, to zero.
TEST(CalibrationSpline, RotationJacobiansAddUpForAnyKnots) {
    const Se3Spline<5> spline = wavySpline(9, kDt);
    for (int64_t t = 0; t <= spline.maxTimeNs(); t += 4'100'000) {
        So3Spline<5>::JacobianStruct jr, jv;
        spline.getSo3Spline().evaluate(t, &jr);
        const Eigen::Vector3d w = spline.getSo3Spline().velocityBody(t, &jv);
        // Asking for the Jacobian must not change the value returned.
        EXPECT_LT((w - spline.getSo3Spline().velocityBody(t)).norm(), 1e-9);
        Eigen::Matrix3d sr = Eigen::Matrix3d::Zero(), sv = Eigen::Matrix3d::Zero();
        for (int i = 0; i < 5; ++i) {
            sr += jr.d_value_d_knot[i];
            sv += jv.d_value_d_knot[i];
        }
        EXPECT_LT((sr - Eigen::Matrix3d::Identity()).norm(), 1e-9) << t;
        EXPECT_LT(sv.norm(), 1e-7) << t;
    }
}

TEST(CalibrationSpline, DerivativesMatchDifferencesOfValues) {
    const Se3Spline<5> spline = wavySpline(9, kDt);
    // Both t - h and t + h stay inside the segment from 20 to 30 ms, so the central differences
    // are taken on a single polynomial piece. The half step hs is h in seconds, 1e-6.
    const int64_t t = 21'234'567, h = 1000;
    const double hs = 1e-9 * h;
    const RdSpline<3, 5> &pos = spline.getPosSpline();
    const Eigen::Vector3d v = (pos.evaluate<0>(t + h) - pos.evaluate<0>(t - h)) / (2 * hs);
    const Eigen::Vector3d a = (pos.evaluate<1>(t + h) - pos.evaluate<1>(t - h)) / (2 * hs);
    EXPECT_LT((v - pos.evaluate<1>(t)).norm(), 1e-5);
    EXPECT_LT((a - pos.evaluate<2>(t)).norm(), 1e-3);
    // Body angular velocity: R(t)^-1 dR/dt.
    const So3Spline<5> &so3 = spline.getSo3Spline();
    // With the earlier rotation inverted on the left, the logarithm is expressed in the body
    // frame. The opposite order would give the velocity in the world frame.
    const Eigen::Vector3d w = (so3.evaluate(t - h).inverse() * so3.evaluate(t + h)).log() / (2 * hs);
    EXPECT_LT((w - so3.velocityBody(t)).norm(), 1e-5);
    Eigen::Matrix<double, 6, 1> d;
    spline.poseTimeDerivative(t, d);
    // The first three entries are the linear velocity turned into the body frame and the last
    // three the body angular velocity, the same frame and order as the "pose" case of the next
    // test.
    EXPECT_LT((d.head<3>() - so3.evaluate(t).inverse() * v).norm(), 1e-5);
    EXPECT_LT((d.tail<3>() - w).norm(), 1e-5);
}

// One analytic Jacobian: its matrix over the 30 parameters of the five knots
// it depends on (or over the bias/gravity parameters), and the residual of a
// perturbed copy.
struct SplineJacobianCase {
    std::string name;
    Eigen::MatrixXd analytic;
    std::function<Eigen::VectorXd(const Eigen::VectorXd &)> residual;
    // Bound on the largest entry of the difference, divided by the larger of 1 and the largest
    // numeric entry.
    double tolerance;
};

TEST(CalibrationSpline, EveryJacobianMatchesNumericDifferentiation) {
    const Se3Spline<5> base = wavySpline(9, kDt);
    const Eigen::Vector3d g(0.1, -0.3, -9.81), accel(0.4, -0.2, 9.7), gyro(0.3, 0.1, -0.2);
    CalibAccelBias<double> accel_bias;
    accel_bias.param << 0.05, -0.02, 0.1, 0.01, -0.02, 0.003, 0.02, -0.01, 0.015;
    CalibGyroscopeBias<double> gyro_bias;
    gyro_bias.param << 0.01, 0.02, -0.03, 0.01, 0.002, -0.003, 0.004, -0.01, 0.005, 0.001, 0.002, 0.02;

    // The times cover u = 0 at the start, a point inside a segment, the last nanosecond of an
    // inner segment and the last valid one, which uses knots 4 to 8 of 9. The casts give the
    // braced list a single element type.
    for (const int64_t t : {int64_t(0), int64_t(13'333'333), int64_t(29'999'999), base.maxTimeNs()}) {
        std::vector<SplineJacobianCase> cases;
        // Perturbs a copy, so base stays the common reference point of all cases. Knot start + i
        // takes entries 6i to 6i + 5 of d, position first, which fixes the column layout of the
        // three matrix builders below.
        auto knotCopy = [&](std::size_t start, const Eigen::VectorXd &d) {
            Se3Spline<5> s = base;
            incrementKnots(s, start, d);
            return s;
        };
        auto knotMatrix = [](const auto &j, int rows) {
            Eigen::MatrixXd m(rows, 30);
            for (int i = 0; i < 5; ++i) m.middleCols(6 * i, 6) = j.d_value_d_knot[i];
            return m;
        };
        // Rotation-only and position-only records as 6-column knot blocks.
        auto rotMatrix = [](const So3Spline<5>::JacobianStruct &j) {
            Eigen::MatrixXd m = Eigen::MatrixXd::Zero(3, 30);
            // The position columns stay zero, which also checks that the quantity does not react
            // to position knots.
            for (int i = 0; i < 5; ++i) m.block<3, 3>(0, 6 * i + 3) = j.d_value_d_knot[i];
            return m;
        };
        auto posMatrix = [](const RdSpline<3, 5>::JacobianStruct &j) {
            Eigen::MatrixXd m = Eigen::MatrixXd::Zero(3, 30);
            // The record holds one scalar weight per knot because the spline blends x, y and z
            // alike and separately.
            for (int i = 0; i < 5; ++i) m.block<3, 3>(0, 6 * i) = j.d_value_d_knot[i] * Eigen::Matrix3d::Identity();
            return m;
        };

        Se3Spline<5>::PoseJacobianStruct jpose;
        const SE3d pose = base.pose(t, &jpose);
        // The columns of all knot cases count from this knot, so the other records must refer to
        // the same five.
        const std::size_t s = jpose.start_idx;
        for (int d = 0; d < 3; ++d) {
            RdSpline<3, 5>::JacobianStruct jp;
            const Eigen::Vector3d value = d == 0   ? base.getPosSpline().evaluate<0>(t, &jp)
                                          : d == 1 ? base.getPosSpline().evaluate<1>(t, &jp)
                                                   : base.getPosSpline().evaluate<2>(t, &jp);
            // The lambda takes d and value by copy because both are gone once this inner loop
            // ends, long before the case is run.
            cases.push_back({"position derivative " + std::to_string(d), posMatrix(jp),
                             [&, d, value](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                                 const Se3Spline<5> c = knotCopy(s, x);
                                 const Eigen::Vector3d v = d == 0   ? c.getPosSpline().evaluate<0>(t)
                                                           : d == 1 ? c.getPosSpline().evaluate<1>(t)
                                                                    : c.getPosSpline().evaluate<2>(t);
                                 return v - value;
                             },
                             kSplineJacobianTolerance});
        }
        So3Spline<5>::JacobianStruct jr, jv, jg, jrot;
        const SO3d r = base.getSo3Spline().evaluate(t, &jr);
        cases.push_back({"rotation", rotMatrix(jr),
                         [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                             // The change is measured on the left, like the knot increments. The
                             // pose case below measures it on the right, in the body frame of the
                             // unperturbed pose.
                             return (knotCopy(s, x).getSo3Spline().evaluate(t) * r.inverse()).log();
                         },
                         kSplineJacobianTolerance});
        const Eigen::Vector3d w = base.getSo3Spline().velocityBody(t, &jv);
        cases.push_back({"body angular velocity", rotMatrix(jv),
                         [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                             return knotCopy(s, x).getSo3Spline().velocityBody(t) - w;
                         },
                         kSplineJacobianTolerance});
        cases.push_back({"pose", knotMatrix(jpose, 6),
                         [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                             const SE3d c = knotCopy(s, x).pose(t);
                             Eigen::VectorXd out(6);
                             out << pose.so3().inverse() * (c.translation() - pose.translation()),
                                 (pose.so3().inverse() * c.so3()).log();
                             return out;
                         },
                         kSplineJacobianTolerance});

        Se3Spline<5>::AccelPosSO3JacobianStruct ja;
        Eigen::Matrix<double, 3, 9> ja_bias;
        Eigen::Matrix3d ja_g;
        const Eigen::Vector3d ra = base.accelResidual(t, accel, accel_bias, g, &ja, &ja_bias, &ja_g);
        // The matrix is copied out of ja here, so the residual calls that later receive ja as an
        // output cannot alter the expected values.
        cases.push_back({"accelerometer residual / knots", knotMatrix(ja, 3),
                         [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                             return knotCopy(s, x).accelResidual(t, accel, accel_bias, g, &ja) - ra;
                         },
                         kSplineJacobianTolerance});
        cases.push_back({"accelerometer residual / bias", ja_bias,
                         [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                             CalibAccelBias<double> b = accel_bias;
                             b.param += x;
                             Se3Spline<5>::AccelPosSO3JacobianStruct j;
                             return base.accelResidual(t, accel, b, g, &j) - ra;
                         },
                         kSplineJacobianTolerance});
        cases.push_back({"accelerometer residual / gravity", ja_g,
                         [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                             Se3Spline<5>::AccelPosSO3JacobianStruct j;
                             return base.accelResidual(t, accel, accel_bias, g + x, &j) - ra;
                         },
                         kSplineJacobianTolerance});

        Eigen::Matrix<double, 3, 12> jg_bias;
        const Eigen::Vector3d rg = base.gyroscopeResidual(t, gyro, gyro_bias, &jg, &jg_bias);
        cases.push_back({"gyroscope residual / knots", rotMatrix(jg),
                         [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                             return knotCopy(s, x).gyroscopeResidual(t, gyro, gyro_bias) - rg;
                         },
                         kSplineJacobianTolerance});
        cases.push_back({"gyroscope residual / bias", jg_bias,
                         [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                             CalibGyroscopeBias<double> b = gyro_bias;
                             b.param += x;
                             return base.gyroscopeResidual(t, gyro, b) - rg;
                         },
                         kSplineJacobianTolerance});

        // The rotation residual's Jacobian uses the left Jacobian where the
        // exact one is its inverse; both agree to first order in the
        // residual, which is small wherever the residual is used.
        const SO3d measured = SO3d::exp(Eigen::Vector3d(1e-5, -2e-5, 1e-5)) * r;
        const Eigen::Vector3d rr = base.rotationResidual(t, measured, &jrot);
        // This case needs its own bound. The residual is about 2.4e-5 rad, and the left Jacobian
        // and its inverse differ by about that much, which passes 1e-4 but could fail the 1e-6 of
        // the other cases.
        cases.push_back({"rotation residual", rotMatrix(jrot),
                         [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
                             return knotCopy(s, x).rotationResidual(t, measured) - rr;
                         },
                         1e-4});

        // The cases must run within this pass, as their lambdas refer to its local variables. A
        // wrong residual size ends only the helper for that case, and the next ones still run.
        for (const SplineJacobianCase &c : cases) {
            expectJacobianMatchesDifferences(c.name + " at " + std::to_string(t), c.analytic, c.residual,
                                             c.tolerance);
        }
    }
}

TEST(CalibrationSpline, BiasModelsMatchTheirMatrices) {
    CalibAccelBias<double> a;
    // A new model has zero parameters and must return the measurement unchanged, hence the exact
    // comparison.
    EXPECT_EQ(a.calibratedMeasurement(Eigen::Vector3d(1, 2, 3)), Eigen::Vector3d(1, 2, 3));
    a.param << 0.1, 0.2, 0.3, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06;
    Eigen::Matrix3d l;
    // After the three offsets, the six parameters fill the lower triangle column by column. For m
    // = (1.5, -2, 9) the first output is 1.5 + 0.01 * 1.5 - 0.1 = 1.415.
    l << 0.01, 0, 0, 0.02, 0.04, 0, 0.03, 0.05, 0.06;
    const Eigen::Vector3d m(1.5, -2, 9);
    EXPECT_LT((a.calibratedMeasurement(m) - (m + l * m - Eigen::Vector3d(0.1, 0.2, 0.3))).norm(), 1e-14);
    CalibGyroscopeBias<double> g;
    g.param << 0.1, 0.2, 0.3, 1, 2, 3, 4, 5, 6, 7, 8, 9;
    Eigen::Matrix3d s;
    // Nine parameters fill the full matrix by columns, so its first row is 1, 4, 7. The first
    // output is 1.5 + 56.5 - 0.1 = 57.9.
    s << 1, 4, 7, 2, 5, 8, 3, 6, 9;
    EXPECT_LT((g.calibratedMeasurement(m) - (m + s * m - Eigen::Vector3d(0.1, 0.2, 0.3))).norm(), 1e-13);
}

} // namespace calib_spline_test
