#ifndef KELVARO_SLAM_ICP_IMPL_HPP
#define KELVARO_SLAM_ICP_IMPL_HPP

// The ICP service's implementation, visible for its tests: cloud
// preparation (normals, down-sampling, cache, merged clouds) and the
// acceptance tests of a registration.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "slam/registration/icp.hpp"
#include "slam/registration/pointmatch/data_points_filters.hpp"
#include "slam/registration/pointmatch/icp_chain.hpp"

namespace kelvaro {
namespace odometry {
struct ParametersSlam;
}
namespace slam {

// Normals of a cloud from its points: the smallest principal axis of the
// `icpNormalsNeighbours` nearest points within `icpNormalsMaxDistance`,
// turned to face the sensor at the origin; zero where too few neighbours
// are found.
class NormalEstimator {
public:
    explicit NormalEstimator(const odometry::ParametersSlam &parameters);
    void estimate(pointmatch::DataPoints &cloud);

private:
    std::shared_ptr<pointmatch::DataPointsFilter> surfaceNormalFilter;
    std::shared_ptr<pointmatch::DataPointsFilter> observationDirectionFilter;
    std::shared_ptr<pointmatch::DataPointsFilter> orientNormalsFilter;
};

class ICPImpl : public ICP {
public:
    using DataPoints = pointmatch::DataPoints;

    ICPImpl(const odometry::Parameters &parameters, MapSearch *mapSearch);

    Result compute(const KeyFrame &first, const KeyFrame &second, const LinkStatistics &statistics, float minOverlap,
        float minEigenRatio, bool fourDof) override;
    Result refineVioTransform(Map &map, const KeyFrame &previous, const KeyFrame &current) override;
    Result refineLoopClosureTransform(
        Map &map, const KeyFrame &loop, const KeyFrame &current, const util::SE3 &currentPose) override;
    Result proximityDetection(Map &map, KeyFrame *&found, const KeyFrame &current) override;

    // Moves the cloud by the pose; false (cloud unchanged) when it cannot.
    bool applyTransformation(DataPoints &cloud, const util::SE3 &pose);
    // The keyframe's prepared cloud placed by pose; empty without a cloud.
    DataPoints keyFrameCloud(const KeyFrame &keyFrame, const util::SE3 &pose);
    // The keyframe and up to count - 1 linked predecessors, placed by pose.
    DataPoints historyCloud(const KeyFrame &keyFrame, const util::SE3 &pose, int count, Map *map);
    // The keyframe, up to ceil(count / 2) predecessors and followers.
    DataPoints neighbourhoodCloud(const KeyFrame &keyFrame, const util::SE3 &pose, Map &map, int count);
    DataPoints toDataPoints(const std::shared_ptr<util::PointCloud> &cloud);
    void downsample(DataPoints &cloud);
    static void appendCloud(DataPoints &target, const DataPoints &addition);

    // (accepted, correction moving the reading onto the reference).
    bool alignAndVerify(const DataPoints &reference, const DataPoints &reading, float minOverlap, float minEigenRatio,
        bool fourDof, const char *label, util::SE3 &correction);
    bool verifyRegistration(const DataPoints &reference, const DataPoints &reading, const util::SE3 &correction,
        float minOverlap, float minEigenRatio);
    // Share of the smaller cloud's points that keep a match.
    float overlapRatio(const DataPoints &reference, const DataPoints &reading, const util::SE3 &correction);
    // Smallest over largest eigenvalue of the translation block (last three
    // rows and columns) of a 6x6 covariance; NaN when not finite.
    static double translationEigenRatio(const Eigen::Matrix<double, 6, 6> &covariance);

    const odometry::ParametersSlam &parameters;
    MapSearch *mapSearch;
    pointmatch::IcpChain chain;
    std::map<std::int32_t, DataPoints> cloudCache;
    std::shared_ptr<pointmatch::DataPointsFilter> octreeFilter;
    std::shared_ptr<pointmatch::DataPointsFilter> spectralFilter;
    std::shared_ptr<pointmatch::Transformation> rigidTransformation;
    std::shared_ptr<pointmatch::ErrorMinimizer> minimizer4Dof;
    std::shared_ptr<pointmatch::ErrorMinimizer> minimizer6Dof;
    std::unique_ptr<NormalEstimator> normalEstimator;
    pointmatch::RemovePointsWithoutNormalsDataPointsFilter removeWithoutNormals;
    double lastProximityTime = 0; // seconds
    std::vector<std::int32_t> candidateIds;
    // Largest cache size (the map's keyframe limit; 0 = none).
    std::uint32_t cloudCacheCapacity = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
