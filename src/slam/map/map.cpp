/*
 * Keeps the map in id-keyed tables whose cross-references must change together. An observation is
 * one record in observations_, reached from its map point through observers_ and from its keyframe
 * through keyFrameMapPoints_; landmarks follow the same pattern with a camera index added. A
 * keyframe can start as the pending one, gather records under its id, and then be committed or
 * discarded. Removing observations also removes points or landmarks left without an observer.
 * removalStamp_ tells holders of observation pointers when those may have gone.
 */
#include "slam/map/map.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>

#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>

#include "util/error.hpp"

namespace kelvaro {
namespace slam {

// The iterator walks `order`, whose entries are slots into the parallel key point and byte arrays.
// A slot's row ends at (slot + 1) * length, so slot 2 with 32-byte descriptors needs 96 stored
// bytes. The view is built on a pointer into the store, which adding or clearing descriptors can
// invalidate.
DescriptorObservationView Map::DescriptorIterator::operator*() const {
    const std::uint64_t slot = store->order.at(index);
    const KeyPointRecord &keyPoint = store->keyPoints.at(slot);
    const std::uint64_t length = store->descriptorLength;
    if ((slot + 1) * length > store->bytes.size()) throw std::out_of_range("descriptor bytes beyond the store");
    return DescriptorObservationView(keyPoint, store->bytes.data() + slot * length);
}

namespace {

// Being noreturn, it lets the lookups use their iterator right after the check without an else
// branch.
[[noreturn]] void missing(const char *what, std::int64_t id) {
    throw std::out_of_range(std::string(what) + " " + std::to_string(id) + " is not in the map");
}

// Erases every occurrence of the ids of `removed` from `list`, keeping the
// order of the others.
template <typename Set>
void eraseIds(std::vector<std::int32_t> &list, const Set &removed) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](std::int32_t id) { return removed.count(id) != 0; }),
        list.end());
}

// One sequence for every map, so that no two maps share a removal stamp.
std::atomic<std::uint64_t> nextRemovalStamp{1};

// Relaxed order is enough: the counter only has to hand out distinct values, it does not publish
// other data between threads.
std::uint64_t newRemovalStamp() { return nextRemovalStamp.fetch_add(1, std::memory_order_relaxed); }

// Tests for NaN only; an infinite component passes.
bool poseHasNaN(const util::SE3 &pose) {
    return pose.translation().array().isNaN().any() || pose.quaternion().coeffs().array().isNaN().any();
}

} // namespace

// The one implementation that Map::create returns. It does no locking: even some lookups share
// state with changes, and only the stamp counter is atomic, so callers must not change a map while
// another thread uses it.
class MapImpl final : public Map {
public:
    MapImpl() = default;
    // The observer lists point into the observation table.
    MapImpl(const MapImpl &) = delete;
    MapImpl &operator=(const MapImpl &) = delete;

    using PairKey = std::pair<std::int32_t, std::int32_t>;
    using TripleKey = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

    void clear() override {
        keyFrames_.clear();
        mapPoints_.clear();
        cameras_.clear();
        descriptorStores_.clear();
        loopClosures_.clear();
        links_.clear();
        priors_.clear();
        features_.clear();
        motion_.clear();
        landmarks_.clear();
        velocityAndBiases_.clear();
        observers_.clear();
        keyFrameMapPoints_.clear();
        observations_.clear();
        // The observation records are gone, so pointers kept from sortedObservations must be
        // recognised as stale.
        removalStamp_ = newRemovalStamp();
        landmarkObservers_.clear();
        keyFrameLandmarks_.clear();
        landmarkObservations_.clear();
        // The emptied variable list alone marks the dense prior as absent. descriptorLength_ also
        // keeps its value, but with no stores left the next descriptor may set another length.
        densePriorVariables_.clear();
        pendingPresent_ = false;
        resetKeyFrameReferences(pending_);
        aligned_ = false;
    }

    // ---------------------------------------------------------------- keyframes

    const KeyFrame *pendingKeyFrame() const override { return pendingPresent_ ? &pending_ : nullptr; }
    KeyFrame *pendingKeyFrame() override { return pendingPresent_ ? &pending_ : nullptr; }

    // The pending keyframe lives outside keyFrames_, so iteration and keyFrameCount do not include
    // it until it is committed. Its observations, landmarks and side records go into the ordinary
    // tables under its id from the start. There is a single slot, and a new call reuses it.
    KeyFrame &beginKeyFrame(std::int32_t id) override {
        pendingPresent_ = true;
        startKeyFrame(pending_, id);
        return pending_;
    }

    // Undoes everything filed under the pending id, including map points and landmarks that no
    // other keyframe sees. Does nothing when no keyframe is pending.
    void discardPendingKeyFrame() override {
        if (!pendingPresent_) return;
        const std::int32_t id = static_cast<std::int32_t>(pending_.id);
        // Has to come before releaseSideData, which erases the list of point ids that
        // removeObservationsOf walks.
        if (keyFrameMapPoints_.find(id) != keyFrameMapPoints_.end()) removeObservationsOf(id);
        if (pending_.previous != nullptr) links_.erase({static_cast<std::int32_t>(pending_.previous->id), id});
        releaseSideData(id);
        pendingPresent_ = false;
    }

    // Only the record itself is copied; the other tables are keyed by id and already hold this
    // keyframe's data. Pointers to the pending record do not refer to the stored one, so callers
    // go on with the returned reference. Throws when nothing is pending.
    KeyFrame &commitPendingKeyFrame() override {
        KELVARO_ASSERT(pendingPresent_, 151021);
        KeyFrame &stored = keyFrames_[static_cast<std::int32_t>(pending_.id)];
        copyKeyFrameRecord(pending_, stored);
        pendingPresent_ = false;
        return stored;
    }

