#ifndef CAMCALIB_CALIBRATION_CALIBRATION_CACHE_HPP
#define CAMCALIB_CALIBRATION_CALIBRATION_CACHE_HPP

// The two cache files of the camera calibration, so that a second run on a
// dataset skips corner detection and the initial pose estimation:
// "detected_corners.cereal" holds the accepted, then the rejected corner map;
// "init_poses.cereal" the initial-pose map in key order.
//
// Layout (cereal binary archive: no header, little-endian values, every
// count an unsigned 64-bit integer): a map is its entry count, then per entry
// the key (timestamp_ns int64, camera_index uint64) and the value. A corner
// record is three lists (count, then elements): corners (x, y doubles),
// corner_ids (int32), corner_radii (doubles). A pose record is the
// translation (x, y, z), the rotation quaternion (x, y, z, w), inlier_count
// (uint64) and reprojected_points (count, then x, y doubles).

#include <cstdint>
#include <istream>
#include <string>

#include <cereal/archives/binary.hpp>

#include "camcalib/calibration/calibration_pattern.hpp"
#include "camcalib/calibration/detected_corners.hpp"
#include "camcalib/calibration/initial_camera_pose.hpp"

namespace camcalib {

// A cache file being read: the archive and the bytes still unread, against
// which every count is checked before anything is allocated.
class CacheInput {
public:
    // `size`: the bytes the stream holds from its current position.
    CacheInput(std::istream &stream, uint64_t size) : archive(stream), left(size) {}

    // Reads raw bytes; fails with the archive's error when the stream ends
    // early ("Failed to read n bytes from input stream! Read m").
    void read(void *data, uint64_t bytes);
    // A count of elements of `elementBytes` each that must fit in the rest.
    uint64_t readCount(uint64_t elementBytes);
    uint64_t bytesLeft() const { return left; }

private:
    cereal::BinaryInputArchive archive;
    uint64_t left;
};

void writeCornerMapCache(cereal::BinaryOutputArchive &archive, const CornerMap &corners);
// Fields of one pose record; the caller writes the count and the keys.
void writeInitialPoseRecord(cereal::BinaryOutputArchive &archive, const InitialCameraPose &record);
// The whole initial-pose map (count, then key and record per entry).
void writeInitialPoseMapCache(cereal::BinaryOutputArchive &archive, const InitialPoseMap &poses);

// Empty the map, then read one map; of two entries with one key the first
// stays. A short or damaged file ends the read with a cereal::Exception;
// the entries read before it stay in the map.
void readCornerMapCache(CacheInput &input, CornerMap &corners);
void readInitialPoseMapCache(CacheInput &input, InitialPoseMap &poses);

// The files. Saving writes a temporary file next to `path` and renames it,
// so a failed write never leaves a truncated cache; it fails with "Could
// not write %s".
//
// Loading returns false when `path` does not open (then the data is to be
// computed). A damaged file, or one that does not fit the current run (a
// corner id the pattern does not have, a camera the dataset does not have,
// corner lists of different lengths, non-finite values), fails under the
// calibration convention with a message naming the file and saying to
// delete it; the maps are then left empty.
void saveCornerCache(const std::string &path, const CornerMap &detected, const CornerMap &rejected);
bool loadCornerCache(const std::string &path, const CalibrationPattern &pattern, std::size_t cameraCount,
    CornerMap &detected, CornerMap &rejected);
void saveInitialPoseCache(const std::string &path, const InitialPoseMap &poses);
bool loadInitialPoseCache(const std::string &path, const CalibrationPattern &pattern, std::size_t cameraCount,
    InitialPoseMap &poses);

} // namespace camcalib

#endif
