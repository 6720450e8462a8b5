// Multiway registration: groups of keyframes registered pairwise, the
// accepted pairs closing loops for one map optimisation.

#include "slam/registration/multiway_registration.hpp"

#include <cmath>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/registration/icp.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_search.hpp"
#include "slam/map/map_slice.hpp"
#include "util/error.hpp"
#include "util/point_cloud.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Registers separate stretches of a map against each other and turns the accepted results into
// constraints for a pose optimisation. One call to registerAndOptimize cuts the keyframes into
// groups with merged clouds, registers pairs of groups into `edges`, copies the map into workMap
// with those edges added, solves there and copies the values back. The steps depend on their
// order, because edges, slice and workMap are members through which one step hands its result to
// the next. Since the solver works on workMap, a failed solve returns before any optimised value
// reaches the caller's map.
struct KeyFrameGroup {
    std::vector<KeyFrame *> keyFrames; // consecutive, ascending id
    std::shared_ptr<util::PointCloud> cloud; // first keyframe's frame
};

// The ICP settings of the registration: a group's cloud changes with every
// call (its keyframes move, later keyframes join it), so it is never kept
// under its first keyframe's id for the next call.
odometry::Parameters withoutCloudCache(const odometry::Parameters &parameters) {
    odometry::Parameters copy = parameters;
    copy.slam.icpCacheKeyframeClouds = false;
    return copy;
}

class MultiwayRegistrationImpl : public MultiwayRegistration {
public:
    explicit MultiwayRegistrationImpl(const odometry::Parameters &all)
        : parameters(all.slam), icpParameters(withoutCloudCache(all)), optimizer(makeMapOptimizer(all, 0)),
          mapSearch(MapSearch::create()), icp(makeIcp(icpParameters, mapSearch.get())),
          builder(makeMapSliceBuilder()), workMap(Map::create()) {}

    bool registerAndOptimize(Map &map) override {
        const std::vector<KeyFrameGroup> groups = buildGroups(map);
        // Two groups pass this test but still yield no edge, because findGroupEdges skips direct
        // neighbours. At least three groups are needed before a pair is tried.
        if (groups.size() < 2) return false;
        findGroupEdges(map, groups);
        if (edges.empty()) return false;
        prepareOptimization(map);
        // Only a numerical failure discards the solve. Values from any other status are applied to
        // the map.
        if (optimizer->optimize(*workMap, slice) == OptimizationStatus::NumericalFailure) return false;
        MapSlice::ApplyArgs args;
        args.source = workMap.get();
        args.target = &map;
        MapSlice::applyOptimizedValues(slice, args);
        return true;
    }

private:
    // Groups hold pointers to the map's own keyframes and live only for one registerAndOptimize
    // call. The group size must be at least 1, which makeMultiwayRegistration checks before it
    // constructs the object.
    std::vector<KeyFrameGroup> buildGroups(Map &map) const {
        const std::size_t n = map.keyFrameCount();
        const std::size_t size = parameters.multiwayRegistrationSegmentKeyframes;
        std::vector<KeyFrameGroup> groups;
        // Rounds up, so this is an upper bound. For 10 keyframes and size 4 it reserves 3, while
        // the loop makes two groups of 4 and 6: at i = 8 only 2 keyframes remain, so they join the
        // second group.
        groups.reserve((n + size - 1) / size);
        std::size_t i = 0;
        for (auto &entry : map.keyFrames()) {
            // The last group takes the remainder: a new one starts only when
            // a full group still follows.
            if (groups.empty() || (groups.back().keyFrames.size() >= size && n - i >= size)) groups.emplace_back();
            groups.back().keyFrames.push_back(&entry.second);
            ++i;
        }
        for (KeyFrameGroup &group : groups) buildGroupCloud(group);
        return groups;
    }

