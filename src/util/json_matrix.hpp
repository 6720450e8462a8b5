#ifndef KELVARO_UTIL_JSON_MATRIX_HPP
#define KELVARO_UTIL_JSON_MATRIX_HPP

#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

namespace kelvaro {
namespace util {

// The square matrix stored under `key` of a JSON object as an array of rows,
// each an array of numbers: element c of row r is entry (r, c). Integers are
// accepted. Missing keys, wrong row or column counts, non-array rows,
// non-numbers and non-finite values throw "Kelvaro error: ..." texts.
Eigen::Matrix3d readJsonMatrix3d(const nlohmann::json &json, const std::string &key);
Eigen::Matrix4d readJsonMatrix4d(const nlohmann::json &json, const std::string &key);

// The inverse of readJsonMatrix4d: an array of four rows of four numbers.
nlohmann::json matrix4dToJson(const Eigen::Matrix4d &matrix);

// Lidar model code of an exact, case-sensitive model name:
// "Livox MID-70" 0, "Ouster OS0-64" 1, "Hesai PandarXT-32" 2,
// "RoboSense M1" 3, "RoboSense M1 XYZIRT" 4.
int parseLidarModel(const std::string &name);

} // namespace util
} // namespace kelvaro

#endif
