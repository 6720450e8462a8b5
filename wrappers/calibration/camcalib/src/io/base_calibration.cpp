// The base calibration reader.

#include "camcalib/io/base_calibration.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "camcalib/utils/assert.hpp"

namespace camcalib {
namespace {

using json = nlohmann::json;

constexpr int64_t VIGNETTE_KNOT_SPACING_NS = 50000000000;

void requireArrayLength(const json &camera, const char *key, std::size_t n) {
    const auto found = camera.find(key);
    if (found == camera.end()) throwCalibrationError("Calibration is missing field `%s`", key);
    if (!found->is_array()) throwCalibrationError("Calibration field `%s` is not an array", key);
    if (found->size() != n) throwCalibrationError("Array `%s` length is %zu, expected %zu.", key, found->size(), n);
}

double requireNumber(const json &camera, const char *key, int index) {
    const auto found = camera.find(key);
    if (found == camera.end()) throwCalibrationError("Calibration is missing field `%s`", key);
    const json &value = index >= 0 ? found->at(static_cast<std::size_t>(index)) : *found;
    return value.get<double>(); // a non-number fails with the library's type error
}

Eigen::Matrix4d readMatrix(const json &rows) {
    Eigen::Matrix4d m;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) m(i, j) = rows.at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(j)).get<double>();
    }
    return m;
}

// The rigid transform of the inverse of an IMU-to-X matrix, its rotation
// block made orthonormal (through a unit quaternion).
SE3d inverseTransform(const json &rows) { return SE3d(invertRigidTransform(readMatrix(rows))); }

// fx, fy, cx, cy, the named extras and `coefficients` distortion values.
template <int N>
Eigen::Matrix<double, N, 1> readParameters(const json &camera, std::initializer_list<const char *> extras,
    std::size_t coefficients) {
    if (coefficients > 0) requireArrayLength(camera, "distortionCoefficients", coefficients);
    Eigen::Matrix<double, N, 1> p;
    int i = 0;
    for (const char *key : {"focalLengthX", "focalLengthY", "principalPointX", "principalPointY"}) {
        p[i++] = requireNumber(camera, key, -1);
    }
    for (const char *key : extras) p[i++] = requireNumber(camera, key, -1);
    for (std::size_t c = 0; c < coefficients; ++c) {
        p[i++] = requireNumber(camera, "distortionCoefficients", static_cast<int>(c));
    }
    CAMCALIB_ASSERT(i == N);
    return p;
}

void warnIgnoredCoefficients(const json &camera, const char *model) {
    if (camera.contains("distortionCoefficients")) {
        std::fprintf(stderr, "Kelvaro WARN: %s model distortion coefficients will be ignored.\n", model);
    }
}

GenericCamera readCamera(const json &camera) {
    const auto modelMember = camera.find("model");
    if (modelMember == camera.end()) throwCalibrationError("Calibration is missing field `%s`", "model");
    const std::string model = modelMember->get<std::string>();
    GenericCamera out;
    if (model == "pinhole") {
        warnIgnoredCoefficients(camera, "Pinhole");
        out.model = PinholeCamera<double>(readParameters<4>(camera, {}, 0));
    } else if (model == "doublesphere") {
        warnIgnoredCoefficients(camera, "Doublesphere");
        out.model = DoubleSphereCamera<double>(readParameters<6>(camera, {"xi", "alpha"}, 0));
    } else if (model == "kannala-brandt4") {
        out.model = KannalaBrandtCamera4<double>(readParameters<8>(camera, {}, 4));
    } else if (model == "kannala-brandt18") {
        out.model = KannalaBrandtCamera18<double>(readParameters<22>(camera, {}, 18));
    } else if (model == "pinhole-radtan8" || model == "brown-conrady") {
        PinholeRadtan8Camera<double> radtan(readParameters<12>(camera, {}, 8));
        radtan.setRpmax(radtan.computeRpmax());
        out.model = radtan;
    } else {
        throwCalibrationError("Unknown camera model: %s", model.c_str());
    }
    return out;
}

// The first `n` numbers of `section`'s array `key` into `target`, when the
// section has the key.
template <typename Vector>
void readArray(const json &section, const char *sectionName, const char *key, Vector &target, std::size_t n) {
    const auto found = section.find(key);
    if (found == section.end()) return;
    if (!found->is_array()) throwCalibrationError("Calibration field `%s.%s` is not an array", sectionName, key);
    for (std::size_t i = 0; i < n; ++i) target[static_cast<Eigen::Index>(i)] = found->at(i).get<double>();
}

} // namespace

Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &m) {
    const Eigen::Matrix3d rt = m.topLeftCorner<3, 3>().transpose();
    Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
    out.topLeftCorner<3, 3>() = rt;
    out.topRightCorner<3, 1>() = -rt * m.topRightCorner<3, 1>();
    return out;
}

void readBaseCalibration(const std::string &path, Calibration<double> &calibration) {
    std::ifstream file(path);
    if (!file.is_open()) throwCalibrationError("Could not read base calibration: %s", path.c_str());
    const json root = json::parse(file);
    if (!root.is_object()) throwCalibrationError("Could not read base calibration: %s", path.c_str());

    if (const auto cameras = root.find("cameras"); cameras != root.end()) {
        for (const json &camera : *cameras) {
            if (camera.contains("imuToCamera")) calibration.T_i_c.push_back(inverseTransform(camera.at("imuToCamera")));
            calibration.intrinsics.push_back(readCamera(camera));
            if (const auto vignette = camera.find("vignette"); vignette != camera.end()) {
                if (!vignette->is_array()) throwCalibrationError("Calibration field `%s` is not an array", "vignette");
                RdSpline<1, 4, double> spline(VIGNETTE_KNOT_SPACING_NS, 0);
                for (const json &knot : *vignette) spline.knotsPushBack(Eigen::Matrix<double, 1, 1>(knot.get<double>()));
                calibration.vignette.push_back(spline);
            }
        }
    }

    if (const auto output = root.find("imuToOutput"); output != root.end()) {
        calibration.T_i_o = inverseTransform(*output);
    } else if (!calibration.T_i_c.empty()) {
        calibration.T_i_o = calibration.T_i_c.front();
    } else {
        throw std::out_of_range("base calibration " + path
            + ": no \"imuToOutput\" and no camera with \"imuToCamera\"");
    }

    if (const auto gyroscope = root.find("gyroscope"); gyroscope != root.end()) {
        if (const auto rate = gyroscope->find("updateRate"); rate != gyroscope->end()) {
            calibration.imu_update_rate = rate->get<double>();
        }
        readArray(*gyroscope, "gyroscope", "calibrationBias", calibration.calib_gyro_bias.param, 12);
        readArray(*gyroscope, "gyroscope", "biasStd", calibration.gyro_bias_std, 3);
        readArray(*gyroscope, "gyroscope", "noiseStd", calibration.gyro_noise_std, 3);
    }
    if (const auto accelerometer = root.find("accelerometer"); accelerometer != root.end()) {
        readArray(*accelerometer, "accelerometer", "calibrationBias", calibration.calib_accel_bias.param, 9);
        readArray(*accelerometer, "accelerometer", "biasStd", calibration.accel_bias_std, 3);
        readArray(*accelerometer, "accelerometer", "noiseStd", calibration.accel_noise_std, 3);
    }
}

} // namespace camcalib
