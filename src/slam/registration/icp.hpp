#ifndef KELVARO_SLAM_ICP_HPP
#define KELVARO_SLAM_ICP_HPP

// Point-cloud registration between keyframes for SLAM: refines the relative
// pose of consecutive keyframes, confirms loop closures, finds loops from
// geometry alone, and registers two given keyframes (multiway registration).
// Clouds are registered in the map frame; a registration is accepted only
// when enough of the smaller cloud overlaps the other and the translation
// covariance is well conditioned (eigenvalue ratio).
//
// Threads: one thread per instance (it caches prepared clouds).

#include <cstdint>
#include <memory>

#include "slam/map/icp_result.hpp"
#include "slam/map/map_records.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
struct ParametersSlam;
}
namespace util {
struct PointCloud;
}
namespace slam {

class Map;
class MapSearch;

class ICP {
public:
    using Result = IcpResult;

    virtual ~ICP() = default;

    // Registers second's cloud onto first's, both placed by their map poses.
    virtual Result compute(const KeyFrame &first, const KeyFrame &second, const LinkStatistics &statistics,
        float minOverlap, float minEigenRatio, bool fourDof) = 0;
    // current against previous and its predecessors (`icpVioNeighbourKeyframes`
    // in all); success false without a link between them.
    virtual Result refineVioTransform(Map &map, const KeyFrame &previous, const KeyFrame &current) = 0;
    // current's history placed by currentPose against loop's neighbourhood.
    virtual Result refineLoopClosureTransform(
        Map &map, const KeyFrame &loop, const KeyFrame &current, const util::SE3 &currentPose) = 0;
    // The nearest older keyframe within `icpProximityRadius` whose
    // neighbourhood registers with current's history; at most one attempt
    // per `proximityDetectionInterval` seconds after an accepted one. found
    // is written whenever a search ran (null when no candidate).
    virtual Result proximityDetection(Map &map, KeyFrame *&found, const KeyFrame &current) = 0;
};

// Refuses an ICP or multiway setting that no registration could use
// ("Kelvaro error: <key> must ..., got <value>"); makeIcp calls it first.
void checkIcpParameters(const odometry::ParametersSlam &parameters);

// The parameters must outlive the instance; so must mapSearch (not owned).
// A cloud without the normals that point-to-plane or the angle filter need
// gets them from its points; hostile clouds (non-finite or implausibly far
// points) raise std::runtime_error "Kelvaro error: ..." from the operations.
std::unique_ptr<ICP> makeIcp(const odometry::Parameters &parameters, MapSearch *mapSearch);

// Whether the registrations use the clouds' normals (point-to-plane or the
// angle filter, unless the spectral decomposition gives its own).
bool registrationNeedsNormals(const odometry::ParametersSlam &parameters);

// Gives a cloud normals from its points (as the registration estimates
// them: `icpNormalsNeighbours`, `icpNormalsMaxDistance`, facing the sensor
// at the origin); points with too few neighbours for one leave the cloud
// with their colours, and the centroid is recomputed. Throws as the
// operations do for a hostile cloud.
void estimateCloudNormals(util::PointCloud &cloud, const odometry::ParametersSlam &parameters);

} // namespace slam
} // namespace kelvaro

#endif