    const KeyFrame &keyFrame(std::int32_t id, bool includePending) const override {
        const KeyFrame *found = findKeyFrame(id, includePending);
        if (found == nullptr) missing("keyframe", id);
        return *found;
    }
    KeyFrame &keyFrame(std::int32_t id, bool includePending) override {
        // The const overload does the lookup and the cast only gives back the mutability this
        // object already has. The other non-const accessors built this way follow the same
        // reasoning.
        return const_cast<KeyFrame &>(static_cast<const MapImpl *>(this)->keyFrame(id, includePending));
    }

    const KeyFrame *findKeyFrame(std::int32_t id, bool includePending) const override {
        // The pending record wins over a stored one with the same id when the caller includes it.
        if (includePending && isPending(id)) return &pending_;
        const auto found = keyFrames_.find(id);
        return found == keyFrames_.end() ? nullptr : &found->second;
    }
    KeyFrame *findKeyFrame(std::int32_t id, bool includePending) override {
        return const_cast<KeyFrame *>(static_cast<const MapImpl *>(this)->findKeyFrame(id, includePending));
    }

    // Takes a keyframe out of the chain and joins its neighbours. With 4, 5 and 6 chained,
    // removing 5 makes 4 the predecessor of 6 and drops a link 4-5 or 5-6. If both links exist the
    // call fails, because two links cannot be replaced by one here; the caller has to resolve them
    // first.
    void removeKeyFrame(std::int32_t id, bool includePending) override {
        if (includePending && isPending(id)) {
            discardPendingKeyFrame();
            return;
        }
        const auto entry = keyFrames_.find(id);
        if (entry == keyFrames_.end()) missing("keyframe", id);
        KeyFrame &k = entry->second;
        KeyFrame *successor = nullptr;
        // Predecessors are compared by address. That works because `previous` points at the entry
        // inside keyFrames_, so the table must not move its entries.
        if (pendingPresent_ && pending_.previous == &k) {
            successor = &pending_;
        } else {
            const auto next = std::next(entry);
            // Only the keyframe chained to k: a detached or differently
            // chained next keyframe keeps its own predecessor.
            if (next != keyFrames_.end() && next->second.previous == &k) successor = &next->second;
        }
        const bool linkToSuccessor =
            successor != nullptr && links_.count({id, static_cast<std::int32_t>(successor->id)}) != 0;
        const bool linkFromPrevious =
            k.previous != nullptr && links_.count({static_cast<std::int32_t>(k.previous->id), id}) != 0;
        // Checked before anything changes: removing only one side would leave
        // a map whose chain no longer matches its links.
        if (linkToSuccessor && linkFromPrevious) KELVARO_FAIL(311);
        // A removed first keyframe has a null predecessor, which the successor then inherits and
        // so becomes the start of the chain.
        if (successor != nullptr) {
            successor->previous = k.previous;
            if (linkToSuccessor) links_.erase({id, static_cast<std::int32_t>(successor->id)});
        }
        if (linkFromPrevious) links_.erase({static_cast<std::int32_t>(k.previous->id), id});
        // The order matters: the observation removal needs the id list that releaseSideData
        // erases, and the table entry goes last because k refers into it.
        removeObservationsOf(id);
        releaseSideData(id);
        keyFrames_.erase(entry);
    }

    std::size_t keyFrameCount() const override { return keyFrames_.size(); }

    // Stores a keyframe directly, without the pending stage. The id lists are reset as for a
    // pending one, so observations can be added at once.
    KeyFrame &addKeyFrame(std::int32_t id) override {
        KeyFrame &keyFrame = keyFrames_[id];
        startKeyFrame(keyFrame, id);
        return keyFrame;
    }

    KeyFrame &setPreviousKeyFrame(std::int32_t id, std::int32_t previousId) override {
        // The keyframe itself may be pending, but its predecessor must be stored: a pointer to the
        // reusable pending slot would later refer to a different keyframe.
        KeyFrame &keyFrame = this->keyFrame(id, true);
        const auto previous = keyFrames_.find(previousId);
        if (previous == keyFrames_.end()) missing("previous keyframe", previousId);
        keyFrame.previous = &previous->second;
        return keyFrame;
    }

    MapRange<KeyFrameTable::const_iterator> keyFrames() const override {
        return {keyFrames_.cbegin(), keyFrames_.cend()};
    }
    MapRange<KeyFrameTable::iterator> keyFrames() override { return {keyFrames_.begin(), keyFrames_.end()}; }
    // Walks the table backwards, so newest means largest id; the pending keyframe is not included.
    MapRange<KeyFrameTable::const_reverse_iterator> keyFramesNewestFirst() const override {
        return {keyFrames_.crbegin(), keyFrames_.crend()};
    }
    MapRange<KeyFrameTable::reverse_iterator> keyFramesNewestFirst() override {
        return {keyFrames_.rbegin(), keyFrames_.rend()};
    }

    // ---------------------------------------------------------------- cameras

    Camera &addCamera(std::int32_t id) override {
        // An id already present keeps its pose and model; only the id field is written.
        Camera &camera = cameras_[id];
        camera.id = static_cast<std::uint32_t>(id);
        return camera;
    }
    bool hasCamera(std::int32_t id) const override { return cameras_.count(id) != 0; }
    const Camera &camera(std::int32_t id) const override {
        const auto found = cameras_.find(id);
        if (found == cameras_.end()) missing("camera", id);
        return found->second;
    }
    Camera &camera(std::int32_t id) override {
        return const_cast<Camera &>(static_cast<const MapImpl *>(this)->camera(id));
    }
    std::size_t cameraCount() const override { return cameras_.size(); }
    MapRange<CameraTable::const_iterator> cameras() const override { return {cameras_.cbegin(), cameras_.cend()}; }
    void clearCameras() override { cameras_.clear(); }

    // ---------------------------------------------------------------- map points

    bool hasMapPoint(std::int32_t id) const override { return mapPoints_.count(id) != 0; }
    const MapPoint &mapPoint(std::int32_t id) const override {
        const auto found = mapPoints_.find(id);
        if (found == mapPoints_.end()) missing("map point", id);
        return found->second;
    }
    MapPoint &mapPoint(std::int32_t id) override {
        return const_cast<MapPoint &>(static_cast<const MapImpl *>(this)->mapPoint(id));
    }

