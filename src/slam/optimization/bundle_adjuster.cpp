/*
 * Picks the keyframes, map points and cameras that take part in a bundle adjustment, has the
 * optimiser solve for them and cleans the map afterwards. The local, global, VIO and loop closure
 * runs differ mainly in what they select and hold fixed. Each resets the shared builder, fills it,
 * drops weak points and builds `lastSlice`, which `optimizeAndClean` then solves. Selections that
 * are too small end before that build with NotOptimized. The builder, the slice and the counters
 * stay in place after a run, so the queries describe the latest one.
 */
#include "slam/optimization/bundle_adjuster.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Keyframe id spans up to this size get a table of inverse poses.
constexpr std::int64_t MAX_INVERSE_POSE_TABLE = 1 << 16;
// Camera ids below this get a table of poses.
constexpr std::int32_t MAX_CAMERA_TABLE = 64;

// Working sets and tables are members so that their storage is reused from run to run. A second
// run must therefore not start while one is in progress.
class BundleAdjusterImpl final : public BundleAdjuster {
public:
    // The distance limit is squared once here, so that the check per pixel compares squared norms
    // without a square root: a limit of 50 becomes 2500.
    explicit BundleAdjusterImpl(const odometry::Parameters &p)
        : parameters(p.slam), maxPointDistanceSquared(p.odometry.maxTriangulationDistance * p.odometry.maxTriangulationDistance),
          optimizer(makeMapOptimizer(p, 0)), mapSearch(MapSearch::create()), builder(makeMapSliceBuilder()) {}

    Status localBA(Map &map, std::int32_t minKeyFrameId, const Score &score) override {
        return localBundleAdjustment(map, minKeyFrameId, score, false);
    }

    // Frees every keyframe of the map that is not listed as fixed, and leaves out the write-back
    // step that the other runs make.
    Status vioBA(Map &map, const std::vector<std::int32_t> &fixedKeyFrameIds, const Score &score) override;

    Status globalBA(Map &map) override { return globalSelection(map, false); }

    Status loopClosureBAPost(Map &map, std::int32_t loopKeyFrameId) override;

    void setExternallyAnchored() override { externallyAnchored = true; }
    // Selection is answered by the builder and fixedness by `lastSlice`. The builder changes as
    // soon as a run starts selecting, the slice only when the run reaches its build.
    bool isMapPointSelected(std::int32_t id) const override { return builder->containsMapPoint(id); }
    bool isMapPointFixed(std::int32_t id) const override { return lastSlice.isFixed(VariableId::mapPoint(id)); }
    bool isKeyFrameSelected(std::int32_t id) const override { return builder->containsKeyFrame(id); }
    bool isKeyFrameFixed(std::int32_t id) const override { return lastSlice.isFixed(VariableId::keyFrame(id)); }
    bool isGaugeKeyFrame(std::int32_t id) const override { return id == lastSlice.gaugeKeyFrameId; }
    void setName(const char *) override {}
    MapOptimizer &mapOptimizer() override { return *optimizer; }
    // A dry run: nothing is solved and the map's points are not cleaned. The reference is to the
    // member that the next build overwrites. If the selection was too small, no build took place
    // and `lastStatus` is NotOptimized instead of Optimized.
    const MapSlice &selectGlobal(Map &map) override {
        globalSelection(map, true);
        return lastSlice;
    }
    const std::string &label() const override { return currentLabel; }
    Status lastStatus() const override { return status; }
    int removedMapPointCount() const override { return removedMapPoints; }
    int outlierObservationCount() const override { return outlierObservations; }

private:
    // Clears the results of the previous run. A local or VIO run that falls back to the global
    // selection passes through here with "global BA", so that is the label callers see.
    void start(const char *kindLabel) {
        currentLabel = kindLabel;
        status = Status::NotOptimized;
        removedMapPoints = 0;
        outlierObservations = 0;
    }

    Status finish(Status result) {
        status = result;
        return result;
    }

