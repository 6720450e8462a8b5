/*
 * Selects points from one lidar scan and moves them into a camera frame, undoing the motion of the
 * device during the scan. The first pass walks the scan grid, drops unusable, out-of-range or
 * excluded points and, when asked, fits normals from grid neighbours. The survivors are sorted by
 * time, because the second pass walks the pose trail once from oldest to newest and shares one
 * interpolated pose among points close in time. Positions, normals and grey values are appended
 * together, so their indices match.
 */
#include "odometry/sensors/lidar_point_cloud.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "odometry/math/quaternion.hpp"
#include "odometry/sensors/point_cloud_handler.hpp"
#include "odometry/sync/output.hpp"
#include "odometry/visual/ekf_vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/lidar_sample.hpp"

namespace kelvaro {
namespace odometry {

namespace {

constexpr double PI = 3.14159265358979323846;
// Points closer in time than this share one interpolated pose.
constexpr double BUCKET_SECONDS = 0.0005;
// Half a bucket, so the shared pose sits in the middle: a bucket opened at 10.0000 s takes points
// up to 10.0005 s and uses the pose at 10.00025 s.
constexpr double BUCKET_REFERENCE_OFFSET = 0.00025;
constexpr std::size_t MIN_NORMAL_POINTS = 5;

using LidarSample = util::LidarSample;

// A horizontal sector around the lidar whose points are dropped. Keeping a unit direction and the
// cosine of the half width lets a point be tested with one dot product, with no angle wrap-around
// to handle.
struct ExclusionZone {
    bool active = false;
    float centreX = 0, centreY = 0; // unit direction of the sector's centre
    float halfWidthCosine = 0;
    float radiusSquared = 0;

    bool excludes(const LidarSample::Point &p, float d2) const;
};

// Non-finite values must go before the later steps: a NaN time would break the sort order, and a
// NaN intensity has no defined conversion to a byte.
bool pointIsUsable(const util::LidarSample::Point &p) {
    return p.valid && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(p.time)
        && std::isfinite(p.intensity);
}

bool ExclusionZone::excludes(const util::LidarSample::Point &p, float d2) const {
    if (!active || d2 > radiusSquared) return false;
    float dx = p.x, dy = p.y;
    const float norm = std::sqrt(dx * dx + dy * dy);
    if (norm > 0) {
        dx /= norm;
        dy /= norm;
    }
    return dx * centreX + dy * centreY > halfWidthCosine;
}

// The values are start azimuth, end azimuth and radius, with angles in degrees; fewer than three
// give an inactive zone.
ExclusionZone makeExclusionZone(const std::vector<double> &values) {
    ExclusionZone zone;
    if (values.size() < 3) return zone;
    const float a = static_cast<float>(values[0]);
    float b = static_cast<float>(values[1]);
    // Unwraps a sector that crosses zero: 350 to 10 becomes 350 to 370, with centre 360 (wrapped
    // to 0) and half width 10. Without this the centre would be 180.
    if (a > b) b += 360.0f;
    const double centre = std::fmod((a + b) * 0.5, 360.0) * PI / 180.0;
    zone.active = true;
    zone.centreX = static_cast<float>(std::cos(centre));
    zone.centreY = static_cast<float>(std::sin(centre));
    zone.halfWidthCosine = static_cast<float>(std::cos((b - a) * 0.5 * PI / 180.0));
    const float radius = static_cast<float>(values[2]);
    zone.radiusSquared = radius * radius;
    return zone;
}

} // namespace

// Least-squares plane fit: the scatter matrix's eigenvector with the smallest eigenvalue is the
// direction in which the neighbours spread least. The matrix is not divided by the count, since
// scaling leaves eigenvectors unchanged. normal may already be overwritten when false is returned,
// so use it only on true.
bool computeLidarNormal(
    const Eigen::Vector3f &point, const std::vector<Eigen::Vector3f> &neighbours, Eigen::Vector3f &normal) {
    if (neighbours.size() < MIN_NORMAL_POINTS) return false;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const Eigen::Vector3f &n : neighbours) mean += n;
    mean /= static_cast<float>(neighbours.size());
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const Eigen::Vector3f &n : neighbours) {
        const Eigen::Vector3f d = n - mean;
        scatter += d * d.transpose();
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter);
    if (solver.info() != Eigen::Success) return false;
    // Eigenvalues come in increasing order: column 0 is the plane normal.
    normal = solver.eigenvectors().col(0);
    if (!normal.allFinite()) return false;
    // The lidar is the origin here, so a positive dot product means the normal points away from
    // it: point (0, 0, 5) with normal (0, 0, 1) gives 5 and flips to (0, 0, -1).
    if (point.dot(normal) > 0) normal = -normal;
    const float length = normal.norm();
    if (length > 0) normal /= length;
    return true;
}

