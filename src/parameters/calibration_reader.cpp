#include "parameters/calibration_reader.hpp"

#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "util/error.hpp"
#include "util/json_matrix.hpp"

namespace kelvaro {
namespace {

using nlohmann::json;

constexpr int MODEL_PINHOLE = 0;
constexpr int MODEL_KANNALA_BRANDT = 1;
constexpr int MODEL_BROWN_CONRADY = 2;
constexpr int MODEL_OMNIDIR = 4;

constexpr int MAX_IMAGE_SIZE = 100000;
constexpr double MIN_FOCAL_LENGTH = 1e-3;
constexpr double MAX_FOCAL_LENGTH = 1e7;
constexpr double MAX_CAMERA_TIME_SHIFT = 1.0;
// Cameras sit on the rig with the IMU: one a kilometre away is a damaged number.
constexpr double MAX_CAMERA_DISTANCE = 1000.0;
// The rows of one image are read out well within a second.
constexpr double MAX_SHUTTER_ROLL_TIME = 1.0;


// The JSON library's own errors ("type must be number, but is string") name
// no field; they are repeated with the field and its camera.
template <typename Read> auto namedField(const std::string &field, Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const json::exception &e) {
        util::throwErrorf("Failed to parse calibration.json %s: %s", field.c_str(), e.what());
    }
}

std::string topField(const char *key) { return std::string("field `") + key + "`"; }

std::string cameraField(std::size_t camera, const char *key) {
    return std::string("field `") + key + "` of camera " + std::to_string(camera);
}

// JSON text has no NaN or infinity, and the strict parser rejects literals
// beyond the double range, so every number read here is finite.
double readNumber(const json &value) {
    return value.get<double>(); // a non-number fails with the library's type error
}

// Image sizes are integers; a number outside the 32-bit range would not
// survive the conversion, so it is rejected instead of wrapped.
int readInteger(const json &value, const std::string &field) {
    // A non-number fails with the library's type error here (an integer read
    // would take a boolean as 0 or 1).
    if (!value.is_number()) (void)value.get<double>();
    double number;
    if (value.is_number_unsigned()) {
        number = static_cast<double>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        number = static_cast<double>(value.get<std::int64_t>());
    } else {
        number = std::trunc(value.get<double>());
    }
    if (!(number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max())) {
        util::throwErrorf("Failed to parse calibration.json %s, value is out of range.", field.c_str());
    }
    return static_cast<int>(number);
}

void readVector3(const json &object, const std::string &key, Eigen::Vector3d &out) {
    const json &value = object.at(key);
    if (value.size() != 3 || !value.is_array()) {
        util::throwErrorf(
            "Failed to parse calibration.json field `%s`, expected vector with 3 values.",
            key.c_str());
    }
    Eigen::Vector3d result;
    for (int i = 0; i < 3; ++i) result(i) = readNumber(value[i]);
    out = result;
}

std::vector<double> readCoefficients(const json &value, const std::string &key) {
    if (!value.is_array()) {
        util::throwErrorf(
            "Failed to parse calibration.json field `%s`, expected an array of numbers.",
            key.c_str());
    }
    std::vector<double> coefficients;
    coefficients.reserve(value.size());
    for (const json &element : value) coefficients.push_back(readNumber(element));
    return coefficients;
}

// A present array, or nothing for an absent or null member.
const json *optionalArray(const json &root, const char *key) {
    if (!root.contains(key) || root.at(key).is_null()) return nullptr;
    const json &value = root.at(key);
    if (!value.is_array()) {
        util::throwErrorf("Failed to parse calibration.json field `%s`, expected an array.", key);
    }
    return &value;
}

// Farthest (Frobenius norm) a matrix may be from its normalised rotation to be
// taken as that rotation: rounded or slightly scaled values are, a zero,
// mirroring or grossly scaled matrix is no rotation at all.
constexpr double MAX_ROTATION_CORRECTION = 0.1;

bool isValidRotation(const Eigen::Matrix3d &rotation) {
    return std::abs(rotation.determinant() - 1.0) <= 0.001 &&
           (rotation * rotation.transpose() - Eigen::Matrix3d::Identity()).norm() <= 0.01;
}

// Accepts a rotation silently; otherwise replaces it by the rotation of its
// normalised quaternion when that one is valid, warning either way.
void checkRotation(Eigen::Matrix3d &rotation, const std::string &name) {
    if (isValidRotation(rotation)) return;
    Eigen::Quaterniond quaternion(rotation);
    if (quaternion.norm() > 0) quaternion.normalize();
    const Eigen::Matrix3d normalized = quaternion.toRotationMatrix();
    if (!isValidRotation(normalized) || (normalized - rotation).norm() > MAX_ROTATION_CORRECTION) {
        util::throwErrorf("calibration.json: %s has no rotation matrix in its first three rows and "
                          "columns (determinant %g); every pose computed with it would be wrong.",
            name.c_str(), rotation.determinant());
    }
    rotation = normalized;
    util::warnf("Calibration: %s has invalid rotation matrix (automatically normalized)\n", name.c_str());
}

void checkRigidTransform(Eigen::Matrix4d &transform, const std::string &name) {
    Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>();
    checkRotation(rotation, name);
    transform.topLeftCorner<3, 3>() = rotation;
    const bool lastRowValid = std::abs(transform(3, 0)) <= 0.001 &&
                              std::abs(transform(3, 1)) <= 0.001 &&
                              std::abs(transform(3, 2)) <= 0.001 &&
                              std::abs(transform(3, 3) - 1.0) <= 0.001;
    if (!lastRowValid) {
        util::warnf("Calibration: %s is not valid rigid transformation!\n", name.c_str());
    }
}

void readModel(const std::string &model, std::size_t cameraIndex, api::CameraCalibration &camera,
    odometry::Parameters &parameters) {
    std::vector<double> &coefficients = camera.cameraModel.distortionCoefficients;
    int number;
    bool fisheye = false;
    if (model == "pinhole") {
        number = coefficients.size() == 8 ? MODEL_BROWN_CONRADY : MODEL_PINHOLE;
    } else if (model == "brown-conrady") {
        number = MODEL_BROWN_CONRADY;
    } else if (model == "kannala-brandt4" || model == "kannala-brandt18") {
        number = MODEL_KANNALA_BRANDT;
        fisheye = true;
    } else if (model == "omnidir") {
        number = MODEL_OMNIDIR;
        fisheye = true;
    } else if (model.rfind("RS2_", 0) == 0) {
        // Device-reported distortion names: the images come undistorted.
        number = MODEL_PINHOLE;
        coefficients.clear();
    } else {
        util::throwErrorf("Unknown camera model `%s` in calibration.json. To disable distortion set "
                          "the model to \"pinhole\" and remove \"distortionCoefficients\" field.",
            model.c_str());
    }
    camera.cameraModel.model = number;
    if (fisheye && cameraIndex < 2) parameters.tracker.useFisheyeModel = true;
}

api::CameraCalibration readCamera(
    const json &element, std::size_t i, odometry::Parameters &parameters) {
    api::CameraCalibration camera;
    if (!element.contains("imuToCamera")) {
        util::throwErrorf("calibration.json: Field `imuToCamera` is missing for camera %zu.", i);
    }
    camera.imuToCamera =
        namedField(cameraField(i, "imuToCamera"), [&] { return util::readJsonMatrix4d(element, "imuToCamera"); });
    checkRigidTransform(camera.imuToCamera, "camera" + std::to_string(i) + " imuToCamera");
    const Eigen::Vector3d translation = camera.imuToCamera.block<3, 1>(0, 3);
    if (!(translation.stableNorm() <= MAX_CAMERA_DISTANCE)) {
        util::throwErrorf("calibration.json: `imuToCamera` of camera %zu puts the camera %g m from the IMU; it must be "
                          "at most %g m.",
            i, translation.stableNorm(), MAX_CAMERA_DISTANCE);
    }

    if (!element.contains("model")) {
        util::throwErrorf("calibration.json: Field `model` missing for camera %zu. For no "
                          "distortion use `pinhole`.",
            i);
    }
    if (!element.contains("focalLengthX") || !element.contains("focalLengthY")) {
        util::warnf("calibration.json: Field `focalLengthX` or `focalLengthY` is missing for camera "
                    "%zu.\n  Focal lengths must be provided either in the calibration or per each "
                    "frame.\n",
            i);
    }

    tracker::CameraModelParameters &model = camera.cameraModel;
    const std::pair<const char *, double *> numbers[] = {
        {"focalLengthX", &model.focalLengthX},
        {"focalLengthY", &model.focalLengthY},
        {"principalPointX", &model.principalPointX},
        {"principalPointY", &model.principalPointY},
        {"shutterRollTimeSeconds", &camera.shutterRollTimeSeconds},
    };
    for (const auto &number : numbers) {
        if (element.contains(number.first)) {
            *number.second = namedField(cameraField(i, number.first), [&] { return readNumber(element.at(number.first)); });
        }
    }
    // Beyond these, the projection is meaningless (the camera would see a
    // fraction of a degree, or more than all around). A missing focal length
    // comes with each frame instead.
    const std::pair<const char *, double> focalLengths[] = {
        {"focalLengthX", model.focalLengthX}, {"focalLengthY", model.focalLengthY}};
    for (const auto &[key, value] : focalLengths) {
        if (element.contains(key) && !(value >= MIN_FOCAL_LENGTH && value <= MAX_FOCAL_LENGTH)) {
            util::throwErrorf("calibration.json: `%s` of camera %zu is %g; it must be between %g and %g pixels.", key, i,
                value, MIN_FOCAL_LENGTH, MAX_FOCAL_LENGTH);
        }
    }
    // A negative roll time would date each row before the one read out
    // earlier; the time a frame takes to read out is far below a second.
    if (element.contains("shutterRollTimeSeconds") &&
        !(camera.shutterRollTimeSeconds >= 0 && camera.shutterRollTimeSeconds < MAX_SHUTTER_ROLL_TIME)) {
        util::throwErrorf("calibration.json: `shutterRollTimeSeconds` of camera %zu is %g; it must be at least 0 and "
                          "less than %g seconds.",
            i, camera.shutterRollTimeSeconds, MAX_SHUTTER_ROLL_TIME);
    }
    // No image the reader accepts reaches this far: a principal point beyond
    // it leaves every feature off the image, and the session without output.
    const std::pair<const char *, double> principalPoint[] = {
        {"principalPointX", model.principalPointX}, {"principalPointY", model.principalPointY}};
    for (const auto &[key, value] : principalPoint) {
        if (element.contains(key) && value > MAX_IMAGE_SIZE) {
            util::throwErrorf("calibration.json: `%s` of camera %zu is %.10g; it must be at most %d pixels.", key, i,
                value, MAX_IMAGE_SIZE);
        }
    }
    if (element.contains("rollingShutterLeftToRight")) {
        camera.rollingShutterLeftToRight = namedField(cameraField(i, "rollingShutterLeftToRight"),
            [&] { return element.at("rollingShutterLeftToRight").get<bool>(); });
    }
    if (element.contains("imuToCameraShiftSeconds")) {
        camera.imuToCameraShiftSeconds = namedField(cameraField(i, "imuToCameraShiftSeconds"),
            [&] { return readNumber(element.at("imuToCameraShiftSeconds")); });
        // A shift of a second or more is clocks that were never synchronised:
        // every frame would be paired with IMU data of another moment.
        if (!(std::abs(camera.imuToCameraShiftSeconds) < MAX_CAMERA_TIME_SHIFT)) {
            util::throwErrorf("calibration.json: `imuToCameraShiftSeconds` of camera %zu is %g; it must be less "
                              "than %g seconds either way.",
                i, camera.imuToCameraShiftSeconds, MAX_CAMERA_TIME_SHIFT);
        }
    }
    // The singular spelling is read last so that it wins when both exist.
    for (const char *key : {"distortionCoefficients", "distortionCoefficient"}) {
        if (element.contains(key)) {
            model.distortionCoefficients =
                namedField(cameraField(i, key), [&] { return readCoefficients(element.at(key), key); });
        }
    }

    readModel(namedField(cameraField(i, "model"), [&] { return element.at("model").get<std::string>(); }), i, camera,
        parameters);

    if (element.contains("imageWidth") && element.contains("imageHeight")) {
        const std::pair<const char *, int *> sizes[] = {
            {"imageWidth", &camera.imageWidth}, {"imageHeight", &camera.imageHeight}};
        for (const auto &[key, field] : sizes) {
            const std::string name = cameraField(i, key);
            const int size = namedField(name, [&] { return readInteger(element.at(key), name); });
            // A fraction of a pixel is no image size: the number was
            // computed (scaled) or mistyped, and would be cut off unseen.
            const json &given = element.at(key);
            if (given.is_number_float() && given.get<double>() != std::trunc(given.get<double>())) {
                util::throwErrorf("calibration.json: `%s` of camera %zu is %s; it must be a whole number of pixels.",
                    key, i, given.dump().c_str());
            }
            // A size of zero or less would disable the frame-size check,
            // and an absurd one sizes the undistortion tables.
            if (size < 1 || size > MAX_IMAGE_SIZE) {
                util::throwErrorf("calibration.json: `%s` of camera %zu is %d; it must be between 1 and %d pixels.", key, i,
                    size, MAX_IMAGE_SIZE);
            }
            *field = size;
        }
    } else {
        util::warnf("Camera #%zu in calibration.json is missing `imageWidth` and `imageHeight` "
                    "fields.\n",
            i);
    }
    return camera;
}

void readLidars(const json &root, odometry::Parameters &parameters) {
    parameters.lidars.clear();
    const json *lidars = optionalArray(root, "lidars");
    if (lidars == nullptr) return;
    std::set<int> seenModels;
    for (std::size_t i = 0; i < lidars->size(); ++i) {
        const json &element = (*lidars)[i];
        odometry::LidarCalibration lidar;
        const std::string lidarField = "field `imuToLidar` of lidar " + std::to_string(i);
        lidar.imuToLidar = namedField(lidarField, [&] { return util::readJsonMatrix4d(element, "imuToLidar"); });
        checkRigidTransform(lidar.imuToLidar, "lidar" + std::to_string(i) + " imuToLidar");
        if (!element.contains("model")) {
            util::throwErrorf("calibration.json: Field `model` is missing for lidar %zu.", i);
        }
        lidar.model = util::parseLidarModel(namedField(
            "field `model` of lidar " + std::to_string(i), [&] { return element.at("model").get<std::string>(); }));
        if (!seenModels.insert(lidar.model).second) {
            util::throwError("Multiple lidars with the same model are not supported.");
        }
        parameters.lidars.push_back(lidar);
    }
}

// Vectors are equal to a relative precision of 1e-12.
bool approximatelyEqual(const Eigen::Vector3d &a, const Eigen::Vector3d &b) {
    return (a - b).squaredNorm() <= 1e-24 * std::min(a.squaredNorm(), b.squaredNorm());
}

} // namespace

