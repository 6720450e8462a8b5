#ifndef KELVARO_SLAM_APRIL_TAG_MARKER_FILE_HPP
#define KELVARO_SLAM_APRIL_TAG_MARKER_FILE_HPP

// The AprilTag marker file (`aprilTagPath`): a JSON array of the tags placed
// at known poses in the user's world, each with "id", "size" (metres),
// "family" and "tagToWorld" (4 x 4 rows). The tag frame is centred on the
// tag, x to the right, y down the print, z into the tag.
//
// The file is outside input: every entry is checked (fields present and of
// their kind, ids unique and within 32 bits, sizes finite and above 0, a
// rigid transform with finite entries) and anything else fails with a
// "Kelvaro error: " message naming the file or the tag, never a crash. An
// empty array gives no marker; whether that is acceptable is the caller's.
//
// Threads: none; no state.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "util/se3.hpp"

namespace kelvaro {
namespace slam {

struct AprilTagMarker {
    std::int32_t id = 0;
    float size = 0; // metres, the tag's black border square
    std::string family;
    util::SE3 tagToWorld;
};

// Appends the file's markers to `markers` in file order; on failure the
// markers of the entries before the failing one stay appended.
void loadAprilTagMarkers(std::vector<AprilTagMarker> &markers, const std::string &path);

// The 4 x 4 matrix stored under `key` as four rows of four numbers. A
// missing key throws "Json has no key: <key>"; an outer or row count other
// than four the internal checks x:171131 and x:171132; a row that is not an
// array or an entry that is not a number "Json key <key> is not a 4x4 matrix
// of numbers".
Eigen::Matrix4d jsonMatrix4(const nlohmann::json &object, const std::string &key);

} // namespace slam
} // namespace kelvaro

#endif
