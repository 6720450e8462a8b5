/*
 * Holds one georeferenced odometry result and derives heading, pitch, roll and camera poses from
 * it on request. The getters compute from what the last fill stored. Heading and pitch turn the
 * IMU forward direction with the odometry orientation, while roll and camera poses use the output
 * orientation, so both must describe the same moment.
 */
#include "api/gnss_vio_output.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "api/camera_pose.hpp"
#include "api/output_conversion.hpp"
#include "odometry/math/quaternion.hpp"
#include "util/gnss_converter.hpp"

namespace kelvaro {

GnssVioOutput::~GnssVioOutput() = default;

namespace api {
namespace {

constexpr double PI = 3.141592653589793;
constexpr double RAD_TO_DEG = 180.0 / PI;
constexpr double VERTICAL_LIMIT = 0.999999;

// 0 north, 90 east, in [0, 360).
double compassBearing(double east, double north) {
    // atan2 counts counterclockwise from east, a compass clockwise from north. The fmod argument
    // lies in [270, 630), so the result cannot be negative: west gives 180, then 360 - 90 = 270.
    return std::fmod(360.0 - (std::atan2(north, east) * RAD_TO_DEG - 90.0), 360.0);
}

} // namespace

void GnssVioOutputImpl::fill(const InternalOutput &output, const util::GnssConverter &converter,
    GnssVioOutputStatus newStatus, const Eigen::Vector4d &newOdometryOrientation,
    const Eigen::Vector3d &newImuForward) {
    coordinates = converter.enuToWgsApi(output.pose.position);
    orientation = output.pose.orientation;
    velocity = output.velocity;
    angularVelocity = output.angularVelocity;
    enuPositionCovariance = output.positionCovariance;
    velocityCovariance = output.velocityCovariance;
    status = newStatus;
    odometryOrientation = newOdometryOrientation;
    imuForward = newImuForward;
    time = output.pose.time;
    cameraToOutput = output.cameraToOutput;
    cameras = output.cameras;
}

double GnssVioOutputImpl::getVelocityHeading() const {
    if (velocity.x * velocity.x + velocity.y * velocity.y > 1e-8) return compassBearing(velocity.x, velocity.y);
    return 0.0;
}

bool GnssVioOutputImpl::forwardInEnu(Eigen::Vector3d &forward) const {
    // A zero vector, the field's initial value, means no forward direction; the output argument is
    // then left unwritten.
    if (imuForward.cwiseAbs().maxCoeff() <= 1e-12) return false;
    // The stored rotation maps world (ENU) vectors into the IMU frame.
    forward = odometry::quaternionToRotationMatrix(odometryOrientation).transpose() * imuForward;
    return true;
}

double GnssVioOutputImpl::getHeading() const {
    Eigen::Vector3d f;
    if (!forwardInEnu(f)) return -1.0;
    // Within about 0.08 degrees of vertical the horizontal part is too short for a bearing. The
    // negated test also catches NaN.
    if (!(std::abs(f.z()) < VERTICAL_LIMIT)) return 0.0;
    return compassBearing(f.x(), f.y());
}

double GnssVioOutputImpl::getPitch() const {
    Eigen::Vector3d f;
    if (!forwardInEnu(f)) return -1.0;
    // Rounding can push z slightly past 1, where asin would return NaN.
    return std::asin(std::min(1.0, std::max(-1.0, f.z()))) * RAD_TO_DEG;
}

double GnssVioOutputImpl::getRoll() const {
    const Eigen::Quaterniond q(orientation.w, orientation.x, orientation.y, orientation.z);
    const Eigen::Matrix3d r = q.toRotationMatrix();
    const Eigen::Vector3d x = r.col(0);
    const Eigen::Vector3d y = r.col(1);
    if (!(x.z() < VERTICAL_LIMIT)) return 0.0;
    // h is horizontal, to the right of x, and x × h points downward, so roll is 0 when y lies
    // along h. The identity orientation has y opposite to h and gives 180.
    Eigen::Vector3d h = x.cross(Eigen::Vector3d::UnitZ());
    if (h.squaredNorm() > 0) h.normalize();
    return std::atan2(x.cross(h).dot(y), h.dot(y)) * RAD_TO_DEG;
}

CameraPose GnssVioOutputImpl::getEnuCameraPose(int cameraIndex, const WgsCoordinates &origin) const {
    Pose device;
    device.time = time;
    device.position = util::wgsToEnuBetween(coordinates, origin);
    device.orientation = orientation;
    if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= cameras.size() ||
        static_cast<std::size_t>(cameraIndex) >= cameraToOutput.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    const std::size_t i = static_cast<std::size_t>(cameraIndex);
    return buildCameraPose(device, velocity, angularVelocity, cameras[i], cameraToOutput[i]);
}

} // namespace api
} // namespace kelvaro
