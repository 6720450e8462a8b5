// The camera-IMU phase of a calibration run's state: extrinsics from the
// gyroscope or a base calibration, measurement loading, the step's console
// line and the motion-capture alignment, on exact synthetic measurements.
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camcalib/calibration/cam_imu_calib_state.hpp"
#include "error_text.hpp"
#include "kelvaro/calibration/calibration.hpp"
#include "spline_test_support.hpp"

namespace cam_imu_calib_state_test {

using namespace camcalib;

constexpr int64_t kFrameDt = 33'333'333; // 30 Hz
constexpr int64_t kImuDt = 5'000'000;    // 200 Hz

SE3d trueImuToCamera0();

// The IMU's trajectory in the pattern frame: camera 0 about 0.6 m in front
// of the board, looking at it, swaying a few centimetres and turning by up
// to about 0.3 rad (about 1.5 rad/s) about every axis.
Se3Spline<5> sweep() {
    Se3Spline<5> spline(100'000'000);
    spline.setKnots(SE3d(), 30);
    const SE3d home(SO3d(), Eigen::Vector3d(0.19, 0.19, -0.6));
    for (int k = 0; k < 30; ++k) {
        const double t = 0.1 * k;
        Vector6d v;
        v << 0.05 * std::sin(2.1 * t), 0.04 * std::sin(1.7 * t + 1), 0.05 * std::sin(1.3 * t),
            0.3 * std::sin(2.3 * t + 0.5), 0.3 * std::sin(1.9 * t), 0.25 * std::sin(2.7 * t + 2);
        const SE3d pose = home * SE3d::expDecoupled(v) * trueImuToCamera0().inverse();
        spline.posKnot(std::size_t(k)) = pose.translation();
        spline.so3Knot(std::size_t(k)) = pose.so3();
    }
    return spline;
}

// Two cameras, exact gyroscope and accelerometer samples of the sweep,
// motion capture of a marker turned against the IMU, optionally a base
// calibration.
class MotionDataset : public VioDataset {
public:
    MotionDataset() : truth(sweep()) {
        for (int64_t t = 2 * kFrameDt; t <= 2'000'000'000; t += kFrameDt) frames.push_back(t);
        for (int64_t t = 0; t <= 2'200'000'000; t += kImuDt) {
            const SO3d r = truth.getSo3Spline().evaluate(t);
            accel.push_back({t, r.inverse() * (truth.getPosSpline().evaluate<2>(t) + gravity)});
            gyro.push_back({t, truth.getSo3Spline().velocityBody(t)});
        }
        for (int64_t t = 100'000'000; t <= 1'900'000'000; t += 10'000'000) {
            mocapTimes.push_back(t);
            mocapPoses.push_back(worldToMocap * truth.pose(t) * markerToImu);
        }
    }
    size_t cameraCount() const override { return 2; }
    bool supportsImu() const override { return true; }
    const std::vector<int64_t> &cameraTimestamps(int) const override { return frames; }
    const std::vector<int64_t> &frameTimestamps() const override { return frames; }
    const std::vector<int64_t> &recordedFrameTimestamps() const override { return frames; }
    const std::vector<AccelData> &accelSamples() const override { return accel; }
    const std::vector<GyroData> &gyroSamples() const override { return gyro; }
    const std::vector<int64_t> &poseTimestamps() const override { return mocapTimes; }
    const std::vector<SE3d> &poses() const override { return mocapPoses; }
    int64_t poseClockOffsetNs() const override { return 0; }
    std::vector<DatasetImage> imagesAt(int64_t) override { return {}; }
    void resolution(int &w, int &h) const override {
        w = 640;
        h = 480;
    }
    const Calibration<double> *baseCalibration() const override { return base.get(); }

    Se3Spline<5> truth; // IMU in the pattern frame
    Eigen::Vector3d gravity{0.3, -0.2, -9.8};
    SE3d worldToMocap{SO3d::exp(Eigen::Vector3d(0.1, -0.2, 0.3)), Eigen::Vector3d(1, 2, 3)};
    SE3d markerToImu{SO3d::exp(Eigen::Vector3d(0.05, 0.4, -0.1)), Eigen::Vector3d(0.02, 0, 0.01)};
    std::vector<int64_t> frames, mocapTimes;
    std::vector<AccelData> accel;
    std::vector<GyroData> gyro;
    std::vector<SE3d> mocapPoses;
    std::unique_ptr<Calibration<double>> base;
};

SE3d trueImuToCamera0() {
    const SO3d permutation(Eigen::Quaterniond(Eigen::AngleAxisd(0.5 * M_PI, Eigen::Vector3d::UnitY()) *
                                              Eigen::AngleAxisd(-0.5 * M_PI, Eigen::Vector3d::UnitZ())));
    return SE3d(permutation * SO3d::exp(Eigen::Vector3d(0.03, -0.05, 0.04)), Eigen::Vector3d(0.04, 0.05, 0.01));
}

// The true rig: camera 0 a few degrees off an axis permutation, camera 1
// 10 cm beside it.
Calibration<double> trueRig() {
    Calibration<double> calib;
    GenericCamera pinhole;
    GenericCamera::createFromName("pinhole", pinhole);
    GenericCamera::setPinholeIntrinsics(pinhole, Eigen::Vector4d(400, 400, 320, 240));
    calib.intrinsics = {pinhole, pinhole};
    const SE3d c0 = trueImuToCamera0();
    calib.T_i_c = {c0, SE3d(c0.so3(), Eigen::Vector3d(0.04, -0.05, 0.01))};
    calib.resolution = {{640, 480}, {640, 480}};
    return calib;
}

// What the camera phase leaves: camera 0 at the identity, camera 1 at its
// true place relative to camera 0.
Calibration<double> cameraPhaseRig() {
    Calibration<double> calib = trueRig();
    const SE3d c0_c1 = calib.T_i_c[0].inverse() * calib.T_i_c[1];
    calib.T_i_c = {SE3d(), c0_c1};
    return calib;
}

std::unique_ptr<CamImuCalibState> newState(std::shared_ptr<MotionDataset> dataset, bool keepGeometry) {
    auto pattern = std::make_shared<CalibrationPattern>(kelvaro::calibration::makePatternDefinition("aprilgrid-6x6", 0.05f));
    auto state = std::make_unique<CamImuCalibState>(false, 5u, "", pattern, "pinhole", 4,
        std::vector<double>{0.016, 0.000282, 0.001, 0.0001}, keepGeometry);
    state->setDataset(dataset);
    // Exact initial poses of both cameras at every frame.
    const Calibration<double> rig = trueRig();
    for (const int64_t t : dataset->frames) {
        for (std::size_t c = 0; c < 2; ++c) {
            InitialCameraPose pose;
            pose.pattern_from_camera = dataset->truth.pose(t) * rig.T_i_c[c];
            pose.inlier_count = 20;
            state->initial_poses[{t, c}] = pose;
        }
    }
    return state;
}

// Every corner that projects into camera c at frame time t, exactly.
void addCorners(CamImuCalibState &state, const MotionDataset &dataset) {
    const Calibration<double> rig = trueRig();
    for (const int64_t t : dataset.frames) {
        for (std::size_t c = 0; c < 2; ++c) {
            std::vector<Eigen::Vector2d> pixels;
            std::vector<bool> ok;
            GenericCamera::projectPoints(rig.intrinsics[c], (dataset.truth.pose(t) * rig.T_i_c[c]).inverse().matrix(),
                state.pattern->corner_pos_3d, pixels, ok);
            DetectedCorners d;
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                if (!ok[i]) continue;
                d.corners.push_back(pixels[i]);
                d.corner_ids.push_back(int32_t(i));
                d.corner_radii.push_back(2.0);
            }
            if (!d.corners.empty()) state.corners[{t, c}] = d;
        }
    }
}

double angleBetween(const SO3d &a, const SO3d &b) { return (a.inverse() * b).log().norm(); }

TEST(CalibrationCamImuState, ExtrinsicsFromTheGyroscopeOrTheBaseCalibration) {
    const Calibration<double> truth = trueRig();
    // Radians: each frame pair's mean rate is set against the gyroscope
    // sample at its first frame, half a frame interval early; on this
    // circling motion that turns the fit by about 0.08 rad at 30 Hz (0.12 at
    // 20 Hz). Enough to start the optimisation from 100 degrees off.
    constexpr double kRotationTolerance = 0.15;

    auto dataset = std::make_shared<MotionDataset>();
    auto state = newState(dataset, false);
    // Before the optimisation exists: the internal check, naming it.
    testing::internal::CaptureStderr();
    EXPECT_NE(kelvaro::test::errorText<std::runtime_error>([&] { state->initCamImuExtrinsics(false); })
                  .find("assert failed: 'calib_opt'"),
        std::string::npos);
    testing::internal::GetCapturedStderr();

    state->setupSplineOptimization(cameraPhaseRig());
    EXPECT_EQ(state->poses_opt, nullptr);
    EXPECT_EQ(state->calib_opt->calib->accel_noise_std, Eigen::Vector3d::Constant(0.016));
    EXPECT_EQ(state->calib_opt->calib->gyro_bias_std, Eigen::Vector3d::Constant(0.0001));
    state->initCamImuExtrinsics(false);
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_LT(angleBetween(state->calib_opt->calib->T_i_c[c].so3(), truth.T_i_c[c].so3()), kRotationTolerance)
            << c;
    }

