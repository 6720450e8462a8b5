#ifndef KELVARO_SLAM_MAP_HPP
#define KELVARO_SLAM_MAP_HPP

// The SLAM map: every record by id, with indexes both ways between keyframes
// and the map points and landmarks they observe. Removals cascade so that the
// indexes stay consistent: removing a keyframe's observations removes the
// map points nothing observes any more, removing a keyframe's last landmark
// observation removes the landmark.
//
// At most one pending keyframe lives outside the keyframe table: the one
// under construction in the current SLAM step. Records attached to it are
// stored under its id like those of any keyframe; commitPendingKeyFrame moves
// the keyframe into the table, discardPendingKeyFrame drops it with
// everything attached.
//
// Naming: operations that begin with add create or fetch (never failing on an
// existing key), find returns null when the record is absent, has only tests;
// the other look-ups throw std::out_of_range for a missing key. The
// descriptor operations throw the hash map's out-of-range error for a map
// point without a descriptor store. Records in the ordered tables never move
// while present; other records and ranges stay valid until their container
// changes.
//
// Threads: no lock; one thread at a time (the SLAM worker, or the odometry's
// processing thread). Maps cross threads only whole, inside messages.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <type_traits>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "slam/map/camera_model.hpp"
#include "slam/map/map_records.hpp"

namespace kelvaro {
namespace slam {

// A pair of positions over one of the map's containers.
template <typename Iterator>
class MapRange {
public:
    MapRange(Iterator first, Iterator last) : first(first), last(last) {}
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
    bool empty() const { return first == last; }
    std::size_t size() const { return static_cast<std::size_t>(std::distance(first, last)); }

private:
    Iterator first;
    Iterator last;
};

// Walks a list of ids and yields the record of each, looked up on access.
template <typename Id, typename Lookup>
class LookupIterator {
public:
    using reference = decltype(std::declval<const Lookup &>()(std::declval<const Id &>()));
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_cv_t<std::remove_reference_t<reference>>;
    using difference_type = std::ptrdiff_t;
    using pointer = std::remove_reference_t<reference> *;

    LookupIterator(typename std::vector<Id>::const_iterator position, Lookup lookup)
        : position(position), lookup(lookup) {}
    reference operator*() const { return lookup(*position); }
    pointer operator->() const { return &lookup(*position); }
    LookupIterator &operator++() {
        ++position;
        return *this;
    }
    bool operator==(const LookupIterator &other) const { return position == other.position; }
    bool operator!=(const LookupIterator &other) const { return position != other.position; }

private:
    typename std::vector<Id>::const_iterator position;
    Lookup lookup;
};

class Map {
public:
    using KeyFrameTable = std::map<std::int32_t, KeyFrame>;
    using MapPointTable = std::map<std::int32_t, MapPoint>;
    using LandmarkTable = std::map<std::int32_t, Landmark>;
    using CameraTable = std::map<std::int32_t, Camera>;
    using LinkTable = std::map<std::pair<std::int32_t, std::int32_t>, KeyFrameLink>;
    // Loop closures from one keyframe, by the id of the older keyframe.
    using LoopClosureTable = std::map<std::int32_t, LoopClosure>;
    using IdSet = std::unordered_set<std::int32_t>;
    // (landmark id, camera index) of one landmark observation.
    using LandmarkKey = std::pair<std::int32_t, std::int32_t>;

    template <typename MapType, typename Record>
    struct ObservationLookup {
        MapType *map;
        std::int32_t keyFrameId;
        Record &operator()(std::int32_t mapPointId) const { return map->observation(keyFrameId, mapPointId); }
    };
    template <typename MapType, typename Record>
    struct LandmarkObservationLookup {
        MapType *map;
        std::int32_t keyFrameId;
        Record &operator()(const LandmarkKey &key) const {
            return map->landmarkObservation(keyFrameId, key.first, key.second);
        }
    };
    using ObservationRange =
        MapRange<LookupIterator<std::int32_t, ObservationLookup<const Map, const KeyFrameObservation>>>;
    using MutableObservationRange = MapRange<LookupIterator<std::int32_t, ObservationLookup<Map, KeyFrameObservation>>>;
    using LandmarkObservationRange =
        MapRange<LookupIterator<LandmarkKey, LandmarkObservationLookup<const Map, const LandmarkObservation>>>;
    using MutableLandmarkObservationRange =
        MapRange<LookupIterator<LandmarkKey, LandmarkObservationLookup<Map, LandmarkObservation>>>;

    // Yields the views of one map point's descriptors in list order.
    class DescriptorIterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = DescriptorObservationView;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = DescriptorObservationView;