    // The group's clouds in its first keyframe's frame, placed by the
    // keyframes' current map poses: the links hold the odometry's motion,
    // which every earlier optimisation and registration has since corrected.
    static void buildGroupCloud(KeyFrameGroup &group) {
        auto cloud = std::make_shared<util::PointCloud>();
        const util::SE3 firstInverse = group.keyFrames.front()->pose.inverse();
        bool normals = true;
        for (const KeyFrame *member : group.keyFrames) {
            const KeyFrame &keyFrame = *member;
            // Takes a point from the member's frame through the map frame into the first
            // keyframe's frame. For the first keyframe itself this is the identity.
            const util::SE3 toFirst = firstInverse * keyFrame.pose;
            if (!keyFrame.pointCloud) continue;
            const Eigen::Matrix3f rotation = toFirst.rotationMatrix().cast<float>();
            for (const Eigen::Vector3f &p : keyFrame.pointCloud->points) {
                cloud->points.push_back(toFirst.transformPoint(p.cast<double>()).cast<float>());
            }
            // Once one member lacks a full set of normals the flag stays false, and later members
            // add points only. With clouds of 100 points and 100 normals, then 80 points and none,
            // the 100 collected normals are cleared after the loop.
            normals = normals && keyFrame.pointCloud->normals.size() == keyFrame.pointCloud->points.size();
            if (!normals) continue;
            // Normals are directions, so they are rotated but not translated.
            for (const Eigen::Vector3f &normal : keyFrame.pointCloud->normals) cloud->normals.push_back(rotation * normal);
        }
        // Normals for some points only would pair them with the wrong points:
        // without all of them the registration estimates its own.
        if (!normals) cloud->normals.clear();
        // Summed in double so that a large merged cloud does not lose precision. An empty cloud
        // gets a zero centroid instead of a division by zero, and registerGroupPair rejects it
        // before the centroid is used.
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3f &p : cloud->points) sum += p.cast<double>();
        cloud->centroid = cloud->points.empty() ? Eigen::Vector3f::Zero()
                                                : Eigen::Vector3f(sum.cast<float>() / static_cast<float>(cloud->points.size()));
        group.cloud = cloud;
    }

    void findGroupEdges(Map &map, const std::vector<KeyFrameGroup> &groups) {
        // The member survives between calls, so results of an earlier run must be dropped first.
        edges.clear();
        for (std::size_t i = 0; i < groups.size(); ++i) {
            // Starting at i + 2 leaves out adjacent groups. Five groups give the six pairs 0-2,
            // 0-3, 0-4, 1-3, 1-4 and 2-4.
            for (std::size_t k = i + 2; k < groups.size(); ++k) {
                LoopClosure edge;
                if (!registerGroupPair(map, groups[k], groups[i], edge)) continue;
                edge.from = static_cast<std::int32_t>(groups[k].keyFrames.front()->id);
                edge.to = static_cast<std::int32_t>(groups[i].keyFrames.front()->id);
                edge.weight = 1.0;
                edges.push_back(edge);
            }
        }
    }

    // Fills only the edge's relative pose and statistics, and only on success; findGroupEdges sets
    // the ids and the weight. The cheap tests come first so that distant or empty groups never
    // reach the ICP.
    bool registerGroupPair(Map &map, const KeyFrameGroup &later, const KeyFrameGroup &earlier, LoopClosure &edge) {
        if (!later.cloud || !earlier.cloud || later.cloud->points.empty() || earlier.cloud->points.empty()) return false;
        const KeyFrame &first1 = *earlier.keyFrames.front();
        const KeyFrame &first2 = *later.keyFrames.front();
        const Eigen::Vector3d reference1 = first1.pose.transformPoint(earlier.cloud->centroid.cast<double>());
        const Eigen::Vector3d reference2 = first2.pose.transformPoint(later.cloud->centroid.cast<double>());
        const double limit = parameters.multiwayRegistrationMaxDistance;
        // Compares squared lengths to avoid a square root. A pair exactly at the limit is still
        // registered.
        if ((reference1 - reference2).squaredNorm() > limit * limit) return false;

        // Temporary keyframes present each merged cloud as if it belonged to the group's first
        // keyframe. This works because the cloud is expressed in that keyframe's frame, so its id
        // and pose apply unchanged.
        KeyFrame a, b;
        a.id = first1.id;
        a.pose = first1.pose;
        a.pointCloud = earlier.cloud;
        b.id = first2.id;
        b.pose = first2.pose;
        b.pointCloud = later.cloud;

        // The statistics come from the link that leads into the later group's first keyframe, or
        // else from the one into the earlier group's. The earlier group may begin with a keyframe
        // that has no predecessor. With neither link the pair is skipped.
        const LinkStatistics *statistics = linkStatisticsInto(map, first2);
        if (statistics == nullptr) statistics = linkStatisticsInto(map, first1);
        if (statistics == nullptr) return false;
        const ICP::Result result = icp->compute(a, b, *statistics, parameters.multiwayRegistrationMinOverlap,
            parameters.multiwayRegistrationMinEigenRatio, false);
        if (!result.success) return false;
        edge.relativePose = result.relativePose;
        for (std::size_t s = 0; s < edge.statistics.size(); ++s) {
            // The configured link weight enters through the statistics, while the edge's own
            // weight stays 1.0.
            edge.statistics[s] = result.statistics[s] * parameters.registrationLinkWeight;
        }
        return true;
    }

    // Returns a pointer into the map, so it must be used before the map's links change. Null means
    // there is no predecessor or no link to it.
    static const LinkStatistics *linkStatisticsInto(const Map &map, const KeyFrame &keyFrame) {
        if (keyFrame.previous == nullptr) return nullptr;
        const auto from = static_cast<std::int32_t>(keyFrame.previous->id);
        const auto to = static_cast<std::int32_t>(keyFrame.id);
        return map.hasLink(from, to) ? &map.link(from, to).statistics : nullptr;
    }

    void prepareOptimization(Map &map) {
        builder->reset(map);
        builder->addAllCameras(true);
        builder->addAllKeyFrames(true);
        // Links and loop closures constrain poses only relative to each other, so holding the
        // first keyframe keeps the map as a whole from shifting. The parameter can release it.
        if (!parameters.multiwayRegistrationFreeFirstKeyframe && map.keyFrameCount() > 0) {
            builder->setKeyFrameFixed(map.keyFrames().begin()->first, true);
        }
        builder->build(slice);
        MapSlice::copyBetweenMaps(slice, map, *workMap);
        // These priors are removed from the working copy only, after the copy has been made and
        // before the solve.
        for (const auto &entry : workMap->keyFrames()) workMap->removePriorsOfKind(entry.first, KeyFramePrior::Kind::VioPose);
        for (const LoopClosure &edge : edges) {
            // A pair that already has a loop closure gets its record overwritten, so the same two
            // keyframes are not linked twice.
            LoopClosure &record = map.hasLoopClosure(edge.from, edge.to) ? workMap->loopClosure(edge.from, edge.to)
                                                                         : workMap->addLoopClosure(edge.from, edge.to);
            record.relativePose = edge.relativePose;
            record.statistics = edge.statistics;
            record.weight = 1.0;
        }
    }

    const odometry::ParametersSlam &parameters;
    const odometry::Parameters icpParameters;
    std::unique_ptr<MapOptimizer> optimizer;
    std::unique_ptr<MapSearch> mapSearch;
    // Built from icpParameters and mapSearch, so both must stay declared above it: members are
    // initialised in declaration order and destroyed in reverse.
    std::unique_ptr<ICP> icp;
    MapSliceBuilderPtr builder;
    std::unique_ptr<Map> workMap;
    MapSlice slice;
    std::vector<LoopClosure> edges;
};

} // namespace

void checkMultiwayParameters(const odometry::ParametersSlam &parameters) {
    // The grouping divides by it.
    if (parameters.multiwayRegistrationSegmentKeyframes < 1) {
        util::throwError("multiwayRegistrationSegmentKeyframes must be at least 1, got 0");
    }
}

std::unique_ptr<MultiwayRegistration> makeMultiwayRegistration(const odometry::Parameters &parameters) {
    // Checked before anything is built.
    checkMultiwayParameters(parameters.slam);
    return std::unique_ptr<MultiwayRegistration>(new MultiwayRegistrationImpl(parameters));
}

} // namespace slam
} // namespace kelvaro
