#include "odometry/ekf/coordinate_transformer.hpp"

#include "odometry/ekf/ekf.hpp"
#include "odometry/math/pose.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace odometry {

CoordinateTransformer::CoordinateTransformer(const Parameters &parameters)
    : parameters(&parameters), poseTrailPool("coordinate transformer pose trail")
{
    ownParameters = std::make_unique<Parameters>(parameters);
    ownParameters->odometry.cameraTrailLength = 1;
    ekf = EKF::build(*ownParameters);
}

// The filter goes before the parameter copy it refers to.
CoordinateTransformer::~CoordinateTransformer() { ekf.reset(); }

void CoordinateTransformer::sync(const EKF &sessionEkf) {
    sessionEkf.inertialState(inertialMean, inertialCovariance);
    ekf->setInertialState(inertialMean, inertialCovariance);
    const Eigen::Matrix4d worldToCamera = poseToWorldToCamera(ekf->position(), ekf->orientation(), imuToCamera);
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    worldToCameraToPose(applyFrameTransform(worldToCamera), imuToCamera, position, orientation);
    ekf->setPose(position, orientation, -1);
}

Eigen::Matrix4d CoordinateTransformer::applyFrameTransform(const Eigen::Matrix4d &worldToCamera) const {
    return worldToCamera * mapToOdometry;
}

const Eigen::Matrix4d &CoordinateTransformer::cameraTransform() const {
    KELVARO_ASSERT(ready, 43);
    return imuToCamera;
}

void CoordinateTransformer::setImuToCamera(const Eigen::Matrix4d &transform) {
    imuToCamera = transform;
    ready = true;
}

void CoordinateTransformer::setCorrection(const Eigen::Matrix4d &mapToOdometryTransform) {
    mapToOdometry = mapToOdometryTransform;
    odometryToMap = invertPoseMatrix(mapToOdometryTransform);
}

} // namespace odometry
} // namespace kelvaro