    // removeMapPoints for one id, without a set to build and to look every
    // listed point up in.
    void removeMapPoint(std::int32_t id) override {
        // observers_ serves as the register of known points, as addMapPoint creates an entry there
        // for each one, even before anything observes it.
        if (observers_.find(id) == observers_.end()) missing("map point", id);
        removalStamp_ = newRemovalStamp();
        // The callback runs for each observing keyframe and takes the id out of that keyframe's
        // list, which erasePoint leaves to its caller.
        erasePoint(id, [&](std::int32_t k) {
            const auto list = keyFrameMapPoints_.find(k);
            if (list != keyFrameMapPoints_.end()) {
                list->second.erase(std::remove(list->second.begin(), list->second.end(), id), list->second.end());
            }
        });
    }

    MapRange<MapPointTable::const_iterator> mapPoints() const override {
        return {mapPoints_.cbegin(), mapPoints_.cend()};
    }
    MapRange<MapPointTable::iterator> mapPoints() override { return {mapPoints_.begin(), mapPoints_.end()}; }
    std::size_t mapPointCount() const override { return mapPoints_.size(); }

    void removeMapPoints(const IdSet &ids) override {
        // All ids are checked before the first change, so an unknown one throws with the map
        // untouched.
        for (std::int32_t m : ids) {
            if (observers_.find(m) == observers_.end()) missing("map point", m);
        }
        touchedKeyFrames_.clear();
        removalStamp_ = newRemovalStamp();
        // Keyframes are only noted here and their lists filtered afterwards. If 100 points are all
        // seen by the same 10 keyframes, 10 lists are filtered once instead of 1000 single
        // removals. `ids` may be the member orphanedMapPoints_, so nothing in this function may
        // change that set.
        for (std::int32_t m : ids) {
            erasePoint(m, [&](std::int32_t k) { touchedKeyFrames_.insert(k); });
        }
        // Each keyframe's list is filtered once, however many of its points go.
        for (std::int32_t k : touchedKeyFrames_) {
            const auto list = keyFrameMapPoints_.find(k);
            if (list != keyFrameMapPoints_.end()) eraseIds(list->second, ids);
        }
    }

    // Creates the three entries that make up a point: observers, descriptor store and record.
    // Later lookups depend on all three being there, even while the first two are empty. For an id
    // already present the observers and descriptors are reset, while the record keeps its other
    // fields.
    MapPoint &addMapPoint(std::int32_t id) override {
        observers_[id].clear();
        DescriptorStore &store = descriptorStores_[id];
        store = DescriptorStore();
        store.mapPointId = static_cast<std::uint32_t>(id);
        MapPoint &point = mapPoints_[id];
        point.id = static_cast<std::uint32_t>(id);
        return point;
    }

    // Pairs each id in the keyframe's list with a lookup bound to this map and keyframe. The range
    // holds iterators into that list, so adding or removing observations of the same keyframe
    // while walking it invalidates the range; collect the ids first. An unknown keyframe throws,
    // one without observations gives an empty range.
    ObservationRange observationsOf(std::int32_t keyFrameId) const override {
        const std::vector<std::int32_t> &list = listOf(keyFrameMapPoints_, keyFrameId, "keyframe");
        using Lookup = ObservationLookup<const Map, const KeyFrameObservation>;
        return {{list.begin(), Lookup{this, keyFrameId}}, {list.end(), Lookup{this, keyFrameId}}};
    }
    MutableObservationRange observationsOf(std::int32_t keyFrameId) override {
        const std::vector<std::int32_t> &list = listOf(keyFrameMapPoints_, keyFrameId, "keyframe");
        using Lookup = ObservationLookup<Map, KeyFrameObservation>;
        return {{list.begin(), Lookup{this, keyFrameId}}, {list.end(), Lookup{this, keyFrameId}}};
    }

    // Detaches the keyframe from its points and deletes those it alone observed. The keyframe
    // keeps an empty list, so it can still receive observations afterwards.
    void removeObservationsOf(std::int32_t keyFrameId) override {
        const auto list = keyFrameMapPoints_.find(keyFrameId);
        if (list == keyFrameMapPoints_.end()) missing("keyframe", keyFrameId);
        orphanedMapPoints_.clear();
        removalStamp_ = newRemovalStamp();
        for (std::int32_t m : list->second) {
            observations_.erase(PairKey{keyFrameId, m});
            const auto observerSet = observers_.find(m);
            if (observerSet == observers_.end()) continue;
            observerSet->second.erase(keyFrameId);
            // Points are collected and removed after the loop, so that removeMapPoints does not
            // edit lists while this one is being walked.
            if (observerSet->second.set.empty()) orphanedMapPoints_.insert(m);
        }
        list->second.clear();
        // These points have no observers left, so this call finds no keyframe list to filter and
        // only erases their own entries.
        if (!orphanedMapPoints_.empty()) removeMapPoints(orphanedMapPoints_);
    }

    std::size_t observerCount(std::int32_t mapPointId) const override { return observers(mapPointId).size(); }

    // Ascending keyframe ids; entry i belongs to entry i of sortedObservations. Both references
    // show later changes to the point's observers, so do not change those while walking them.
    const std::vector<std::int32_t> &sortedObservers(std::int32_t mapPointId) override {
        return observersOf(mapPointId).sorted;
    }

    // The pointers lead to the live records, so the optimisers can read or write them without a
    // lookup per observer. A caller that keeps them across map changes should compare
    // observationRemovalStamp first.
    const std::vector<KeyFrameObservation *> &sortedObservations(std::int32_t mapPointId) override {
        return observersOf(mapPointId).observations;
    }

    const IdSet &observers(std::int32_t mapPointId) const override { return observersOf(mapPointId).set; }

