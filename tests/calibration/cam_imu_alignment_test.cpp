// Rotation alignment of a camera with the gyroscope and the IMU-derived
// starting values of the camera-IMU phase.
#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camcalib/calibration/cam_imu_calib_state.hpp"

namespace calib_cam_imu_alignment_test {

using namespace camcalib;

// Checks, on synthetic data with a known answer, the fit of the rotation between camera and
// gyroscope rates, then the helpers that pick a gyroscope sample, estimate the sample rate and
// derive gravity. alignmentScene builds frames, poses and rates from a chosen rotation; the tests
// compare the fit with it, or spoil copies of a scene to provoke a failure. failureOf turns the
// thrown error into text so that its exact wording can be checked. Times are nanoseconds, with
// frames kFrameDt apart, about 30 Hz.
constexpr int64_t kFrameDt = 33'333'333;

// Camera frames whose rotation rates vary in direction, and 200 Hz gyroscope
// samples that include one at every frame time measuring `imu_from_rate`
// times the camera's rate between that frame and the next.
struct AlignmentScene {
    std::vector<int64_t> frames;
    InitialPoseMap poses;
    std::vector<GyroData> gyro;
};

// Integrates one rate per frame interval into the poses, then hides the matching gyroscope samples
// among fillers. Twelve frames give 11 pairs; the last frame has no successor and so gets no
// matching sample.
AlignmentScene alignmentScene(const Eigen::Matrix3d &imu_from_rate, uint64_t camera) {
    AlignmentScene s;
    SO3d r = SO3d::exp(Eigen::Vector3d(0.1, 0.2, 0.3));
    std::vector<Eigen::Vector3d> rates;
    for (int k = 0; k < 12; ++k) {
        const int64_t t = 1'000'000'000 + k * kFrameDt;
        s.frames.push_back(t);
        InitialCameraPose pose;
        pose.pattern_from_camera = SE3d(r, Eigen::Vector3d(0, 0, -0.5));
        s.poses[FrameCameraKey{t, camera}] = pose;
        // The three components run at different frequencies, so the rates span all three axes,
        // without which the rotation could not be determined.
        const Eigen::Vector3d w(std::sin(0.7 * k), std::cos(1.1 * k), 0.5 * std::sin(2.3 * k + 1));
        rates.push_back(w);
        // Multiplying on the right makes w a rate in the camera's own axes, the frame in which
        // imu_from_rate is applied to it.
        r = r * SO3d::exp(w * 1e-9 * double(kFrameDt));
    }
    for (int64_t t = s.frames.front() - 20'000'000; t < s.frames.back() + 20'000'000; t += 5'000'000) {
        // The filler value fits no camera rate, so picking a neighbour instead of the sample at
        // the frame time would spoil the fit.
        s.gyro.push_back({t, Eigen::Vector3d(9, 9, 9)});
    }
    for (std::size_t k = 0; k + 1 < s.frames.size(); ++k) {
        GyroData g{s.frames[k], imu_from_rate * rates[k]};
        // Inserting at the lower bound keeps the series sorted. The first frame falls on the 5 ms
        // grid, and there the matching sample lands ahead of the filler with the same time.
        auto at = std::lower_bound(s.gyro.begin(), s.gyro.end(), g.timestamp_ns,
                                   [](const GyroData &a, int64_t t) { return a.timestamp_ns < t; });
        s.gyro.insert(at, g);
    }
    return s;
}

// Returns an empty string if nothing is thrown, which matches none of the expected messages.
// Exceptions of other types pass through.
std::string failureOf(const std::function<void()> &f) {
    testing::internal::CaptureStderr();
    std::string what;
    try {
        f();
    } catch (const std::runtime_error &e) {
        what = e.what();
    }
    testing::internal::GetCapturedStderr();
    return what;
}

TEST(CalibrationCamImuAlignment, RecoversTheRotationBetweenCameraAndGyroscopeRates) {
    const SO3d R_i_c = SO3d::exp(Eigen::Vector3d(1.2, -0.3, 0.4));
    const SO3d Q = SO3d::exp(Eigen::Vector3d(0.05, -0.04, 0.03));
    // The gyroscope sees Q * R_i_c * w, so the correction to recover is the factor on the left of
    // the starting rotation.
    const AlignmentScene s = alignmentScene(Q.matrix() * R_i_c.matrix(), 1);
    const SE3d c = computeCamImuCorrection(R_i_c, 1, s.frames, s.poses, s.gyro);
    // The norm of the logarithm is the angle in radians left between the two rotations.
    EXPECT_LT((c.so3().inverse() * Q).log().norm(), 1e-9);
    EXPECT_EQ(c.translation(), Eigen::Vector3d::Zero());

    // Rates that already agree need no correction.
    const AlignmentScene same = alignmentScene(R_i_c.matrix(), 0);
    EXPECT_LT(computeCamImuCorrection(R_i_c, 0, same.frames, same.poses, same.gyro).so3().log().norm(), 1e-9);

    // A missing pose drops the pairs on both sides; the rest still fix Q.
    AlignmentScene gap = alignmentScene(Q.matrix() * R_i_c.matrix(), 1);
    // Losing frame 5 removes pairs 4-5 and 5-6, leaving 9 of 11, well above the minimum of 3.
    gap.poses.erase(FrameCameraKey{gap.frames[5], 1});
    EXPECT_LT((computeCamImuCorrection(R_i_c, 1, gap.frames, gap.poses, gap.gyro).so3().inverse() * Q).log().norm(),
              1e-9);
}

TEST(CalibrationCamImuAlignment, FailsWithoutGyroscopeDataOrUsableRates) {
    const AlignmentScene s = alignmentScene(Eigen::Matrix3d::Identity(), 0);
    const std::vector<GyroData> one{s.gyro.front()};
    // The same pose in every image, and poses 0.1 mrad apart in random directions.
    InitialPoseMap still = s.poses, jitter = s.poses;
    for (auto &entry : still) entry.second.pattern_from_camera = s.poses.begin()->second.pattern_from_camera;
    for (auto &entry : jitter) {
        // Deriving the directions from the frame time in microseconds keeps them scattered but the
        // same on every run. Each rotation is below 0.18 mrad, so a pair turns at no more than
        // about 0.01 rad/s, under the 0.05 limit.
        const int64_t k = entry.first.timestamp_ns / 1000;
        entry.second.pattern_from_camera.so3() =
            SO3d::exp(1e-4 * Eigen::Vector3d(std::sin(k * 1.3), std::cos(k * 0.7), std::sin(k * 2.9)));
    }
    std::vector<GyroData> late = s.gyro;
    // A shift of 1000 s puts every sample far outside the 50 ms window.
    for (GyroData &g : late) g.timestamp_ns += 1'000'000'000'000;
    const struct {
        const char *name;
        std::function<void()> run;
        const char *message;
    } cases[] = {
        {"one gyroscope sample", [&] { computeCamImuCorrection(SO3d(), 0, s.frames, s.poses, one); },
         "Kelvaro No IMU data found. Use `--visual_only`."},
        {"no initial poses", [&] { computeCamImuCorrection(SO3d(), 0, s.frames, InitialPoseMap(), s.gyro); },
         "Kelvaro Too little camera-IMU data: 0 pairs of consecutive images of camera #0 with the pattern have a gyroscope sample within 50 ms, at least 3 are needed."},
        {"poses of another camera", [&] { computeCamImuCorrection(SO3d(), 1, s.frames, s.poses, s.gyro); },
         "Kelvaro Too little camera-IMU data: 0 pairs of consecutive images of camera #1 with the pattern have a gyroscope sample within 50 ms, at least 3 are needed."},
        {"one frame", [&] { computeCamImuCorrection(SO3d(), 0, {s.frames[0]}, s.poses, s.gyro); },
         "Kelvaro Too little camera-IMU data: 0 pairs of consecutive images of camera #0 with the pattern have a gyroscope sample within 50 ms, at least 3 are needed."},
        // The IMU stopped before the frames, or its samples carry times far away.
        {"gyroscope samples far from every frame", [&] { computeCamImuCorrection(SO3d(), 0, s.frames, s.poses, late); },
         "Kelvaro Too little camera-IMU data: 0 pairs of consecutive images of camera #0 with the pattern have a gyroscope sample within 50 ms, at least 3 are needed."},
        {"no IMU rate", [&] { estimateImuRate(one); }, "Kelvaro No IMU data found. Use `--visual_only`."},
        {"a camera standing still", [&] { computeCamImuCorrection(SO3d(), 0, s.frames, still, s.gyro); },
         "Kelvaro Too little camera-IMU data: camera #0 hardly turns while it sees the pattern (rotation rate 0 rad/s, "
         "at least 0.05 is needed); turn the rig about all three axes."},
        {"a camera turning by pose noise", [&] { computeCamImuCorrection(SO3d(), 0, s.frames, jitter, s.gyro); },
         "Kelvaro Too little camera-IMU data: camera #0 hardly turns while it sees the pattern (rotation rate 0.0"},
    };
    // Searching backwards from position 0 tests for a prefix, so the jitter case can leave out the
    // digits that depend on its noise.
    for (const auto &c : cases) EXPECT_EQ(failureOf(c.run).rfind(c.message, 0), 0u) << c.name << ": " << failureOf(c.run);

    // All rates about one axis leave the rotation about it open.
    AlignmentScene parallel = alignmentScene(Eigen::Matrix3d::Identity(), 0);
    SO3d r;
    for (int64_t t : parallel.frames) {
        parallel.poses[FrameCameraKey{t, 0}].pattern_from_camera.so3() = r;
        r = r * SO3d::exp(Eigen::Vector3d(0, 0, 0.02));
    }
    // Matches the poses: 0.02 rad per 33.3 ms frame is 0.6 rad/s. That is above the 0.05 limit, so
    // the failure comes from the single axis and not from too little motion.
    for (GyroData &g : parallel.gyro) g.data = Eigen::Vector3d(0, 0, 0.6);
    EXPECT_EQ(failureOf([&] { computeCamImuCorrection(SO3d(), 0, parallel.frames, parallel.poses, parallel.gyro); }),
              "Kelvaro Too little camera-IMU data: camera #0 turns about one axis only (rotation-rate spread 0, at least "
              "0.001 is needed); turn the rig about all three axes.");
}

TEST(CalibrationCamImuAlignment, NearestGyroSampleRateAndGravity) {
    const std::vector<GyroData> gyro{{0, {}}, {10, {}}, {20, {}}, {30, {}}};
    // A tie goes to the earlier sample: 15 lies midway between 10 and 20 and gives index 1. Times
    // up to the first sample also give index 1, not 0, and times past the end give the last index.
    const struct {
        int64_t t;
        std::size_t index;
    } nearest[] = {{-100, 1}, {0, 1}, {15, 1}, {16, 2}, {25, 2}, {1000, 3}};
    for (const auto &c : nearest) EXPECT_EQ(nearestGyroSample(gyro, c.t), c.index) << c.t;

    // 200 Hz from the first 100 intervals, or from all of a shorter series.
    for (const int n : {2, 50, 101, 500}) {
        std::vector<GyroData> g;
        // The extra 1 ms after sample 100 stretches one interval beyond the first 100. With 500
        // samples, averaging them all would give about 199.92 Hz and fail.
        for (int k = 0; k < n; ++k) g.push_back({int64_t(k) * 5'000'000 + (k > 100 ? 1'000'000 : 0), {}});
        EXPECT_NEAR(estimateImuRate(g), 200.0, 1e-9) << n;
    }

    const std::vector<AccelData> accel{{0, {1, 0, 0}}, {10, {0, 2, 0}}, {20, {0, 0, 3}}};
    const SO3d r = SO3d::exp(Eigen::Vector3d(0, 0, M_PI / 2));
    // Starts at a value no case expects, so a call that leaves it unwritten is noticed.
    Eigen::Vector3d g(7, 7, 7);
    // The sample used is the first one strictly after the given time: 10 takes the one at 20,
    // whose z vector the turn about z leaves alone.
    EXPECT_TRUE(gravityFromAccel(accel, 10, r, g));
    EXPECT_LT((g - Eigen::Vector3d(0, 0, 3)).norm(), 1e-12);
    // Time 0 takes the sample at 10, and the quarter turn carries (0, 2, 0) to (-2, 0, 0).
    EXPECT_TRUE(gravityFromAccel(accel, 0, r, g));
    EXPECT_LT((g - Eigen::Vector3d(-2, 0, 0)).norm(), 1e-12);
    // Nothing follows the last sample, and a time before the first is refused as well, although
    // later samples exist.
    EXPECT_FALSE(gravityFromAccel(accel, 20, r, g));
    EXPECT_FALSE(gravityFromAccel(accel, -1, r, g));
}

} // namespace calib_cam_imu_alignment_test
