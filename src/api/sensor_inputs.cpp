// Inputs that are not camera frames: validate, record, gate by their switch,
// forward to the odometry control and, for IMU samples and triggers, drain
// the outputs the control has ready.

#include <cmath>

#include <nlohmann/json.hpp>

#include "api/input_validation.hpp"
#include "api/internal_api_impl.hpp"
#include "api/output_conversion.hpp"
#include "kelvaro/pose.hpp"
#include "odometry/control/control.hpp"
#include "odometry/sync/debug_api.hpp"
#include "recorder/recorder.hpp"
#include "util/auto_exposure.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace api {
namespace {

Eigen::Vector3d toEigen(const Vector3d &v) { return Eigen::Vector3d(v.x, v.y, v.z); }

// Passes the four components through the finiteness and magnitude check. Unit length is not judged
// here; callers test it with isUnitQuaternion and discard the pose with a warning.
void checkQuaternion(const char *label, const Quaternion &q) {
    checkFinite(label, q.x, maxInputMagnitude);
    checkFinite(label, q.y, maxInputMagnitude);
    checkFinite(label, q.z, maxInputMagnitude);
    checkFinite(label, q.w, maxInputMagnitude);
}

void checkPose(const char *label, const Pose &pose) {
    checkFinite(label, pose.time, maxInputMagnitude);
    checkFinite(label, pose.position, maxInputMagnitude);
    checkQuaternion(label, pose.orientation);
}

// Shared by the inputs that consist of a timestamp and one vector: IMU samples, magnetometer
// samples and the world magnetic field.
void checkTimedVector(const char *label, double time, const Vector3d &value) {
    checkFinite(label, time, maxInputMagnitude);
    checkFinite(label, value, maxInputMagnitude);
}

} // namespace

// The order matters. Recording comes before the recordingOnly return, so a record-only session
// still stores the sample, and the control test comes after it, so such a session needs no
// control. Draining follows the forwarded sample, so what it made ready can go out within this
// call.
void InternalAPIImplementation::addAcc(double time, const Vector3d &acceleration) {
    checkTimedVector("addAcc", time, acceleration);
    if (recording()) recorder->recordAcc(time, acceleration);
    if (recordingOnly) return;
    if (!control) util::throwError("input after GL cleanup");
    control->addAcc(time, toEigen(acceleration));
    control->drainFrontEndOutputs();
}

// Same sequence as addAcc, with the angular velocity going to its own recorder and control entry
// points.
void InternalAPIImplementation::addGyro(double time, const Vector3d &angularVelocity) {
    checkTimedVector("addGyro", time, angularVelocity);
    if (recording()) recorder->recordGyro(time, angularVelocity);
    if (recordingOnly) return;
    if (!control) util::throwError("input after GL cleanup");
    control->addGyro(time, toEigen(angularVelocity));
    control->drainFrontEndOutputs();
}

void InternalAPIImplementation::addBarometer(double time, double pressureHectopascals, double temperatureKelvins) {
    checkFinite("addBarometer", time, maxInputMagnitude);
    checkFinite("addBarometer", pressureHectopascals, maxInputMagnitude);
    checkFinite("addBarometer", temperatureKelvins, maxInputMagnitude);
    Optional<double> temperature;
    // A positive fixed temperature wins over the caller's value, and a caller's value of zero or
    // less counts as not given. With a fixed value of 293, an argument of 288 becomes 293; with a
    // fixed value of 0, an argument of 288 is kept and an argument of 0 leaves the temperature
    // absent.
    if (parameters.odometry.fixedBarometerTemperature > 0) {
        temperature = {true, parameters.odometry.fixedBarometerTemperature};
    } else if (temperatureKelvins > 0) {
        temperature = {true, temperatureKelvins};
    }
    // The recorder gets the resolved temperature, not the raw argument, so the recording holds the
    // same value that the control would receive.
    if (recording()) recorder->recordBarometer(time, pressureHectopascals, temperature);
    // The switch is tested after recording, so pressure samples are stored even when the odometry
    // does not use them.
    if (recordingOnly || !parameters.odometry.useBarometerPressure) return;
    if (!control) util::throwError("input after GL cleanup");
    control->addBarometer(time, pressureHectopascals,
        temperature.present ? std::optional<double>(temperature.value) : std::optional<double>());
}

