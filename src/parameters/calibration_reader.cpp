#include "parameters/calibration_reader.hpp"

#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <set>
#include <string>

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


// JSON text has no NaN or infinity, and the strict parser rejects literals
// beyond the double range, so every number read here is finite.
double readNumber(const json &value) {
    return value.get<double>(); // a non-number fails with the library's type error
}

// Image sizes are integers; a number outside the 32-bit range would not
// survive the conversion, so it is rejected instead of wrapped.
int readInteger(const json &value, const std::string &key) {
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
        util::throwErrorf(
            "Failed to parse calibration.json field `%s`, value is out of range.", key.c_str());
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
    if (isValidRotation(normalized)) {
        rotation = normalized;
        util::warnf("Calibration: %s has invalid rotation matrix (automatically normalized)\n",
            name.c_str());
    } else {
        util::warnf("Calibration: %s has invalid rotation matrix!\n", name.c_str());
    }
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
    camera.imuToCamera = util::readJsonMatrix4d(element, "imuToCamera");
    checkRigidTransform(camera.imuToCamera, "camera" + std::to_string(i) + " imuToCamera");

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
            *number.second = readNumber(element.at(number.first));
        }
    }
    if (element.contains("rollingShutterLeftToRight")) {
        camera.rollingShutterLeftToRight = element.at("rollingShutterLeftToRight").get<bool>();
    }
    if (element.contains("imuToCameraShiftSeconds")) {
        camera.imuToCameraShiftSeconds =
            readNumber(element.at("imuToCameraShiftSeconds"));
    }
    // The singular spelling is read last so that it wins when both exist.
    for (const char *key : {"distortionCoefficients", "distortionCoefficient"}) {
        if (element.contains(key)) {
            model.distortionCoefficients = readCoefficients(element.at(key), key);
        }
    }

    readModel(element.at("model").get<std::string>(), i, camera, parameters);

    if (element.contains("imageWidth") && element.contains("imageHeight")) {
        camera.imageWidth = readInteger(element.at("imageWidth"), "imageWidth");
        camera.imageHeight = readInteger(element.at("imageHeight"), "imageHeight");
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
        lidar.imuToLidar = util::readJsonMatrix4d(element, "imuToLidar");
        checkRigidTransform(lidar.imuToLidar, "lidar" + std::to_string(i) + " imuToLidar");
        if (!element.contains("model")) {
            util::throwErrorf("calibration.json: Field `model` is missing for lidar %zu.", i);
        }
        lidar.model = util::parseLidarModel(element.at("model").get<std::string>());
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
    json root = json::parse(stream, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (root.is_discarded()) util::throwError("Malformed calibration.json file.");
    // A null document reads like an empty object; any other non-object fails
    // with the JSON library's own type error.
    if (root.is_null()) root = json::object();
    if (!root.is_object()) (void)root["cameras"];

    odometry::Parameters &parameters = target.parameters;

    target.cameras.clear();
    if (const json *cameras = optionalArray(root, "cameras")) {
        for (std::size_t i = 0; i < cameras->size(); ++i) {
            target.cameras.push_back(readCamera((*cameras)[i], i, parameters));
        }
    }

    readLidars(root, parameters);

    parameters.imuToOutput = root.contains("imuToOutput")
                                 ? util::readJsonMatrix4d(root, "imuToOutput")
                                 : Eigen::Matrix4d::Identity().eval();
    checkRigidTransform(parameters.imuToOutput, "imuToOutput");

    parameters.imuToMagnetometer = root.contains("imuToMagnetometer")
                                       ? util::readJsonMatrix3d(root, "imuToMagnetometer")
                                       : Eigen::Matrix3d::Identity().eval();
    checkRotation(parameters.imuToMagnetometer, "imuToMagnetometer");

    if (root.contains("imuToGnss")) readVector3(root, "imuToGnss", parameters.imuToGnss);
    if (root.contains("imuForward")) readVector3(root, "imuForward", parameters.imuForward);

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
            readVector3(sensor, "additiveBias", *bias.second);
        }
    }
}

} // namespace kelvaro
