// The camera-IMU spline optimisation: parameter layout and initial spline,
// the normal equations of every residual term against numeric
// differentiation of the error, the step control, the refusal of unusable
// noise figures, and the recovery of a known calibration from synthetic
// measurements of a known trajectory.
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camcalib/optimization/spline_optimize.hpp"
#include "spline_test_support.hpp"

namespace calib_spline_opt_test {

using namespace camcalib;
using calib_spline_support::expectJacobianMatchesDifferences;
using Opt = SplineOptimization<5>;

constexpr int64_t kKnotDt = 10'000'000;
constexpr int64_t kStart = 1'000'000'000;

SE3d wave(double t, double scale) {
    Vector6d v;
    v << 0.10 * std::sin(3.1 * t), 0.08 * std::sin(4.3 * t + 1), 0.06 * std::sin(2.9 * t),
        0.20 * std::sin(3.7 * t + 0.5), 0.25 * std::sin(5.3 * t), 0.15 * std::sin(4.1 * t + 2);
    return SE3d::expDecoupled(scale * v);
}

// The camera 0.6 m in front of a 5 x 4 corner grid, looking at it.
const SE3d &cameraHome() {
    static const SE3d home(SO3d(), Eigen::Vector3d(0.1, 0.075, -0.6));
    return home;
}

std::vector<Eigen::Vector4d> patternCorners() {
    std::vector<Eigen::Vector4d> corners;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) corners.emplace_back(0.05 * x, 0.05 * y, 0.0, 1.0);
    return corners;
}

// Pinhole and kb4 cameras on a rig, realistic IMU noise, a motion-capture
// alignment away from the identity.
std::shared_ptr<Calibration<double>> rigCalibration() {
    auto calib = std::make_shared<Calibration<double>>();
    GenericCamera pinhole, kb4;
    GenericCamera::createFromName("pinhole", pinhole);
    GenericCamera::createFromName("kb4", kb4);
    GenericCamera::setPinholeIntrinsics(pinhole, Eigen::Vector4d(400, 410, 320, 240));
    GenericCamera::setPinholeIntrinsics(kb4, Eigen::Vector4d(380, 385, 318, 242));
    calib->intrinsics = {pinhole, kb4};
    calib->T_i_c = {SE3d(SO3d::exp(Eigen::Vector3d(0.02, -0.03, 1.5)), Eigen::Vector3d(0.03, -0.01, 0.02)),
                    SE3d(SO3d::exp(Eigen::Vector3d(-0.01, 0.02, 1.6)), Eigen::Vector3d(-0.05, -0.012, 0.018))};
    calib->resolution = {{640, 480}, {640, 480}};
    calib->imu_update_rate = 200;
    calib->accel_noise_std.setConstant(0.016);
    calib->gyro_noise_std.setConstant(0.000282);
    return calib;
}

// IMU pose of a camera-0 pose: T_w_i = T_w_c T_i_c^-1.
SE3d imuPose(const SE3d &T_w_c, const Calibration<double> &calib) { return T_w_c * calib.T_i_c[0].inverse(); }

