#ifndef KELVARO_SLAM_MAP_SLICE_HPP
#define KELVARO_SLAM_MAP_SLICE_HPP

// The part of a map that one optimisation works on: its variables, the ones
// held fixed and the gauge choice; the builder that fills a slice from a map
// by the rules of the optimising components; and the two moves of data
// between maps by a slice: the copy of the named variables into a map of
// their own, and the write-back of optimised values.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/map/variable_id.hpp"

namespace kelvaro {
namespace slam {

class Map;

class MapSlice {
public:
    class Builder;

    // Arguments of applyOptimizedValues.
    struct ApplyArgs {
        const Map *source = nullptr; // the optimised map
        Map *target = nullptr;       // receives the values
        // A keyframe that moved at least this far (metres, when positive) or
        // turned at least this much (degrees, when positive) carries the
        // points it observes outside the slice along; with neither positive
        // it always does.
        float distanceThreshold = 0;
        float angleThreshold = 0;
        // Carried points move with the keyframe's correction (true) or are
        // recomputed from their depth observation (false).
        bool moveByTransform = false;
        absl::flat_hash_set<std::int32_t> handledMapPoints; // scratch
        std::int32_t movedMapPoints = 0;         // output
        std::int32_t movedKeyFrames = 0;         // output
    };

    // Empties variables and fixed; gauge -1, both flags true.
    void clear();
    void setFixed(const VariableId &variable, bool fixed);
    bool isFixed(const VariableId &variable) const { return fixed.count(variable) != 0; }
    // The smallest and the largest keyframe id among the variables, for
    // tables indexed by id; {0, -1} without a keyframe.
    std::pair<std::int64_t, std::int64_t> keyFrameIdRange() const;
    // Becomes a copy of `other` when it names a variable; else every camera,
    // committed keyframe and map point of the map (each in ascending id),
    // taking `other`'s fixed set when given.
    void addWholeMap(const Map &map, const MapSlice *other);

    // Clears `to` and builds in it a map of exactly the slice's variables:
    // the records, links to kept previous keyframes, observations and loop
    // closures between kept variables (not between two fixed ones), marker
    // observations of free keyframes, priors and side records.
    static void copyBetweenMaps(const MapSlice &slice, const Map &from, Map &to);
    // Writes the optimised map point positions and keyframe poses of the
    // slice from args.source into args.target, moving the other points the
    // keyframes observe (each at most once, with the first keyframe in slice
    // order that reaches it) and updating loop-closure weights.
    static void applyOptimizedValues(const MapSlice &slice, ApplyArgs &args);

    std::vector<VariableId> variables; // in the order added
    std::unordered_set<VariableId> fixed;
    std::int32_t gaugeKeyFrameId = -1; // -1: no gauge keyframe
    // The gauge keyframe's IMU state may fix the orientation gauge.
    bool imuGauge = true;
    // Cleared on the slice the VIO side sends to the SLAM side.
    bool secondFlag = true;
};

class MapSlice::Builder {
public:
    // Which map points a filtered addition takes.
    struct Filter {
        bool markFixed = false;
        std::uint32_t minObservers = 0; // 0: no test
        // 0: any; 1: only points with descriptors; other: only without.
        std::int32_t descriptorSelector = 0;
    };
    using Priority = std::function<float(std::int32_t mapPointId, const Builder &builder)>;

    // Starts a slice of `map` (kept, not owned).
    void reset(Map &map);
    void addKeyFrame(std::int32_t id);
    void addKeyFrameOnce(std::int32_t id);
    void addFixedKeyFrame(std::int32_t id);
    void setKeyFrameFixed(std::int32_t id, bool fixed);
    // Every committed keyframe in ascending id, then the pending one.
    void addAllKeyFrames(bool includePending);
    void addKeyFrameMapPoints(std::int32_t id);
    void addKeyFrameMapPointsFiltered(std::int32_t id, const Filter &filter);
    // For builders that hold no map points yet (no duplicate test).
    void addAllMapPoints(const Filter &filter);
    void addAllCameras(bool fixed);
    void addCamerasFixingListed(const std::vector<std::int32_t> &fixedIds);
    // Keeps the n best map points by priority (ties to the higher id); other
    // variables keep their order. Nothing for n 0 or n at least the count.
    void keepBestMapPoints(std::size_t n, const Priority &priority);
    // Map points after the other variables; then, for minKeyFrames > 0, drops
    // the free points that fewer slice keyframes observe.
    void pruneMapPoints(std::uint32_t minKeyFrames);
    std::size_t keyFrameCount() const { return keyFrameIds.size(); }
    std::size_t mapPointCount() const { return mapPointIds.size(); }
    bool containsKeyFrame(std::int32_t id) const { return keyFrameIds.count(id) != 0; }
    // The slice's keyframe ids in ascending order (kept until a keyframe is
    // added or the builder reset).
    const std::vector<std::int32_t> &sortedKeyFrameIds() const;
    bool containsMapPoint(std::int32_t id) const { return mapPointIds.count(id) != 0; }
    // Copies the slice out and detaches the builder from its map.
    void build(MapSlice &out);

    const Map *sourceMap() const { return map; }

private:
    struct ScoredMapPoint {
        std::int32_t id;
        float score;
    };

    bool passes(std::int32_t mapPointId, const Filter &filter) const;
    void pushMapPoint(std::int32_t id, bool fixed);
    Map &boundMap() const;

    Map *map = nullptr;
    MapSlice slice;
    // Flat sets: a window's hundreds of points are inserted and cleared on
    // every adjustment, without a heap node each.
    absl::flat_hash_set<std::int32_t> mapPointIds;
    absl::flat_hash_set<std::int32_t> keyFrameIds;
    std::vector<ScoredMapPoint> scoredMapPoints;
    mutable std::vector<std::int32_t> sortedKeyFrames;
    mutable bool keyFramesSorted = false;
};

void deleteMapSliceBuilder(MapSlice::Builder *builder);
struct MapSliceBuilderDeleter {
    void operator()(MapSlice::Builder *builder) const { deleteMapSliceBuilder(builder); }
};
using MapSliceBuilderPtr = std::unique_ptr<MapSlice::Builder, MapSliceBuilderDeleter>;
MapSliceBuilderPtr makeMapSliceBuilder();

} // namespace slam
} // namespace kelvaro

#endif