    const std::vector<std::int32_t> &observedMapPointIds(std::int32_t keyFrameId) const override {
        return listOf(keyFrameMapPoints_, keyFrameId, "keyframe");
    }

    bool hasObservation(std::int32_t keyFrameId, std::int32_t mapPointId) const override {
        return observations_.find(PairKey{keyFrameId, mapPointId}) != observations_.end();
    }
    const KeyFrameObservation &observation(std::int32_t keyFrameId, std::int32_t mapPointId) const override {
        const auto found = observations_.find(PairKey{keyFrameId, mapPointId});
        if (found == observations_.end()) {
            throw std::out_of_range("no observation of map point " + std::to_string(mapPointId) + " by keyframe "
                + std::to_string(keyFrameId));
        }
        return found->second;
    }
    KeyFrameObservation &observation(std::int32_t keyFrameId, std::int32_t mapPointId) override {
        return const_cast<KeyFrameObservation &>(
            static_cast<const MapImpl *>(this)->observation(keyFrameId, mapPointId));
    }
    KeyFrameObservation *findObservation(std::int32_t keyFrameId, std::int32_t mapPointId) override {
        const auto found = observations_.find(PairKey{keyFrameId, mapPointId});
        return found == observations_.end() ? nullptr : &found->second;
    }

    // Enters the pair in all three places: the record, the point's observers and the keyframe's
    // list. The pair should be new, since the id is appended to the list without a check and a
    // repeat would list the point twice. The stamp stays as it is, because adding leaves the
    // addresses of present records unchanged.
    KeyFrameObservation &addObservation(std::int32_t keyFrameId, std::int32_t mapPointId) override {
        KeyFrameObservation &observation = observations_[PairKey{keyFrameId, mapPointId}];
        observation.mapPointId = static_cast<std::uint32_t>(mapPointId);
        // A reused record must not keep the pixels of its earlier use.
        observation.pixels.clear();
        observers_[mapPointId].insert(keyFrameId, observation);
        keyFrameMapPoints_[keyFrameId].push_back(mapPointId);
        return observation;
    }

    // Both ids are checked before anything changes. Taking away the last observer deletes the
    // point too, together with its descriptors, so a reference to the point may be invalid after
    // this call.
    void removeObservation(std::int32_t keyFrameId, std::int32_t mapPointId) override {
        const auto observerSet = observers_.find(mapPointId);
        if (observerSet == observers_.end()) missing("map point", mapPointId);
        const auto list = keyFrameMapPoints_.find(keyFrameId);
        if (list == keyFrameMapPoints_.end()) missing("keyframe", keyFrameId);
        observerSet->second.erase(keyFrameId);
        list->second.erase(std::remove(list->second.begin(), list->second.end(), mapPointId), list->second.end());
        observations_.erase(PairKey{keyFrameId, mapPointId});
        removalStamp_ = newRemovalStamp();
        if (observerSet->second.set.empty()) removeMapPoint(mapPointId);
    }

    // While the value stays equal, no observation record of this map has been erased, so stored
    // pointers still hold. It may also change when nothing was erased, which merely costs the
    // holder a refresh.
    std::uint64_t observationRemovalStamp() const override { return removalStamp_; }

    // ---------------------------------------------------------------- descriptors

    bool hasDescriptors(std::int32_t mapPointId) const override {
        // Throws for an unknown point; a known one without descriptors has an empty store and
        // gives false.
        return !descriptorStores_.at(mapPointId).order.empty();
    }

    DescriptorRange descriptors(std::int32_t mapPointId) const override {
        const DescriptorStore &store = descriptorStores_.at(mapPointId);
        return {DescriptorIterator(&store, 0), DescriptorIterator(&store, store.order.size())};
    }

    // Resetting the store also wipes its point id, which is therefore written again. A store is
    // created if the point had none.
    void clearDescriptors(std::int32_t mapPointId) override {
        DescriptorStore &store = descriptorStores_[mapPointId];
        store = DescriptorStore();
        store.mapPointId = static_cast<std::uint32_t>(mapPointId);
    }

    // Appends one row to the point's packed byte array. With two 32-byte rows present, count is 2,
    // the array grows to 96 bytes, the new row lands at offset 64 and `order` gets slot 2. The
    // growth may move the array, so `bytes` must not point into this same store.
    void addDescriptor(std::int32_t mapPointId, const KeyPointRecord &keyPoint, const std::uint8_t *bytes,
        std::uint64_t length) override {
        // Before the store is touched, so a refused length leaves its rows as they were.
        takeDescriptorLength(length);
        DescriptorStore &store = descriptorStores_.at(mapPointId);
        store.descriptorLength = length;
        const std::uint64_t count = store.keyPoints.size();
        store.bytes.resize(length * (count + 1), 0);
        if (length > 0) std::memcpy(store.bytes.data() + count * length, bytes, length);
        store.keyPoints.push_back(keyPoint);
        store.order.push_back(count);
    }

    void addDescriptor(std::int32_t mapPointId, const DescriptorObservation &descriptor, std::uint64_t length) override {
        addDescriptor(mapPointId, descriptor.keyPoint, descriptor.data(), length);
    }

    // Copies the whole store and so replaces whatever the target held for that point. The target
    // must be a MapImpl because its private tables are written directly.
    void copyDescriptorsTo(std::int32_t mapPointId, Map &target) const override {
        const DescriptorStore &store = descriptorStores_.at(mapPointId);
        MapImpl *other = dynamic_cast<MapImpl *>(&target);
        KELVARO_ASSERT(other != nullptr, 151022);
        // The target has to accept this map's length first, and throws if it holds descriptors of
        // another. An empty store brings no rows, so it must not set or test the length.
        if (!store.keyPoints.empty()) other->takeDescriptorLength(descriptorLength_);
        other->descriptorStores_[mapPointId] = store;
    }

    // ---------------------------------------------------------------- landmarks