    // One correction for all cameras keeps the camera phase's geometry exactly.
    auto kept = newState(dataset, true);
    kept->setupSplineOptimization(cameraPhaseRig());
    kept->initCamImuExtrinsics(false);
    const std::vector<SE3d> &T = kept->calib_opt->calib->T_i_c;
    const SE3d before = cameraPhaseRig().T_i_c[1];
    EXPECT_LT((T[0].inverse() * T[1]).log().cwiseAbs().maxCoeff() - before.log().cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT(((T[0].inverse() * T[1]).inverse() * before).log().norm(), 1e-12);
    EXPECT_LT(angleBetween(T[0].so3(), truth.T_i_c[0].so3()), kRotationTolerance);
    ASSERT_NE(kept->reference_calib, nullptr);

    // A base calibration's transforms are taken unchanged: without gyroscope
    // data the alignment would have failed.
    dataset->base = std::make_unique<Calibration<double>>(truth);
    dataset->gyro.clear();
    auto based = newState(dataset, false);
    based->setupSplineOptimization(cameraPhaseRig());
    based->initCamImuExtrinsics(false);
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(based->calib_opt->calib->T_i_c[c].matrix(), truth.T_i_c[c].matrix());
    }
}

TEST(CalibrationCamImuState, LoadsOnePosePerImageAndStepsWithOneProgressLine) {
    auto dataset = std::make_shared<MotionDataset>();
    auto state = newState(dataset, false);
    // No optimisation yet: nothing to do, counted as converged.
    EXPECT_TRUE(state->optimizeStep(CamImuOptArgs(), false, ""));

    state->setupSplineOptimization(trueRig());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(state->initSplineTimeRange());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No corners found, cannot initialize.\n");
    EXPECT_TRUE(state->calib_opt->corner_queue.empty());

    addCorners(*state, *dataset);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(state->initSplineTimeRange());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initialized optimization. IMU frequency: 200Hz\n");
    const SplineOptimization<5, double> &opt = *state->calib_opt;
    // Both cameras have a pose at every image time: one pose each, from camera 0.
    EXPECT_EQ(opt.pose_queue.size(), dataset->frames.size());
    EXPECT_EQ(opt.corner_queue.size(), 2 * dataset->frames.size());
    // Gravity from the first pose's accelerometer sample, taken at rest: off
    // by the sweep's acceleration then.
    EXPECT_NEAR((opt.gravity - dataset->gravity).norm(), 0.0, 0.5);
    // The reprojections of the trajectory, under the unshifted frame times.
    ASSERT_EQ(state->reprojected_corners.count({dataset->frames[3], 1}), 1u);

    testing::internal::CaptureStdout();
    bool converged = state->optimizeStep(CamImuOptArgs(), false, "Iteration 1/50. ");
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(line.rfind("\rIteration 1/50. Mean reprojection error: ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // Exact measurements and the true rig: the trajectory fits them.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50 && !converged; ++i) converged = state->optimizeStep(CamImuOptArgs(), false, "");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(converged);
    EXPECT_LT(state->calib_opt->prev_mean_reprojection_error, 1e-3);

    // The full report names every block the step estimates.
    CamImuOptArgs all;
    all.optimize_time_offset = true;
    all.optimize_imu_scale = true;
    testing::internal::CaptureStdout();
    state->optimizeStep(all, true, "");
    const std::string report = testing::internal::GetCapturedStdout();
    for (const char *text : {"[LINEARIZE] Error: ", "Intrinsics camera1: ", "IMU-to-camera1:\n",
             "IMU-camera time offset (s): ", "Accelerometer bias additive: [", "Accelerometer bias scale:\n",
             "Gyroscope bias additive: [", "Gyroscope bias scale:\n", "Gravity: [", "Current error: "}) {
        EXPECT_NE(report.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(report.find("Mocap"), std::string::npos);
    EXPECT_EQ(report.find('\r'), std::string::npos);
}

TEST(CalibrationCamImuState, MotionCaptureAlignment) {
    auto dataset = std::make_shared<MotionDataset>();
    auto state = newState(dataset, false);
    testing::internal::CaptureStderr();
    state->initMocap();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Initalize optimization first.\n");

    state->setupSplineOptimization(trueRig());
    addCorners(*state, *dataset);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(state->initSplineTimeRange());
    testing::internal::GetCapturedStdout();
    state->initMocap();
    const MocapCalibration<double> &mocap = *state->calib_opt->mocap_calibration;
    // Radians: the same half-interval lag as the camera alignment (at 100 Hz),
    // and the initial trajectory's error for the world transform.
    EXPECT_LT(angleBetween(mocap.marker_to_imu.so3(), dataset->markerToImu.so3()), 0.03);
    EXPECT_LT(angleBetween(mocap.world_to_mocap.so3(), dataset->worldToMocap.so3()), 0.1);

    // Unusable motion capture: reported, or refused with the named failure
    // instead of aligning from undefined values.
    struct Case {
        const char *name;
        std::vector<int64_t> times;
        const char *stderrText; // "" : throws "Kelvaro Failed to initialize mocap."
    };
    const Case cases[] = {
        {"none", {}, "The dataset contains no mocap data. Aborting mocap optimization.\n"},
        {"one sample", {500'000'000}, "The dataset contains no mocap data. Aborting mocap optimization.\n"},
        {"no positive interval", {500'000'000, 500'000'000, 400'000'000}, ""},
        {"off the trajectory", {5'000'000'000, 5'010'000'000, 5'020'000'000, 5'030'000'000}, ""},
    };
    for (const Case &c : cases) {
        dataset->mocapTimes = c.times;
        dataset->mocapPoses.clear();
        for (std::size_t k = 0; k < c.times.size(); ++k) {
            const double x = double(k);
            dataset->mocapPoses.push_back(
                SE3d(SO3d::exp(Eigen::Vector3d(0.1 * x, 0.05 * x * x, 0.02 * x * x * x)), Eigen::Vector3d::Zero()));
        }
        testing::internal::CaptureStderr();
        if (c.stderrText[0] != '\0') {
            state->initMocap();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText) << c.name;
        } else {
            EXPECT_EQ(kelvaro::test::errorText<std::runtime_error>([&] { state->initMocap(); }),
                "Kelvaro Failed to initialize mocap.")
                << c.name;
            testing::internal::GetCapturedStderr();
        }
    }
}

// A step that could not be taken (an error not a number) left the estimate
// at its start and counted as converged: the phase ended at step 1 and its
// start was checked and written as the result. A parameter not a number
// went on through all 50 steps. The phase now stops at the step that lost
// the estimate, naming the phase, the step and what was lost.
TEST(CalibrationCamImuState, StepsStopAtTheFirstWithoutAFiniteEstimate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        std::function<void(SplineOptimization<5, double> &)> spoil;
        const char *lost; // null: the steps run to convergence
    };
    const Case cases[] = {
        {"sound", [](SplineOptimization<5, double> &) {}, nullptr},
        {"accelerometer sample not a number",
            [nan](SplineOptimization<5, double> &opt) { opt.accel_queue[5].data.x() = nan; },
            "its error is not a finite number (a measurement or noise figure of the phase is not usable)"},
        {"gyroscope bias not finite",
            [inf](SplineOptimization<5, double> &opt) { opt.calib->calib_gyro_bias.param[1] = inf; },
            "the gyroscope bias is not finite"},
        {"camera transform not a number",
            [nan](SplineOptimization<5, double> &opt) { opt.calib->T_i_c[1].translation().x() = nan; },
            "the IMU-to-camera transform of camera #1 is not finite"},
        {"trajectory not finite", [inf](SplineOptimization<5, double> &opt) { opt.spline.posKnot(7).y() = inf; },
            "the IMU trajectory at 0.137 s is not finite"},
        {"pattern behind the cameras",
            [](SplineOptimization<5, double> &opt) {
                for (std::size_t k = 0; k < opt.spline.numKnots(); ++k) opt.spline.posKnot(k).z() += 1.2;
            },
            "its mean reprojection error is not a number (no pattern corner projects into an image any more)"},
    };
    auto dataset = std::make_shared<MotionDataset>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto state = newState(dataset, false);
        state->setupSplineOptimization(trueRig());
        addCorners(*state, *dataset);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(state->initSplineTimeRange());
        testing::internal::GetCapturedStdout();
        c.spoil(*state->calib_opt);
        kelvaro::calibration::Args args;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string error = kelvaro::test::errorText<std::runtime_error>(
            [&] { kelvaro::calibration::runImuSteps(args, *state, CamImuOptArgs(), nullptr); });
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (!c.lost) {
            EXPECT_EQ(error, "<no exception>");
            continue;
        }
        EXPECT_EQ("Kelvaro The camera-IMU calibration phase failed at iteration 1/50: " + std::string(c.lost)
                + ". Check the IMU data of the recording. The result is not written.",
            error);
        EXPECT_EQ(std::string::npos, out.find("Iteration 2/50")) << out;
    }
}

} // namespace cam_imu_calib_state_test