// Unlike the IMU inputs, this forwards the sample without draining outputs.
void InternalAPIImplementation::addMagnetometer(double time, const Vector3d &field) {
    checkTimedVector("addMagnetometer", time, field);
    if (recording()) recorder->recordMagnetometer(time, field);
    if (recordingOnly || !parameters.odometry.useMagnetometer) return;
    if (!control) util::throwError("input after GL cleanup");
    control->addMagnetometer(time, toEigen(field));
}

// The time is used for validation and the recording; the control receives the bare vector as a
// setting. It shares the magnetometer's switch, since the reference field serves no purpose
// without those samples.
void InternalAPIImplementation::addWorldMagneticField(double time, const Vector3d &field) {
    checkTimedVector("addWorldMagneticField", time, field);
    if (recording()) recorder->recordWorldMagneticField(time, field);
    if (recordingOnly || !parameters.odometry.useMagnetometer) return;
    if (!control) util::throwError("input after GL cleanup");
    control->setWorldMagneticField(toEigen(field));
}

void InternalAPIImplementation::addAltitude(double time, float altitude) {
    checkFinite("addAltitude", time, maxInputMagnitude);
    checkFinite("addAltitude", altitude, maxInputMagnitude);
    if (recording()) recorder->recordAltitude(time, altitude);
    if (recordingOnly || !parameters.odometry.useAltitude) return;
    requireControl().addAltitude(time, altitude);
}

void InternalAPIImplementation::addHeading(double time, float heading) {
    checkFinite("addHeading", time, maxInputMagnitude);
    checkFinite("addHeading", heading, maxInputMagnitude);
    if (recording()) recorder->recordHeading(time, heading);
    if (recordingOnly || !parameters.odometry.useHeading) return;
    // A heading needs to know which IMU direction is forward. An imuForward whose components are
    // all within 1e-12 of zero counts as not set, while (0, 0, 1) passes on its last component.
    const Eigen::Vector3d &forward = parameters.imuForward;
    if (std::abs(forward.x()) > 1e-12 || std::abs(forward.y()) > 1e-12 || std::abs(forward.z()) > 1e-12) {
        requireControl().addHeading(time, heading);
    } else if (headingWarning) {
        // Clearing the flag limits the warning to one per instance of the unset direction being
        // met, instead of one per heading sample. The ignored samples have still been offered to
        // the recorder above.
        util::warn("addHeading() requires 'imuForward' in calibration. Heading inputs are ignored!");
        headingWarning = false;
    }
}

// Packs the arguments into a pose of kind 0, so GNSS fixes share the validation, recording and
// gating of addGlobalPose.
void InternalAPIImplementation::addGnss(double time, const WgsCoordinates &coordinates,
    const Quaternion &orientation, const Covariance3 &positionCovariance, double orientationVariance) {
    InputGlobalPose pose;
    pose.time = time;
    pose.coordinates = coordinates;
    pose.covariance = positionCovariance;
    pose.orientation = orientation;
    pose.orientationVariance = orientationVariance;
    pose.kind = 0;
    addGlobalPose(pose);
}

void InternalAPIImplementation::addGnss(
    double time, const WgsCoordinates &coordinates, const Covariance3 &positionCovariance) {
    InputGlobalPose pose;
    pose.time = time;
    pose.coordinates = coordinates;
    pose.covariance = positionCovariance;
    // The all-zero quaternion is the marker for "no orientation": addGlobalPose exempts it from
    // the unit-length test. An identity quaternion here would instead claim a known attitude.
    pose.orientation = Quaternion{0, 0, 0, 0};
    pose.orientationVariance = -1;
    pose.kind = 0;
    addGlobalPose(pose);
}