        DescriptorIterator(const DescriptorStore *store, std::size_t index) : store(store), index(index) {}
        // std::out_of_range for an index beyond the store's lists.
        DescriptorObservationView operator*() const;
        DescriptorIterator &operator++() {
            ++index;
            return *this;
        }
        bool operator==(const DescriptorIterator &other) const { return index == other.index; }
        bool operator!=(const DescriptorIterator &other) const { return index != other.index; }

    private:
        const DescriptorStore *store;
        std::size_t index;
    };
    using DescriptorRange = MapRange<DescriptorIterator>;

    static std::unique_ptr<Map> create();

    virtual ~Map() = default;
    // Empties every table and index and drops the pending keyframe; keeps
    // the descriptor length and the dense prior record (whose variable list
    // is emptied, so that it no longer counts).
    virtual void clear() = 0;

    // ---- Keyframes
    virtual const KeyFrame *pendingKeyFrame() const = 0;
    virtual KeyFrame *pendingKeyFrame() = 0;
    // Starts the pending keyframe (a former one is overwritten without
    // cleanup): id set, previous and point cloud cleared, the other fields
    // left to the caller.
    virtual KeyFrame &beginKeyFrame(std::int32_t id) = 0;
    // Drops the pending keyframe with its observations (cascading), its link
    // from its previous keyframe and its side records; nothing without one.
    virtual void discardPendingKeyFrame() = 0;
    // Moves the pending keyframe into the table; records stored under its id
    // stay. Without a pending keyframe: "Kelvaro error: x:151021".
    virtual KeyFrame &commitPendingKeyFrame() = 0;
    // With includePending the pending keyframe answers for its id.
    virtual const KeyFrame &keyFrame(std::int32_t id, bool includePending) const = 0;
    virtual KeyFrame &keyFrame(std::int32_t id, bool includePending) = 0;
    virtual const KeyFrame *findKeyFrame(std::int32_t id, bool includePending) const = 0;
    virtual KeyFrame *findKeyFrame(std::int32_t id, bool includePending) = 0;
    // Removes a keyframe with its observations (cascading) and side records
    // and joins its successor to its predecessor. The link from the
    // predecessor and the link to the successor are removed; a keyframe that
    // has both throws "Kelvaro error: x:311" before anything changes (merge
    // the two links first). With includePending and the pending id: as
    // discardPendingKeyFrame.
    virtual void removeKeyFrame(std::int32_t id, bool includePending) = 0;
    // Committed keyframes only.
    virtual std::size_t keyFrameCount() const = 0;
    // A table entry built directly (map loading, slice copies), for an id not
    // yet present; on an existing id the entry's observation and landmark
    // lists are emptied while the records stay.
    virtual KeyFrame &addKeyFrame(std::int32_t id) = 0;
    // Points the keyframe (pending included) at the table entry previousId.
    virtual KeyFrame &setPreviousKeyFrame(std::int32_t id, std::int32_t previousId) = 0;
    virtual MapRange<KeyFrameTable::const_iterator> keyFrames() const = 0;
    virtual MapRange<KeyFrameTable::iterator> keyFrames() = 0;
    virtual MapRange<KeyFrameTable::const_reverse_iterator> keyFramesNewestFirst() const = 0;
    virtual MapRange<KeyFrameTable::reverse_iterator> keyFramesNewestFirst() = 0;

    // ---- Cameras
    virtual Camera &addCamera(std::int32_t id) = 0;
    virtual bool hasCamera(std::int32_t id) const = 0;
    virtual const Camera &camera(std::int32_t id) const = 0;
    virtual Camera &camera(std::int32_t id) = 0;
    virtual std::size_t cameraCount() const = 0;
    virtual MapRange<CameraTable::const_iterator> cameras() const = 0;
    virtual void clearCameras() = 0;

