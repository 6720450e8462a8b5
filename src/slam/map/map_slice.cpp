/*
 * Chooses which cameras, keyframes and map points take part in an optimisation and which of them
 * are held fixed, copies that part of a map into a working map, and writes the optimised values
 * back. The builder collects the variables: reset() binds it to a map, the add and prune calls
 * shape the slice, and build() hands it out and unbinds the map. copyBetweenMaps then fills the
 * working map, and applyOptimizedValues later carries poses, points and loop weights from a source
 * map to a target map, moving points outside the slice along with their keyframes where asked.
 */
#include "slam/map/map_slice.hpp"

#include <algorithm>
#include <cmath>

#include "slam/map/map.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

void MapSlice::clear() {
    variables.clear();
    fixed.clear();
    gaugeKeyFrameId = -1;
    imuGauge = true;
    secondFlag = true;
}

// Touches only the fixed set: marking a variable does not add it to `variables`, and freeing it
// does not remove it from there.
void MapSlice::setFixed(const VariableId &variable, bool isFixed) {
    if (isFixed) {
        fixed.insert(variable);
    } else {
        fixed.erase(variable);
    }
}

std::pair<std::int64_t, std::int64_t> MapSlice::keyFrameIdRange() const {
    // last < first stands for "no keyframe met yet", so a slice without keyframes returns {0, -1}.
    // Ids 7, 3, 9 give {7, 7}, then {3, 7}, then {3, 9}.
    std::int64_t first = 0, last = -1;
    for (const VariableId &variable : variables) {
        if (variable.kind != VariableKind::KeyFrame) continue;
        if (last < first) {
            first = last = variable.id;
        } else {
            first = std::min<std::int64_t>(first, variable.id);
            last = std::max<std::int64_t>(last, variable.id);
        }
    }
    return {first, last};
}

// A non-empty `other` is taken over whole and the map is not read. Otherwise every camera,
// committed keyframe and map point is listed, and an `other` without variables still passes on its
// fixed set. `other` must not be this slice, since clear() runs before it is read.
void MapSlice::addWholeMap(const Map &map, const MapSlice *other) {
    clear();
    if (other != nullptr && !other->variables.empty()) {
        *this = *other;
        return;
    }
    for (const auto &entry : map.cameras()) variables.push_back(VariableId::camera(entry.first));
    for (const auto &entry : map.keyFrames()) variables.push_back(VariableId::keyFrame(entry.first));
    for (const auto &entry : map.mapPoints()) variables.push_back(VariableId::mapPoint(entry.first));
    if (other != nullptr) fixed = other->fixed;
}

