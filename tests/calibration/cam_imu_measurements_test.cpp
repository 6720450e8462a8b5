// Loading the camera phase's detections and poses and the dataset's
// inertial samples into the camera-IMU optimisation.
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camcalib/calibration/cam_imu_calib_state.hpp"

namespace calib_cam_imu_measurements_test {

using namespace camcalib;

// Two cameras at 10 Hz over 1 s with detections and initial poses for both,
// 200 Hz inertial samples over 1.2 s, motion capture at 100 Hz.
struct MeasurementScene {
    // Frame times and motion-capture times are in nanoseconds; mocap_times and mocap are filled
    // side by side and must stay the same length.
    std::vector<int64_t> frames, mocap_times;
    CornerMap corners;
    InitialPoseMap poses;
    std::vector<AccelData> accel;
    std::vector<GyroData> gyro;
    std::vector<SE3d> mocap;
    std::vector<Eigen::Vector4d> pattern{Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector4d(0.1, 0, 0, 1),
                                         Eigen::Vector4d(0, 0.1, 0, 1), Eigen::Vector4d(0.1, 0.1, 0, 1)};

    // Images fall at 1.0, 1.1, ... 2.2 s. With the first and last too poor in corners, the usable
    // range is 1.1 to 2.1 s, and the counts expected in the tests follow from it.
    MeasurementScene() {
        for (int k = 0; k <= 12; ++k) {
            const int64_t t = 1'000'000'000 + int64_t(k) * 100'000'000;
            frames.push_back(t);
            for (uint64_t c = 0; c < 2; ++c) {
                DetectedCorners d;
                // The first and the last image hold too few corners to be used.
                const int n = (k == 0 || k == 12) ? 3 : 4;
                for (int i = 0; i < n; ++i) {
                    d.corners.emplace_back(100 + i, 200);
                    d.corner_ids.push_back(i);
                }
                corners[FrameCameraKey{t, c}] = d;
                InitialCameraPose p;
                // Camera 0 is turned by 0.1 rad and camera 1 by 0.2 rad, so a pose taken from the
                // wrong camera shows up in the comparison.
                p.pattern_from_camera = SE3d(SO3d::exp(Eigen::Vector3d(0, 0, 0.1 * double(c + 1))),
                                             Eigen::Vector3d(0, 0, -0.5));
                poses[FrameCameraKey{t, c}] = p;
            }
        }
        // Samples start 0.1 s before the first image and end 0.1 s after the last, 281 in all, so
        // that trimming to the image range has something to remove at both ends.
        for (int64_t t = 900'000'000; t <= 2'300'000'000; t += 5'000'000) {
            accel.push_back({t, Eigen::Vector3d(0, 0, 9.81)});
            gyro.push_back({t, Eigen::Vector3d(0.01, 0, 0)});
        }
        for (int64_t t = 900'000'000; t <= 2'300'000'000; t += 10'000'000) {
            mocap_times.push_back(t);
            mocap.push_back(SE3d());
        }
    }

