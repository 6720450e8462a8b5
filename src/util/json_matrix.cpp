/*
 * Converts square matrices between JSON and Eigen and maps lidar model names to integer codes.
 * Both public readers go through one template that checks the shape and then each element, and
 * throws at the first problem, so a caller gets a complete matrix or none. The writer emits the
 * same row-by-row layout that the 4 x 4 reader takes.
 */
#include "util/json_matrix.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace kelvaro {
namespace util {
namespace {

template <int N>
Eigen::Matrix<double, N, N> readJsonMatrix(const nlohmann::json &json, const std::string &key) {
    // Tested first so that a wrong document type or a missing key gives this error rather than an
    // exception from the JSON library.
    if (!json.is_object() || !json.contains(key)) throwErrorf("Json has no key: %s", key.c_str());
    const nlohmann::json &rows = json.at(key);
    // The count is checked before the kind, so that null (0) and a flat list
    // of numbers report how many elements they really hold.
    if (rows.size() != static_cast<std::size_t>(N)) {
        throwErrorf("Expected %d rows in matrix `%s`, got %lu.", N, key.c_str(),
            static_cast<unsigned long>(rows.size()));
    }
    // An object with N members has passed the count check, so the kind must be tested before
    // indexing by position.
    if (!rows.is_array()) throwErrorf("Matrix `%s` is not an array of rows.", key.c_str());
    // Eigen leaves the entries uninitialised here; the loops write all N * N of them before the
    // return, since a bad element throws.
    Eigen::Matrix<double, N, N> matrix;
    for (int r = 0; r < N; ++r) {
        const nlohmann::json &row = rows[static_cast<std::size_t>(r)];
        if (row.size() != static_cast<std::size_t>(N)) {
            throwErrorf("Expected %d cols in row #%d of matrix `%s`, got %lu.", N, r, key.c_str(),
                static_cast<unsigned long>(row.size()));
        }
        if (!row.is_array()) {
            throwErrorf("Row #%d of matrix `%s` is not an array of numbers.", r, key.c_str());
        }
        for (int c = 0; c < N; ++c) {
            const nlohmann::json &element = row[static_cast<std::size_t>(c)];
            // Booleans, strings and null are rejected here; integers pass and are converted to
            // double below.
            if (!element.is_number()) {
                throwErrorf("Element (%d, %d) of matrix `%s` is not a number.", r, c, key.c_str());
            }
            const double value = element.get<double>();
            // A literal beyond the double range parses as infinity.
            if (!std::isfinite(value)) {
                throwErrorf("Element (%d, %d) of matrix `%s` is not finite.", r, c, key.c_str());
            }
            matrix(r, c) = value;
        }
    }
    return matrix;
}

} // namespace

Eigen::Matrix3d readJsonMatrix3d(const nlohmann::json &json, const std::string &key) {
    return readJsonMatrix<3>(json, key);
}

Eigen::Matrix4d readJsonMatrix4d(const nlohmann::json &json, const std::string &key) {
    return readJsonMatrix<4>(json, key);
}

// The code is the position in the array, so reordering or inserting names changes the codes that
// follow. Whole strings are compared: "RoboSense M1" returns 3 and never matches the longer entry
// at 4.
int parseLidarModel(const std::string &name) {
    static const char *const names[] = {
        "Livox MID-70",
        "Ouster OS0-64",
        "Hesai PandarXT-32",
        "RoboSense M1",
        "RoboSense M1 XYZIRT",
    };
    for (int code = 0; code < static_cast<int>(sizeof(names) / sizeof(names[0])); ++code) {
        if (name == names[code]) return code;
    }
    throwErrorf("Unknown lidar model `%s`.", name.c_str());
}

nlohmann::json matrix4dToJson(const Eigen::Matrix4d &matrix) {
    nlohmann::json rows = nlohmann::json::array();
    // Indexing by (r, c) makes the outer array hold rows whatever Eigen's storage order is.
    for (int r = 0; r < 4; ++r) {
        nlohmann::json row = nlohmann::json::array();
        for (int c = 0; c < 4; ++c) row.push_back(matrix(r, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace util
} // namespace kelvaro
