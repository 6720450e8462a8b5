#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sample_tool/sample_files.hpp"
#include "support/camera_rays.hpp"
#include "support/room_scene.hpp"
#include "support/sample_recording.hpp"
#include "util/temp_dir.hpp"

namespace sample_truth_test {

using namespace kelvaro::test;
using namespace kelvaro_sample_files;
using kelvaro_test::TempDir;

// Central differences over one frame interval (1/30 s) of the smooth motions
// against the exact IMU values.
constexpr double ANGULAR_RATE_TOLERANCE = 0.03;  // rad/s
constexpr double SPECIFIC_FORCE_TOLERANCE = 0.1; // m/s²
// Default gravity of the configuration, which the generator uses.
constexpr double GRAVITY = 9.81;

struct ImuLine {
    double time;
    Eigen::Vector3d value;
};

// The sensor lines of one kind, in file order.
std::vector<ImuLine> sensorLines(const std::string &folder, const std::string &type) {
    std::vector<ImuLine> out;
    for (const nlohmann::json &r : readRecords(folder)) {
        if (!r.contains("sensor") || r["sensor"]["type"] != type) continue;
        const auto &v = r["sensor"]["values"];
        out.push_back({r["time"].get<double>(), Eigen::Vector3d(v[0].get<double>(), v[1].get<double>(), v[2].get<double>())});
    }
    return out;
}

// Linear interpolation of the samples at a time inside their span.
Eigen::Vector3d sampleAt(const std::vector<ImuLine> &lines, double time) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].time >= time) {
            const double f = (time - lines[i - 1].time) / (lines[i].time - lines[i - 1].time);
            return (1 - f) * lines[i - 1].value + f * lines[i].value;
        }
    }
    ADD_FAILURE() << "no sample at " << time;
    return Eigen::Vector3d::Zero();
}

Eigen::Vector3d rotationVector(const Eigen::Matrix3d &R) {
    const Eigen::AngleAxisd aa(R);
    return aa.angle() * aa.axis();
}

struct TruthCase {
    SampleMotion motion;
    bool movingStart;
};

class SampleTruthTest : public ::testing::TestWithParam<TruthCase> {};