// Works in two passes: the first creates the records, the second ties them together, because a
// link, observation or loop closure is copied only when both its ends are in `to`. `to` is emptied
// first, so it must be a different map from `from`.
void MapSlice::copyBetweenMaps(const MapSlice &slice, const Map &from, Map &to) {
    to.clear();
    for (const VariableId &variable : slice.variables) {
        switch (variable.kind) {
        case VariableKind::KeyFrame: {
            KeyFrame &copy = to.addKeyFrame(variable.id);
            copyKeyFrameRecord(from.keyFrame(variable.id, true), copy);
            // The copied pointer leads into the keyframe table of `from`; the second pass sets it
            // again within `to`.
            copy.previous = nullptr;
            break;
        }
        case VariableKind::MapPoint: {
            MapPoint &copy = to.addMapPoint(variable.id);
            copyMapPointPosition(from.mapPoint(variable.id), copy);
            if (from.hasDescriptors(variable.id)) from.copyDescriptorsTo(variable.id, to);
            break;
        }
        case VariableKind::Camera: Camera::copyTo(from.camera(variable.id), to.addCamera(variable.id)); break;
        }
    }

    for (auto &entry : to.keyFrames()) {
        const std::int32_t k = entry.first;
        KeyFrame &copy = entry.second;
        const KeyFrame &original = from.keyFrame(k, true);
        const bool keyFrameFixed = slice.isFixed(VariableId::keyFrame(k));

        if (original.previous != nullptr) {
            const std::int32_t p = static_cast<std::int32_t>(original.previous->id);
            // A predecessor outside the slice leaves this null and no link is copied. With a chain
            // 4-5-6 and a slice of 4 and 6, keyframe 6 starts a chain of its own.
            copy.previous = to.findKeyFrame(p, false);
            if (copy.previous != nullptr && from.hasLink(p, k)) copyKeyFrameLink(from.link(p, k), to.addLink(p, k));
        }

        for (std::int32_t m : from.observedMapPointIds(k)) {
            if (!to.hasMapPoint(m)) continue;
            // With both ends fixed the observation could move neither, so it is left out. One free
            // end is enough to keep it.
            if (keyFrameFixed && slice.isFixed(VariableId::mapPoint(m))) continue;
            copyKeyFrameObservation(from.observation(k, m), to.addObservation(k, m));
        }

        if (!keyFrameFixed) {
            for (const LandmarkObservation &observation : from.landmarkObservationsOf(k)) {
                const std::int32_t l = observation.landmarkId;
                // A sighting of a landmark the map does not hold ties to nothing.
                if (!from.hasLandmark(l)) continue;
                // Landmarks are not slice variables; the first copied sighting brings its landmark
                // along, and later sightings reuse it.
                if (!to.hasLandmark(l)) copyLandmark(*from.findLandmark(l), to.addLandmark(l));
                copyLandmarkObservation(observation, to.addLandmarkObservation(k, l, observation.cameraIndex));
            }
        }

        for (const auto &loop : from.loopClosuresFrom(k)) {
            const std::int32_t t = loop.first;
            if (to.findKeyFrame(t, false) == nullptr) continue;
            // The same rule as for observations: a closure between two fixed keyframes is dropped.
            if (keyFrameFixed && slice.isFixed(VariableId::keyFrame(t))) continue;
            LoopClosure &copyLoop = to.addLoopClosure(k, t);
            copyLoop = loop.second;
        }

        // Unlike landmark sightings, priors and the side records below are copied for fixed
        // keyframes too.
        for (const KeyFramePrior &prior : from.priors(k)) to.addPrior(k) = prior;

        if (from.hasFeatures(k)) to.addFeatures(k) = from.features(k);
        if (from.hasMotion(k)) to.addMotion(k) = from.motion(k);
        if (from.hasVelocityAndBiases(k)) to.addVelocityAndBiases(k) = from.velocityAndBiases(k);
    }
}

namespace {
// Rotation angle of a rigid transform, degrees.
double rotationAngleDegrees(const util::SE3 &transform) {
    // The trace of a rotation by t is 1 + 2 cos t: a quarter turn has trace 1, so cosine 0 and 90
    // degrees. Rounding can push the cosine slightly past 1 or -1, where acos gives NaN, hence the
    // clamp below.
    const double cosine = (transform.rotationMatrix().trace() - 1.0) / 2.0;
    return std::acos(std::max(-1.0, std::min(1.0, cosine))) * 180.0 / std::acos(-1.0);
}
} // namespace