// Measurements of the given trajectory under the given calibration, as
// the optimisation expects them. With noise, pixel, inertial and pose
// errors of a few sigma.
void measure(Opt &opt, const Se3Spline<5> &truth, const Calibration<double> &calib,
             const MocapCalibration<double> &mocap, const Eigen::Vector3d &gravity, int64_t begin,
             int64_t end, double noise, std::mt19937 &rng) {
    std::normal_distribution<double> n01(0.0, 1.0);
    auto jitter3 = [&](double s) { return Eigen::Vector3d(s * n01(rng), s * n01(rng), s * n01(rng)); };
    const std::vector<Eigen::Vector4d> corners = patternCorners();
    opt.corner_queue.clear();
    opt.accel_queue.clear();
    opt.gyro_queue.clear();
    opt.mocap_queue.clear();
    for (int64_t t = begin + 2'500'000; t + 2'500'000 < end; t += 33'333'333 / 4) {
        const int64_t t_cam = t - calib.cam_time_offset_ns;
        for (std::size_t c = 0; c < calib.T_i_c.size(); ++c) {
            const SE3d T_c_w = (truth.pose(t) * calib.T_i_c[c]).inverse();
            std::vector<Eigen::Vector2d> pixels;
            std::vector<bool> ok;
            GenericCamera::projectPoints(calib.intrinsics[c], T_c_w.matrix(), corners, pixels, ok);
            CornerFrameData frame;
            frame.timestamp_ns = t_cam;
            frame.cam_id = int32_t(c);
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                if (!ok[i]) continue;
                frame.corners.push_back(pixels[i] + noise * 0.3 * Eigen::Vector2d(n01(rng), n01(rng)));
                frame.corner_ids.push_back(int32_t(i));
            }
            opt.corner_queue.push_back(frame);
        }
    }
    const Eigen::Matrix3d L = (Eigen::Matrix3d() << calib.calib_accel_bias.param[3], 0, 0,
                               calib.calib_accel_bias.param[4], calib.calib_accel_bias.param[6], 0,
                               calib.calib_accel_bias.param[5], calib.calib_accel_bias.param[7],
                               calib.calib_accel_bias.param[8])
                                  .finished();
    const Eigen::Map<const Eigen::Matrix3d> S(calib.calib_gyro_bias.param.data() + 3);
    for (int64_t t = begin; t <= end; t += 5'000'000) {
        const SO3d r = truth.getSo3Spline().evaluate(t);
        const Eigen::Vector3d f = r.inverse() * Eigen::Vector3d(truth.getPosSpline().evaluate<2>(t) + gravity);
        // c(m) = (I + L) m - b, so m = (I + L)^-1 (f + b).
        AccelData a;
        a.timestamp_ns = t;
        a.data = (Eigen::Matrix3d::Identity() + L).inverse() *
                     (f + calib.calib_accel_bias.param.head<3>()) +
                 jitter3(noise * 0.016);
        opt.accel_queue.push_back(a);
        GyroData g;
        g.timestamp_ns = t;
        g.data = (Eigen::Matrix3d::Identity() + S).inverse() *
                     (truth.getSo3Spline().velocityBody(t) + calib.calib_gyro_bias.param.head<3>()) +
                 jitter3(noise * 0.000282);
        opt.gyro_queue.push_back(g);
    }
    for (PoseData &p : opt.pose_queue) {
        p.data = truth.pose(p.timestamp_ns);
        p.data.translation() += jitter3(noise * 0.003);
        p.data.so3() = SO3d::exp(jitter3(noise * 0.003)) * p.data.so3();
    }
    for (int64_t t = begin + 2 * kKnotDt + 1; t < end - 2 * kKnotDt; t += 7'000'000) {
        MocapPoseData m;
        m.timestamp_ns = t - mocap.time_offset_ns;
        m.data = mocap.world_to_mocap * truth.pose(t) * mocap.marker_to_imu;
        m.data.translation() += jitter3(noise * 0.003);
        m.data.so3() = SO3d::exp(jitter3(noise * 0.003)) * m.data.so3();
        opt.mocap_queue.push_back(m);
    }
}

// A trajectory of the camera around its home pose, sampled as spline knots.
Se3Spline<5> truthSpline(const Calibration<double> &calib, int64_t start, int knots, double scale) {
    Se3Spline<5> s(kKnotDt);
    s.setStartTimeNs(start);
    s.setKnots(SE3d(), knots);
    for (int k = 0; k < knots; ++k) {
        const SE3d p = imuPose(cameraHome() * wave(0.01 * k, scale), calib);
        s.posKnot(std::size_t(k)) = p.translation();
        s.so3Knot(std::size_t(k)) = p.so3();
    }
    return s;
}

