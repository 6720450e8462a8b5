#ifndef KELVARO_TESTS_SUPPORT_CAMERA_RIG_HPP
#define KELVARO_TESTS_SUPPORT_CAMERA_RIG_HPP

// Pinhole cameras, IMU-to-camera transforms and frame sets built from
// rendered images, as the public interface would hand them to the estimator.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"

namespace kelvaro {
namespace test {

struct PinholeIntrinsics {
    double focalLength = 400.0; // pixels, both axes
    double principalPointX = 319.5;
    double principalPointY = 199.5;
    int width = 640;
    int height = 400;
};

std::shared_ptr<const tracker::Camera> pinholeCamera(const PinholeIntrinsics &intrinsics);

// IMU-to-camera transform [A | t] (x_camera = A x_imu + t) of a camera that
// looks along IMU +x with its image x axis along IMU -y and image y along
// IMU -z, tilted by `tilt` radians about its own x axis.
Eigen::Matrix4d imuToCameraTransform(const Eigen::Vector3d &translation = Eigen::Vector3d(0.03, -0.01, 0.02),
    double tilt = 0.02);

// The same camera placed with its optical centre at `centreInImu`.
Eigen::Matrix4d imuToCameraAt(const Eigen::Vector3d &centreInImu, double tilt = 0.02);


// Frame sets of one camera rig sharing one configuration: frame c is camera c.
// The calibration may list more cameras than the frame sets use.
class FrameSetBuilder {
public:
    FrameSetBuilder(std::vector<std::shared_ptr<const tracker::Camera>> cameras,
        std::vector<Eigen::Matrix4d> imuToCamera);

    // A frame set of the given grey images (one per camera; the frame set
    // keeps a reference to their pixels), fed through the configuration like
    // the public interface does. `time` is both the frame time and the input
    // time. Throws when the image count differs from the camera count.
    std::shared_ptr<tracker::FrameSet> build(const std::vector<cv::Mat> &images, double time, int inputIndex,
        const odometry::Parameters &parameters);

    std::size_t cameraCount() const { return cameras.size(); }

    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCamera;
    std::shared_ptr<tracker::FrameSetConfig> config;
};

// calibration.json text of pinhole cameras with their IMU-to-camera
// transforms, in the form the calibration reader accepts.
std::string pinholeCalibrationJson(const std::vector<PinholeIntrinsics> &intrinsics,
    const std::vector<Eigen::Matrix4d> &imuToCamera);

} // namespace test
} // namespace kelvaro

#endif