    bool hasLandmark(std::int32_t id) const override { return landmarks_.count(id) != 0; }
    const Landmark *findLandmark(std::int32_t id) const override {
        const auto found = landmarks_.find(id);
        // Callers test hasLandmark first; a missing one is refused rather
        // than handed out as an invalid position.
        if (found == landmarks_.end()) missing("landmark", id);
        return &found->second;
    }
    Landmark *findLandmark(std::int32_t id) override {
        return const_cast<Landmark *>(static_cast<const MapImpl *>(this)->findLandmark(id));
    }

    // Starts the landmark with no observers; an id already present keeps its other fields.
    Landmark &addLandmark(std::int32_t id) override {
        Landmark &landmark = landmarks_[id];
        landmark.id = static_cast<std::uint32_t>(id);
        landmarkObservers_[id].clear();
        return landmark;
    }

    // Takes the landmark out of the lists of all keyframes that see it. Since this edits those
    // lists, callers must not be iterating over one of them. An unknown id throws, so the returned
    // count is always 1.
    std::size_t removeLandmark(std::int32_t id) override {
        const auto observerSet = landmarkObservers_.find(id);
        if (observerSet == landmarkObservers_.end()) missing("landmark", id);
        for (std::int32_t k : observerSet->second) {
            const auto list = keyFrameLandmarks_.find(k);
            if (list != keyFrameLandmarks_.end()) dropLandmark(list->second, id);
        }
        landmarks_.erase(id);
        landmarkObservers_.erase(observerSet);
        return 1;
    }

    MapRange<LandmarkTable::const_iterator> landmarks() const override {
        return {landmarks_.cbegin(), landmarks_.cend()};
    }
    MapRange<LandmarkTable::iterator> landmarks() override { return {landmarks_.begin(), landmarks_.end()}; }
    std::size_t landmarkCount() const override { return landmarks_.size(); }

    LandmarkObservationRange landmarkObservationsOf(std::int32_t keyFrameId) const override {
        // List entries are (landmark, camera) pairs, so a landmark seen by two cameras of this
        // keyframe comes up twice.
        const std::vector<LandmarkKey> &list = listOf(keyFrameLandmarks_, keyFrameId, "keyframe");
        using Lookup = LandmarkObservationLookup<const Map, const LandmarkObservation>;
        return {{list.begin(), Lookup{this, keyFrameId}}, {list.end(), Lookup{this, keyFrameId}}};
    }
    MutableLandmarkObservationRange landmarkObservationsOf(std::int32_t keyFrameId) override {
        const std::vector<LandmarkKey> &list = listOf(keyFrameLandmarks_, keyFrameId, "keyframe");
        using Lookup = LandmarkObservationLookup<Map, LandmarkObservation>;
        return {{list.begin(), Lookup{this, keyFrameId}}, {list.end(), Lookup{this, keyFrameId}}};
    }

    std::size_t landmarkObserverCount(std::int32_t landmarkId) const override {
        const auto found = landmarkObservers_.find(landmarkId);
        if (found == landmarkObservers_.end()) missing("landmark", landmarkId);
        // Counts keyframes, not observations: two cameras of one keyframe count once.
        return found->second.size();
    }

    bool hasLandmarkObservation(std::int32_t keyFrameId, std::int32_t landmarkId, std::int32_t cameraIndex) const override {
        return landmarkObservations_.find(TripleKey{keyFrameId, landmarkId, cameraIndex}) != landmarkObservations_.end();
    }
    const LandmarkObservation &landmarkObservation(
        std::int32_t keyFrameId, std::int32_t landmarkId, std::int32_t cameraIndex) const override {
        const auto found = landmarkObservations_.find(TripleKey{keyFrameId, landmarkId, cameraIndex});
        if (found == landmarkObservations_.end()) {
            throw std::out_of_range("no observation of landmark " + std::to_string(landmarkId) + " by keyframe "
                + std::to_string(keyFrameId) + " in camera " + std::to_string(cameraIndex));
        }
        return found->second;
    }
    LandmarkObservation &landmarkObservation(
        std::int32_t keyFrameId, std::int32_t landmarkId, std::int32_t cameraIndex) override {
        return const_cast<LandmarkObservation &>(
            static_cast<const MapImpl *>(this)->landmarkObservation(keyFrameId, landmarkId, cameraIndex));
    }

    // The list is kept per camera but the observer set per keyframe. If keyframe 3 sees landmark 7
    // in cameras 0 and 1, its list holds (7, 0) and (7, 1) while the landmark's observers hold
    // just 3. The triple should be new, as a repeat would be listed twice.
    LandmarkObservation &addLandmarkObservation(
        std::int32_t keyFrameId, std::int32_t landmarkId, std::int32_t cameraIndex) override {
        LandmarkObservation &observation = landmarkObservations_[TripleKey{keyFrameId, landmarkId, cameraIndex}];
        observation.landmarkId = landmarkId;
        observation.cameraIndex = cameraIndex;
        landmarkObservers_[landmarkId].insert(keyFrameId);
        keyFrameLandmarks_[keyFrameId].emplace_back(landmarkId, cameraIndex);
        return observation;
    }

    // Works on all cameras of the keyframe at once, because the observer set cannot tell them
    // apart. A landmark left without observers is removed.
    void removeLandmarkObservations(std::int32_t keyFrameId, std::int32_t landmarkId) override {
        const auto observerSet = landmarkObservers_.find(landmarkId);
        if (observerSet == landmarkObservers_.end()) missing("landmark", landmarkId);
        const auto list = keyFrameLandmarks_.find(keyFrameId);
        if (list == keyFrameLandmarks_.end()) missing("keyframe", keyFrameId);
        observerSet->second.erase(keyFrameId);
        dropLandmark(list->second, landmarkId);
        if (observerSet->second.empty()) removeLandmark(landmarkId);
    }

    // ---------------------------------------------------------------- links and loop closures