struct Problem {
    std::unique_ptr<Opt> opt;
    std::shared_ptr<Calibration<double>> calib;
};

// An optimisation over [kStart, kStart + span] with pose samples every
// 20 ms, initialised, its spline replaced by a wavy one and its queues
// filled with measurements of that spline (exact ones when noise is 0).
Problem smallProblem(int64_t span, double noise) {
    Problem p;
    p.calib = rigCalibration();
    p.calib->cam_time_offset_ns = 2'000'000;
    p.calib->calib_accel_bias.param << 0.05, -0.02, 0.1, 0.01, -0.02, 0.003, 0.02, -0.01, 0.015;
    p.calib->calib_gyro_bias.param << 0.01, 0.02, -0.03, 0.01, 0.002, -0.003, 0.004, -0.01, 0.005, 0.001,
        0.002, 0.02;
    p.opt = std::make_unique<Opt>(kKnotDt, 1e-12);
    p.opt->calib = p.calib;
    p.opt->mocap_calibration = std::make_shared<MocapCalibration<double>>();
    p.opt->mocap_calibration->world_to_mocap =
        SE3d(SO3d::exp(Eigen::Vector3d(0.3, -0.2, 0.9)), Eigen::Vector3d(1, 2, 0.5));
    p.opt->mocap_calibration->marker_to_imu =
        SE3d(SO3d::exp(Eigen::Vector3d(-0.1, 0.4, 0.2)), Eigen::Vector3d(0.02, -0.03, 0.05));
    p.opt->mocap_calibration->time_offset_ns = 3'000'000;
    p.opt->corner_positions_3d = patternCorners();
    p.opt->gravity = Eigen::Vector3d(0.1, -0.2, 9.8);
    for (int64_t t = kStart; t <= kStart + span; t += 20'000'000) p.opt->addPoseSample(t, SE3d());
    p.opt->init();
    const Se3Spline<5> truth = truthSpline(*p.calib, kStart, int(p.opt->spline.numKnots()), 1.0);
    p.opt->spline = truth;
    std::mt19937 rng(7);
    measure(*p.opt, truth, *p.calib, *p.opt->mocap_calibration, p.opt->gravity, kStart, kStart + span, noise,
            rng);
    p.opt->common_data.optimize_intrinsics = true;
    p.opt->common_data.optimize_time_offset = true;
    p.opt->common_data.optimize_imu_scale = true;
    return p;
}

// A deep copy whose common data points to its own records.
std::unique_ptr<Opt> cloneOpt(const Opt &o) {
    auto c = std::make_unique<Opt>(o);
    c->calib = std::make_shared<Calibration<double>>(*o.calib);
    c->mocap_calibration = std::make_shared<MocapCalibration<double>>(*o.mocap_calibration);
    c->init();
    return c;
}

// The increment of the optimisation, with the two time offsets moved by
// exactly the nanoseconds asked for (the update truncates to whole ns).
void applyExact(Opt &o, const Eigen::VectorXd &delta) {
    Eigen::VectorXd inc = delta;
    const std::size_t m = o.mocap_offset;
    inc[Eigen::Index(m + 12)] = inc[Eigen::Index(m + 13)] = 0;
    o.applyIncrement(inc, o.intrinsics_offsets);
    o.mocap_calibration->time_offset_ns += std::llround(delta[Eigen::Index(m + 12)] * 1e9);
    o.calib->cam_time_offset_ns += std::llround(delta[Eigen::Index(m + 13)] * 1e9);
}

enum class Term { Corners, Accel, Gyro, Poses, Mocap };

template <typename Evaluator>
void runTerm(Evaluator &e, const Opt &o, Term term) {
    switch (term) {
    case Term::Corners: e.accumulate_corners(o.corner_queue); break;
    case Term::Accel: e.accumulate_accel(o.accel_queue); break;
    case Term::Gyro: e.accumulate_gyro(o.gyro_queue); break;
    case Term::Poses: e.accumulate_poses(o.pose_queue); break;
    case Term::Mocap: e.accumulate_mocap(o.mocap_queue); break;
    }
}