void readCalibrationJson(CommandLineParameters &target, std::istream &stream) {
    // The JSON library keeps the last of two values of one name without a
    // word; in a calibration (a hand-merged file) which one was meant is
    // unknown. Names seen so far, per object being parsed, innermost last.
    std::vector<std::set<std::string>> openObjects;
    std::string repeatedName;
    const json::parser_callback_t noteRepeatedNames = [&](int, json::parse_event_t event, json &parsed) {
        if (event == json::parse_event_t::object_start) openObjects.emplace_back();
        if (event == json::parse_event_t::object_end && !openObjects.empty()) openObjects.pop_back();
        if (event == json::parse_event_t::key && !openObjects.empty() && repeatedName.empty() &&
            !openObjects.back().insert(parsed.get<std::string>()).second) {
            repeatedName = parsed.get<std::string>();
        }
        return true;
    };
    json root = json::parse(stream, noteRepeatedNames, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (root.is_discarded()) util::throwError("Malformed calibration.json file.");
    if (!repeatedName.empty()) {
        util::throwErrorf("calibration.json: `%s` is given twice in one object; remove the value that is not meant.",
            repeatedName.c_str());
    }
    // A null document reads like an empty object; any other non-object fails
    // with the JSON library's own type error.
    if (root.is_null()) root = json::object();
    if (!root.is_object()) {
        util::throwErrorf("calibration.json must hold a JSON object ({\"cameras\": [...]}), not %s.", root.type_name());
    }

    odometry::Parameters &parameters = target.parameters;

    target.cameras.clear();
    if (const json *cameras = optionalArray(root, "cameras")) {
        for (std::size_t i = 0; i < cameras->size(); ++i) {
            target.cameras.push_back(readCamera((*cameras)[i], i, parameters));
        }
    }

    readLidars(root, parameters);

    parameters.imuToOutput =
        root.contains("imuToOutput")
            ? namedField(topField("imuToOutput"), [&] { return util::readJsonMatrix4d(root, "imuToOutput"); })
            : Eigen::Matrix4d::Identity().eval();
    checkRigidTransform(parameters.imuToOutput, "imuToOutput");

    parameters.imuToMagnetometer =
        root.contains("imuToMagnetometer")
            ? namedField(topField("imuToMagnetometer"), [&] { return util::readJsonMatrix3d(root, "imuToMagnetometer"); })
            : Eigen::Matrix3d::Identity().eval();
    checkRotation(parameters.imuToMagnetometer, "imuToMagnetometer");

    for (const auto &[key, vector] : {std::pair<const char *, Eigen::Vector3d *>{"imuToGnss", &parameters.imuToGnss},
             std::pair<const char *, Eigen::Vector3d *>{"imuForward", &parameters.imuForward}}) {
        if (root.contains(key)) namedField(topField(key), [&] { readVector3(root, key, *vector); });
    }

    if (root.contains("imuToOutput") && root.contains("imuForward")) {
        const Eigen::Vector3d outputForward =
            parameters.imuToOutput.block<1, 3>(0, 0).transpose();
        if (!approximatelyEqual(outputForward, parameters.imuForward)) {
            util::warn("It is recommended to use IMU to FRD (Front-Right-Down) convention for "
                       "imuToOutput. In such case the first row of imuToOutput should be equal to "
                       "imuForward vector.\n");
        }
    }

    const std::pair<const char *, Eigen::Vector3d *> biases[] = {
        {"accelerometer", &parameters.accelerometerAdditiveBias},
        {"gyroscope", &parameters.gyroscopeAdditiveBias},
        {"magnetometer", &parameters.magnetometerAdditiveBias},
    };
    for (const auto &bias : biases) {
        if (!root.contains(bias.first)) continue;
        const json &sensor = root.at(bias.first);
        if (sensor.is_object() && sensor.contains("additiveBias")) {
            namedField("field `additiveBias` of `" + std::string(bias.first) + "`",
                [&] { readVector3(sensor, "additiveBias", *bias.second); });
        }
    }
}

} // namespace kelvaro
