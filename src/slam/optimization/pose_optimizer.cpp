#include "slam/optimization/pose_optimizer.hpp"

#include <unordered_set>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/link_weights.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/map/map_slice.hpp"

namespace kelvaro {
namespace slam {

namespace {

class PoseOptimizerImpl final : public PoseOptimizer {
public:
    explicit PoseOptimizerImpl(const odometry::Parameters &p)
        : parameters(p.slam), optimizer(makeMapOptimizer(p, 0)), scratch(Map::create()),
          builder(makeMapSliceBuilder()) {
        applyArgs.source = scratch.get();
        applyArgs.distanceThreshold = 0.01f;
        applyArgs.angleThreshold = 1.0f;
        applyArgs.moveByTransform = true;
    }

    bool optimize(Map &map, KeyFrame &keyFrame, bool poseOnly) override {
        const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
        if (map.findPrior(id, KeyFramePrior::Kind::AbsolutePose) == nullptr) {
            return removeOutliersAndCheckSuccess(map, keyFrame, poseOnly);
        }
        builder->reset(map);
        builder->addAllCameras(true);
        builder->addAllKeyFrames(true);
        builder->build(slice);
        MapSlice::copyBetweenMaps(slice, map, *scratch);
        if (optimizer->optimize(*scratch, slice) == OptimizationStatus::NumericalFailure) return false;
        applyArgs.target = &map;
        MapSlice::applyOptimizedValues(slice, applyArgs);
        return true;
    }

    cv::Mat debugImage(const Map &, const cv::Mat &image, const KeyFrame &) override { return image; }
    bool isDebugMarked(std::int32_t) const override { return false; }
    bool isOutlierMapPoint(std::int32_t id) const override { return outlierMapPoints.count(id) != 0; }

private:
    bool removeOutliersAndCheckSuccess(Map &map, KeyFrame &keyFrame, bool poseOnly) {
        const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
        const bool withMapPoints = parameters.vioMapPoints && !poseOnly;
        builder->reset(map);
        builder->addAllCameras(true);
        builder->addKeyFrame(id);
        if (keyFrame.previous != nullptr) builder->addFixedKeyFrame(static_cast<std::int32_t>(keyFrame.previous->id));
        if (withMapPoints) {
            // Fixed points seen by two keyframes at least, with descriptors.
            MapSlice::Builder::Filter filter;
            filter.markFixed = true;
            filter.minObservers = 2;
            filter.descriptorSelector = 1;
            builder->addKeyFrameMapPointsFiltered(id, filter);
        }
        builder->build(slice);
        MapSlice::copyBetweenMaps(slice, map, *scratch);
        if (poseOnly) scratch->removePriorsOfKind(id, KeyFramePrior::Kind::VioPose);
        holdToOdometryLink(id);
        if (withMapPoints && scratch->mapPointCount() < parameters.bundleAdjustmentMinMapPoints) return false;
        if (optimizer->optimize(*scratch, slice) == OptimizationStatus::NumericalFailure) return false;

        if (!poseOnly) {
            outlierMapPoints.clear();
            std::uint32_t inliers = 0;
            optimizer->reprojectionOutliers(
                map, [&](std::int32_t keyFrameId, std::int32_t mapPointId, std::int32_t, bool outlier) {
                    if (!outlier) {
                        ++inliers;
                        return;
                    }
                    outlierMapPoints.insert(mapPointId);
                    map.removeObservation(keyFrameId, mapPointId);
                });
            if (parameters.vioMapPoints && inliers < parameters.keyframePoseMinInliers) return false;
        }
        keyFrame.pose = scratch->keyFrame(id, false).pose;
        return true;
    }

    // The odometry's motion since the previous keyframe is good to a
    // millimetre and half a milliradian, but the statistics it comes with are
    // the filter's trail covariance (a few thousandths as stored), and read as
    // a weight they are none at all. Points with a measured
    // depth place the keyframe well; points of one camera without one do not
    // (their depths are the odometry's own triangulations): the keyframe then
    // went where its VIO pose (through a VIO-to-map transform that lags the
    // map) and those points put it, 3x farther from the truth than the
    // odometry's own motion, and every dropped keyframe's jump carried that
    // into the transform and the output. Such a keyframe is held to the
    // odometry's motion as well as that motion holds, unless the motion was
    // measured against the map itself (its points in the filter).
    void holdToOdometryLink(std::int32_t id) {
        if (!odometryIndependentOfMap(parameters)) return;
        const KeyFrame *keyFrame = scratch->findKeyFrame(id, true);
        if (keyFrame == nullptr || keyFrame->previous == nullptr) return;
        KeyFrameLink *link = scratch->findLink(static_cast<std::int32_t>(keyFrame->previous->id), id);
        if (link == nullptr || link->kind != KeyFrameLink::Kind::RelativePose) return;
        std::size_t observations = 0, measured = 0;
        for (const KeyFrameObservation &observation : scratch->observationsOf(id)) {
            ++observations;
            if (observation.depthMeasured) ++measured;
        }
        if (2 * measured >= observations && observations > 0) return;
        link->statistics = odometryLinkWeights(parameters, parameters.odometryLinkWeight);
    }

    // A copy: the optimiser may outlive the record it was made from.
    const odometry::ParametersSlam parameters;
    std::unique_ptr<MapOptimizer> optimizer;
    std::unordered_set<std::int32_t> outlierMapPoints;
    std::unique_ptr<Map> scratch;
    MapSlice slice;
    MapSlice::ApplyArgs applyArgs;
    MapSliceBuilderPtr builder;
};

} // namespace

std::unique_ptr<PoseOptimizer> makePoseOptimizer(const odometry::Parameters &parameters) {
    return std::make_unique<PoseOptimizerImpl>(parameters);
}

} // namespace slam
} // namespace kelvaro
