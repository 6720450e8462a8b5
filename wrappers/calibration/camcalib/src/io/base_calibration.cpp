// The base calibration reader.

#include "camcalib/io/base_calibration.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "camcalib/io/dataset_io.hpp"
#include "camcalib/io/json_fields.hpp"
#include "camcalib/utils/assert.hpp"

namespace camcalib {
namespace {

using json = nlohmann::json;

// 50 s; the number of nanoseconds does not fit in 32 bits.
constexpr int64_t VIGNETTE_KNOT_SPACING_NS = 50000000000;

// A distortion array of the wrong length, reported in the words the users of
// other calibration tools know.
class ArrayLengthError : public JsonFieldError {
public:
    // Keeps both lengths as numbers, so that readBaseCalibration can put them in its message.
    ArrayLengthError(const std::string &field, std::size_t length, std::size_t expected)
        : JsonFieldError(field, "has the wrong length"), length(length), expected(expected) {}
    const std::size_t length, expected;
};

class UnknownModelError : public JsonFieldError {
public:
    // Keeps the name as the file spells it, to be quoted in the final message.
    UnknownModelError(const std::string &field, const std::string &model)
        : JsonFieldError(field, "names no camera model"), model(model) {}
    const std::string model;
};

double requireNumber(const json &camera, const std::string &path, const char *key) {
    return numberValue(requiredField(camera, path, key), fieldPath(path, key));
}

// Four rows of four numbers whose rotation block is (close to) a rotation.
Eigen::Matrix4d readMatrix(const json &value, const std::string &path) {
    // The outer array and each row are checked before they are indexed: nlohmann's operator[] on a
    // const array is undefined past the end.
    arrayValue(value, path, 4);
    Eigen::Matrix4d m;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string row = fieldPath(path, i);
        arrayValue(value[i], row, 4);
        for (std::size_t j = 0; j < 4; ++j) m(Eigen::Index(i), Eigen::Index(j)) = numberValue(value[i][j], fieldPath(row, j));
    }
    // A rotation made orthonormal through its quaternion stays close to what
    // was meant only when the block was nearly a rotation to begin with.
    const double determinant = m.topLeftCorner<3, 3>().determinant();
    // Written as a negation so that a NaN determinant is refused too. Values from 0.9 to 1.1 pass;
    // a reflection (-1) or a block scaled by 2 (determinant 8) does not.
    if (!(std::abs(determinant - 1.0) <= 0.1)) {
        char text[96];
        std::snprintf(text, sizeof(text), "is not a rigid transform (rotation determinant %g)", determinant);
        throw JsonFieldError(path, text);
    }
    return m;
}

// The rigid transform of the inverse of an IMU-to-X matrix, its rotation
// block made orthonormal (through a unit quaternion).
SE3d inverseTransform(const json &rows, const std::string &path) {
    // readMatrix has to come first: the inversion transposes the rotation block, which is its
    // inverse only if the block is a rotation.
    return SE3d(invertRigidTransform(readMatrix(rows, path)));
}

// fx, fy, cx, cy, the named extras and `coefficients` distortion values.
template <int N>
Eigen::Matrix<double, N, 1> readParameters(const json &camera, const std::string &path,
    std::initializer_list<const char *> extras, std::size_t coefficients) {
    // Values are stored in reading order, so the extras must be listed in the order in which the
    // model's parameter vector expects them.
    Eigen::Matrix<double, N, 1> p;
    int i = 0;
    for (const char *key : {"focalLengthX", "focalLengthY"}) {
        p[i] = requireNumber(camera, path, key);
        if (!(p[i] > 0)) throw JsonFieldError(fieldPath(path, key), "is not a positive focal length");
        ++i;
    }
    for (const char *key : {"principalPointX", "principalPointY"}) p[i++] = requireNumber(camera, path, key);
    for (const char *key : extras) p[i++] = requireNumber(camera, path, key);
    // With 0 coefficients the field is not looked at, so such a model accepts a camera with or
    // without it.
    if (coefficients > 0) {
        const std::string arrayPath = fieldPath(path, "distortionCoefficients");
        const json &array = requiredField(camera, path, "distortionCoefficients");
        if (!array.is_array()) arrayValue(array, arrayPath, coefficients); // names the wrong kind
        // The length must match exactly: five values for a model with four are refused, not cut
        // short.
        if (array.size() != coefficients) throw ArrayLengthError(arrayPath, array.size(), coefficients);
        for (std::size_t c = 0; c < coefficients; ++c) p[i++] = numberValue(array[c], fieldPath(arrayPath, c));
    }
    // Catches a call whose N disagrees with its lists: 4 + extras + coefficients must equal N, as
    // in 4 + 2 + 0 = 6 for doublesphere and 4 + 0 + 18 = 22 for kannala-brandt18.
    CAMCALIB_ASSERT(i == N);
    return p;
}

// Used for the models whose parameters are read with 0 coefficients; reading goes on after the
// warning.
void warnIgnoredCoefficients(const json &camera, const char *model) {
    if (camera.contains("distortionCoefficients")) {
        std::fprintf(stderr, "Kelvaro WARN: %s model distortion coefficients will be ignored.\n", model);
    }
}

// The names accepted here are a set of their own, matched exactly. The double sphere model is
// "doublesphere" here but "ds" in GenericCamera::createFromName, and the alias table of
// parseCameraType is not consulted.
GenericCamera readCamera(const json &camera, const std::string &path) {
    const std::string model = stringValue(requiredField(camera, path, "model"), fieldPath(path, "model"));
    GenericCamera out;
    if (model == "pinhole") {
        warnIgnoredCoefficients(camera, "Pinhole");
        out.model = PinholeCamera<double>(readParameters<4>(camera, path, {}, 0));
    } else if (model == "doublesphere") {
        warnIgnoredCoefficients(camera, "Doublesphere");
        out.model = DoubleSphereCamera<double>(readParameters<6>(camera, path, {"xi", "alpha"}, 0));
    } else if (model == "kannala-brandt4") {
        out.model = KannalaBrandtCamera4<double>(readParameters<8>(camera, path, {}, 4));
    } else if (model == "kannala-brandt18") {
        out.model = KannalaBrandtCamera18<double>(readParameters<22>(camera, path, {}, 18));
    } else if (model == "pinhole-radtan8" || model == "brown-conrady") {
        PinholeRadtan8Camera<double> radtan(readParameters<12>(camera, path, {}, 8));
        // Computed from the object once it holds its coefficients, and set before the copy into
        // out.model, which would otherwise carry the value left by the constructor.
        radtan.setRpmax(radtan.computeRpmax());
        out.model = radtan;
    } else {
        throw UnknownModelError(fieldPath(path, "model"), model);
    }
    return out;
}

// The first `n` numbers of `section`'s array `key` into `target`, when the
// section has the key.
template <typename Vector>
void readArray(const json &section, const std::string &path, const char *key, Vector &target, std::size_t n) {
    // An absent key leaves the target as it was, so defaults set beforehand survive, such as the
    // noise values from the JsonlVioDataset constructor.
    const json *found = optionalField(section, path, key);
    if (!found) return;
    const std::string arrayPath = fieldPath(path, key);
    arrayValue(*found, arrayPath, n, true);
    for (std::size_t i = 0; i < n; ++i) target[Eigen::Index(i)] = numberValue((*found)[i], fieldPath(arrayPath, i));
}

// Fills the calibration in place. Cameras are read first because the fallback for T_i_o below
// needs their transforms. An error part way leaves what was already stored.
void readDocument(const json &root, const std::string &path, Calibration<double> &calibration) {
    if (const json *cameras = optionalField(root, "", "cameras")) {
        if (!cameras->is_array()) arrayValue(*cameras, "cameras", 0, true);
        for (std::size_t k = 0; k < cameras->size(); ++k) {
            const json &camera = (*cameras)[k];
            const std::string cameraPath = fieldPath("cameras", k);
            if (const json *imuToCamera = optionalField(camera, cameraPath, "imuToCamera")) {
                calibration.T_i_c.push_back(inverseTransform(*imuToCamera, fieldPath(cameraPath, "imuToCamera")));
            }
            calibration.intrinsics.push_back(readCamera(camera, cameraPath));
            if (const json *vignette = optionalField(camera, cameraPath, "vignette")) {
                const std::string vignettePath = fieldPath(cameraPath, "vignette");
                arrayValue(*vignette, vignettePath, 0, true);
                RdSpline<1, 4, double> spline(VIGNETTE_KNOT_SPACING_NS, 0);
                for (std::size_t i = 0; i < vignette->size(); ++i) {
                    // Each number becomes one knot, in file order.
                    spline.knotsPushBack(Eigen::Matrix<double, 1, 1>(numberValue((*vignette)[i], fieldPath(vignettePath, i))));
                }
                calibration.vignette.push_back(spline);
            }
        }
    }

    // An explicit imuToOutput wins. Without it the output frame is that of the first camera that
    // gave an imuToCamera; with neither there is nothing to derive it from, and reading fails.
    if (const json *output = optionalField(root, "", "imuToOutput")) {
        calibration.T_i_o = inverseTransform(*output, "imuToOutput");
    } else if (!calibration.T_i_c.empty()) {
        calibration.T_i_o = calibration.T_i_c.front();
    } else {
        // This is no JsonFieldError, so the handlers in readBaseCalibration let it through
        // unchanged; that is why the message names the file itself.
        throw std::out_of_range("base calibration " + path
            + ": no field `imuToOutput` and no camera with the field `imuToCamera`");
    }

    if (const json *gyroscope = optionalField(root, "", "gyroscope")) {
        if (const json *rate = optionalField(*gyroscope, "gyroscope", "updateRate")) {
            calibration.imu_update_rate = numberValue(*rate, "gyroscope.updateRate");
            if (!(calibration.imu_update_rate > 0)) throw JsonFieldError("gyroscope.updateRate", "is not a positive rate");
        }
        // Twelve numbers here, nine for the accelerometer below. readArray writes by index, so the
        // count must not exceed the target's size.
        readArray(*gyroscope, "gyroscope", "calibrationBias", calibration.calib_gyro_bias.param, 12);
        readArray(*gyroscope, "gyroscope", "biasStd", calibration.gyro_bias_std, 3);
        readArray(*gyroscope, "gyroscope", "noiseStd", calibration.gyro_noise_std, 3);
    }
    if (const json *accelerometer = optionalField(root, "", "accelerometer")) {
        readArray(*accelerometer, "accelerometer", "calibrationBias", calibration.calib_accel_bias.param, 9);
        readArray(*accelerometer, "accelerometer", "biasStd", calibration.accel_bias_std, 3);
        readArray(*accelerometer, "accelerometer", "noiseStd", calibration.accel_noise_std, 3);
    }
}

} // namespace