// The ground truth is the pose the IMU lines were made from: its rotation
// rate in the IMU frame is the gyroscope and R^T (a + g) the accelerometer.
// A wrong quaternion order, a world-frame rate or a camera pose in place of
// the IMU pose all fail here.
TEST_P(SampleTruthTest, PosesAgreeWithTheImuLines) {
    TempDir dir;
    SampleRecordingOptions o;
    o.cameras = SampleCameras::mono;
    const TruthCase c = GetParam();
    o.motion = c.motion;
    o.movingStart = c.movingStart;
    o.duration = c.motion == SampleMotion::stillStart ? 1.6 : 1.0;
    o.width = 64;
    o.height = 40;
    o.supersampling = 1;
    o.imuNoiseScale = 0;
    o.gyroscopeBiasSize = 0;
    o.accelerometerBiasSize = 0;
    o.imageNoise = 0;
    const SampleRecordingSummary summary = generateSampleRecording(dir / "truth", o);
    const auto truth = readTruth(summary.folder);
    const std::vector<ImuLine> gyro = sensorLines(summary.folder, "gyroscope");
    const std::vector<ImuLine> acc = sensorLines(summary.folder, "accelerometer");
    ASSERT_EQ(truth.size(), static_cast<std::size_t>(summary.frameCount));
    ASSERT_GE(truth.size(), 30u);

    double peakRate = 0, peakSpeed = 0;
    for (std::size_t k = 1; k + 1 < truth.size(); ++k) {
        const double dt = truth[k + 1].time - truth[k - 1].time;
        const Eigen::Vector3d rate =
            rotationVector(truth[k - 1].imuToWorld.transpose() * truth[k + 1].imuToWorld) / dt;
        const Eigen::Vector3d measuredRate = sampleAt(gyro, truth[k].time);
        EXPECT_LT((rate - measuredRate).norm(), ANGULAR_RATE_TOLERANCE) << "frame " << k;
        const double h = 0.5 * dt;
        const Eigen::Vector3d acceleration =
            (truth[k + 1].position - 2 * truth[k].position + truth[k - 1].position) / (h * h);
        const Eigen::Vector3d force = truth[k].imuToWorld.transpose() * (acceleration + Eigen::Vector3d(0, 0, GRAVITY));
        EXPECT_LT((force - sampleAt(acc, truth[k].time)).norm(), SPECIFIC_FORCE_TOLERANCE) << "frame " << k;
        peakRate = std::max(peakRate, measuredRate.norm());
        peakSpeed = std::max(peakSpeed, ((truth[k + 1].position - truth[k - 1].position) / dt).norm());
    }
    // A moving start is under way from its first frame; the others ease in.
    const double firstSpeed = (truth[1].position - truth[0].position).norm() / (truth[1].time - truth[0].time);
    if (c.movingStart) {
        EXPECT_GT(firstSpeed, 0.1);
        EXPECT_GT(sampleAt(gyro, truth[0].time).norm(), 0.05);
    } else {
        EXPECT_LT(firstSpeed, 0.01);
    }

    switch (c.motion) {
    case SampleMotion::walk:
        EXPECT_LT(peakRate, 1.5);
        break;
    case SampleMotion::fastRotation:
        EXPECT_GT(peakRate, 1.5);
        break;
    case SampleMotion::fast:
        // Within the first second of a moving start: well above a walk.
        EXPECT_GT(peakRate, 1.5);
        EXPECT_GT(peakSpeed, 1.0);
        break;
    case SampleMotion::stillStart:
        // Not a tremor before the first second.
        for (const ImuLine &g : gyro) {
            if (g.time < 1.0) EXPECT_EQ(g.value.norm(), 0.0) << g.time;
        }
        for (const TruthPose &pose : truth) {
            if (pose.time < 1.0) EXPECT_EQ(pose.position, truth[0].position) << pose.time;
        }
        EXPECT_GT((truth.back().position - truth[0].position).norm(), 1e-3);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Motions, SampleTruthTest,
    ::testing::Values(TruthCase{SampleMotion::walk, false}, TruthCase{SampleMotion::fastRotation, false},
        TruthCase{SampleMotion::stillStart, false}, TruthCase{SampleMotion::walk, true},
        TruthCase{SampleMotion::fast, true}),
    [](const ::testing::TestParamInfo<TruthCase> &info) {
        std::string name = kelvaro::test::sampleMotionName(info.param.motion);
        if (info.param.movingStart) name += "_moving_start";
        for (char &c : name) if (c == '-') c = '_';
        return name;
    });

// The IMU lines carry what a datasheet describes, and the recording's
// configuration says so: the same recording without noise and biases differs
// by a constant bias of the given size (drawn per seed) plus white noise of
// the given density.
TEST(SampleImu, LinesCarryTheConfiguredBiasesAndNoise) {
    TempDir dir;
    SampleRecordingOptions o;
    o.cameras = SampleCameras::mono;
    o.duration = 2.0;
    o.width = 64;
    o.height = 40;
    o.supersampling = 1;
    o.imageNoise = 0;
    o.gyroscopeNoise = 1e-3;
    o.accelerometerNoise = 1e-2;
    o.gyroscopeBiasRandomWalk = 0;
    o.accelerometerBiasRandomWalk = 0;
    o.gyroscopeBiasSize = 0.006;
    o.accelerometerBiasSize = 0.06;
    const std::string noisy = generateSampleRecording(dir / "noisy", o).folder;
    o.seed = 8;
    const std::string otherSeed = generateSampleRecording(dir / "other", o).folder;
    o.seed = 7;
    o.imuNoiseScale = 0;
    o.gyroscopeBiasSize = 0;
    o.accelerometerBiasSize = 0;
    const std::string exact = generateSampleRecording(dir / "exact", o).folder;

    const auto difference = [&](const std::string &folder, const char *type, Eigen::Vector3d &mean, double &deviation) {
        const std::vector<ImuLine> a = sensorLines(folder, type);
        const std::vector<ImuLine> b = sensorLines(exact, type);
        ASSERT_EQ(a.size(), b.size());
        mean.setZero();
        for (std::size_t i = 0; i < a.size(); ++i) mean += (a[i].value - b[i].value) / static_cast<double>(a.size());
        double squares = 0;
        for (std::size_t i = 0; i < a.size(); ++i) squares += (a[i].value - b[i].value - mean).squaredNorm();
        deviation = std::sqrt(squares / (3.0 * static_cast<double>(a.size())));
    };
    const double rate = o.imuRate;
    Eigen::Vector3d gyroBias, accBias, otherGyroBias, otherAccBias;
    double gyroDeviation, accDeviation, unused;
    difference(noisy, "gyroscope", gyroBias, gyroDeviation);
    difference(noisy, "accelerometer", accBias, accDeviation);
    difference(otherSeed, "gyroscope", otherGyroBias, unused);
    difference(otherSeed, "accelerometer", otherAccBias, unused);
    // Per axis within the size (plus the mean's noise), and not all small.
    EXPECT_LT(gyroBias.cwiseAbs().maxCoeff(), 0.006 + 3e-4);
    EXPECT_GT(gyroBias.cwiseAbs().maxCoeff(), 0.001);
    EXPECT_LT(accBias.cwiseAbs().maxCoeff(), 0.06 + 3e-3);
    EXPECT_GT(accBias.cwiseAbs().maxCoeff(), 0.01);
    EXPECT_GT((gyroBias - otherGyroBias).norm(), 1e-3);
    EXPECT_GT((accBias - otherAccBias).norm(), 1e-2);
    EXPECT_NEAR(1e-3 * std::sqrt(rate), gyroDeviation, 0.1 * 1e-3 * std::sqrt(rate));
    EXPECT_NEAR(1e-2 * std::sqrt(rate), accDeviation, 0.1 * 1e-2 * std::sqrt(rate));

    // What a user of this IMU configures.
    const std::string yaml = kelvaro::util::readFile(noisy + "/vio_config.yaml");
    for (const char *line : {"gyroscopeNoise: 0.001\n", "accelerometerNoise: 0.01\n", "initialGyroscopeBiasStd: 0.006\n",
             "initialAccelerometerBiasStd: 0.06\n"}) {
        EXPECT_NE(std::string::npos, yaml.find(line)) << line << " in\n" << yaml;
    }
    // A figure of zero is nothing a user enters.
    EXPECT_EQ(std::string::npos, yaml.find("BiasRandomWalk"));
    EXPECT_EQ(std::string::npos, kelvaro::util::readFile(exact + "/vio_config.yaml").find("Noise"));
}

struct ImageCase {
    SampleLens lens;
    SampleFrameFormat format;
};

class SampleImageTest : public ::testing::TestWithParam<ImageCase> {};

// The frames are what a camera of calibration.json, carried along the
// ground-truth poses, sees in the room: rendering again from the files alone
// gives the stored images. A calibration that disagrees with the images (lens,
// extrinsics, image size) fails here.
TEST_P(SampleImageTest, FramesFollowFromTruthAndCalibration) {
    const ImageCase c = GetParam();
    TempDir dir;
    SampleRecordingOptions o;
    o.cameras = SampleCameras::stereo;
    o.lens = c.lens;
    o.format = c.format;
    o.lossless = true;
    o.duration = 0.2;
    o.width = 160;
    o.height = 100;
    o.supersampling = 1;
    o.imageNoise = 0;
    const SampleRecordingSummary summary = generateSampleRecording(dir / "images", o);
    const auto truth = readTruth(summary.folder);
    const kelvaro::CommandLineParameters calibration = readCalibration(summary.folder);
    ASSERT_EQ(calibration.cameras.size(), 2u);
    const RoomScene room;

    for (std::size_t camera = 0; camera < 2; ++camera) {
        const auto &cal = calibration.cameras[camera];
        const std::unique_ptr<kelvaro::tracker::Camera> model =
            kelvaro::tracker::Camera::build(cal.cameraModel, cal.imageWidth, cal.imageHeight);
        const CameraRays rays = CameraRays::fromCamera(*model, 1);
        std::string video;
        if (c.format == SampleFrameFormat::video) video = decodeVideo(summary.framePaths[camera]);
        const std::size_t frameBytes = 160u * 100u;
        for (std::size_t k = 0; k < truth.size(); ++k) {
            const Eigen::Matrix3d A = cal.imuToCamera.topLeftCorner<3, 3>();
            const Eigen::Vector3d t = cal.imuToCamera.topRightCorner<3, 1>();
            const Eigen::Matrix3d cameraToWorld = truth[k].imuToWorld * A.transpose();
            const Eigen::Vector3d centre = truth[k].position - truth[k].imuToWorld * A.transpose() * t;
            const cv::Mat expected = room.renderRays(rays, cameraToWorld, centre);
            cv::Mat stored;
            if (c.format == SampleFrameFormat::png) {
                stored = readGreyPng(summary.framePaths[camera] + pngName(static_cast<int>(k)));
            } else {
                ASSERT_GE(video.size(), (k + 1) * frameBytes);
                stored = cv::Mat(100, 160, CV_8UC1, &video[k * frameBytes]).clone();
            }
            ASSERT_EQ(stored.size(), expected.size());
            cv::Mat difference;
            cv::absdiff(stored, expected, difference);
            double largest = 0;
            cv::minMaxLoc(difference, nullptr, &largest);
            // The text form of the poses may move a sample across a texel
            // boundary by a hair, never by a grey level more.
            EXPECT_LE(largest, 1.0) << "camera " << camera << " frame " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lenses, SampleImageTest,
    ::testing::Values(ImageCase{SampleLens::pinhole, SampleFrameFormat::png},
        ImageCase{SampleLens::radialTangential, SampleFrameFormat::video},
        ImageCase{SampleLens::fisheye, SampleFrameFormat::png}),
    [](const ::testing::TestParamInfo<ImageCase> &info) {
        std::string name = std::string(kelvaro::test::sampleLensName(info.param.lens)) + "_"
            + kelvaro::test::sampleFrameFormatName(info.param.format);
        for (char &ch : name) if (ch == '-') ch = '_';
        return name;
    });

// Depth images hold millimetres along the optical axis: every depth pixel,
// lifted along its calibrated ray from the ground-truth camera pose, lies on
// a wall of the room.
constexpr double DEPTH_POINT_TOLERANCE = 0.005; // metres, millimetre steps seen at slant

TEST(SampleDepth, DepthPixelsLieOnTheRoomWalls) {
    for (SampleLens lens : {SampleLens::pinhole, SampleLens::fisheye}) {
        SCOPED_TRACE(sampleLensName(lens));
        TempDir dir;
        SampleRecordingOptions o;
        o.cameras = SampleCameras::rgbd;
        o.lens = lens;
        o.format = SampleFrameFormat::png;
        o.duration = 0.1;
        o.width = 160;
        o.height = 100;
        o.supersampling = 1;
        const SampleRecordingSummary summary = generateSampleRecording(dir / "depth", o);
        const auto truth = readTruth(summary.folder);
        const kelvaro::CommandLineParameters calibration = readCalibration(summary.folder);
        ASSERT_EQ(calibration.cameras.size(), 2u); // the colour camera, then the depth sensor
        const auto &cal = calibration.cameras[0];
        const auto model = kelvaro::tracker::Camera::build(cal.cameraModel, cal.imageWidth, cal.imageHeight);
        const RoomSettings room;

        std::vector<unsigned char> bytes;
        unsigned width = 0, height = 0;
        ASSERT_EQ(lodepng::decode(bytes, width, height, summary.framePaths[1] + pngName(0), LCT_GREY, 16), 0u);
        ASSERT_EQ(width, 160u);
        const Eigen::Matrix3d A = cal.imuToCamera.topLeftCorner<3, 3>();
        const Eigen::Matrix3d cameraToWorld = truth[0].imuToWorld * A.transpose();
        const Eigen::Vector3d centre =
            truth[0].position - truth[0].imuToWorld * A.transpose() * cal.imuToCamera.topRightCorner<3, 1>();
        int checked = 0;
        for (unsigned y = 0; y < height; y += 7) {
            for (unsigned x = 0; x < width; x += 7) {
                const std::size_t i = 2 * (static_cast<std::size_t>(y) * width + x);
                const double depth = 0.001 * (bytes[i] * 256 + bytes[i + 1]);
                Eigen::Vector3d ray;
                if (!model->pixelToRay(Eigen::Vector2d(x, y), ray) || ray.z() < 0.2) continue;
                ASSERT_GT(depth, 0.0) << x << "," << y;
                const Eigen::Vector3d point = centre + cameraToWorld * (ray * depth / ray.z());
                const double toMin = (point - room.minCorner).cwiseAbs().minCoeff();
                const double toMax = (room.maxCorner - point).cwiseAbs().minCoeff();
                EXPECT_LT(std::min(toMin, toMax), DEPTH_POINT_TOLERANCE) << x << "," << y;
                ++checked;
            }
        }
        EXPECT_GT(checked, 200);
    }
}

} // namespace sample_truth_test
