/*
 * Builds the camera side of a test: camera models, their mounting on the IMU, frame sets and the
 * matching calibration text. Intrinsics become camera objects, which the frame set builder pairs
 * by index with IMU-to-camera matrices. Each built set shares the builder's one configuration
 * object, which is updated with the set once its frames are filled. The JSON writer takes the same
 * intrinsics and matrices, so text and objects can describe one rig.
 */
#include "support/camera_rig.hpp"

#include <cstdio>
#include <sstream>

#include <Eigen/Geometry>

#include "tracker/frame.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace test {

std::shared_ptr<const tracker::Camera> pinholeCamera(const PinholeIntrinsics &intrinsics) {
    tracker::CameraModelParameters model;
    model.focalLengthX = model.focalLengthY = intrinsics.focalLength;
    model.principalPointX = intrinsics.principalPointX;
    model.principalPointY = intrinsics.principalPointY;
    return tracker::Camera::build(model, intrinsics.width, intrinsics.height);
}

Eigen::Matrix4d imuToCameraTransform(const Eigen::Vector3d &translation, double tilt) {
    Eigen::Matrix3d A;
    // The rows are the camera axes in IMU coordinates. IMU forward (1, 0, 0) maps to (0, 0, 1),
    // the optical axis.
    A << 0, -1, 0,
         0, 0, -1,
         1, 0, 0;
    // Multiplying on the left applies the tilt after the axis change, hence about the camera's x
    // axis and not the IMU's.
    A = Eigen::AngleAxisd(tilt, Eigen::Vector3d::UnitX()).toRotationMatrix() * A;
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = A;
    T.block<3, 1>(0, 3) = translation;
    return T;
}

Eigen::Matrix4d imuToCameraAt(const Eigen::Vector3d &centreInImu, double tilt) {
    Eigen::Matrix4d T = imuToCameraTransform(Eigen::Vector3d::Zero(), tilt);
    // The optical centre c must map to the camera origin: A c + t = 0 gives t = -A c.
    T.block<3, 1>(0, 3) = -T.topLeftCorner<3, 3>() * centreInImu;
    return T;
}

FrameSetBuilder::FrameSetBuilder(std::vector<std::shared_ptr<const tracker::Camera>> cameras,
    std::vector<Eigen::Matrix4d> imuToCamera)
    : cameras(std::move(cameras)), imuToCamera(std::move(imuToCamera)),
      config(tracker::FrameSetConfig::buildEmpty()) {
    // The parameters hide the members and have been moved from, so the check has to go through
    // this.
    KELVARO_ASSERT(this->cameras.size() <= this->imuToCamera.size(), 95011);
}

std::shared_ptr<tracker::FrameSet> FrameSetBuilder::build(const std::vector<cv::Mat> &images, double time,
    int inputIndex, const odometry::Parameters &parameters) {
    if (images.size() != cameras.size()) {
        util::throwErrorf("frame set of %zu images for %zu cameras", images.size(), cameras.size());
    }
    auto set = std::make_shared<tracker::FrameSet>();
    set->resizeFrames(cameras.size());
    set->config = config;
    set->time = time;
    set->inputTime = time;
    set->inputIndex = inputIndex;
    std::vector<std::uint64_t> frameToCamera;
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        tracker::FrameImpl &frame = *set->frames[c];
        cv::Mat pixels = images[c];
        frame.bitmap = util::Bitmap::createReference(pixels);
        frame.camera = cameras[c];
        frame.hasData = true;
        // Frame c maps to entry c of imuToCamera; surplus entries at the end of that list stay
        // unreferenced.
        frameToCamera.push_back(static_cast<std::uint64_t>(c));
    }
    config->update(*set, frameToCamera, imuToCamera, {}, parameters);
    return set;
}

std::string pinholeCalibrationJson(const std::vector<PinholeIntrinsics> &intrinsics,
    const std::vector<Eigen::Matrix4d> &imuToCamera) {
    KELVARO_ASSERT(intrinsics.size() == imuToCamera.size(), 95012);
    std::ostringstream out;
    // Seventeen significant digits let a double survive the trip through text unchanged.
    out.precision(17);
    out << "{\"cameras\": [";
    for (std::size_t c = 0; c < intrinsics.size(); ++c) {
        const PinholeIntrinsics &k = intrinsics[c];
        out << (c ? ", " : "") << "{\"model\": \"pinhole\", \"focalLengthX\": " << k.focalLength
            << ", \"focalLengthY\": " << k.focalLength << ", \"principalPointX\": " << k.principalPointX
            << ", \"principalPointY\": " << k.principalPointY << ", \"imageWidth\": " << k.width
            << ", \"imageHeight\": " << k.height << ", \"imuToCamera\": [";
        // The matrix is written as four nested row arrays, with the translation as the last number
        // of the first three rows.
        for (int r = 0; r < 4; ++r) {
            out << (r ? ", " : "") << "[";
            for (int col = 0; col < 4; ++col) out << (col ? ", " : "") << imuToCamera[c](r, col);
            out << "]";
        }
        out << "]}";
    }
    out << "]}";
    return out.str();
}

} // namespace test
} // namespace kelvaro