// For a rotation R and translation t the inverse has rotation Rᵀ and translation -Rᵀt. With R a
// quarter turn about z and t = (1, 0, 0), the new translation is (0, 1, 0). The bottom row of m is
// not read; the result gets 0 0 0 1.
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &m) {
    const Eigen::Matrix3d rt = m.topLeftCorner<3, 3>().transpose();
    Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
    out.topLeftCorner<3, 3>() = rt;
    out.topRightCorner<3, 1>() = -rt * m.topRightCorner<3, 1>();
    return out;
}

void readBaseCalibration(const std::string &path, Calibration<double> &calibration) {
    // False here means only that the path is missing; a directory or special file makes
    // inputFileExists throw its own message. The check precedes the opening because opening a FIFO
    // for reading would wait for a writer.
    if (!inputFileExists(path, "Base calibration")) throwCalibrationError("Could not read base calibration: %s", path.c_str());
    std::ifstream file(path);
    if (!file.is_open()) throwCalibrationError("Could not read base calibration: %s", path.c_str());
    json root;
    try {
        root = json::parse(file);
    } catch (const json::parse_error &e) {
        // nlohmann counts lines from 1 in its own message; the byte offset is plain.
        throwCalibrationMessage(path + ": not valid JSON (at character " + std::to_string(e.byte) + ")");
    } catch (const json::out_of_range &) {
        // A number beyond a double (1e400): the library's message names no file.
        throwCalibrationMessage(path + ": not valid JSON (a number out of range)");
    }
    // The two derived errors need their handlers ahead of the one for JsonFieldError: handlers are
    // tried in order, and the base would catch them first, losing the lengths and the model name.
    try {
        readDocument(root, path, calibration);
    } catch (const ArrayLengthError &e) {
        throwCalibrationMessage(path + ": Array `" + e.field + "` length is " + std::to_string(e.length)
            + ", expected " + std::to_string(e.expected) + ".");
    } catch (const UnknownModelError &e) {
        throwCalibrationMessage(path + ": Unknown camera model: " + e.model + " (field `" + e.field + "`)");
    } catch (const JsonFieldError &e) {
        // Compares the literal problem text, so rewording it where the error is thrown would send
        // missing fields to the general message below.
        if (e.problem == "is missing") throwCalibrationMessage(path + ": Calibration is missing field `" + e.field + "`");
        throwFieldError(path, 0, e);
    }
}

} // namespace camcalib