// Map points of the slice are settled first and entered in handledMapPoints, so the keyframe pass
// moves only points outside the slice. Each of those moves at most once, with the first following
// keyframe in slice order that observes it.
void MapSlice::applyOptimizedValues(const MapSlice &slice, ApplyArgs &args) {
    KELVARO_ASSERT(args.source != nullptr && args.target != nullptr, 151041);
    const Map &source = *args.source;
    Map &target = *args.target;
    args.handledMapPoints.clear();
    for (const VariableId &variable : slice.variables) {
        if (variable.kind != VariableKind::MapPoint) continue;
        // Fixed points are entered too: they keep their target position and must not be carried
        // along by a keyframe later.
        args.handledMapPoints.insert(variable.id);
        if (!slice.isFixed(variable)) target.mapPoint(variable.id).position = source.mapPoint(variable.id).position;
    }
    args.movedMapPoints = 0;
    args.movedKeyFrames = 0;

    for (const VariableId &variable : slice.variables) {
        if (variable.kind != VariableKind::KeyFrame) continue;
        const std::int32_t k = variable.id;
        const KeyFrame &optimized = source.keyFrame(k, true);
        KeyFrame &stored = target.keyFrame(k, true);
        const bool keyFrameFixed = slice.isFixed(variable);

        // Without thresholds every keyframe takes its points along. With one set, a free keyframe
        // must reach it, and reaching either is enough: limits of 0.1 m and 5 degrees are met by a
        // move of 0.04 m with a turn of 6 degrees. A threshold of 0 or less switches its own test
        // off.
        bool follow = true;
        if (args.distanceThreshold > 0 || args.angleThreshold > 0) {
            follow = false;
            if (!keyFrameFixed) {
                // The keyframe's motion in its own frame.
                const util::SE3 motion = stored.pose.inverse() * optimized.pose;
                follow = (args.distanceThreshold > 0 && motion.translation().norm() >= args.distanceThreshold)
                    || (args.angleThreshold > 0 && rotationAngleDegrees(motion) >= args.angleThreshold);
            }
        }

        if (follow) {
            // The world-frame correction of the keyframe.
            const util::SE3 correction = optimized.pose * stored.pose.inverse();
            if (!keyFrameFixed) ++args.movedKeyFrames;
            for (const KeyFrameObservation &observation : target.observationsOf(k)) {
                const std::int32_t m = static_cast<std::int32_t>(observation.mapPointId);
                if (!args.handledMapPoints.insert(m).second) continue;
                // Tested after the insert on purpose: a point seen by a fixed keyframe counts as
                // handled and stays put, even if a later free keyframe sees it as well.
                if (keyFrameFixed) continue;
                MapPoint &point = target.mapPoint(m);
                if (args.moveByTransform) {
                    point.position = correction.transformPoint(point.position);
                } else {
                    Eigen::Vector3d position;
                    // Uses the cameras of the source map together with the optimised pose. An
                    // observation without usable depth leaves the point where it was.
                    if (computeMapPointFromDepth(observation, source, optimized.pose, position)) {
                        point.position = position;
                    }
                }
                ++args.movedMapPoints;
            }
        }

        for (const auto &loop : source.loopClosuresFrom(k)) {
            if (target.hasLoopClosure(k, loop.first)) {
                // A closure the target already holds takes over only the weight, limited to 0..1,
                // so 1.3 is stored as 1.
                target.loopClosure(k, loop.first).weight = std::max(0.0, std::min(1.0, loop.second.weight));
            } else {
                target.addLoopClosure(k, loop.first) = loop.second;
            }
        }

        // Must come last, since the motion and the correction above need the pose from before.
        // Keyframes below the thresholds get the new pose as well; only their points stay behind.
        stored.pose = optimized.pose;
    }
}

// ---------------------------------------------------------------- builder

Map &MapSlice::Builder::boundMap() const {
    // build() drops the map, so calls that need one fail here until reset() binds one again.
    KELVARO_ASSERT(map != nullptr, 151042);
    return *map;
}

// Keeps only the map's address, so the map must outlive the building.
void MapSlice::Builder::reset(Map &newMap) {
    map = &newMap;
    slice.clear();
    mapPointIds.clear();
    keyFrameIds.clear();
    keyFramesSorted = false;
}

// Appends without looking for an earlier entry, so a repeated id would be listed twice;
// addKeyFrameOnce is the call for ids that may repeat.
void MapSlice::Builder::addKeyFrame(std::int32_t id) {
    slice.variables.push_back(VariableId::keyFrame(id));
    keyFrameIds.insert(id);
    keyFramesSorted = false;
}

// Sorts on first use after a change and then reuses the result. Code that inserts into keyFrameIds
// has to clear keyFramesSorted, or pruneMapPoints would count against an outdated list.
const std::vector<std::int32_t> &MapSlice::Builder::sortedKeyFrameIds() const {
    if (!keyFramesSorted) {
        sortedKeyFrames.assign(keyFrameIds.begin(), keyFrameIds.end());
        std::sort(sortedKeyFrames.begin(), sortedKeyFrames.end());
        keyFramesSorted = true;
    }
    return sortedKeyFrames;
}