    // ---- Map points and observations
    virtual bool hasMapPoint(std::int32_t id) const = 0;
    virtual const MapPoint &mapPoint(std::int32_t id) const = 0;
    virtual MapPoint &mapPoint(std::int32_t id) = 0;
    virtual void removeMapPoint(std::int32_t id) = 0;
    virtual MapRange<MapPointTable::const_iterator> mapPoints() const = 0;
    virtual MapRange<MapPointTable::iterator> mapPoints() = 0;
    virtual std::size_t mapPointCount() const = 0;
    // Erases the points with their observations and descriptor stores; the
    // keyframes that saw them stay. Every id must be a map point (checked
    // before anything changes).
    virtual void removeMapPoints(const IdSet &ids) = 0;
    // Creates or fetches the point; its observer set and descriptor store
    // are made empty (replacing former ones), its position left as it was.
    virtual MapPoint &addMapPoint(std::int32_t id) = 0;
    // The keyframe's observations in the order added.
    virtual ObservationRange observationsOf(std::int32_t keyFrameId) const = 0;
    virtual MutableObservationRange observationsOf(std::int32_t keyFrameId) = 0;
    // Removes every observation of the keyframe, then the map points left
    // without observer; the keyframe's list stays, empty.
    virtual void removeObservationsOf(std::int32_t keyFrameId) = 0;
    virtual std::size_t observerCount(std::int32_t mapPointId) const = 0;
    // Ascending; valid until the point's observers change.
    virtual const std::vector<std::int32_t> &sortedObservers(std::int32_t mapPointId) = 0;
    // The point's observations in the order of sortedObservers (element i is
    // the observation by sortedObservers(m)[i]); valid as long as that list.
    virtual const std::vector<KeyFrameObservation *> &sortedObservations(std::int32_t mapPointId) = 0;
    virtual const IdSet &observers(std::int32_t mapPointId) const = 0;
    // The keyframe's map points in the order their observations were added.
    virtual const std::vector<std::int32_t> &observedMapPointIds(std::int32_t keyFrameId) const = 0;
    virtual bool hasObservation(std::int32_t keyFrameId, std::int32_t mapPointId) const = 0;
    virtual const KeyFrameObservation &observation(std::int32_t keyFrameId, std::int32_t mapPointId) const = 0;
    virtual KeyFrameObservation &observation(std::int32_t keyFrameId, std::int32_t mapPointId) = 0;
    virtual KeyFrameObservation *findObservation(std::int32_t keyFrameId, std::int32_t mapPointId) = 0;
    // Creates or fetches (k, m): mapPointId set, pixels emptied (an existing
    // record keeps its depth). Callers add each pair once: a second add lists
    // m twice for k.
    virtual KeyFrameObservation &addObservation(std::int32_t keyFrameId, std::int32_t mapPointId) = 0;
    // Removes (k, m); a map point left without observer is removed.
    virtual void removeObservation(std::int32_t keyFrameId, std::int32_t mapPointId) = 0;
    // Changes whenever an observation leaves the map (and differs between
    // maps): observations found while it had a value all still exist as long
    // as it keeps it.
    virtual std::uint64_t observationRemovalStamp() const = 0;

    // ---- Descriptors of map points
    virtual bool hasDescriptors(std::int32_t mapPointId) const = 0;
    virtual DescriptorRange descriptors(std::int32_t mapPointId) const = 0;
    // Creates the store when absent; empties it.
    virtual void clearDescriptors(std::int32_t mapPointId) = 0;
    // Appends a descriptor of `length` bytes; sets the map's and the store's
    // descriptor length. The descriptors a map holds have one length: another
    // one, or 0, throws "Kelvaro error: ..." before anything changes.
    virtual void addDescriptor(std::int32_t mapPointId, const KeyPointRecord &keyPoint, const std::uint8_t *bytes,
        std::uint64_t length) = 0;
    virtual void addDescriptor(
        std::int32_t mapPointId, const DescriptorObservation &descriptor, std::uint64_t length) = 0;
    // Copies this map's store of the point, and the descriptor length, into
    // the target map; a target of another descriptor length throws as
    // addDescriptor does.
    virtual void copyDescriptorsTo(std::int32_t mapPointId, Map &target) const = 0;

    // ---- Landmarks
    virtual bool hasLandmark(std::int32_t id) const = 0;
    // A missing landmark throws std::out_of_range (callers test hasLandmark).
    virtual const Landmark *findLandmark(std::int32_t id) const = 0;
    virtual Landmark *findLandmark(std::int32_t id) = 0;
    // Creates or fetches; its observer set is made empty.
    virtual Landmark &addLandmark(std::int32_t id) = 0;
    // Drops the landmark from its observers' lists; returns the number of
    // observer sets erased (1).
    virtual std::size_t removeLandmark(std::int32_t id) = 0;
    virtual MapRange<LandmarkTable::const_iterator> landmarks() const = 0;
    virtual MapRange<LandmarkTable::iterator> landmarks() = 0;
    virtual std::size_t landmarkCount() const = 0;
    virtual LandmarkObservationRange landmarkObservationsOf(std::int32_t keyFrameId) const = 0;
    virtual MutableLandmarkObservationRange landmarkObservationsOf(std::int32_t keyFrameId) = 0;
    virtual std::size_t landmarkObserverCount(std::int32_t landmarkId) const = 0;
    virtual bool hasLandmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId, std::int32_t cameraIndex) const = 0;
    virtual const LandmarkObservation &landmarkObservation(
        std::int32_t keyFrameId, std::int32_t landmarkId, std::int32_t cameraIndex) const = 0;
    virtual LandmarkObservation &landmarkObservation(
        std::int32_t keyFrameId, std::int32_t landmarkId, std::int32_t cameraIndex) = 0;
    virtual LandmarkObservation &addLandmarkObservation(
        std::int32_t keyFrameId, std::int32_t landmarkId, std::int32_t cameraIndex) = 0;
    // Unlists the landmark from the keyframe (the records stay until the map
    // is cleared) and removes the landmark when nothing observes it.
    virtual void removeLandmarkObservations(std::int32_t keyFrameId, std::int32_t landmarkId) = 0;

