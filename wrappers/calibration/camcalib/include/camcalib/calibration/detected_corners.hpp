#ifndef CAMCALIB_CALIBRATION_DETECTED_CORNERS_HPP
#define CAMCALIB_CALIBRATION_DETECTED_CORNERS_HPP

// The corners found in one image of one camera, and the key that names the
// image: the records every step after corner detection works with.

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

namespace camcalib {

// One image of one camera.
struct FrameCameraKey {
    int64_t timestamp_ns = 0;  // the dataset's frame time
    uint64_t camera_index = 0; // camera of the dataset, from 0

    bool operator==(const FrameCameraKey &o) const {
        return timestamp_ns == o.timestamp_ns && camera_index == o.camera_index;
    }
    bool operator!=(const FrameCameraKey &o) const { return !(*this == o); }
    // By time, then camera.
    bool operator<(const FrameCameraKey &o) const {
        return timestamp_ns != o.timestamp_ns ? timestamp_ns < o.timestamp_ns : camera_index < o.camera_index;
    }
};

// 64-bit FNV-1a of each field's eight bytes, combined as a hash-combine.
struct FrameCameraKeyHash {
    static uint64_t fnv1a(uint64_t value) {
        uint64_t hash = 0xcbf29ce484222325ull;
        for (int i = 0; i < 8; ++i) {
            hash ^= (value >> (8 * i)) & 0xffu;
            hash *= 0x100000001b3ull;
        }
        return hash;
    }
    std::size_t operator()(const FrameCameraKey &key) const {
        uint64_t timestamp;
        std::memcpy(&timestamp, &key.timestamp_ns, sizeof(timestamp));
        uint64_t seed = fnv1a(timestamp) + 0x9e3779b97f4a7c15ull;
        seed ^= fnv1a(key.camera_index) + 0x9e3779b97f4a7c15ull + (seed << 12) + (seed >> 4);
        return static_cast<std::size_t>(seed);
    }
};

// One detector result; the three lists are parallel, in detection order.
struct DetectedCorners {
    std::vector<Eigen::Vector2d> corners; // pixels
    std::vector<int32_t> corner_ids;      // index into the pattern's corner positions
    std::vector<double> corner_radii;     // the detector's refinement radius, pixels

    void clear() {
        corners.clear();
        corner_ids.clear();
        corner_radii.clear();
    }
    bool operator==(const DetectedCorners &o) const {
        return corners == o.corners && corner_ids == o.corner_ids && corner_radii == o.corner_radii;
    }
};

using CornerMap = std::unordered_map<FrameCameraKey, DetectedCorners, FrameCameraKeyHash>;

} // namespace camcalib

#endif