double termError(const Opt &o, Term term) {
    ComputeErrorSplineOpt<5> e(o.opt_size, &o.spline, o.common_data);
    runTerm(e, o, term);
    return e.total_error;
}

struct Linearized {
    Eigen::MatrixXd H; // full symmetric
    Eigen::VectorXd b;
    double error;
};

Linearized linearizeTerm(const Opt &o, Term term) {
    LinearizeSplineOpt<5> l(o.opt_size, &o.spline, o.common_data);
    runTerm(l, o, term);
    l.accumulator.toTriplets();
    const Eigen::MatrixXd lower = Eigen::MatrixXd(l.accumulator.H).triangularView<Eigen::Lower>();
    Eigen::MatrixXd h = lower + lower.transpose();
    h.diagonal() -= lower.diagonal();
    return {h, l.accumulator.b, l.total_error};
}

TEST(CalibrationSplineOptimization, ParameterLayoutAndInitialSpline) {
    // Pinhole then kb4: the intrinsics follow the camera transforms and the
    // motion-capture block ends the vector.
    Problem p = smallProblem(1'000'000'000, 0.0);
    const std::size_t K = p.opt->spline.numKnots();
    EXPECT_EQ(K, 106u);
    EXPECT_EQ(Opt::coarseKnotCount(1'000'000'000), 11u);
    EXPECT_EQ(Opt::coarseKnotCount(100'000'000), 6u);
    EXPECT_EQ(Opt::coarseKnotCount(0), 6u);
    EXPECT_EQ(p.opt->extrinsics_offsets, (std::vector<std::size_t>{6 * K + 24, 6 * K + 30, 6 * K + 36}));
    EXPECT_EQ(p.opt->intrinsics_offsets, (std::vector<std::size_t>{6 * K + 36, 6 * K + 40, 6 * K + 48}));
    EXPECT_EQ(p.opt->mocap_offset, 6 * K + 48);
    EXPECT_EQ(p.opt->opt_size, 6 * K + 62);
    EXPECT_EQ(p.opt->spline.minTimeNs(), kStart);

    // Poses 0.2 s apart: the coarse knots take the last pose at or before
    // their time, the fine knots follow the coarse spline; a constant pose
    // gives a constant spline.
    Opt opt(kKnotDt, 1e-12);
    opt.calib = rigCalibration();
    opt.mocap_calibration = std::make_shared<MocapCalibration<double>>();
    const SE3d pose(SO3d::exp(Eigen::Vector3d(0.1, 0.2, 0.3)), Eigen::Vector3d(1, 2, 3));
    for (int i = 0; i < 6; ++i) opt.addPoseSample(kStart + i * 200'000'000, pose);
    opt.init();
    EXPECT_EQ(opt.spline.numKnots(), 106u);
    for (std::size_t k = 0; k < opt.spline.numKnots(); ++k) {
        EXPECT_LT((opt.spline.posKnot(k) - pose.translation()).norm(), 1e-9);
        EXPECT_LT((opt.spline.so3Knot(k).inverse() * pose.so3()).log().norm(), 1e-9);
    }
}

TEST(CalibrationSplineOptimization, IncrementMovesEveryBlockByItsRule) {
    Problem p = smallProblem(60'000'000, 0.0);
    Opt &o = *p.opt;
    const auto before = cloneOpt(o);
    o.applyIncrement(Eigen::VectorXd::Zero(Eigen::Index(o.opt_size)), o.intrinsics_offsets);
    EXPECT_EQ(o.calib->cam_time_offset_ns, before->calib->cam_time_offset_ns);
    EXPECT_EQ(o.mocap_calibration->time_offset_ns, before->mocap_calibration->time_offset_ns);
    EXPECT_EQ(o.spline.posKnot(3), before->spline.posKnot(3));

    // Time offsets truncate toward zero: +-1.5 ns moves a zero offset by +-1 ns.
    o.calib->cam_time_offset_ns = before->calib->cam_time_offset_ns = 0;
    o.mocap_calibration->time_offset_ns = before->mocap_calibration->time_offset_ns = 0;
    Eigen::VectorXd inc = Eigen::VectorXd::Zero(Eigen::Index(o.opt_size));
    inc[Eigen::Index(o.mocap_offset + 13)] = 1.5e-9;
    inc[Eigen::Index(o.mocap_offset + 12)] = -1.5e-9;
    const Eigen::Index e0 = Eigen::Index(o.extrinsics_offsets[0]);
    inc.segment<6>(e0) << 0.01, 0.02, 0.03, 0.1, 0, 0;
    o.applyIncrement(inc, o.intrinsics_offsets);
    EXPECT_EQ(o.calib->cam_time_offset_ns, before->calib->cam_time_offset_ns + 1);
    EXPECT_EQ(o.mocap_calibration->time_offset_ns, before->mocap_calibration->time_offset_ns - 1);
    // Right increment: t <- t + R v with the rotation before the update.
    const SE3d &old = before->calib->T_i_c[0];
    EXPECT_LT((o.calib->T_i_c[0].translation() - (old.translation() + old.so3() * Eigen::Vector3d(0.01, 0.02, 0.03)))
                  .norm(),
              1e-15);
}

// The normal equations of every term against numeric differentiation of
// the term: the gradient is half the derivative of the error wherever the
// residuals are not zero, and where they are zero the change of the
// gradient under a perturbation is the Gauss-Newton Hessian. Together they
// check every Jacobian of every term.
TEST(CalibrationSplineOptimization, EveryTermMatchesNumericDifferentiation) {
    const struct {
        Term term;
        const char *name;
        double tolerance;
    } terms[] = {
        {Term::Corners, "corners", 1e-5}, {Term::Accel, "accelerometer", 1e-5},
        {Term::Gyro, "gyroscope", 1e-5},
        // The rotation part uses the left Jacobian where the exact one is
        // its inverse: equal to first order in the (small) residual.
        {Term::Poses, "poses", 1e-2},    {Term::Mocap, "motion capture", 1e-5},
    };
    const Problem noisy = smallProblem(60'000'000, 1.0);
    const Problem exact = smallProblem(60'000'000, 0.0);
    const Eigen::Index n = Eigen::Index(noisy.opt->opt_size);
    for (const auto &c : terms) {
        SCOPED_TRACE(c.name);
        const Linearized lin = linearizeTerm(*noisy.opt, c.term);
        EXPECT_NEAR(lin.error, termError(*noisy.opt, c.term), 1e-9 * std::max(1.0, lin.error));
        EXPECT_GT(lin.error, 0.0);
        expectJacobianMatchesDifferences(
            std::string(c.name) + " gradient", 2 * lin.b.transpose(),
            [&](const Eigen::VectorXd &delta) {
                auto o = cloneOpt(*noisy.opt);
                applyExact(*o, delta);
                return Eigen::VectorXd::Constant(1, termError(*o, c.term) - lin.error);
            },
            c.tolerance);

        const Linearized at_zero = linearizeTerm(*exact.opt, c.term);
        EXPECT_LT(at_zero.error, 1e-12);
        EXPECT_GT(at_zero.H.norm(), 0.0);
        expectJacobianMatchesDifferences(
            std::string(c.name) + " Hessian", at_zero.H,
            [&](const Eigen::VectorXd &delta) {
                auto o = cloneOpt(*exact.opt);
                applyExact(*o, delta);
                return Eigen::VectorXd(linearizeTerm(*o, c.term).b);
            },
            1e-5);
        ASSERT_EQ(at_zero.H.rows(), n);
    }
}

// From a camera phase's calibration (camera-to-IMU transforms 2 degrees and
// 1 cm off, no biases, no time offset, gravity 0.3 m/s^2 off) and noisy
// initial poses, the fit recovers the calibration that generated noisy
// corners and datasheet-level IMU samples of a known trajectory.
TEST(CalibrationSplineOptimization, RecoversAKnownCalibrationFromSyntheticMeasurements) {
    const int64_t span = 4'000'000'000;
    Calibration<double> truth_calib = *rigCalibration();
    truth_calib.cam_time_offset_ns = 3'000'000;
    truth_calib.calib_accel_bias.param.head<3>() << 0.05, -0.03, 0.08;
    truth_calib.calib_gyro_bias.param.head<3>() << 0.002, -0.003, 0.001;
    const Eigen::Vector3d truth_gravity(0.3, -0.2, 9.8);
    const Se3Spline<5> truth = truthSpline(truth_calib, kStart, int(span / kKnotDt + 6), 2.5);

    Opt opt(kKnotDt, 1e-12);
    opt.calib = std::make_shared<Calibration<double>>(truth_calib);
    opt.calib->cam_time_offset_ns = 0;
    opt.calib->calib_accel_bias = CalibAccelBias<double>();
    opt.calib->calib_gyro_bias = CalibGyroscopeBias<double>();
    for (SE3d &t : opt.calib->T_i_c) t = t * SE3d::expDecoupled((Vector6d() << 0.006, -0.006, 0.005, 0.02, -0.02, 0.025).finished());
    opt.mocap_calibration = std::make_shared<MocapCalibration<double>>();
    opt.corner_positions_3d = patternCorners();
    opt.gravity = truth_gravity + Eigen::Vector3d(0.2, -0.2, 0.1);
    std::mt19937 rng(11);
    for (int64_t t = kStart; t <= kStart + span; t += 33'333'333) opt.addPoseSample(t, SE3d());
    measure(opt, truth, truth_calib, *opt.mocap_calibration, truth_gravity, kStart, kStart + span, 1.0, rng);
    opt.init();

    double error = 0, reprojection = 0;
    int points = 0;
    bool converged = false;
    for (int i = 0; i < 50 && !converged; ++i) {
        converged = opt.optimize(false, false, true, true, false, false, 4.0, 1e-8, error, points, reprojection);
    }
    EXPECT_TRUE(converged);
    EXPECT_GT(points, 0);
    EXPECT_LT(reprojection / points, 0.6);
    for (std::size_t c = 0; c < 2; ++c) {
        const SE3d d = truth_calib.T_i_c[c].inverse() * opt.calib->T_i_c[c];
        EXPECT_LT(d.so3().log().norm(), 0.1 * M_PI / 180) << c;
        EXPECT_LT(d.translation().norm(), 0.002) << c;
    }
    EXPECT_NEAR(double(opt.calib->cam_time_offset_ns), 3e6, 2e5);
    EXPECT_LT((opt.calib->calib_accel_bias.param.head<3>() - truth_calib.calib_accel_bias.param.head<3>()).norm(),
              0.02);
    EXPECT_LT((opt.calib->calib_gyro_bias.param.head<3>() - truth_calib.calib_gyro_bias.param.head<3>()).norm(),
              0.001);
    EXPECT_LT((opt.gravity - truth_gravity).norm(), 0.02);
}

TEST(CalibrationSplineOptimization, StepControl) {
    double error = 0, reprojection = 0;
    int points = 0;
    // Noisy measurements: the first accepted step does not converge, since
    // the previous mean reprojection error is 0 and the new one is not.
    Problem noisy = smallProblem(60'000'000, 1.0);
    EXPECT_FALSE(noisy.opt->optimize(true, true, true, true, true, true, 0.0, 1e-8, error, points, reprojection));
    EXPECT_GT(points, 0);
    EXPECT_TRUE(std::isfinite(error));
    EXPECT_EQ(noisy.opt->num_rejected, 0u);
    EXPECT_GT(noisy.opt->prev_mean_reprojection_error, 0.0);

    // One sample that is not a number makes every increment and error
    // undefined: all ten tries are rejected, the estimate stays exactly as
    // it was and the damping grows (capped at 100).
    Problem bad = smallProblem(60'000'000, 1.0);
    bad.opt->accel_queue[2].data.x() = std::nan("");
    const auto before = cloneOpt(*bad.opt);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(bad.opt->optimize(true, false, true, true, false, false, 4.0, 1e-8, error, points, reprojection,
                                  true));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[REJECTED]"), std::string::npos);
    EXPECT_NE(out.find("[CONVERGED]"), std::string::npos);
    EXPECT_EQ(out.find("[ACCEPTED]"), std::string::npos);
    EXPECT_EQ(bad.opt->num_rejected, 10u);
    EXPECT_DOUBLE_EQ(bad.opt->lambda, 100.0);
    for (std::size_t k = 0; k < bad.opt->spline.numKnots(); ++k) {
        EXPECT_EQ(bad.opt->spline.posKnot(k), before->spline.posKnot(k));
        EXPECT_EQ(bad.opt->spline.so3Knot(k).unit_quaternion().coeffs(),
                  before->spline.so3Knot(k).unit_quaternion().coeffs());
    }
    EXPECT_EQ(bad.opt->calib->T_i_c[1].matrix(), before->calib->T_i_c[1].matrix());
    EXPECT_EQ(bad.opt->calib->cam_time_offset_ns, before->calib->cam_time_offset_ns);
    EXPECT_EQ(bad.opt->calib->calib_accel_bias.param, before->calib->calib_accel_bias.param);
    EXPECT_EQ(bad.opt->gravity, before->gravity);
    EXPECT_TRUE(std::isnan(error));
}

// Noise figures and rates that would make the weights infinite, negative or
// undefined are refused before anything is optimised, naming the value.
TEST(CalibrationSplineOptimization, RefusesUnusableNoiseFiguresAndMissingPoses) {
    const struct {
        const char *what;
        void (*spoil)(Calibration<double> &);
    } cases[] = {
        {"IMU update rate", [](Calibration<double> &c) { c.imu_update_rate = 0; }},
        {"IMU update rate", [](Calibration<double> &c) { c.imu_update_rate = -200; }},
        {"IMU update rate", [](Calibration<double> &c) { c.imu_update_rate = std::nan(""); }},
        {"accelerometer noise", [](Calibration<double> &c) { c.accel_noise_std.y() = 0; }},
        {"gyroscope noise", [](Calibration<double> &c) { c.gyro_noise_std.z() = -1e-4; }},
        {"gyroscope noise", [](Calibration<double> &c) { c.gyro_noise_std.x() = INFINITY; }},
    };
    for (const auto &c : cases) {
        Opt opt(kKnotDt, 1e-12);
        opt.calib = rigCalibration();
        opt.mocap_calibration = std::make_shared<MocapCalibration<double>>();
        opt.addPoseSample(kStart, SE3d());
        c.spoil(*opt.calib);
        testing::internal::CaptureStderr();
        try {
            opt.init();
            ADD_FAILURE() << c.what << " accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
        }
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Kelvaro ERROR: Invalid"), std::string::npos);
        EXPECT_EQ(opt.spline.numKnots(), 0u);
    }
    Opt opt(kKnotDt, 1e-12);
    opt.calib = rigCalibration();
    opt.mocap_calibration = std::make_shared<MocapCalibration<double>>();
    opt.addCornerMeasurement(kStart, 0, {}, {});
    testing::internal::CaptureStderr();
    EXPECT_THROW(opt.init(), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No initial pose"), std::string::npos);
}

// A spline at rest with the identity rotation: the residuals of the
// inertial samples, the bias Jacobians, and which samples at the ends of the
// range count.
TEST(CalibrationSplineOptimization, ResidualsAtRestAndAtTheEndsOfTheRange) {
    Se3Spline<5> spline(kKnotDt);
    spline.setKnots(SE3d(SO3d(), Eigen::Vector3d(1, 2, 3)), 7);
    const Eigen::Vector3d g(0, 0, 9.81);
    Se3Spline<5>::AccelPosSO3JacobianStruct J;
    Eigen::Matrix<double, 3, 9> J_bias;
    EXPECT_LT(spline.accelResidual(5, g, CalibAccelBias<double>(), g, &J, &J_bias).norm(), 1e-9);
    spline.accelResidual(5, Eigen::Vector3d(1, 2, 3), CalibAccelBias<double>(), g, &J, &J_bias);
    Eigen::Matrix<double, 3, 9> expected;
    expected << 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, -2, 0, 0, 0, 0, 1, 0, 0, -1, 0, -2, -3;
    EXPECT_EQ(J_bias, expected);
    Eigen::Matrix<double, 3, 12> Jg_bias;
    EXPECT_LT((spline.gyroscopeResidual(5, Eigen::Vector3d(0.1, 0, 0), CalibGyroscopeBias<double>()) -
               Eigen::Vector3d(-0.1, 0, 0))
                  .norm(),
              1e-12);
    spline.gyroscopeResidual(5, Eigen::Vector3d(1, 2, 3), CalibGyroscopeBias<double>(), nullptr, &Jg_bias);
    for (int c = 0; c < 4; ++c) {
        const Eigen::Matrix3d block = Jg_bias.block<3, 3>(0, 3 * c);
        EXPECT_EQ(block, Eigen::Matrix3d((c == 0 ? 1.0 : -double(c)) * Eigen::Matrix3d::Identity()));
    }

    // Inertial samples at both ends count; motion capture at the end does not.
    Calibration<double> calib;
    MocapCalibration<double> mocap;
    LinearizeBase<double>::CalibCommonData cd;
    cd.calibration = &calib;
    cd.mocap_calibration = &mocap;
    cd.gravity = &g;
    cd.accel_weight.setOnes();
    cd.gyro_weight.setOnes();
    cd.mocap_weight = 1;
    const AccelDataQueue accel{{spline.minTimeNs(), {0, 0, 10.81}}, {spline.maxTimeNs(), {0, 0, 10.81}}};
    const GyroDataQueue gyro{{spline.minTimeNs(), {0, 0, 1}}, {spline.maxTimeNs(), {0, 0, 1}}};
    const MocapPoseDataQueue at_min{{spline.minTimeNs(), SE3d(SO3d(), Eigen::Vector3d(1, 2, 4))}};
    const MocapPoseDataQueue at_max{{spline.maxTimeNs(), SE3d(SO3d(), Eigen::Vector3d(1, 2, 4))}};
    const std::size_t n = 6 * 7 + 62;
    ComputeErrorSplineOpt<5> e(n, &spline, cd);
    e.accumulate_accel(accel);
    EXPECT_NEAR(e.total_error, 2.0, 1e-9);
    e.accumulate_gyro(gyro);
    EXPECT_NEAR(e.total_error, 4.0, 1e-9);
    e.accumulate_mocap(at_max);
    EXPECT_NEAR(e.total_error, 4.0, 1e-9);
    e.accumulate_mocap(at_min);
    EXPECT_NEAR(e.total_error, 5.0, 1e-9);
    EXPECT_EQ(e.point_count, 0);

    // Outside the range an inertial sample is a programming error: reported and thrown.
    testing::internal::CaptureStderr();
    EXPECT_THROW(e.accumulate_accel(AccelDataQueue{{spline.maxTimeNs() + 1, {0, 0, 0}}}), std::runtime_error);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("t <= spline->maxTimeNs()"), std::string::npos) << err;
}

} // namespace calib_spline_opt_test
