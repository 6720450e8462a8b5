// A built Vio fed a rendered stereo rig with real lenses (radial-tangential
// and fisheye) and `undistortImages`: the frames are undistorted and
// rectified on the public path, so it tracks as accurately as the same
// motion seen through pinhole cameras, and outputs report the processed
// (distortion-free) cameras instead of the calibrated lens.

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvaro/camera.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "support/camera_rays.hpp"
#include "support/synthetic_sequence.hpp"
#include "tracker/camera.hpp"

namespace kelvaro {
namespace test {
namespace vio_lens_rig {

enum class RigLens { pinhole, radialTangential, fisheye };

tracker::CameraModelParameters rigLens(RigLens lens, const PinholeIntrinsics &size) {
    tracker::CameraModelParameters p;
    p.principalPointX = size.principalPointX;
    p.principalPointY = size.principalPointY;
    p.focalLengthX = p.focalLengthY = size.focalLength;
    p.model = static_cast<int>(tracker::CameraModel::PINHOLE);
    if (lens == RigLens::radialTangential) {
        p.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
        p.distortionCoefficients = {-0.28, 0.07, 4e-4, -3e-4, 0.0, 0.0, 0.0, 0.0};
    } else if (lens == RigLens::fisheye) {
        p.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
        p.focalLengthX = p.focalLengthY = 250.0;
        p.distortionCoefficients = {0.05, -0.01, 0.002, 0.0};
    }
    return p;
}

// The sequence's calibration with every camera given the lens.
std::string lensCalibration(const SyntheticSequence &sequence, const tracker::CameraModelParameters &lens, RigLens kind) {
    nlohmann::json calibration = nlohmann::json::parse(sequence.calibrationJson());
    for (nlohmann::json &camera : calibration["cameras"]) {
        camera["focalLengthX"] = lens.focalLengthX;
        camera["focalLengthY"] = lens.focalLengthY;
        if (kind == RigLens::radialTangential) camera["model"] = "brown-conrady";
        if (kind == RigLens::fisheye) camera["model"] = "kannala-brandt4";
        if (!lens.distortionCoefficients.empty()) camera["distortionCoefficients"] = lens.distortionCoefficients;
    }
    return calibration.dump();
}

struct RunResult {
    int outputs = 0;
    bool trackingAtEnd = false;
    double displacementError = 0; // metres, |estimated| - |true| start-to-end displacement
    double distance = 0;          // metres travelled by the truth over the tracked span
    std::shared_ptr<const Camera> camera; // of the last output's camera 0
};

RunResult run(RigLens kind, bool undistort) {
    SequenceSettings settings;
    settings.duration = 4.0;
    settings.movingStart = true;
    SyntheticSequence sequence(settings, odometry::Parameters());
    const tracker::CameraModelParameters lens = rigLens(kind, settings.intrinsics);
    const auto camera = tracker::Camera::build(lens, settings.intrinsics.width, settings.intrinsics.height);
    const CameraRays rays = CameraRays::fromCamera(*camera, 2);
    std::unique_ptr<Vio> vio = Vio::builder()
                                   .setConfigurationYAML(std::string("blockingReplay: true\n")
                                       + (undistort ? "undistortImages: true\n" : ""))
                                   .setCalibrationJSON(lensCalibration(sequence, lens, kind))
                                   .build();
    // Outputs are pooled: keep what is needed, never the output itself.
    struct Kept {
        double time;
        Eigen::Vector3d position;
        TrackingStatus status;
    };
    std::mutex mutex;
    std::vector<Kept> outputs;
    std::shared_ptr<const Camera> lastCamera;
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput> output) {
        std::lock_guard<std::mutex> lock(mutex);
        const Vector3d &p = output->pose.position;
        outputs.push_back({output->pose.time, Eigen::Vector3d(p.x, p.y, p.z), output->status});
        lastCamera = output->getCameraPose(0).camera;
    });
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        },
        [&](int k) {
            std::vector<cv::Mat> images;
            for (int c = 0; c < 2; ++c) {
                Eigen::Matrix3d R;
                Eigen::Vector3d centre;
                sequence.cameraPose(c, sequence.frameTime(k), R, centre);
                images.push_back(sequence.room.renderRays(rays, R, centre));
                sequence.addImageNoise(images.back(), k, c);
            }
            vio->addFrameStereo(sequence.frameTime(k), images[0].cols, images[0].rows, images[0].data,
                images[1].data, ColorFormat::GRAY, k);
        });
    vio.reset(); // every output delivered
    RunResult result;
    result.outputs = static_cast<int>(outputs.size());
    if (outputs.empty()) return result;
    // From the first tracking output to the last: the length of the
    // displacement does not depend on the estimate's yaw.
    std::size_t first = 0;
    while (first < outputs.size() && outputs[first].status != TrackingStatus::TRACKING) ++first;
    const Kept &last = outputs.back();
    result.trackingAtEnd = last.status == TrackingStatus::TRACKING;
    result.camera = lastCamera;
    if (first + 1 >= outputs.size()) return result;
    const Kept &start = outputs[first];
    const Eigen::Vector3d estimated = last.position - start.position;
    const Eigen::Vector3d truth = sequence.truth(last.time).position - sequence.truth(start.time).position;
    result.displacementError = std::abs(estimated.norm() - truth.norm());
    result.distance = truth.norm();
    return result;
}

// True when the camera maps an off-axis point as an undistorted pinhole with
// its own intrinsic matrix does.
bool distortionFree(const Camera &camera) {
    const Vector3d ray{0.35, -0.25, 1.0};
    PixelCoordinates pixel;
    if (!camera.rayToPixel(ray, pixel)) return false;
    const Matrix3x3 K = camera.getIntrinsicMatrix();
    const double x = K[0][0] * ray.x / ray.z + K[0][2], y = K[1][1] * ray.y / ray.z + K[1][2];
    return std::abs(pixel.x - x) < 1e-3 && std::abs(pixel.y - y) < 1e-3;
}

TEST(VioLensRig, UndistortedLensRigsTrackLikeThePinholeRigAndReportTheProcessedCameras) {
    const RunResult pinhole = run(RigLens::pinhole, false);
    ASSERT_TRUE(pinhole.trackingAtEnd);
    ASSERT_GT(pinhole.distance, 0.3);
    for (const RigLens kind : {RigLens::radialTangential, RigLens::fisheye}) {
        SCOPED_TRACE(kind == RigLens::fisheye ? "fisheye" : "radial-tangential");
        const RunResult lens = run(kind, true);
        ASSERT_GT(lens.outputs, 60);
        EXPECT_TRUE(lens.trackingAtEnd);
        EXPECT_LT(lens.displacementError, 2 * pinhole.displacementError + 0.02 * pinhole.distance)
            << "pinhole error " << pinhole.displacementError << " m over " << pinhole.distance << " m";
        ASSERT_NE(lens.camera, nullptr);
        EXPECT_TRUE(distortionFree(*lens.camera));
        std::printf("%s: displacement error %.3f m (pinhole %.3f m) over %.2f m\n",
            kind == RigLens::fisheye ? "fisheye" : "radtan", lens.displacementError, pinhole.displacementError,
            pinhole.distance);
    }
    // Without undistortion the frames are the lens's own and so is the
    // camera outputs report.
    const RunResult raw = run(RigLens::radialTangential, false);
    ASSERT_NE(raw.camera, nullptr);
    EXPECT_FALSE(distortionFree(*raw.camera));
}

} // namespace vio_lens_rig
} // namespace test
} // namespace kelvaro
