#ifndef KELVARO_ODOMETRY_SYNC_OUTPUT_HPP
#define KELVARO_ODOMETRY_SYNC_OUTPUT_HPP

// The result record of one odometry step and the small pose and statistics
// helpers that back ends and the output conversion use with it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "util/gnss_converter.hpp"

namespace kelvaro {

// A dense or lidar point cloud; built by the point-cloud handler.
struct PointCloudData;

namespace odometry {

// One sparse feature of a frame.
struct PointFeature {
    std::int32_t id = 0;
    // Set by the EKF session and carried unchanged to the public record.
    std::int32_t status = 0;
    Eigen::Vector2f pixelCoordinates = Eigen::Vector2f::Zero();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// Values of the public tracking status and of the global-output status.
enum class ApiTrackingStatus : int { INIT = 0, TRACKING = 1, LOST_TRACKING = 2 };
enum class ApiGnssVioStatus : int { VIO = 0, GNSS = 1, VPS = 2 };

class Output {
public:
    // One pose-trail entry. The trail is ordered newest first.
    struct PoseTrailPose {
        double time = 0;
        std::int32_t frameNumber = 0; // -1 when not made from a frame
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero(); // (w, x, y, z)
    };

    Output();

    // Defaults for every field except `tag`, the GNSS converter, the global
    // output flag and the three shared pointers (the height flag is cleared).
    void reset();

    Eigen::Vector3d getPosition() const { return pose.position; }
    Eigen::Vector4d getOrientation() const { return pose.orientation; }
    Eigen::Vector3d getVelocity() const { return velocity; }
    Eigen::Matrix3d getPositionCovariance() const { return positionCovariance; }
    Eigen::Matrix3d getVelocityCovariance() const { return velocityCovariance; }
    Eigen::Vector3d getGyroscopeAdditiveBias() const { return gyroscopeAdditiveBias; }
    Eigen::Vector3d getAccelerometerAdditiveBias() const { return accelerometerAdditiveBias; }
    Eigen::Vector3d getMagnetometerBias() const { return magnetometerBias; }
    Eigen::Vector3d getAccelerometerTransformBias() const { return accelerometerTransformBias; }
    Eigen::Vector3d getGyroscopeAdditiveBiasVariance() const { return gyroscopeAdditiveBiasVariance; }
    Eigen::Vector3d getAccelerometerAdditiveBiasVariance() const { return accelerometerAdditiveBiasVariance; }
    Eigen::Vector3d getMagnetometerBiasVariance() const { return magnetometerBiasVariance; }
    Eigen::Vector3d getAccelerometerTransformBiasVariance() const { return accelerometerTransformBiasVariance; }
    std::shared_ptr<std::vector<PoseTrailPose>> getPoseTrail() const { return poseTrail; }
    PoseTrailPose getPose() const { return pose; }
    std::int32_t getPoseFrameNumber() const { return pose.frameNumber; }

    void setPosition(const Eigen::Vector3d &p) { pose.position = p; }
    void setOrientation(const Eigen::Vector4d &q) { pose.orientation = q; }
    void setVelocity(const Eigen::Vector3d &v) { velocity = v; }
    void setPositionCovariance(const Eigen::Matrix3d &c) { positionCovariance = c; }
    void setVelocityCovariance(const Eigen::Matrix3d &c) { velocityCovariance = c; }
    void setGyroscopeAdditiveBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &variance);
    void setAccelerometerAdditiveBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &variance);
    void setAccelerometerTransformBias(const Eigen::Vector3d &mean, const Eigen::Vector3d &variance);

    // 0 without a trail.
    std::size_t poseTrailSize() const;
    // Null without a trail.
    const PoseTrailPose *poseTrailData() const;
    // Entry i; std::out_of_range without a trail or beyond its end.
    double poseTrailTime(std::size_t i) const;
    std::int32_t poseTrailFrameNumber(std::size_t i) const;
    Eigen::Vector3d poseTrailPosition(std::size_t i) const;
    Eigen::Vector4d poseTrailOrientation(std::size_t i) const;

    // Grows the trail with zero entries to at least index + 1 entries and
    // writes entry `index`. Nothing without a trail.
    void setPoseTrailPose(
        std::size_t index,
        double time,
        std::int32_t frameNumber,
        const Eigen::Vector3d &position,
        const Eigen::Vector4d &orientation);
    // Overwrites an existing entry (frame number -1); nothing otherwise.
    void replacePoseTrailPose(
        std::size_t index, double time, const Eigen::Vector3d &position, const Eigen::Vector4d &orientation);

    double time = 0;
    std::uint32_t tag = 0;
    float focalLength = -1.0f;
    bool stationaryVisual = false;
    bool stationaryImu = false;
    // 0 initialising, 1 tracking but held back, 2 tracking, 3 lost.
    std::int32_t status = 0;
    // 0 VIO only, 1 GNSS fused, 2 VPS fused, 3 (reported as VIO).
    std::int32_t globalStatus = 0;
    float trackingQuality = 0;
    bool hasAboveGroundLevel = false;
    double aboveGroundLevelMeters = 0;
    bool hasGnssConverter = false;
    util::GnssConverter gnssConverter;
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();
    bool externalPoseAdopted = false;
    // Several global poses that agree with each other lie far from the
    // estimate: the odometry starts again from them.
    bool globalPosesDisagree = false;
    bool globalOutputEnabled = false;
    std::shared_ptr<std::vector<PointFeature>> pointFeatures;
    std::shared_ptr<const PointCloudData> pointCloud;
    std::shared_ptr<std::vector<PoseTrailPose>> poseTrail;
    PoseTrailPose pose;
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
    Eigen::Vector3d gyroscopeAdditiveBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerAdditiveBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d magnetometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransformBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeAdditiveBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerAdditiveBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d magnetometerBiasVariance = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerTransformBiasVariance = Eigen::Vector3d::Zero();
};

// 0, 1 -> INIT; 2 -> TRACKING; 3 -> LOST_TRACKING; else "invalid label".
ApiTrackingStatus toApiTrackingStatus(int status);
// 0, 3 -> VIO; 1 -> GNSS; 2 -> VPS; else "invalid label".
ApiGnssVioStatus toApiGnssVioStatus(int globalStatus);

// [R(q)^T | p; 0 0 0 1] with q normalised first (rigid for any non-zero q).
Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation);
// poseToMatrix(p, q) * M^-1 for a rigid M.
Eigen::Matrix4d poseToCameraMatrix(
    const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, const Eigen::Matrix4d &transform);

// Square root of the summed squared deviations over (entries - 1); 0 for a
// single entry or none.
double sampleStandardDeviation(const Eigen::MatrixXd &values);

// printf-style formatting of one value ("Kelvaro error: x:88" when the
// format cannot be measured).
std::string formatString32(const char *format, std::int32_t value);
std::string formatString64(const char *format, std::int64_t value);
std::string formatStringDouble(const char *format, double value);

} // namespace odometry
} // namespace kelvaro

#endif