    KeyFrameLink &addLink(std::int32_t from, std::int32_t to) override { return links_[{from, to}]; }
    const KeyFrameLink &link(std::int32_t from, std::int32_t to) const override {
        const auto found = links_.find({from, to});
        if (found == links_.end()) {
            throw std::out_of_range("no link from keyframe " + std::to_string(from) + " to " + std::to_string(to));
        }
        return found->second;
    }
    KeyFrameLink &link(std::int32_t from, std::int32_t to) override {
        return const_cast<KeyFrameLink &>(static_cast<const MapImpl *>(this)->link(from, to));
    }
    // For callers to whom a missing link is normal; link() throws instead.
    KeyFrameLink *findLink(std::int32_t from, std::int32_t to) override {
        const auto found = links_.find({from, to});
        return found == links_.end() ? nullptr : &found->second;
    }
    bool hasLink(std::int32_t from, std::int32_t to) const override { return links_.count({from, to}) != 0; }
    std::size_t removeLink(std::int32_t from, std::int32_t to) override { return links_.erase({from, to}); }
    MapRange<LinkTable::const_iterator> links() const override { return {links_.cbegin(), links_.cend()}; }

    LoopClosure &addLoopClosure(std::int32_t from, std::int32_t to) override {
        // Stored by source keyframe and then by target. An existing closure keeps its data, with
        // only the two ids written again.
        LoopClosure &loop = loopClosures_[from][to];
        loop.from = from;
        loop.to = to;
        return loop;
    }
    bool hasLoopClosure(std::int32_t from, std::int32_t to) const override {
        const auto found = loopClosures_.find(from);
        return found != loopClosures_.end() && found->second.count(to) != 0;
    }
    // Unlike link(), this inserts a default entry for an absent pair and leaves its from and to
    // unwritten. Test hasLoopClosure first, or create the pair with addLoopClosure.
    LoopClosure &loopClosure(std::int32_t from, std::int32_t to) override { return loopClosures_[from][to]; }
    MapRange<LoopClosureTable::const_iterator> loopClosuresFrom(std::int32_t keyFrameId) const override {
        const auto found = loopClosures_.find(keyFrameId);
        // A keyframe without closures gets the shared empty table, so the range always has a valid
        // begin and end to compare.
        const LoopClosureTable &table = found == loopClosures_.end() ? emptyLoopClosures_ : found->second;
        return {table.cbegin(), table.cend()};
    }
    MapRange<LoopClosureTable::iterator> loopClosuresFrom(std::int32_t keyFrameId) override {
        const auto found = loopClosures_.find(keyFrameId);
        LoopClosureTable &table = found == loopClosures_.end() ? emptyLoopClosures_ : found->second;
        return {table.begin(), table.end()};
    }

    // ---------------------------------------------------------------- priors and side records

    const std::vector<KeyFramePrior> &priors(std::int32_t keyFrameId) const override {
        // A keyframe without priors is not an error and yields the shared empty list.
        const auto found = priors_.find(keyFrameId);
        return found == priors_.end() ? emptyPriors_ : found->second;
    }
    // A keyframe may have several priors, also of one kind. They sit in a vector, so adding one
    // can invalidate references to the keyframe's earlier priors.
    KeyFramePrior &addPrior(std::int32_t keyFrameId) override {
        std::vector<KeyFramePrior> &list = priors_[keyFrameId];
        list.emplace_back();
        clearPriorFlag(list.back());
        return list.back();
    }
    void removePriors(std::int32_t keyFrameId) override { priors_.erase(keyFrameId); }
    KeyFramePrior *findPrior(std::int32_t keyFrameId, KeyFramePrior::Kind kind) override {
        const auto found = priors_.find(keyFrameId);
        if (found == priors_.end()) return nullptr;
        // Returns the first match in the order of adding; later priors of the same kind are not
        // reported.
        for (KeyFramePrior &prior : found->second) {
            if (prior.kind == kind) return &prior;
        }
        return nullptr;
    }
    void removePriorsOfKind(std::int32_t keyFrameId, KeyFramePrior::Kind kind) override {
        const auto found = priors_.find(keyFrameId);
        if (found == priors_.end()) return;
        auto &list = found->second;
        // May leave an empty list behind, which priors() and findPrior treat like no entry at all.
        list.erase(std::remove_if(list.begin(), list.end(), [kind](const KeyFramePrior &p) { return p.kind == kind; }),
            list.end());
    }

    bool hasFeatures(std::int32_t keyFrameId) const override { return features_.count(keyFrameId) != 0; }
    const KeyFrameFeatures &features(std::int32_t keyFrameId) const override {
        const auto found = features_.find(keyFrameId);
        if (found == features_.end()) missing("features of keyframe", keyFrameId);
        return found->second;
    }
    KeyFrameFeatures &features(std::int32_t keyFrameId) override {
        return const_cast<KeyFrameFeatures &>(static_cast<const MapImpl *>(this)->features(keyFrameId));
    }
    // Returns the existing record unchanged when there is one; addMotion and addVelocityAndBiases
    // do the same.
    KeyFrameFeatures &addFeatures(std::int32_t keyFrameId) override { return features_[keyFrameId]; }
    std::size_t removeFeatures(std::int32_t keyFrameId) override { return features_.erase(keyFrameId); }

    bool hasMotion(std::int32_t keyFrameId) const override { return motion_.count(keyFrameId) != 0; }
    const KeyFrameMotion &motion(std::int32_t keyFrameId) const override {
        const auto found = motion_.find(keyFrameId);
        if (found == motion_.end()) missing("motion of keyframe", keyFrameId);
        return found->second;
    }
    KeyFrameMotion &motion(std::int32_t keyFrameId) override {
        return const_cast<KeyFrameMotion &>(static_cast<const MapImpl *>(this)->motion(keyFrameId));
    }
    KeyFrameMotion &addMotion(std::int32_t keyFrameId) override { return motion_[keyFrameId]; }

    // Looks at map point positions and keyframe poses, the pending pose included. Landmarks,
    // velocities and biases are not examined, so false says nothing about them.
    bool containsNaN() const override {
        for (const auto &entry : mapPoints_) {
            if (entry.second.position.array().isNaN().any()) return true;
        }
        for (const auto &entry : keyFrames_) {
            if (poseHasNaN(entry.second.pose)) return true;
        }
        return pendingPresent_ && poseHasNaN(pending_.pose);
    }