    void selectCameras(const Map &map);
    // One count below its minimum is enough. Ask after pruning, which can lower the number of
    // points.
    bool tooSmall() const {
        return builder->keyFrameCount() < parameters.bundleAdjustmentMinKeyframes
            || builder->mapPointCount() < parameters.bundleAdjustmentMinMapPoints;
    }
    // Solves lastSlice; on success writes it back (unless `vio`) and cleans.
    Status optimizeAndClean(Map &map, bool applySlice);
    Status localBundleAdjustment(Map &map, std::int32_t minKeyFrameId, const Score &score, bool dryRun);
    Status globalSelection(Map &map, bool dryRun);
    void removeOutliersAndUpdateDepths(Map &map);

    // A copy: the optimiser may outlive the record it was made from.
    const odometry::ParametersSlam parameters;
    const double maxPointDistanceSquared;
    std::unique_ptr<MapOptimizer> optimizer;
    std::unique_ptr<MapSearch> mapSearch;
    bool externallyAnchored = false;
    MapSlice lastSlice;
    MapSliceBuilderPtr builder;
    // (keyframe, map point) of the outlying observations of the last solve.
    std::vector<std::pair<std::int32_t, std::int32_t>> outliers;
    // Points that lost an observation or failed the geometry check in this pass. The final removal
    // step looks at no others.
    std::unordered_set<std::int32_t> touchedMapPoints;
    std::unordered_set<std::int32_t> badGeometryMapPoints;
    // Ids already placed in the VIO selection, fixed ones first, so that no keyframe is added both
    // as fixed and as free.
    std::unordered_set<std::int32_t> vioKeyFrames;
    // Ordered, so that equal scores give the same choice in every run: the lowest id wins.
    std::set<std::int32_t> candidates;
    // Points into the map's keyframes, so it is valid only while none of them is removed. Each
    // local selection refills it.
    std::vector<const KeyFrame *> chosenKeyFrames;
    // Poses with their rotation matrices, built once for all the points
    // they move.
    struct KnownTransform {
        util::PointTransform pose;
        bool known = false;
    };
    // Indexed by keyframe id minus the slice's first id; ids in the gaps keep `known` false.
    std::vector<KnownTransform> inversePoses;
    std::vector<KnownTransform> cameraPoses;
    MapSlice::ApplyArgs applyArgs;
    std::string currentLabel;
    Status status = Status::NotOptimized;
    int removedMapPoints = 0;
    int outlierObservations = 0;
};

// With too few keyframes the `fixedCameras` list is not consulted at all. Otherwise -1 counts only
// as the first entry: an empty list and {-1, 2} both add all cameras alike, while {2, -1} goes to
// the last branch.
void BundleAdjusterImpl::selectCameras(const Map &map) {
    if (map.keyFrameCount() < parameters.cameraOptimizationMinKeyframes) {
        builder->addAllCameras(true);
    } else if (parameters.fixedCameras.empty() || parameters.fixedCameras.front() == -1) {
        builder->addAllCameras(false);
    } else {
        builder->addCamerasFixingListed(parameters.fixedCameras);
    }
}

BundleAdjuster::Status BundleAdjusterImpl::optimizeAndClean(Map &map, bool applySlice) {
    const Status result = optimizer->optimize(map, lastSlice);
    status = result;
    // Leaves before the write-back and the cleaning, so that a failed solve costs the map no
    // observations or points.
    if (result == Status::NumericalFailure) return result;
    if (applySlice) {
        // Points outside the slice that a moved keyframe observes follow it
        // from their depth observation.
        applyArgs.source = &map;
        applyArgs.target = &map;
        applyArgs.distanceThreshold = 0;
        applyArgs.angleThreshold = 0;
        applyArgs.moveByTransform = false;
        MapSlice::applyOptimizedValues(lastSlice, applyArgs);
    }
    // Comes after the write-back because it reads poses and positions from the map, not from the
    // slice.
    removeOutliersAndUpdateDepths(map);
    return result;
}

