// Reading and checking the AprilTag marker file.

#include "slam/markers/april_tag_marker_file.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/file_util.hpp"

namespace kelvaro {
namespace slam {
namespace {

using json = nlohmann::json;

// Largest deviation from a rotation the file may carry (determinant and
// orthogonality), as hand-written matrices round their entries.
constexpr double kRotationTolerance = 0.001;

// Ids and sizes are numbers; a boolean counts as 0 or 1, as in the files
// other tools write.
bool isNumberOrBoolean(const json &value) {
    return value.is_number() || value.is_boolean();
}

double numberOf(const json &value) {
    return value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
}

std::int32_t readId(const json &value, const std::string &path) {
    if (!isNumberOrBoolean(value)) util::throwErrorf("An AprilTag in %s has an 'id' that is not a number", path.c_str());
    if (value.is_number_integer() && value.is_number_unsigned()) {
        const std::uint64_t id = value.get<std::uint64_t>();
        if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            util::throwErrorf("An AprilTag in %s has an 'id' outside 32 bits", path.c_str());
        }
        return static_cast<std::int32_t>(id);
    }
    if (value.is_number_integer()) {
        const std::int64_t id = value.get<std::int64_t>();
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
            util::throwErrorf("An AprilTag in %s has an 'id' outside 32 bits", path.c_str());
        }
        return static_cast<std::int32_t>(id);
    }
    // A fractional id is truncated toward zero; one beyond 32 bits (or not
    // finite) would make the conversion undefined.
    const double id = std::trunc(numberOf(value));
    if (!(id >= std::numeric_limits<std::int32_t>::min() && id <= std::numeric_limits<std::int32_t>::max())) {
        util::throwErrorf("An AprilTag in %s has an 'id' outside 32 bits", path.c_str());
    }
    return static_cast<std::int32_t>(id);
}

// Four rows of four numbers, checked before jsonMatrix4 reads them, whose
// own shape checks name neither the file nor the tag.
bool isFourByFour(const json &rows) {
    if (!rows.is_array() || rows.size() != 4) return false;
    for (const json &row : rows) {
        if (!row.is_array() || row.size() != 4) return false;
        for (const json &entry : row) {
            if (!entry.is_number()) return false;
        }
    }
    return true;
}

// Rigid: a rotation within the tolerance (a NaN fails every test) and the
// exact homogeneous bottom row.
bool isRigidTransform(const Eigen::Matrix4d &m) {
    if (!m.allFinite()) return false;
    const Eigen::Matrix3d R = m.topLeftCorner<3, 3>();
    if (!(std::abs(1.0 - R.determinant()) <= kRotationTolerance)) return false;
    if (!((R * R.transpose() - Eigen::Matrix3d::Identity()).norm() <= kRotationTolerance)) return false;
    return m(3, 0) == 0.0 && m(3, 1) == 0.0 && m(3, 2) == 0.0 && m(3, 3) == 1.0;
}

} // namespace

Eigen::Matrix4d jsonMatrix4(const json &object, const std::string &key) {
    if (!object.is_object() || !object.contains(key)) util::throwErrorf("Json has no key: %s", key.c_str());
    const json &rows = object.at(key);
    const auto notMatrix = [&] { util::throwErrorf("Json key %s is not a 4x4 matrix of numbers", key.c_str()); };
    // An object of four members has four entries too, in key order: only
    // arrays are rows.
    if (!rows.is_array()) notMatrix();
    KELVARO_ASSERT(rows.size() == 4, 171131);
    Eigen::Matrix4d m;
    for (std::size_t i = 0; i < 4; ++i) {
        const json &row = rows[i];
        if (!row.is_array()) notMatrix();
        KELVARO_ASSERT(row.size() == 4, 171132);
        for (std::size_t j = 0; j < 4; ++j) {
            if (!row[j].is_number()) notMatrix();
            m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j].get<double>();
        }
    }
    return m;
}

void loadAprilTagMarkers(std::vector<AprilTagMarker> &markers, const std::string &path) {
    if (path.find('\0') != std::string::npos) {
        util::throwErrorf("Cannot open file: %s (the path holds a NUL byte)", util::printablePath(path).c_str());
    }
    if (!util::fileReadable(path)) util::throwErrorf("Cannot open file: %s", path.c_str());
    const std::string text = util::readFile(path);
    if (!json::accept(text)) util::throwErrorf("Could not parse json file: %s", path.c_str());
    const json document = json::parse(text);
    if (!document.is_array()) util::throwErrorf("AprilTag file %s does not hold an array of tags", path.c_str());

    std::set<std::int32_t> ids;
    for (const json &element : document) {
        for (const char *field : {"id", "tagToWorld", "size", "family"}) {
            if (!element.is_object() || !element.contains(field)) {
                util::throwErrorf("An AprilTag in %s is missing field '%s'", path.c_str(), field);
            }
        }
        AprilTagMarker marker;
        marker.id = readId(element.at("id"), path);
        if (!isFourByFour(element.at("tagToWorld"))) {
            util::throwErrorf("AprilTag with id=%d in %s has a 'tagToWorld' that is not 4 rows of 4 numbers", marker.id,
                path.c_str());
        }
        const Eigen::Matrix4d tagToWorld = jsonMatrix4(element, "tagToWorld");
        if (!ids.insert(marker.id).second) {
            util::throwErrorf("AprilTag with id=%d is defined multiple times in %s", marker.id, path.c_str());
        }
        if (!isRigidTransform(tagToWorld)) {
            util::throwErrorf("AprilTag with id=%d has invalid invalid tagToWorld transformation matrix!", marker.id);
        }
        const json &size = element.at("size");
        if (!isNumberOrBoolean(size)) {
            util::throwErrorf("AprilTag with id=%d has a 'size' that is not a number", marker.id);
        }
        // The size scales the tag's pose; zero, negative or beyond float
        // range cannot be a printed tag.
        const double metres = numberOf(size);
        if (!(metres > 0 && metres <= std::numeric_limits<float>::max()) || !(static_cast<float>(metres) > 0)) {
            util::throwErrorf("AprilTag with id=%d has an invalid size %g", marker.id, metres);
        }
        marker.size = static_cast<float>(metres);
        const json &family = element.at("family");
        if (!family.is_string()) {
            util::throwErrorf("AprilTag with id=%d has a 'family' that is not a string", marker.id);
        }
        marker.family = family.get<std::string>();
        // An empty name would quietly mean the default family, and a name
        // cut at a NUL byte could read as a valid one.
        if (marker.family.empty()) {
            util::throwErrorf("AprilTag with id=%d in %s has an empty 'family'", marker.id, path.c_str());
        }
        for (const char c : marker.family) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                util::throwErrorf("AprilTag with id=%d in %s has a 'family' with a control character (byte %d)",
                    marker.id, path.c_str(), static_cast<int>(static_cast<unsigned char>(c)));
            }
        }
        marker.tagToWorld = util::SE3::fromMatrix(tagToWorld);
        markers.push_back(marker);
    }
}

} // namespace slam
} // namespace kelvaro
