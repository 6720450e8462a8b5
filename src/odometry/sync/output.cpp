/*
 * Keeps the result record of an odometry step consistent and converts its values for use outside.
 * The record owns its plain fields, but features, point cloud and pose trail sit behind shared
 * pointers, so a write to the trail is seen by every holder of it. Trail reads throw on a bad
 * index, while trail writes do nothing without a trail. The free functions below hold no state:
 * they map status codes, build pose matrices, and compute or format single values.
 */
#include "odometry/sync/output.hpp"

#include <cmath>
#include <stdexcept>

#include "odometry/math/quaternion.hpp"
#include "util/error.hpp"
#include "util/format_string.hpp"

namespace kelvaro {
namespace odometry {
namespace {

// A missing trail raises the same exception type as an index past the end, so callers handle one
// case.
const Output::PoseTrailPose &trailEntry(const std::shared_ptr<std::vector<Output::PoseTrailPose>> &trail, std::size_t i) {
    if (!trail) throw std::out_of_range("invalid vector subscript");
    return trail->at(i);
}

// Time and frame number are -1 here, unlike the 0 of a plain entry, so a record without a result
// differs from a zero-filled trail slot.
Output::PoseTrailPose defaultPose() {
    Output::PoseTrailPose pose;
    pose.time = -1.0;
    pose.frameNumber = -1;
    return pose;
}

} // namespace

Output::Output() : pose(defaultPose()) {}

// Builds a default record, carries over what must survive, then replaces the whole object. A new
// field is therefore reset unless it is added to this list.
void Output::reset() {
    Output fresh;
    fresh.tag = tag;
    fresh.aboveGroundLevelMeters = aboveGroundLevelMeters;
    // The height value survives but is marked as not present, so the flag has to be checked before
    // the value is used.
    fresh.hasAboveGroundLevel = false;
    fresh.hasGnssConverter = hasGnssConverter;
    fresh.gnssConverter = gnssConverter;
    fresh.globalOutputEnabled = globalOutputEnabled;
    // The pointers are moved, not the data: the trail keeps its entries through a reset.
    fresh.pointFeatures = std::move(pointFeatures);
    fresh.pointCloud = std::move(pointCloud);
    fresh.poseTrail = std::move(poseTrail);
    *this = std::move(fresh);
}

void Output::setGyroscopeAdditiveBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &variance) {
    gyroscopeAdditiveBias = mean;
    gyroscopeAdditiveBiasVariance = variance;
}

void Output::setAccelerometerAdditiveBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &variance) {
    accelerometerAdditiveBias = mean;
    accelerometerAdditiveBiasVariance = variance;
}

void Output::setAccelerometerTransformBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &variance) {
    accelerometerTransformBias = mean;
    accelerometerTransformBiasVariance = variance;
}

std::size_t Output::poseTrailSize() const { return poseTrail ? poseTrail->size() : 0; }

const Output::PoseTrailPose *Output::poseTrailData() const { return poseTrail ? poseTrail->data() : nullptr; }

double Output::poseTrailTime(std::size_t i) const { return trailEntry(poseTrail, i).time; }

std::int32_t Output::poseTrailFrameNumber(std::size_t i) const { return trailEntry(poseTrail, i).frameNumber; }

Eigen::Vector3d Output::poseTrailPosition(std::size_t i) const { return trailEntry(poseTrail, i).position; }

Eigen::Vector4d Output::poseTrailOrientation(std::size_t i) const { return trailEntry(poseTrail, i).orientation; }

void Output::setPoseTrailPose(std::size_t index, double t, std::int32_t frameNumber,
    const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
    if (!poseTrail) return;
    // Writing index 4 of a 2-entry trail grows it to 5, leaving entries 2 and 3 zero with frame
    // number 0. Growing can move the storage, so a pointer taken from poseTrailData before this
    // call may no longer be valid.
    if (poseTrail->size() < index + 1) poseTrail->resize(index + 1);
    // Entry `index` itself: writing the last entry instead would leave the
    // requested slot zero whenever the trail is already longer.
    PoseTrailPose &entry = (*poseTrail)[index];
    entry.time = t;
    entry.frameNumber = frameNumber;
    entry.position = position;
    entry.orientation = orientation;
}

void Output::replacePoseTrailPose(
    std::size_t index, double t, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
    // Never grows the trail, so an index past the end is ignored here, unlike in setPoseTrailPose.
    if (!poseTrail || index >= poseTrail->size()) return;
    PoseTrailPose &entry = (*poseTrail)[index];
    entry.time = t;
    entry.frameNumber = -1;
    entry.position = position;
    entry.orientation = orientation;
}

ApiTrackingStatus toApiTrackingStatus(int status) {
    switch (status) {
    case 0:
    // Tracking that is still held back is reported as initialising.
    case 1:
        return ApiTrackingStatus::INIT;
    case 2:
        return ApiTrackingStatus::TRACKING;
    case 3:
        return ApiTrackingStatus::LOST_TRACKING;
    default:
        util::throwError("invalid label");
    }
}

ApiGnssVioStatus toApiGnssVioStatus(int globalStatus) {
    switch (globalStatus) {
    case 0:
    case 3:
        return ApiGnssVioStatus::VIO;
    case 1:
        return ApiGnssVioStatus::GNSS;
    case 2:
        return ApiGnssVioStatus::VPS;
    default:
        util::throwError("invalid label");
    }
}

Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // Rigid whatever the quaternion's norm (trail quaternions drift off 1);
    // an all-zero quaternion (an unfilled slot) gives a zero rotation block.
    const double norm = orientation.norm();
    // Dividing only by a positive norm avoids a division by zero; (2, 0, 0, 0) becomes (1, 0, 0,
    // 0).
    const Eigen::Vector4d unit = norm > 0 ? Eigen::Vector4d(orientation / norm) : orientation;
    m.topLeftCorner<3, 3>() = quaternionToRotationMatrix(unit).transpose();
    m.block<3, 1>(0, 3) = position;
    return m;
}

Eigen::Matrix4d poseToCameraMatrix(
    const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, const Eigen::Matrix4d &transform) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    // The inverse of a rigid [R | t] is [R^T | -R^T t], so no general matrix inversion is needed.
    // With R the identity and t = (1, 0, 0) the inverse shifts by (-1, 0, 0). This holds only when
    // R is a pure rotation; scale or shear would give a wrong result.
    const Eigen::Matrix3d rt = transform.topLeftCorner<3, 3>().transpose();
    inverse.topLeftCorner<3, 3>() = rt;
    inverse.block<3, 1>(0, 3) = -rt * transform.block<3, 1>(0, 3);
    return poseToMatrix(position, orientation) * inverse;
}

double sampleStandardDeviation(const Eigen::MatrixXd &values) {
    const Eigen::Index n = values.size();
    // A single value has no spread and would make the divisor below 0.
    if (n < 2) return 0.0;
    const double mean = values.mean();
    const double sum = (values.array() - mean).square().sum();
    return std::sqrt(sum / static_cast<double>(std::max(values.rows(), values.cols()) - 1));
}

std::string formatString32(const char *format, std::int32_t value) { return util::formatString(format, value); }

std::string formatString64(const char *format, std::int64_t value) {
    // int64_t is long on some platforms and long long on others; the cast makes %lld the matching
    // conversion on all of them.
    return util::formatString(format, static_cast<long long>(value));
}

std::string formatStringDouble(const char *format, double value) { return util::formatString(format, value); }

} // namespace odometry
} // namespace kelvaro