void InternalAPIImplementation::addGlobalPose(const InputGlobalPose &pose) {
    const char *label = "addGlobalPose";
    checkGlobalPose(label, pose);
    // Converted before recording because the sample built further down needs the Eigen form.
    const Eigen::Matrix3d covariance = matrix3dFromRows(pose.covariance);
    if (recording()) recorder->recordGlobalPose(pose);
    if (recordingOnly) return;
    const odometry::ParametersMain &p = parameters.odometry;
    // Kind 2 goes no further than the recording. Kind 1 depends on the external pose switch and
    // kind 0 on the GNSS switch, so the same call can be forwarded or dropped depending on its
    // kind.
    if (pose.kind == 2) return;
    if (pose.kind == 1 && !p.useExternalPose) return;
    if (pose.kind == 0 && !p.useGnss) return;
    const Quaternion &q = pose.orientation;
    // The comparison with zero is exact because this is a marker, not a measurement. Without the
    // exemption, a position-only fix would have norm 0 and be discarded below.
    const bool noOrientation = q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0;
    double norm = 0;
    if (!noOrientation && !isUnitQuaternion(q.x, q.y, q.z, q.w, norm)) {
        util::warnf("Discarding global pose with invalid quaternion [%.3f, %.3f %.3f %.3f], norm %.3f (should be 1)",
            q.x, q.y, q.z, q.w, norm);
        return;
    }
    odometry::Control &c = requireControl();
    slam::PoseSampleMaybeWgs sample;
    sample.time = pose.time;
    // The location travels in latitude, longitude and altitude, flagged by hasWgs, so the
    // Cartesian position is just zeroed to leave no uninitialised values.
    sample.position.setZero();
    // The vector is ordered w, x, y, z, while Quaternion is listed x, y, z, w elsewhere. Swapping
    // them would silently give a different rotation.
    sample.orientation = Eigen::Vector4d(q.w, q.x, q.y, q.z);
    // Orientation is kept when both external pose switches are on. With useGnss on and
    // useExternalPose off, a GNSS pose therefore still supplies its position but arrives with a
    // zero orientation.
    if (!p.useExternalPose || !p.useExternalPoseOrientation) sample.orientation.setZero();
    sample.positionCovariance = covariance;
    sample.orientationVariance = pose.orientationVariance;
    sample.kind = pose.kind == 0 ? 0 : 1;
    sample.hasWgs = true;
    sample.latitude = pose.coordinates.latitude;
    sample.longitude = pose.coordinates.longitude;
    sample.altitude = pose.coordinates.altitude;
    c.addPoseSample(sample);
}

void InternalAPIImplementation::addFrameCameraRaysTo3D(
    double time, const std::vector<CameraRayTo3DMatch> &matches, int cameraIndex) {
    const char *label = "addFrameCameraRaysTo3D";
    checkFinite(label, time, maxInputMagnitude);
    // The whole list is checked before the recorder sees it, so a bad match late in the list is
    // met before anything is written. An empty list passes.
    for (const CameraRayTo3DMatch &match : matches) {
        checkFinite(label, match.cameraRay, maxInputMagnitude);
        checkFinite(label, match.point, maxInputMagnitude);
        checkFinite(label, match.variance, maxInputMagnitude);
    }
    if (recording()) recorder->recordVps(time, matches, cameraIndex);
    if (recordingOnly || !parameters.odometry.useVps) return;
    requireControl().addVps(time);
}