    // ---- Links and loop closures
    // Creates with kind None when absent; fill it with swapKeyFrameLink.
    virtual KeyFrameLink &addLink(std::int32_t from, std::int32_t to) = 0;
    virtual const KeyFrameLink &link(std::int32_t from, std::int32_t to) const = 0;
    virtual KeyFrameLink &link(std::int32_t from, std::int32_t to) = 0;
    virtual KeyFrameLink *findLink(std::int32_t from, std::int32_t to) = 0;
    virtual bool hasLink(std::int32_t from, std::int32_t to) const = 0;
    virtual std::size_t removeLink(std::int32_t from, std::int32_t to) = 0;
    virtual MapRange<LinkTable::const_iterator> links() const = 0;
    // Creates or fetches and sets from and to.
    virtual LoopClosure &addLoopClosure(std::int32_t from, std::int32_t to) = 0;
    virtual bool hasLoopClosure(std::int32_t from, std::int32_t to) const = 0;
    // Creates or fetches without setting from and to.
    virtual LoopClosure &loopClosure(std::int32_t from, std::int32_t to) = 0;
    virtual MapRange<LoopClosureTable::const_iterator> loopClosuresFrom(std::int32_t keyFrameId) const = 0;
    virtual MapRange<LoopClosureTable::iterator> loopClosuresFrom(std::int32_t keyFrameId) = 0;

    // ---- Priors and side records of keyframes
    // In the order added; empty for a keyframe without priors.
    virtual const std::vector<KeyFramePrior> &priors(std::int32_t keyFrameId) const = 0;
    // Appends a fresh prior (hasOrientation false); fill it by assignment.
    virtual KeyFramePrior &addPrior(std::int32_t keyFrameId) = 0;
    virtual void removePriors(std::int32_t keyFrameId) = 0;
    // The first prior of that kind, or null.
    virtual KeyFramePrior *findPrior(std::int32_t keyFrameId, KeyFramePrior::Kind kind) = 0;
    virtual void removePriorsOfKind(std::int32_t keyFrameId, KeyFramePrior::Kind kind) = 0;
    virtual bool hasFeatures(std::int32_t keyFrameId) const = 0;
    virtual const KeyFrameFeatures &features(std::int32_t keyFrameId) const = 0;
    virtual KeyFrameFeatures &features(std::int32_t keyFrameId) = 0;
    virtual KeyFrameFeatures &addFeatures(std::int32_t keyFrameId) = 0;
    virtual std::size_t removeFeatures(std::int32_t keyFrameId) = 0;
    virtual bool hasMotion(std::int32_t keyFrameId) const = 0;
    virtual const KeyFrameMotion &motion(std::int32_t keyFrameId) const = 0;
    virtual KeyFrameMotion &motion(std::int32_t keyFrameId) = 0;
    virtual KeyFrameMotion &addMotion(std::int32_t keyFrameId) = 0;

    // A NaN in a map point position or in the pose of a committed or the
    // pending keyframe (infinities do not count).
    virtual bool containsNaN() const = 0;
    // Bytes per descriptor, the same for all held; the length given to the
    // last addDescriptor (0 before the first).
    virtual std::uint64_t descriptorLength() const = 0;

    virtual VelocityAndBiases &addVelocityAndBiases(std::int32_t keyFrameId) = 0;
    virtual bool hasVelocityAndBiases(std::int32_t keyFrameId) const = 0;
    virtual const VelocityAndBiases &velocityAndBiases(std::int32_t keyFrameId) const = 0;
    virtual VelocityAndBiases &velocityAndBiases(std::int32_t keyFrameId) = 0;
    virtual std::size_t velocityAndBiasesCount() const = 0;

    // ---- Dense prior and alignment
    virtual const DensePriorRecord &densePrior() const = 0;
    // Keyframes (kind 1); per keyframe the prior covers the pose translation,
    // the quaternion and, when present, the velocity and biases.
    virtual const std::vector<VariableId> &densePriorVariables() const = 0;
    virtual void setDensePrior(const DensePriorRecord &prior, const std::vector<VariableId> &variables) = 0;
    // Empties the variable list only.
    virtual void clearDensePrior() = 0;
    // The map has been moved onto absolute (world) coordinates.
    virtual bool isAligned() const = 0;
    virtual void setAligned(bool aligned) = 0;
    virtual bool hasDensePrior() const = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
