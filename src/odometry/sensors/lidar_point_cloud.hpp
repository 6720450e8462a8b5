#ifndef KELVARO_ODOMETRY_SENSORS_LIDAR_POINT_CLOUD_HPP
#define KELVARO_ODOMETRY_SENSORS_LIDAR_POINT_CLOUD_HPP

// One lidar scan turned into a keyframe point cloud: points filtered by range
// and an optional exclusion sector, optionally given normals from their scan
// grid neighbours, and moved with the pose at each point's own time
// (interpolated along the pose trail) into the keyframe camera's frame.

#include <vector>

#include <Eigen/Core>

namespace kelvaro {

struct PointCloudData;

namespace util {
struct LidarSample;
}
namespace odometry {

struct LidarCalibration;
struct Parameters;
class VioAdapter;

// The lidar model whose scans are a 32-ring grid (ring-fastest storage).
constexpr int HESAI_LIDAR_MODEL = 2;
constexpr int HESAI_RING_COUNT = 32;
constexpr int HESAI_COLUMN_COUNT = 2000;

// One accepted point, in the lidar frame.
struct LidarWorkRecord {
    float x = 0, y = 0, z = 0;
    double time = 0;
    float intensity = 0;
    float nx = 0, ny = 0, nz = 0; // zero when normals are off
};

// Clears `cloud` and fills it. worldToCamera maps world coordinates into the
// keyframe camera. `workList` is the caller's scratch, reused between scans.
// Throws "Point cloud normal computation only supported for HESAI lidar."
// for normals on another model.
void buildLidarPointCloud(
    const util::LidarSample &sample,
    const Eigen::Matrix4d &worldToCamera,
    PointCloudData &cloud,
    const LidarCalibration &calibration,
    const VioAdapter &adapter,
    const Parameters &parameters,
    std::vector<LidarWorkRecord> &workList);

// Unit normal of the plane through `neighbours` (the point itself included),
// turned to face the sensor; false with fewer than five points.
bool computeLidarNormal(
    const Eigen::Vector3f &point, const std::vector<Eigen::Vector3f> &neighbours, Eigen::Vector3f &normal);

} // namespace odometry
} // namespace kelvaro

#endif