void InternalAPIImplementation::addFrameCameraRaysToWgs(
    double time, const std::vector<CameraRayToWgsMatch> &matches, int cameraIndex) {
    const char *label = "addFrameCameraRaysToWgs";
    checkFinite(label, time, maxInputMagnitude);
    // Same checks as for the 3D variant, but the target of each ray is a WGS coordinate instead of
    // a point.
    for (const CameraRayToWgsMatch &match : matches) {
        checkFinite(label, match.cameraRay, maxInputMagnitude);
        checkFinite(label, match.coordinates, maxInputMagnitude);
        checkFinite(label, match.variance, maxInputMagnitude);
    }
    if (recording()) recorder->recordVps(time, matches, cameraIndex);
    if (recordingOnly || !parameters.odometry.useVps) return;
    requireControl().addVps(time);
}

void InternalAPIImplementation::addTrigger(double time, int tag) {
    checkFinite("addTrigger", time, maxInputMagnitude);
    // As for frames: outputs carry the tag, and negative ones are the engine's own.
    if (tag < 0) throwBounded("addTrigger: negative tag %d (tags are 0 or more)", tag);
    // Triggers have no dedicated record method, so the line is built here. Time 1.5 with tag 3
    // becomes {"time":1.5,"trigger":{"tag":3}}.
    if (recorder) {
        nlohmann::json line;
        line["time"] = time;
        line["trigger"]["tag"] = tag;
        recorder->recordJson(line);
    }
    if (recordingOnly) return;
    odometry::Control &c = requireControl();
    c.addTrigger(time, tag);
    // Drained as after an IMU sample, so outputs that are ready need not wait for the next one.
    c.drainFrontEndOutputs();
}

void InternalAPIImplementation::addAbsolutePose(
    const Pose &pose, const Covariance3 &positionCovariance, double orientationVariance) {
    const char *label = "addAbsolutePose";
    checkPose(label, pose);
    checkFinite(label, positionCovariance, maxInputMagnitude);
    checkFinite(label, orientationVariance, maxInputMagnitude);
    const Eigen::Matrix3d covariance = matrix3dFromRows(positionCovariance);
    // Runs on the assembled matrix, after its elements have passed the finiteness check and before
    // the pose is recorded.
    checkCovariance(label, covariance);
    if (recording()) recorder->recordExternalPose(pose, positionCovariance, orientationVariance);
    const Quaternion &q = pose.orientation;
    double norm = 0;
    // There is no zero-quaternion exemption here, unlike in addGlobalPose: an all-zero orientation
    // has norm 0 and the pose is discarded. The test also precedes the switch, so the warning
    // appears even when external poses are off or the session just records.
    if (!isUnitQuaternion(q.x, q.y, q.z, q.w, norm)) {
        util::warnf("Discarding absolute pose with invalid quaternion [%.3f, %.3f %.3f %.3f], norm %.3f (should be 1)",
            q.x, q.y, q.z, q.w, norm);
        return;
    }
    if (!parameters.odometry.useExternalPose || recordingOnly) return;
    slam::PoseSampleMaybeWgs sample;
    sample.time = pose.time;
    sample.position = toEigen(pose.position);
    sample.orientation = Eigen::Vector4d(q.w, q.x, q.y, q.z);
    // A zeroed orientation leaves the sample with its position alone. The quaternion still had to
    // be valid to get this far.
    if (!parameters.odometry.useExternalPoseOrientation) sample.orientation.setZero();
    sample.positionCovariance = covariance;
    sample.orientationVariance = orientationVariance;
    sample.kind = 1;
    // Marks the position as Cartesian, so the latitude, longitude and altitude fields are left
    // unset.
    sample.hasWgs = false;
    requireControl().addPoseSample(sample);
}

void InternalAPIImplementation::addVelocity(double time, const Vector3d &velocity, const Covariance3 &covariance) {
    const char *label = "addVelocity";
    checkFinite(label, time, maxInputMagnitude);
    checkFinite(label, velocity, maxInputMagnitude);
    checkFinite(label, covariance, maxInputMagnitude);
    // The rows are turned into an Eigen matrix once, used both for the covariance check and for
    // the control; the recorder takes the caller's form.
    const Eigen::Matrix3d matrix = matrix3dFromRows(covariance);
    checkCovariance(label, matrix);
    if (recording()) recorder->recordVelocity(time, velocity, covariance);
    if (recordingOnly || !parameters.odometry.useVelocity) return;
    requireControl().addVelocity(time, toEigen(velocity), matrix);
}