// Frees the newest keyframes with the points they observe, and fixes the next older keyframe plus
// some covisible ones outside the window as anchors.
BundleAdjuster::Status BundleAdjusterImpl::localBundleAdjustment(
    Map &map, std::int32_t minKeyFrameId, const Score &score, bool dryRun) {
    start("local BA");
    if (!parameters.localBundleAdjustmentEnabled) return finish(Status::NotOptimized);
    const std::size_t window = parameters.localBundleAdjustmentKeyframes;
    // Without a keyframe older than the window there is nothing to anchor to. With a window of 10,
    // 10 keyframes go to the global selection, while 11 can give 10 free and one fixed.
    if (map.keyFrameCount() <= window) return globalSelection(map, dryRun);

    builder->reset(map);
    selectCameras(map);
    candidates.clear();
    chosenKeyFrames.clear();
    const KeyFrame &newest = map.keyFramesNewestFirst().begin()->second;
    mapSearch->forEachCovisibleKeyFrame(
        map, static_cast<std::int32_t>(newest.id), [this](std::int32_t id) { candidates.insert(id); }, 1);

    std::size_t fixedCount = 0;
    std::size_t i = 0;
    for (const auto &entry : map.keyFramesNewestFirst()) {
        const std::int32_t id = entry.first;
        // Whatever this loop visits leaves the candidates, so that a window keyframe is never
        // picked again as an anchor.
        candidates.erase(id);
        chosenKeyFrames.push_back(&entry.second);
        // The first keyframe past the window, or older than `minKeyFrameId`, is the first anchor,
        // and its points are not added. For ids 9, 8, 7, 6 and a window of 3, 9 to 7 are free and
        // 6 is fixed; with `minKeyFrameId` 8, 9 and 8 are free and 7 is fixed. The test `i > 0`
        // exempts the newest keyframe from the id limit.
        if (i >= window || (id < minKeyFrameId && i > 0)) {
            builder->addFixedKeyFrame(id);
            fixedCount = 1;
            break;
        }
        builder->addKeyFrame(id);
        builder->addKeyFrameMapPoints(id);
        ++i;
    }

    // Alternate anchors: next to the newest keyframe, then far from every
    // keyframe chosen so far, so that they spread around the window.
    const Eigen::Vector3d newestPosition = newest.pose.translation();
    const std::size_t target = parameters.localBundleAdjustmentFixedKeyframes;
    while (fixedCount < target && !candidates.empty()) {
        std::int32_t chosen = *candidates.begin();
        // Scoring is needed only when some candidates must be left out. With a target of 5, one
        // anchor fixed and 4 candidates, all are taken in id order.
        if (fixedCount + candidates.size() > target) {
            float best = 0;
            bool first = true;
            for (std::int32_t id : candidates) {
                const Eigen::Vector3d position = map.keyFrame(id, false).pose.translation();
                float value = 0;
                // The window loop has left one anchor, so the first pick here is a near one. The
                // distance is negated because the largest value wins.
                if (fixedCount % 2 == 1) {
                    value = -static_cast<float>((position - newestPosition).squaredNorm());
                } else {
                    // A candidate is worth its distance to the closest chosen keyframe. Squared
                    // distances of 1 and 9 give 1, while 4 and 4 give 4, so the second candidate
                    // wins.
                    float nearest = std::numeric_limits<float>::infinity();
                    for (const KeyFrame *keyFrame : chosenKeyFrames) {
                        nearest = std::min(
                            nearest, static_cast<float>((position - keyFrame->pose.translation()).squaredNorm()));
                    }
                    value = nearest;
                }
                // `first` lets the first candidate in whatever its value: the near scores are at
                // most 0 and would not beat the initial `best`.
                if (first || value > best) {
                    best = value;
                    chosen = id;
                    first = false;
                }
            }
        }
        builder->addFixedKeyFrame(chosen);
        candidates.erase(chosen);
        chosenKeyFrames.push_back(&map.keyFrame(chosen, false));
        ++fixedCount;
    }

    // Without a score function the number of points is not capped. The cap comes before pruning,
    // so fewer points than the maximum may remain.
    if (score) builder->keepBestMapPoints(parameters.bundleAdjustmentMaxMapPoints, score);
    if (builder->mapPointCount() < parameters.bundleAdjustmentMinMapPoints) return finish(Status::NotOptimized);
    builder->pruneMapPoints(parameters.bundleAdjustmentMinObservations);
    if (tooSmall()) return finish(Status::NotOptimized);
    builder->build(lastSlice);
    return finish(optimizeAndClean(map, true));
}