    // The sources are plain pointers into this scene, not copies, so the scene must outlive their
    // use and a test must finish its changes before the loading call.
    CamImuMeasurementSources sources() const {
        CamImuMeasurementSources s;
        s.frame_timestamps = &frames;
        s.corners = &corners;
        s.initial_poses = &poses;
        s.accel = &accel;
        s.gyro = &gyro;
        s.mocap_timestamps = &mocap_times;
        s.mocap_poses = &mocap;
        s.pattern_corners = &pattern;
        return s;
    }
};

// Builds the state the loader expects to find: a 10 ms knot spacing, two cameras with intrinsics
// and extrinsics, noise levels and a motion-capture calibration. The spline still has no knots,
// which the refusal test relies on.
std::unique_ptr<SplineOptimization<5>> newOptimization() {
    auto opt = std::make_unique<SplineOptimization<5>>(10'000'000, 1e-12);
    opt->calib = std::make_shared<Calibration<double>>();
    GenericCamera cam;
    GenericCamera::createFromName("pinhole", cam);
    opt->calib->intrinsics = {cam, cam};
    // Camera 0 gets a real rotation and offset, so leaving out its extrinsics or forgetting the
    // inverse changes the expected pose. There must be one transform per entry of the intrinsics.
    opt->calib->T_i_c = {SE3d(SO3d::exp(Eigen::Vector3d(0.3, 0, 0)), Eigen::Vector3d(0.1, 0, 0)), SE3d()};
    opt->calib->accel_noise_std.setConstant(0.016);
    opt->calib->gyro_noise_std.setConstant(0.000282);
    opt->mocap_calibration = std::make_shared<MocapCalibration<double>>();
    return opt;
}

TEST(CalibrationCamImuMeasurements, LoadsTheRangeOfTheUsableDetections) {
    const MeasurementScene scene;
    auto opt = newOptimization();
    testing::internal::CaptureStdout();
    // The 4 is the least number of corners an image needs, which drops the two images with 3. The
    // limits 0 and 5'000'000'000 cut nothing further here.
    prepareSplineOptimization(*opt, scene.sources(), 4, 0, 5'000'000'000);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Initialized optimization. IMU frequency: 200Hz"),
              std::string::npos);
    // Images 1..11 of both cameras; one pose per image time, from camera 0.
    EXPECT_EQ(opt->corner_queue.size(), 22u);
    ASSERT_EQ(opt->pose_queue.size(), 11u);
    // Pattern from camera times camera from IMU gives pattern from IMU, the pose the spline
    // describes.
    const SE3d expected = scene.poses.at(FrameCameraKey{1'100'000'000, 0}).pattern_from_camera *
                          opt->calib->T_i_c[0].inverse();
    EXPECT_LT((opt->pose_queue[0].data.matrix() - expected.matrix()).norm(), 1e-12);
    EXPECT_EQ(opt->pose_queue[0].timestamp_ns, 1'100'000'000);
    // Inertial and motion-capture samples of [1.1 s, 2.1 s].
    EXPECT_EQ(opt->accel_queue.size(), 201u);
    // Both ends count: 1 s in steps of 5 ms is 200 intervals and 201 samples.
    EXPECT_EQ(opt->gyro_queue.size(), 201u);
    EXPECT_EQ(opt->min_time_ns, 1'100'000'000);
    EXPECT_EQ(opt->max_time_ns, 2'100'000'000);
    // The rate goes by intervals: 200 of them in 1 s. Dividing the 201 samples by the duration
    // would give 201 Hz and fail.
    EXPECT_NEAR(opt->calib->imu_update_rate, 200.0, 1e-9);
    // Gravity: the sample ending the interval of the first pose time, in the pattern frame.
    EXPECT_LT((opt->gravity - expected.so3() * Eigen::Vector3d(0, 0, 9.81)).norm(), 1e-12);
    // One second at 10 ms per knot is 100 intervals, plus 6 more knots, so 106. The 10 Hz case
    // below expects the same number in its message.
    EXPECT_EQ(opt->spline.numKnots(), std::size_t(1'000'000'000 / 10'000'000 + 6));
    EXPECT_FALSE(opt->mocap_queue.empty());
    // The first motion-capture sample kept must lie more than one knot interval after the start;
    // one at exactly 1.11 s would fail.
    EXPECT_GT(opt->mocap_queue.front().timestamp_ns, 1'100'000'000 + 10'000'000);
}

// Images the IMU data does not cover (after it stopped, or in a gap) are left
// out with a warning; the range shrinks to the covered ones.
TEST(CalibrationCamImuMeasurements, LeavesOutImagesTheImuDoesNotCover) {
    MeasurementScene scene;
    // The limits themselves stay covered: samples at 1.3, 1.45 and 2.1 s are kept. Only the image
    // time 1.4 s falls in the gap, once per camera, which makes the 2 of 22 in the warning. The
    // image at 2.2 s is not counted, having too few corners anyway.
    const auto outside = [](int64_t t) { return t > 2'100'000'000 || (t > 1'300'000'000 && t < 1'450'000'000); };
    const auto dropAccel = std::remove_if(scene.accel.begin(), scene.accel.end(), [&](const AccelData &a) { return outside(a.timestamp_ns); });
    scene.accel.erase(dropAccel, scene.accel.end());
    const auto dropGyro = std::remove_if(scene.gyro.begin(), scene.gyro.end(), [&](const GyroData &g) { return outside(g.timestamp_ns); });
    scene.gyro.erase(dropGyro, scene.gyro.end());
    auto opt = newOptimization();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    prepareSplineOptimization(*opt, scene.sources(), 4, 0, 5'000'000'000);
    // The text is not needed, but the capture has to be closed before another one can start.
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Kelvaro WARN: The IMU data covers 0.900 to 2.100 s of the "
                                                          "recording: 2 of 22 images with the pattern lie outside it or in "
                                                          "its gaps and are left out of the camera-IMU calibration."),
        std::string::npos);
    // Images 1..11 but 4 (1.4 s, in the gap).
    EXPECT_EQ(opt->corner_queue.size(), 20u);
    // The last image coincides with the last inertial sample and still counts as covered.
    EXPECT_EQ(opt->max_time_ns, 2'100'000'000);
}

// Missing inputs end the phase with the cause instead of an optimisation of
// undefined values.
TEST(CalibrationCamImuMeasurements, RefusesRangesThatCannotStartAnOptimization) {
    // Each case damages one input of an otherwise good scene and names a part of the message that
    // must come back.
    const struct {
        const char *name;
        std::function<void(MeasurementScene &)> spoil;
        const char *message;
    } cases[] = {
        {"too few corners everywhere",
         [](MeasurementScene &s) {
             // Just the ids are cut; the pixel list keeps its 3 or 4 entries, so the refusal has
             // to come from the number of ids.
             for (auto &d : s.corners) d.second.corner_ids.resize(2);
         },
         "No image with at least 4 detected corners"},
        {"no initial pose", [](MeasurementScene &s) { s.poses.clear(); }, "No initial camera pose"},
        {"no accelerometer around a pose", [](MeasurementScene &s) { s.accel.resize(1); },
         "No accelerometer sample around any initial camera pose"},
        {"one gyroscope sample", [](MeasurementScene &s) { s.gyro.resize(1); },
         "No IMU data found. Use `--visual_only`."},
        {"an IMU that stops early",
         [](MeasurementScene &s) {
             // Sample 120 lies at 0.9 + 120 * 0.005 = 1.5 s, which leaves the images at 1.1, 1.2,
             // 1.3, 1.4 and 1.5 s.
             s.accel.resize(121);
             s.gyro.resize(121);
         },
         "Too little camera-IMU data: 5 image times with the pattern lie within the IMU data (0.900 to 1.500 s), at "
         "least 10 are needed."},
        // Knots every 10 ms over samples 100 ms apart: more knots than the data can hold.
        {"a 10 Hz IMU",
         [](MeasurementScene &s) {
             std::vector<GyroData> sparse;
             // Every 20th sample gives a spacing of 100 ms: 15 samples remain, 11 of them in 1.1
             // to 2.1 s. The accelerometer keeps its full rate, so the gyroscope alone triggers
             // the refusal.
             for (std::size_t k = 0; k < s.gyro.size(); k += 20) sparse.push_back(s.gyro[k]);
             s.gyro = sparse;
         },
         "which needs 106 spline knots, for only 11 gyroscope samples and 11 images"},
    };
    for (const auto &c : cases) {
        // A new scene and a new optimisation per case, since the previous case has altered its
        // own.
        MeasurementScene scene;
        c.spoil(scene);
        auto opt = newOptimization();
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // Stays empty when nothing is thrown, and the search for the message then fails the case.
        std::string what;
        try {
            prepareSplineOptimization(*opt, scene.sources(), 4, 0, 5'000'000'000);
        } catch (const std::runtime_error &e) {
            what = e.what();
        }
        // Both captures end before the checks, so that failures are printed and the next case can
        // capture again.
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
        EXPECT_NE(err.find("Kelvaro ERROR: "), std::string::npos) << c.name;
        // The refusal must come before the spline is given its knots.
        EXPECT_EQ(opt->spline.numKnots(), 0u) << c.name;
    }
}

} // namespace calib_cam_imu_measurements_test