    std::uint64_t descriptorLength() const override { return descriptorLength_; }

    // One length for every descriptor of the map: matching reads each stored
    // row with the map's length, so a row of another length (or of none)
    // would be read past its end.
    void takeDescriptorLength(std::uint64_t length) {
        if (length == 0) util::throwError("a map point descriptor needs at least one byte");
        // The length may change only while no point holds a descriptor. With 32-byte rows stored,
        // a 64-byte one throws; once the last row is gone, 64 becomes the new length. The cheap
        // comparison comes first, so the scan over the stores runs only when the lengths differ.
        if (length != descriptorLength_ && holdsDescriptors()) {
            util::throwErrorf("a descriptor of %llu bytes cannot join a map of %llu-byte descriptors",
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(descriptorLength_));
        }
        descriptorLength_ = length;
    }

    // Looks inside the stores because every point has one, often empty; the size of the table
    // would not tell.
    bool holdsDescriptors() const {
        for (const auto &entry : descriptorStores_) {
            if (!entry.second.keyPoints.empty()) return true;
        }
        return false;
    }

    VelocityAndBiases &addVelocityAndBiases(std::int32_t keyFrameId) override { return velocityAndBiases_[keyFrameId]; }
    bool hasVelocityAndBiases(std::int32_t keyFrameId) const override {
        return velocityAndBiases_.count(keyFrameId) != 0;
    }
    const VelocityAndBiases &velocityAndBiases(std::int32_t keyFrameId) const override {
        const auto found = velocityAndBiases_.find(keyFrameId);
        if (found == velocityAndBiases_.end()) missing("velocity and biases of keyframe", keyFrameId);
        return found->second;
    }
    VelocityAndBiases &velocityAndBiases(std::int32_t keyFrameId) override {
        return const_cast<VelocityAndBiases &>(static_cast<const MapImpl *>(this)->velocityAndBiases(keyFrameId));
    }
    std::size_t velocityAndBiasesCount() const override { return velocityAndBiases_.size(); }

    // ---------------------------------------------------------------- dense prior and alignment

    const DensePriorRecord &densePrior() const override { return densePrior_; }
    const std::vector<VariableId> &densePriorVariables() const override { return densePriorVariables_; }
    // The variable list doubles as the presence flag, so a prior set with no variables counts as
    // none.
    void setDensePrior(const DensePriorRecord &prior, const std::vector<VariableId> &variables) override {
        densePrior_ = prior;
        densePriorVariables_ = variables;
    }
    // Leaves the record in place, so densePrior() has meaning only while hasDensePrior() is true.
    void clearDensePrior() override { densePriorVariables_.clear(); }
    bool isAligned() const override { return aligned_; }
    void setAligned(bool aligned) override { aligned_ = aligned; }
    bool hasDensePrior() const override { return !densePriorVariables_.empty(); }

private:
    // A known point's observations, observer entry and records; its observing
    // keyframes go to `seen`, whose lists the caller fixes.
    template <typename Seen> void erasePoint(std::int32_t m, Seen &&seen) {
        // Not checked against end(): both callers have already thrown for unknown ids. `seen` runs
        // while the observer set is being walked and must not change it.
        const auto observerSet = observers_.find(m);
        for (std::int32_t k : observerSet->second.set) {
            observations_.erase(PairKey{k, m});
            seen(k);
        }
        observers_.erase(observerSet);
        mapPoints_.erase(m);
        descriptorStores_.erase(m);
    }

    bool isPending(std::int32_t id) const { return pendingPresent_ && static_cast<std::int32_t>(pending_.id) == id; }

    // Creates both id lists, even if they stay empty. listOf uses their presence to tell a
    // keyframe without observations from an unknown one.
    void startKeyFrame(KeyFrame &keyFrame, std::int32_t id) {
        resetKeyFrameReferences(keyFrame);
        keyFrame.id = static_cast<std::uint32_t>(id);
        keyFrameMapPoints_[id].clear();
        keyFrameLandmarks_[id].clear();
    }

    template <typename Table>
    static const typename Table::mapped_type &listOf(const Table &table, std::int32_t id, const char *what) {
        const auto found = table.find(id);
        if (found == table.end()) missing(what, id);
        return found->second;
    }

    // Removes the landmark's entries for every camera, since only the id half of the key is
    // compared.
    static void dropLandmark(std::vector<LandmarkKey> &list, std::int32_t landmarkId) {
        list.erase(std::remove_if(list.begin(), list.end(),
                       [landmarkId](const LandmarkKey &key) { return key.first == landmarkId; }),
            list.end());
    }

    // The landmark links, loop closures and side records of a keyframe being
    // removed; its links are the caller's, its observations removeObservationsOf's.
    void releaseSideData(std::int32_t k) {
        // Landmarks are sorted into two sets first, because removing them edits the very list
        // being walked. The sets also merge the repeated entries of a landmark seen by several
        // cameras.
        soleObserverLandmarks_.clear();
        sharedLandmarks_.clear();
        const auto landmarkList = keyFrameLandmarks_.find(k);
        if (landmarkList != keyFrameLandmarks_.end()) {
            for (const LandmarkKey &key : landmarkList->second) {
                const auto observerSet = landmarkObservers_.find(key.first);
                if (observerSet == landmarkObservers_.end()) continue;
                // When keyframe 5 goes, a landmark seen by {5} is deleted, while one seen by {4,
                // 5} stays and keeps {4}.
                const bool sole = observerSet->second.size() == 1 && observerSet->second.count(k) != 0;
                (sole ? soleObserverLandmarks_ : sharedLandmarks_).insert(key.first);
            }
        }
        for (std::int32_t l : soleObserverLandmarks_) removeLandmark(l);
        for (std::int32_t l : sharedLandmarks_) {
            const auto observerSet = landmarkObservers_.find(l);
            if (observerSet == landmarkObservers_.end()) continue;
            observerSet->second.erase(k);
            const auto list = keyFrameLandmarks_.find(k);
            if (list != keyFrameLandmarks_.end()) dropLandmark(list->second, l);
            if (observerSet->second.empty()) removeLandmark(l);
        }

        // The table is keyed by source, so closures leaving k go in one erase, but those arriving
        // at k have to be looked for under every other source.
        loopClosures_.erase(k);
        for (auto &entry : loopClosures_) entry.second.erase(k);

        priors_.erase(k);
        features_.erase(k);
        motion_.erase(k);
        velocityAndBiases_.erase(k);
        // After this the keyframe counts as unknown to observationsOf and similar lookups. Its
        // point observations must already be gone, since this list is how they are found.
        keyFrameMapPoints_.erase(k);
        keyFrameLandmarks_.erase(k);
    }