BundleAdjuster::Status BundleAdjusterImpl::globalSelection(Map &map, bool dryRun) {
    start("global BA");
    // An unanchored map can be shifted and turned as a whole without changing its reprojection
    // errors. An external anchor, a dense prior or a landmark already ties it down, and then no
    // keyframe is held for that purpose.
    const bool gaugeWanted = !externallyAnchored && !map.hasDensePrior() && map.landmarkCount() == 0;
    builder->reset(map);
    selectCameras(map);
    std::int32_t gaugeKeyFrameId = -1;
    bool oldest = true;
    for (const auto &entry : map.keyFrames()) {
        const std::int32_t id = entry.first;
        builder->addKeyFrame(id);
        if (oldest && gaugeWanted) {
            // With inertial data gravity makes roll and pitch observable, so the keyframe is not
            // fixed outright and only its id is handed to the slice. Without such data its whole
            // pose is fixed.
            if (map.hasVelocityAndBiases(id) && !parameters.slamIgnoreImu) {
                gaugeKeyFrameId = id;
            } else {
                builder->setKeyFrameFixed(id, true);
            }
        }
        oldest = false;
    }
    MapSlice::Builder::Filter filter;
    filter.minObservers = parameters.bundleAdjustmentMinObservations;
    builder->addAllMapPoints(filter);
    if (tooSmall()) return finish(Status::NotOptimized);
    builder->build(lastSlice);
    // Set after the build, which fills the slice; values set earlier could be lost.
    lastSlice.imuGauge = false;
    lastSlice.gaugeKeyFrameId = gaugeKeyFrameId;
    if (dryRun) return finish(Status::Optimized);
    return finish(optimizeAndClean(map, true));
}

BundleAdjuster::Status BundleAdjusterImpl::vioBA(
    Map &map, const std::vector<std::int32_t> &fixedKeyFrameIds, const Score &score) {
    // With neither a fixed keyframe nor a prior nothing would hold the window. The fallback does
    // not use `score` and does write other points back.
    if (fixedKeyFrameIds.empty() && !map.hasDensePrior()) return globalSelection(map, false);
    start("VIO BA");
    vioKeyFrames.clear();
    builder->reset(map);
    selectCameras(map);
    for (std::int32_t id : fixedKeyFrameIds) {
        builder->addFixedKeyFrame(id);
        vioKeyFrames.insert(id);
    }
    std::int32_t oldestFree = -1;
    for (const auto &entry : map.keyFramesNewestFirst()) {
        const std::int32_t id = entry.first;
        if (!vioKeyFrames.insert(id).second) continue;
        builder->addKeyFrame(id);
        builder->addKeyFrameMapPoints(id);
        // The walk goes from newest to oldest, so the last assignment leaves the oldest free
        // keyframe.
        oldestFree = id;
    }
    if (score) builder->keepBestMapPoints(parameters.bundleAdjustmentMaxMapPoints, score);
    builder->pruneMapPoints(2);
    if (tooSmall()) return finish(Status::NotOptimized);
    builder->build(lastSlice);
    // Only a map with a dense prior gets here without fixed keyframes; all others took the global
    // path above.
    if (fixedKeyFrameIds.empty()) {
        lastSlice.gaugeKeyFrameId = oldestFree;
        lastSlice.imuGauge = false;
    }
    // The VIO window's values stay in place: no write-back of other points.
    return finish(optimizeAndClean(map, false));
}

