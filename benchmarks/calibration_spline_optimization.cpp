// One iteration of the camera-IMU spline optimisation (linearisation of the
// corner and inertial terms, assembly and sparse solve, one trial step) for
// 60 s of 200 Hz IMU samples and 30 fps stereo frames of a 8 x 6 corner grid.

#include <cmath>
#include <memory>

#include <benchmark/benchmark.h>

#include "camcalib/optimization/spline_optimize.hpp"

namespace {

using namespace camcalib;

// Camera pose in the world: sines of differing frequencies move all six axes around a point 0.6 in
// front of the grid's centre, (0.175, 0.125) being half of 7 x 0.05 and 5 x 0.05.
SE3d cameraPose(double t) {
    Vector6d v;
    v << 0.10 * std::sin(3.1 * t), 0.08 * std::sin(4.3 * t + 1), 0.06 * std::sin(2.9 * t),
        0.30 * std::sin(3.7 * t + 0.5), 0.35 * std::sin(5.3 * t), 0.25 * std::sin(4.1 * t + 2);
    return SE3d(SO3d(), Eigen::Vector3d(0.175, 0.125, -0.6)) * SE3d::expDecoupled(v);
}

std::unique_ptr<SplineOptimization<5>> sixtySecondProblem() {
    // Times are in nanoseconds: a start at 1 s, a span of 60 s and a frame interval of about 33.3
    // ms.
    const int64_t start = 1'000'000'000, span = 60'000'000'000, frame_dt = 33'333'333;
    auto opt = std::make_unique<SplineOptimization<5>>(10'000'000, 1e-12);
    opt->calib = std::make_shared<Calibration<double>>();
    GenericCamera cam;
    GenericCamera::createFromName("kb4", cam);
    GenericCamera::setPinholeIntrinsics(cam, Eigen::Vector4d(380, 380, 320, 240));
    opt->calib->intrinsics = {cam, cam};
    opt->calib->T_i_c = {SE3d(SO3d::exp(Eigen::Vector3d(0, 0, 1.57)), Eigen::Vector3d(0.03, 0, 0)),
                         SE3d(SO3d::exp(Eigen::Vector3d(0, 0, 1.57)), Eigen::Vector3d(-0.03, 0, 0))};
    opt->calib->accel_noise_std.setConstant(0.016);
    opt->calib->gyro_noise_std.setConstant(0.000282);
    opt->mocap_calibration = std::make_shared<MocapCalibration<double>>();
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 6; ++j) opt->corner_positions_3d.emplace_back(0.05 * i, 0.05 * j, 0, 1);
    // The trajectory describes camera 0 while the spline holds IMU poses, so each sample is
    // multiplied by this inverse extrinsic.
    const SE3d c_to_i = opt->calib->T_i_c[0].inverse();
    for (int64_t t = start; t <= start + span; t += frame_dt) {
        opt->addPoseSample(t, cameraPose(1e-9 * double(t - start)) * c_to_i);
    }
    opt->gravity = Eigen::Vector3d(0, 0, 9.81);
    // Has to follow the pose samples and precede the loops below, which evaluate the spline to
    // make their measurements.
    opt->init();

    // Measurements of the initial spline, slightly disturbed.
    for (int64_t t = start; t + frame_dt <= start + span; t += frame_dt) {
        for (int c = 0; c < 2; ++c) {
            // IMU-to-world times camera-to-IMU gives camera-to-world; projection needs the
            // inverse.
            const SE3d T_c_w = (opt->spline.pose(t) * opt->calib->T_i_c[std::size_t(c)]).inverse();
            std::vector<Eigen::Vector2d> pixels;
            std::vector<bool> ok;
            GenericCamera::projectPoints(cam, T_c_w.matrix(), opt->corner_positions_3d, pixels, ok);
            std::vector<int> ids;
            std::vector<Eigen::Vector2d> corners;
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                if (!ok[i]) continue;
                // The x disturbance varies by corner, while the y one is shared by all corners of
                // a frame; each stays within 0.2 pixels.
                corners.push_back(pixels[i] + Eigen::Vector2d(0.2 * std::sin(double(i)), 0.2 * std::cos(double(t))));
                // Corners that fail to project are dropped, so the id keeps each remaining one
                // tied to its place in the full grid.
                ids.push_back(int(i));
            }
            opt->addCornerMeasurement(t, c, corners, ids);
        }
    }
    // A step of 5 ms gives 200 Hz, 12001 samples with both ends included.
    for (int64_t t = start; t <= start + span; t += 5'000'000) {
        const SO3d r = opt->spline.getSo3Spline().evaluate(t);
        // An accelerometer senses acceleration plus the reaction to gravity, in the body frame. At
        // rest and unrotated, the sample is (0.05, -0.02, 9.84) with the constant bias added.
        opt->accel_queue.push_back(
            {t, r.inverse() * Eigen::Vector3d(opt->spline.getPosSpline().evaluate<2>(t) + opt->gravity) +
                    Eigen::Vector3d(0.05, -0.02, 0.03)});
        opt->gyro_queue.push_back({t, opt->spline.getSo3Spline().velocityBody(t) + Eigen::Vector3d(0.002, 0, 0)});
    }
    return opt;
}

void splineOptimizationIteration(benchmark::State &state) {
    const auto problem = sixtySecondProblem();
    state.counters["knots"] = double(problem->spline.numKnots());
    state.counters["parameters"] = double(problem->opt_size);
    for (auto _ : state) {
        state.PauseTiming();
        SplineOptimization<5> opt = *problem;
        // Copying the problem copies only the shared pointers, so both calibrations are cloned;
        // otherwise one iteration's updates would reach `problem` and change the start of the
        // next.
        opt.calib = std::make_shared<Calibration<double>>(*problem->calib);
        opt.mocap_calibration = std::make_shared<MocapCalibration<double>>(*problem->mocap_calibration);
        opt.init();
        state.ResumeTiming();
        double error = 0, reprojection = 0;
        int points = 0;
        benchmark::DoNotOptimize(opt.optimize(false, false, true, true, false, false, 4.0, 1e-8, error, points,
                                              reprojection));
        state.counters["points"] = points;
    }
}

} // namespace

BENCHMARK(splineOptimizationIteration)->Unit(benchmark::kMillisecond)->Iterations(3);