    // Zero until the first descriptor arrives. It is not reset when the last one goes;
    // holdsDescriptors decides whether it still binds.
    std::uint64_t descriptorLength_ = 0;
    // Tells whether pending_ is in use. The slot itself always exists and may hold old contents
    // while this is false.
    bool pendingPresent_ = false;
    KeyFrame pending_;
    // `previous` pointers lead into this table, so an entry may be erased only after its successor
    // has been given another predecessor.
    KeyFrameTable keyFrames_;
    MapPointTable mapPoints_;
    LandmarkTable landmarks_;
    CameraTable cameras_;
    std::map<std::int32_t, LoopClosureTable> loopClosures_;
    LinkTable links_;
    absl::node_hash_map<std::int32_t, std::vector<KeyFramePrior>> priors_;
    std::map<std::int32_t, KeyFrameFeatures> features_;
    std::map<std::int32_t, KeyFrameMotion> motion_;
    // Not const only because the mutable range needs mutable iterators. It must stay empty, as
    // every keyframe without closures shares it.
    LoopClosureTable emptyLoopClosures_;
    const std::vector<KeyFramePrior> emptyPriors_;
    std::map<std::int32_t, VelocityAndBiases> velocityAndBiases_;
    DensePriorRecord densePrior_;
    std::vector<VariableId> densePriorVariables_;
    bool aligned_ = false;
    // The keyframes observing one map point, also in ascending id with their
    // observations: the optimisers walk them so every adjustment, and a
    // sorted copy plus one observation look-up per observer cost more than
    // keeping the order at each change. Observation records are nodes: their
    // addresses stay while they are present.
    struct Observers {
        // The three members always name the same keyframes, and sorted[i] belongs to
        // observations[i]. Change them only through the functions below, or the pointers end up
        // paired with the wrong keyframe.
        IdSet set;
        std::vector<std::int32_t> sorted;
        std::vector<KeyFrameObservation *> observations;

        void clear() {
            set.clear();
            sorted.clear();
            observations.clear();
        }
        void insert(std::int32_t keyFrameId, KeyFrameObservation &observation) {
            // New keyframes have the largest ids: mostly an append.
            const auto at = std::lower_bound(sorted.begin(), sorted.end(), keyFrameId);
            // Taken as a number before the insertion, which invalidates `at`. Inserting 7 into {2,
            // 5, 9} gives index 2, where both the id and its pointer go.
            const auto index = at - sorted.begin();
            // A keyframe already listed keeps its place and only its pointer is renewed; a second
            // entry would shift the two lists against each other.
            if (!set.insert(keyFrameId).second) {
                observations[static_cast<std::size_t>(index)] = &observation;
                return;
            }
            sorted.insert(at, keyFrameId);
            observations.insert(observations.begin() + index, &observation);
        }
        void erase(std::int32_t keyFrameId) {
            // After this test the id is known to be present, so lower_bound finds the entry itself
            // and not merely a place for it.
            if (set.erase(keyFrameId) == 0) return;
            const auto at = std::lower_bound(sorted.begin(), sorted.end(), keyFrameId);
            const auto index = at - sorted.begin();
            sorted.erase(at);
            observations.erase(observations.begin() + index);
        }
    };
    const Observers &observersOf(std::int32_t mapPointId) const {
        const auto found = observers_.find(mapPointId);
        if (found == observers_.end()) missing("map point", mapPointId);
        return found->second;
    }

    // Filled by addMapPoint for every point, with or without observers. Removals look here to
    // decide whether a point exists.
    absl::node_hash_map<std::int32_t, Observers> observers_;
    absl::node_hash_map<std::int32_t, std::vector<std::int32_t>> keyFrameMapPoints_;
    // Owns the observation records. observers_ keeps raw pointers into it, so erasing here always
    // goes with an erase there.
    absl::node_hash_map<PairKey, KeyFrameObservation> observations_;
    // Every map starts with a stamp of its own, so a holder that is handed another map sees a
    // different value even if nothing was removed.
    std::uint64_t removalStamp_ = newRemovalStamp();
    absl::node_hash_map<std::int32_t, DescriptorStore> descriptorStores_;
    absl::node_hash_map<std::int32_t, IdSet> landmarkObservers_;
    absl::node_hash_map<std::int32_t, std::vector<LandmarkKey>> keyFrameLandmarks_;
    absl::node_hash_map<TripleKey, LandmarkObservation> landmarkObservations_;
    // Scratch sets of the removals, reused so that they allocate little.
    IdSet orphanedMapPoints_;
    // Separate from orphanedMapPoints_ because removeObservationsOf passes that set into
    // removeMapPoints, which fills this one while reading the other.
    absl::flat_hash_set<std::int32_t> touchedKeyFrames_;
    absl::flat_hash_set<std::int32_t> soleObserverLandmarks_;
    absl::flat_hash_set<std::int32_t> sharedLandmarks_;
};

std::unique_ptr<Map> Map::create() { return std::make_unique<MapImpl>(); }

} // namespace slam
} // namespace kelvaro