// Optimises only what is newer than the loop keyframe. With ids 9 to 1 and loop keyframe 4, 9 to 5
// are free, 4 is fixed and 3 to 1 are not added.
BundleAdjuster::Status BundleAdjusterImpl::loopClosureBAPost(Map &map, std::int32_t loopKeyFrameId) {
    start("loop closure BA post");
    builder->reset(map);
    builder->addAllCameras(true);
    for (const auto &entry : map.keyFramesNewestFirst()) {
        const std::int32_t id = entry.first;
        // Stands before the test for the loop keyframe so that its points take part too, unlike
        // those of the local run's anchors.
        builder->addKeyFrameMapPoints(id);
        if (id == loopKeyFrameId) {
            builder->addFixedKeyFrame(id);
            break;
        }
        builder->addKeyFrame(id);
    }
    builder->pruneMapPoints(parameters.bundleAdjustmentMinObservations);
    if (tooSmall()) return finish(Status::NotOptimized);
    builder->build(lastSlice);
    return finish(optimizeAndClean(map, true));
}

// First removes the outlying observations, then checks the geometry and refreshes the depths of
// the slice's remaining points, and last removes points that became too weak. The order matters:
// the observer counts must already lack the outliers.
void BundleAdjusterImpl::removeOutliersAndUpdateDepths(Map &map) {
    touchedMapPoints.clear();
    badGeometryMapPoints.clear();
    // Removed after the pass, not during it: the pass then finds every
    // observation still in the map without looking each one up.
    outliers.clear();
    optimizer->reprojectionOutliers(
        map, [&](std::int32_t keyFrameId, std::int32_t mapPointId, std::int32_t, bool outlier) {
            if (!outlier) return;
            // One outlying camera removes the keyframe's whole observation:
            // its other cameras' residuals come right after it.
            const std::pair<std::int32_t, std::int32_t> pair(keyFrameId, mapPointId);
            // Comparing with the last pair is enough for neighbouring residuals: keyframe 7 and
            // point 20 outlying in cameras 0 and 1 give one entry.
            if (outliers.empty() || outliers.back() != pair) outliers.push_back(pair);
        });
    for (const auto &outlier : outliers) {
        // Should one observation's residuals ever not lie side by side, its
        // second entry finds it gone: removing it again would throw.
        if (!map.hasObservation(outlier.first, outlier.second)) continue;
        map.removeObservation(outlier.first, outlier.second);
        touchedMapPoints.insert(outlier.second);
        ++outlierObservations;
    }

    // The inverse poses of the slice's keyframes, which observe most points,
    // once per keyframe instead of once per observation.
    // Plain names, not a structured binding: the lambdas below use them.
    const std::pair<std::int64_t, std::int64_t> keyFrameIds = lastSlice.keyFrameIdRange();
    const std::int64_t firstKeyFrameId = keyFrameIds.first, lastKeyFrameId = keyFrameIds.second;
    // Computed in 64 bits so that distant ids cannot overflow. Ids 100 to 140 need 41 entries; a
    // span that is too large or not positive leaves the table empty, and each pose is then
    // computed on demand.
    const std::int64_t span = lastKeyFrameId - firstKeyFrameId + 1;
    inversePoses.assign(span > 0 && span <= MAX_INVERSE_POSE_TABLE ? static_cast<std::size_t>(span) : 0, {});
    for (const VariableId &variable : lastSlice.variables) {
        if (variable.kind != VariableKind::KeyFrame || inversePoses.empty()) continue;
        const KeyFrame *keyFrame = map.findKeyFrame(variable.id, true);
        if (keyFrame == nullptr) continue;
        KnownTransform &entry = inversePoses[static_cast<std::size_t>(variable.id - firstKeyFrameId)];
        entry.pose = util::PointTransform(keyFrame->pose.inverse());
        entry.known = true;
    }
    // The result may refer to `scratch`, so it holds only until the next call with the same
    // scratch object.
    const auto inversePoseOf = [&](std::int32_t keyFrameId, util::PointTransform &scratch) -> const util::PointTransform & {
        const std::int64_t index = keyFrameId - firstKeyFrameId;
        if (index >= 0 && index < static_cast<std::int64_t>(inversePoses.size())
            && inversePoses[static_cast<std::size_t>(index)].known) {
            return inversePoses[static_cast<std::size_t>(index)].pose;
        }
        scratch = util::PointTransform(map.keyFrame(keyFrameId, true).pose.inverse());
        return scratch;
    };

    // The rig's few cameras by id, looked up once instead of once per pixel.
    cameraPoses.clear();
    for (const auto &entry : map.cameras()) {
        // Cameras with ids outside the table are not lost: `cameraPoseOf` looks them up in the
        // map.
        if (entry.first < 0 || entry.first >= MAX_CAMERA_TABLE) continue;
        if (cameraPoses.size() <= static_cast<std::size_t>(entry.first)) {
            cameraPoses.resize(static_cast<std::size_t>(entry.first) + 1);
        }
        cameraPoses[static_cast<std::size_t>(entry.first)] = {util::PointTransform(entry.second.pose), true};
    }
    const auto cameraPoseOf = [&](std::int32_t cameraId, util::PointTransform &scratch) -> const util::PointTransform & {
        if (cameraId >= 0 && static_cast<std::size_t>(cameraId) < cameraPoses.size()
            && cameraPoses[static_cast<std::size_t>(cameraId)].known) {
            return cameraPoses[static_cast<std::size_t>(cameraId)].pose;
        }
        scratch = util::PointTransform(map.camera(cameraId).pose);
        return scratch;
    };

    // Two scratch objects, so that a camera lookup cannot overwrite a keyframe pose still in use.
    util::PointTransform scratch, cameraScratch;
    for (const VariableId &variable : lastSlice.variables) {
        if (variable.kind != VariableKind::MapPoint || !map.hasMapPoint(variable.id)) continue;
        const Eigen::Vector3d point = map.mapPoint(variable.id).position;
        const std::vector<std::int32_t> &observers = map.sortedObservers(variable.id);
        const std::vector<KeyFrameObservation *> &observations = map.sortedObservations(variable.id);
        // The two lists run in parallel: entry i of the observations belongs to observer i.
        for (std::size_t i = 0; i < observers.size(); ++i) {
            const std::int32_t keyFrameId = observers[i];
            KeyFrameObservation &observation = *observations[i];
            const Eigen::Vector3d inKeyFrame = inversePoseOf(keyFrameId, scratch)(point);
            bool first = true;
            for (const PixelObservation &pixel : observation.pixels) {
                const Eigen::Vector3d inCamera = cameraPoseOf(pixel.cameraId, cameraScratch)(inKeyFrame);
                // One bad pixel condemns the whole point, however many other cameras see it well.
                // With a limit of 50, a point at (0, 30, 41) has squared norm 2581, above 2500,
                // and is marked.
                if (inCamera.z() < 0 || inCamera.squaredNorm() > maxPointDistanceSquared) {
                    badGeometryMapPoints.insert(variable.id);
                    touchedMapPoints.insert(variable.id);
                } else if (first && !observation.depthMeasured) {
                    // The depth is the distance from the camera centre, not z: (3, 0, 4) gives 5.
                    // Only the observation's first pixel sets it, and a measured depth is kept.
                    observation.depth = static_cast<float>(inCamera.norm());
                }
                first = false;
            }
        }
    }

    // A negative setting becomes 0. Converted directly it would be a huge unsigned number, and
    // every touched point would be removed.
    const std::size_t minObservers =
        parameters.mapCullingMinObservations > 0 ? static_cast<std::size_t>(parameters.mapCullingMinObservations) : 0;
    // Bad geometry removes a point whatever its observer count. A point already gone from the map
    // by now is counted as removed too.
    for (std::int32_t id : touchedMapPoints) {
        if (!map.hasMapPoint(id)) {
            ++removedMapPoints;
        } else if (map.observerCount(id) < minObservers || badGeometryMapPoints.count(id) != 0) {
            map.removeMapPoint(id);
            ++removedMapPoints;
        }
    }
}

} // namespace

std::unique_ptr<BundleAdjuster> makeBundleAdjuster(const odometry::Parameters &parameters) {
    return std::make_unique<BundleAdjusterImpl>(parameters);
}

} // namespace slam
} // namespace kelvaro