void buildLidarPointCloud(
    const util::LidarSample &sample,
    const Eigen::Matrix4d &worldToCamera,
    PointCloudData &cloud,
    const LidarCalibration &calibration,
    const VioAdapter &adapter,
    const Parameters &parameters,
    std::vector<LidarWorkRecord> &workList)
{
    const ParametersTracker &tp = parameters.tracker;
    const ParametersMain &op = parameters.odometry;
    const bool normals = tp.computePointCloudNormals;
    const bool hesai = sample.model == HESAI_LIDAR_MODEL;
    if (normals && !hesai) util::throwError("Point cloud normal computation only supported for HESAI lidar.");

    const ExclusionZone zone = makeExclusionZone(op.lidarAzimuthSector);
    cloud.clear();
    workList.clear();
    const Eigen::Matrix4d lidarToImu = calibration.imuToLidar.inverse();
    // Inverting a singular matrix yields infinities or NaN, which would otherwise spread to the
    // transformed points.
    if (!lidarToImu.allFinite()) util::throwError("The `imuToLidar` matrix cannot be inverted.");

    const std::vector<LidarSample::Point> &points = sample.points;
    const std::size_t pointCount = points.size();
    const int rings = hesai ? HESAI_RING_COUNT : 1;
    // Other models are treated as a single ring with one column per point, so the stride then
    // thins the points in storage order.
    const std::size_t columns = hesai ? HESAI_COLUMN_COUNT : pointCount;
    // A stride of 0 would never advance; it means every column.
    const std::size_t stride = std::max<std::size_t>(1, op.lidarPointStride);
    const float maxRange = tp.pointCloudMaxDistance;
    const float minRange = tp.pointCloudMinDistance;
    const int radius = tp.pointCloudNormalRadius;
    const float neighbourDistance = tp.pointCloudNormalMaxDistance;

    // The work list never holds more than the grid cells visited that exist
    // in the scan, whatever the scan claims.
    const std::size_t visited = static_cast<std::size_t>(rings) * ((columns + stride - 1) / stride);
    workList.reserve(std::min(visited, pointCount));

    std::vector<Eigen::Vector3f> neighbours;
    for (int ring = 0; ring < rings; ++ring) {
        for (std::size_t column = 0; column < columns; column += stride) {
            const std::size_t index = column * static_cast<std::size_t>(rings) + static_cast<std::size_t>(ring);
            if (index >= pointCount) continue;
            const LidarSample::Point &p = points[index];
            if (!pointIsUsable(p)) continue;
            const float d2 = p.x * p.x + p.y * p.y + p.z * p.z;
            // A limit of zero or less switches its check off.
            if (maxRange > 0 && d2 > maxRange * maxRange) continue;
            if (minRange > 0 && d2 < minRange * minRange) continue;
            if (zone.excludes(p, d2)) continue;

            LidarWorkRecord record;
            record.x = p.x;
            record.y = p.y;
            record.z = p.z;
            record.time = p.time;
            record.intensity = p.intensity;
            if (normals) {
                const Eigen::Vector3f centre(p.x, p.y, p.z);
                neighbours.clear();
                neighbours.push_back(centre);
                for (int j = -radius; j <= radius; ++j) {
                    for (int i = -radius; i <= radius; ++i) {
                        if ((i == 0 && j == 0) || i * i + j * j > radius * radius) continue;
                        const int r = ring + j;
                        // Neighbours are spaced by the same stride as the visited columns: radius
                        // 2 and stride 4 around column 100 reach columns 92 to 108. Columns do not
                        // wrap from last to first.
                        const long long c = static_cast<long long>(column) + static_cast<long long>(i) * stride;
                        if (r < 0 || r >= HESAI_RING_COUNT || c < 0 || c >= HESAI_COLUMN_COUNT) continue;
                        const std::size_t k = static_cast<std::size_t>(c) * HESAI_RING_COUNT + r;
                        // Neighbours skip the range and exclusion checks, so points left out of
                        // the cloud can still shape a normal.
                        if (k >= pointCount || !pointIsUsable(points[k])) continue;
                        const Eigen::Vector3f q(points[k].x, points[k].y, points[k].z);
                        if ((q - centre).squaredNorm() < neighbourDistance * neighbourDistance) neighbours.push_back(q);
                    }
                }
                Eigen::Vector3f normal;
                if (!computeLidarNormal(centre, neighbours, normal)) continue;
                record.nx = normal.x();
                record.ny = normal.y();
                record.nz = normal.z();
            }
            workList.push_back(record);
        }
    }

    // The grid is walked ring by ring, which need not follow time, while the pose search below
    // only moves forward.
    std::stable_sort(workList.begin(), workList.end(),
        [](const LidarWorkRecord &a, const LidarWorkRecord &b) { return a.time < b.time; });

    // Time compensation: one interpolated pose per bucket of close times.
    const int trailCount = adapter.trailSize();
    if (trailCount <= 0) return;
    // Trail index 0 is the newest entry and larger ones are older; -1 is the current pose, ahead
    // of the trail. i0 and i1 bracket a time starting from the oldest end, so a trail of one entry
    // starts with 0 and -1.
    int i0 = trailCount - 1;
    int i1 = i0 - 1;
    double t0 = adapter.time(i0), t1 = adapter.time(i1);
    double bucketTime = -std::numeric_limits<double>::infinity();
    double reference = 0.0;
    bool bucketUsable = false;
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    const bool grey = op.lidarIntensityAsGray;
    cloud.positions.reserve(workList.size());
    if (normals) cloud.normals.reserve(workList.size());
    if (grey) {
        cloud.colorChannels = 1;
        cloud.colors.reserve(workList.size());
    }
    for (const LidarWorkRecord &w : workList) {
        if (w.time - bucketTime > BUCKET_SECONDS) {
            bucketTime = w.time;
            reference = w.time + BUCKET_REFERENCE_OFFSET;
            bucketUsable = false;
            // No pose is old enough for this bucket; it stays unusable and its remaining points
            // are skipped below.
            if (reference < t0) continue;
            bool pastNewest = false;
            while (reference > t1) {
                if (i1 - 1 < -1) {
                    pastNewest = true;
                    break;
                }
                i0 = i0 - 1;
                i1 = i0 - 1;
                t0 = adapter.time(i0);
                t1 = adapter.time(i1);
            }
            if (pastNewest) {
                util::warn("Lidar times past current pose time");
                // The points still to come are no earlier, so the pass ends; those already moved
                // stay in the cloud.
                break;
            }
            // Poses at 10.0 and 10.1 s with a reference of 10.025 s give 0.25. Equal pose times
            // would divide by zero, hence the fallback to the first pose.
            const double f = t1 > t0 ? (reference - t0) / (t1 - t0) : 0.0;
            const Eigen::Vector3d p0 = adapter.position(i0), p1 = adapter.position(i1);
            const Eigen::Vector3d position = p0 + f * (p1 - p0);
            const Eigen::Vector4d orientation =
                quaternionSlerp(adapter.orientation(i0), adapter.orientation(i1), f).normalized();
            // Read right to left: lidar to IMU, IMU to world at the bucket's time, world to
            // camera. Multiplying in double before the cast lets large world offsets cancel
            // without float rounding.
            m = (worldToCamera * poseToMatrix(position, orientation) * lidarToImu).cast<float>();
            bucketUsable = true;
        } else if (!bucketUsable) {
            continue;
        }
        cloud.positions.push_back(m.topLeftCorner<3, 3>() * Eigen::Vector3f(w.x, w.y, w.z) + m.block<3, 1>(0, 3));
        // Normals are directions, so they are rotated but not translated.
        if (normals) cloud.normals.push_back(m.topLeftCorner<3, 3>() * Eigen::Vector3f(w.nx, w.ny, w.nz));
        if (grey) cloud.colors.push_back(static_cast<std::uint8_t>(std::clamp(w.intensity, 0.0f, 255.0f)));
    }
    if (cloud.positions.empty()) {
        cloud.colorChannels = 0;
    } else {
        cloud.extra = {{0, 0, 0}};
    }
}

} // namespace odometry
} // namespace kelvaro