void MapSlice::Builder::addKeyFrameOnce(std::int32_t id) {
    if (!containsKeyFrame(id)) addKeyFrame(id);
}

// For a keyframe not yet in the slice; one already listed is changed through setKeyFrameFixed,
// which adds no second entry.
void MapSlice::Builder::addFixedKeyFrame(std::int32_t id) {
    addKeyFrame(id);
    slice.fixed.insert(VariableId::keyFrame(id));
}

void MapSlice::Builder::setKeyFrameFixed(std::int32_t id, bool fixed) { slice.setFixed(VariableId::keyFrame(id), fixed); }

void MapSlice::Builder::addAllKeyFrames(bool includePending) {
    const Map &source = boundMap();
    for (const auto &entry : source.keyFrames()) addKeyFrame(entry.first);
    const KeyFrame *pending = source.pendingKeyFrame();
    if (includePending && pending != nullptr) addKeyFrame(static_cast<std::int32_t>(pending->id));
}

// Keeps mapPointIds and slice.variables in step. It does not look for duplicates; the per-keyframe
// callers test containsMapPoint first, because neighbouring keyframes share points.
void MapSlice::Builder::pushMapPoint(std::int32_t id, bool fixed) {
    mapPointIds.insert(id);
    slice.variables.push_back(VariableId::mapPoint(id));
    if (fixed) slice.fixed.insert(VariableId::mapPoint(id));
}

void MapSlice::Builder::addKeyFrameMapPoints(std::int32_t id) {
    for (std::int32_t m : boundMap().observedMapPointIds(id)) {
        if (!containsMapPoint(m)) pushMapPoint(m, false);
    }
}

// A minObservers of 0 sets no limit. Selector 0 accepts any point, 1 only points with descriptors,
// any other value only points without. With minObservers 3 and selector 2, a point with 4
// observers and no descriptors passes.
bool MapSlice::Builder::passes(std::int32_t mapPointId, const Filter &filter) const {
    const Map &source = boundMap();
    if (filter.minObservers != 0 && source.observerCount(mapPointId) < filter.minObservers) return false;
    if (filter.descriptorSelector == 0) return true;
    return source.hasDescriptors(mapPointId) == (filter.descriptorSelector == 1);
}

void MapSlice::Builder::addKeyFrameMapPointsFiltered(std::int32_t id, const Filter &filter) {
    for (const KeyFrameObservation &observation : static_cast<const Map &>(boundMap()).observationsOf(id)) {
        const std::int32_t m = static_cast<std::int32_t>(observation.mapPointId);
        // A point already in the slice keeps its state, so markFixed affects only points added by
        // this call.
        if (containsMapPoint(m) || !passes(m, filter)) continue;
        pushMapPoint(m, filter.markFixed);
    }
}

// Expects a slice without map points, as it does not test for ones already listed.
void MapSlice::Builder::addAllMapPoints(const Filter &filter) {
    for (const auto &entry : static_cast<const Map &>(boundMap()).mapPoints()) {
        if (passes(entry.first, filter)) pushMapPoint(entry.first, filter.markFixed);
    }
}

void MapSlice::Builder::addAllCameras(bool fixed) {
    for (const auto &entry : boundMap().cameras()) {
        slice.variables.push_back(VariableId::camera(entry.first));
        if (fixed) slice.fixed.insert(VariableId::camera(entry.first));
    }
}

// Adds every camera of the map, not only the listed ones; a listed id the map does not have is
// ignored.
void MapSlice::Builder::addCamerasFixingListed(const std::vector<std::int32_t> &fixedIds) {
    for (const auto &entry : boundMap().cameras()) {
        slice.variables.push_back(VariableId::camera(entry.first));
        if (std::find(fixedIds.begin(), fixedIds.end(), entry.first) != fixedIds.end()) {
            slice.fixed.insert(VariableId::camera(entry.first));
        }
    }
}

