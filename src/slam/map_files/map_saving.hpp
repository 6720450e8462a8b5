#ifndef KELVARO_SLAM_MAP_SAVING_HPP
#define KELVARO_SLAM_MAP_SAVING_HPP

// The SLAM map on disk: saving by path (the end of the path picks a point
// cloud export or the binary map file), loading a binary map, the point cloud
// exports (PCD, CSV, PLY text) and the keyframe trajectory as JSON lines.
//
// Exports put every keyframe cloud point into map coordinates with its
// keyframe's pose (p_map = R(q) p + t, in double precision); a sparse export,
// or one of a map whose keyframes hold no point, writes the map points.
// Clouds that lack the colours or normals another cloud of the export has
// write zeros for them.
//
// Every file is written under a temporary name next to it and renamed when
// complete, so a failed save leaves the former file as it was.
//
// Threads: none inside; the caller holds the map exclusively (the SLAM
// service loads in its constructor and saves in its destructor).

#include <cstdint>
#include <iosfwd>
#include <string>

#include <Eigen/Core>

#include "slam/map/map.hpp"

namespace kelvaro {
namespace slam {

enum class PointCloudFormat : int {
    pcd = 0,
    csv = 1,
    ply = 2,
};

// By the end of the path: ".csv", ".ply", ".pcd" export the clouds (the map
// points when the path ends ".sparse." and three more characters); "._"
// writes <base>.pcd and <base>.bin, the latter without clouds; anything else
// is the binary map with clouds. Throws "Kelvaro error: …" on every failure
// ("failed to open <path> for writing", "failed to write map"; "failed to
// write map to <path>: <record> ... is not a number" for a map holding a
// value that is not a number, which nothing is written for); an empty path
// is an internal-check error.
void saveMap(const Map &map, const std::string &path);

// What a session needs of a map it loads.
struct MapLoadRequirements {
    // The session's descriptor length in bytes (`slamDescriptorType`); 0: any.
    std::uint64_t descriptorLength = 0;
};

// Reads a binary map into `map` (emptied first) and checks it before anyone
// uses it: every observation in a camera the map holds, every loop closure
// between keyframes it holds, descriptors of the required length. Every
// failure names the file: "Kelvaro error: failed to open <path> for
// reading", or "Kelvaro error: failed to read map from <path>: <reason>"
// (the reader's own errors, readBinaryMap, become the reason); the map is
// then left empty.
void loadMap(Map &map, const std::string &path, bool skipVersionCheck,
    const MapLoadRequirements &requirements = MapLoadRequirements());

// Format 0 PCD, 1 CSV, 2 PLY; another fails with "Unkown text format!".
void exportPointCloud(const Map &map, const std::string &path, int format, bool sparse);

// The writers of exportPointCloud; false when the stream failed.
bool writeCsvPointCloud(const Map &map, bool sparse, std::ostream &out);
bool writePcdPointCloud(const Map &map, bool sparse, std::ostream &out);
bool writePlyPointCloud(const Map &map, bool sparse, std::ostream &out);

// One JSON line per keyframe, ascending id: "id", "orientation", "position"
// and "time" of the pose P * B * A^-1 (P the keyframe's map pose), with
// "loopClosureIds" and "loopClosureLinkColors" when the keyframe has loop
// closures. Raises nothing: a file that cannot be written, or a keyframe
// whose pose or time is not a number, is reported as one "Kelvaro ERROR: …"
// line naming the path.
void saveKeyFramePosesJsonl(
    const Map &map, const Eigen::Matrix4d &a, const Eigen::Matrix4d &b, const std::string &path);

} // namespace slam
} // namespace kelvaro

#endif