void InternalAPIImplementation::addSpeed(double time, double speed, double variance) {
    checkFinite("addSpeed", time, maxInputMagnitude);
    checkFinite("addSpeed", speed, maxInputMagnitude);
    checkFinite("addSpeed", variance, maxInputMagnitude);
    if (recording()) recorder->recordSpeed(time, speed, variance);
    if (recordingOnly || !parameters.odometry.useSpeed) return;
    requireControl().addSpeed(time, speed, variance);
}

void InternalAPIImplementation::addJsonString(const std::string &json) {
    // Without a recorder the string has no destination, so it is dropped unparsed and malformed
    // text goes unreported.
    if (!recorder) return;
    // Checked here, where the caller learns of it, not only when the line is
    // written on the recorder's thread: each data.jsonl line is one object.
    nlohmann::json value;
    // Parser exceptions are turned into this API's own error, so callers need not know the JSON
    // library's types.
    try {
        value = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception &e) {
        throwBounded("addJsonString: not valid JSON (%s)", e.what());
    }
    // Valid JSON is not enough: "[1, 2]" parses but is rejected with the type name "array".
    if (!value.is_object()) throwBounded("addJsonString: not a JSON object (%s)", value.type_name());
    // The original text is handed over, not a re-serialised copy, so the caller's number
    // formatting and key order are not altered here.
    recorder->recordJsonString(json);
}

void InternalAPIImplementation::addJson(const nlohmann::json &value) {
    if (recorder) recorder->recordJson(value);
}

// The switch comes first here, so a disabled lidar or a record-only session skips the scan over
// what may be many points. Nothing is sent to the recorder.
void InternalAPIImplementation::addLidar(const util::LidarSample &sample) {
    if (!parameters.odometry.useLidar || recordingOnly) return;
    checkFinite("addLidar", sample.time, maxInputMagnitude);
    for (const util::LidarSample::Point &point : sample.points) {
        checkFinite("addLidar", point.x, maxInputMagnitude);
        checkFinite("addLidar", point.y, maxInputMagnitude);
        checkFinite("addLidar", point.z, maxInputMagnitude);
        checkFinite("addLidar", point.time, maxInputMagnitude);
    }
    // The sample object comes from a pool, so model, time and points must all be assigned, or
    // values from an earlier use could remain. The caller's sample is not modified.
    std::shared_ptr<util::LidarSample> pooled = lidarPool.next();
    pooled->model = sample.model;
    pooled->time = sample.time;
    pooled->points = sample.points;
    requireControl().addLidar(pooled);
}

void InternalAPIImplementation::connectDebugAPI(odometry::DebugAPI &debugApi) {
    if (recordingOnly) return;
    if (debugApi.publisher()) {
        debugHook = debugApi.publisher();
        // The lambda captures this local pointer by value instead of reaching through the
        // instance. It does not own the publisher, which must outlive the sink.
        odometry::DebugPublisher *hook = debugHook;
        outputConverter->setDebugSink([hook](const std::shared_ptr<const VioOutput> &output) {
            hook->publishVioOutput(output);
        });
    }
    requireControl().connectDebugAPI(debugApi);
    if (autoExposure && debugApi.publisher()) {
        // The channel may be null, in which case auto exposure runs without debug output. Like the
        // publisher, it is captured as a plain pointer and must stay alive while the callback is
        // set.
        if (odometry::DebugChannel *channel = debugApi.channel(1)) {
            autoExposure->setDebugOutput([channel](const AutoExposureOutput &step) { channel->publishAutoExposure(step); });
        }
    }
}

} // namespace api
} // namespace kelvaro