void MapSlice::Builder::keepBestMapPoints(std::size_t n, const Priority &priority) {
    // An n of 0 means no limit, not an empty result.
    if (n == 0 || n >= mapPointIds.size()) return;
    scoredMapPoints.clear();
    // Scores all points before any is dropped, because the priority function receives this builder
    // and may look at the full set.
    for (std::int32_t id : mapPointIds) scoredMapPoints.push_back({id, priority(id, *this)});
    const auto better = [](const ScoredMapPoint &a, const ScoredMapPoint &b) {
        // Equal scores go to the larger id, so the choice does not depend on the order in which
        // the points were scored. With n = 2 and scores 0.5 for ids 4 and 9 and 0.8 for id 6,
        // points 6 and 9 stay.
        return a.score > b.score || (a.score == b.score && a.id > b.id);
    };
    // Only the split matters: the n best end up in front in no particular order, which is cheaper
    // than a full sort. The order of slice.variables is kept by the erase below.
    std::nth_element(scoredMapPoints.begin(), scoredMapPoints.begin() + static_cast<std::ptrdiff_t>(n),
        scoredMapPoints.end(), better);
    mapPointIds.clear();
    for (std::size_t i = 0; i < n; ++i) mapPointIds.insert(scoredMapPoints[i].id);
    auto &variables = slice.variables;
    variables.erase(std::remove_if(variables.begin(), variables.end(),
                        [this](const VariableId &v) {
                            return v.kind == VariableKind::MapPoint && mapPointIds.count(v.id) == 0;
                        }),
        variables.end());
}

// Moves map points behind all other variables, then drops free points that fewer than minKeyFrames
// of the slice's keyframes observe. Fixed points stay whatever their count. A minKeyFrames of 0
// does the reordering alone.
void MapSlice::Builder::pruneMapPoints(std::uint32_t minKeyFrames) {
    auto &variables = slice.variables;
    std::stable_partition(
        variables.begin(), variables.end(), [](const VariableId &v) { return v.kind != VariableKind::MapPoint; });
    if (minKeyFrames == 0) return;
    Map &source = boundMap();
    // The slice's keyframes in order, met with each point's ordered observers
    // in one walk instead of a hash lookup per observer.
    const std::vector<std::int32_t> &sliceKeyFrames = sortedKeyFrameIds();
    variables.erase(std::remove_if(variables.begin(), variables.end(),
                        [&](const VariableId &v) {
                            if (v.kind != VariableKind::MapPoint || slice.isFixed(v)) return false;
                            const std::vector<std::int32_t> &observers = source.sortedObservers(v.id);
                            std::uint32_t count = 0;
                            auto k = sliceKeyFrames.begin();
                            for (std::int32_t observer : observers) {
                                // The search resumes at the last position, which works only
                                // because both lists ascend. Slice keyframes 3, 5, 9 against
                                // observers 2, 5, 9, 12: 2 stops at 3 without a match, 5 and 9
                                // match, 12 reaches the end, giving a count of 2.
                                k = std::lower_bound(k, sliceKeyFrames.end(), observer);
                                if (k == sliceKeyFrames.end()) break;
                                if (*k == observer) ++count;
                            }
                            if (count >= minKeyFrames) return false;
                            // Taken out of the id set as well, so that containsMapPoint and
                            // keepBestMapPoints agree with the shortened list.
                            mapPointIds.erase(v.id);
                            return true;
                        }),
        variables.end());
}

// Hands out a copy; the builder's own slice stays until the next reset().
void MapSlice::Builder::build(MapSlice &out) {
    out = slice;
    map = nullptr;
}

MapSliceBuilderPtr makeMapSliceBuilder() { return MapSliceBuilderPtr(new MapSlice::Builder()); }

void deleteMapSliceBuilder(MapSlice::Builder *builder) { delete builder; }

} // namespace slam
} // namespace kelvaro
