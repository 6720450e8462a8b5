/*
 * Collects keyframes, map-point positions and a mesh over many SLAM steps, and turns them on
 * request into one output that also lists the ids changed since the output before. Adding a
 * keyframe, following the map and setting the mesh only alter the stored state and the id sets;
 * triggerCallback takes a snapshot, empties the sets and hands the snapshot first to the internal
 * callback, then to the output processor. A completion bound to each output releases images
 * afterwards and, for the final one, wakes waitForCallback. Call updateFromMap before
 * triggerCallback, or the output shows the poses of an earlier map state.
 */
#include "api/mapping/mapper_impl.hpp"

#include <stdexcept>
#include <vector>

#include "api/mapping/mesh_wrapper.hpp"
#include "api/output_processor.hpp"
#include "slam/map/map.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Exact comparison: any change of a pose, however small, is an update; a
// NaN always counts as one.
bool samePose(const util::SE3 &a, const util::SE3 &b) {
    const Eigen::Vector3d &s = a.translation(), &t = b.translation();
    // Quaternions are compared by component, so q and -q, though the same rotation, count as a
    // change; the cost is one needless recomputation.
    const Eigen::Quaterniond &p = a.quaternion(), &q = b.quaternion();
    return s.x() == t.x() && s.y() == t.y() && s.z() == t.z() && p.x() == q.x() && p.y() == q.y() &&
        p.z() == q.z() && p.w() == q.w();
}

// A keyframe without recorded motion gets a default record, so addKeyFrame needs no special case
// for it.
KeyFrameMotionRecord motionOf(const Map &map, std::int32_t id) {
    KeyFrameMotionRecord record;
    if (!map.hasMotion(id)) return record;
    const KeyFrameMotion &motion = map.motion(id);
    record.angularVelocity = Eigen::Vector3d(motion.angularVelocity[0], motion.angularVelocity[1], motion.angularVelocity[2]);
    record.velocity = Eigen::Vector3d(motion.velocity[0], motion.velocity[1], motion.velocity[2]);
    return record;
}

} // namespace

Mapper::~Mapper() = default;

std::unique_ptr<Mapper> Mapper::create(
    api::OutputProcessor &outputProcessor, InternalCallback internalCallback, const tracker::FrameSet &frameSetTemplate) {
    return std::unique_ptr<Mapper>(new MapperImpl(outputProcessor, std::move(internalCallback), frameSetTemplate));
}

bool Mapper::hasUserCallback(const api::OutputProcessor &outputProcessor) {
    return outputProcessor.hasMapperCallback();
}

// The output processor is held by reference and must outlive the mapper. The image lock is created
// here once, so triggerCallback can share it with completions without a null check.
MapperImpl::MapperImpl(
    api::OutputProcessor &outputProcessor, InternalCallback internalCallback, const tracker::FrameSet &frameSetTemplate)
    : outputProcessor(outputProcessor), internalCallback(std::move(internalCallback)), builder(frameSetTemplate),
      images(std::make_shared<ImageLock>()) {}

MapperImpl::~MapperImpl() = default;

void MapperImpl::addKeyFrame(const Map &map, const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) {
    const auto id32 = static_cast<std::int32_t>(keyFrame.id);
    const auto id = static_cast<std::int64_t>(keyFrame.id);
    // Build and compute before storing: a failure leaves no trace.
    std::shared_ptr<mapping::KeyFrame> built = builder.buildKeyFrame(keyFrame, frameSet, motionOf(map, id32), map);
    // Local containers take the results, so an exception from the pose update cannot leave half of
    // a keyframe's points in the members.
    std::set<std::int64_t> observed;
    MapPointPositions positions;
    builder.updateKeyFramePoses(map, keyFrame, *built, &observed, positions);

    entries[id] = std::move(built);
    for (const auto &position : positions) mapPointPositions[position.first] = position.second;
    updatedMapPoints.insert(observed.begin(), observed.end());
    // The pose just used becomes the reference for updateFromMap, which recomputes the keyframe
    // only once the map's pose differs from it.
    reportedPoses.emplace(id32, keyFrame.pose);
    newKeyFrames.insert(id);
    updatedKeyFrames.insert(id);
}

// Brings the stored keyframes and points in line with the map: what the map dropped is erased
// here, and what moved is recomputed in place.
void MapperImpl::updateFromMap(const Map &map) {
    for (auto entry = entries.begin(); entry != entries.end();) {
        const auto id32 = static_cast<std::int32_t>(entry->first);
        const KeyFrame *current = map.findKeyFrame(id32, false);
        if (current == nullptr) {
            // The id of a removed keyframe goes into the updated list while its entry disappears,
            // so a reader recognises a removal by an updated id that the output's map lacks.
            updatedKeyFrames.insert(entry->first);
            reportedPoses.erase(id32);
            entry = entries.erase(entry);
            continue;
        }
        util::SE3 &reported = reportedPoses[id32];
        if (!samePose(current->pose, reported)) {
            updatedKeyFrames.insert(entry->first);
            reported = current->pose;
            builder.updateKeyFramePoses(map, *current, *entry->second, &updatedMapPoints, mapPointPositions);
        }
        ++entry;
    }
    // Runs after the keyframe loop, which may still add positions. A vanished point is reported
    // like a vanished keyframe: listed as updated, absent from the map.
    for (auto point = mapPointPositions.begin(); point != mapPointPositions.end();) {
        if (!map.hasMapPoint(static_cast<std::int32_t>(point->first))) {
            updatedMapPoints.insert(point->first);
            point = mapPointPositions.erase(point);
        } else {
            ++point;
        }
    }
}

// Marks everything the previous mapper held as updated without taking over its data. Ids this
// mapper does not store itself then read as removals in the next output. A mapper of another type
// is ignored.
void MapperImpl::followMapOf(const Mapper &previous) {
    const auto *other = dynamic_cast<const MapperImpl *>(&previous);
    if (!other) return;
    for (const auto &entry : other->entries) updatedKeyFrames.insert(entry.first);
    for (const auto &point : other->mapPointPositions) updatedMapPoints.insert(point.first);
}

// A null mesh keeps the current one. The same mesh object keeps its wrapper too, so successive
// outputs share one wrapper until a different mesh arrives.
void MapperImpl::setMesh(std::shared_ptr<const reconstruction::Mesh> newMesh) {
    if (!newMesh) return;
    if (mesh && mesh->wrapped() == newMesh.get()) return;
    mesh = std::make_shared<MeshWrapper>(std::move(newMesh));
}

void MapperImpl::triggerCallback(bool finalMap) {
    auto output = std::make_shared<mapping::MapperOutput>();
    output->finalMap = finalMap;
    auto map = std::make_shared<mapping::Map>();
    // The frame sets of the keyframes first reported here: the completion
    // releases their images once the output has been delivered.
    std::vector<std::shared_ptr<FrameSetWrapper>> reported;
    // Must be gathered before newKeyFrames is cleared below; the completion works on these shared
    // pointers and never looks into entries, which may have changed by then.
    reported.reserve(newKeyFrames.size());
    for (std::int64_t id : newKeyFrames) {
        const auto found = entries.find(id);
        if (found == entries.end()) throw std::out_of_range("invalid map<K, T> key");
        reported.push_back(std::static_pointer_cast<FrameSetWrapper>(found->second->frameSet));
    }
    {
        // A completion on the delivery thread may be releasing images of
        // the frames copied here.
        std::lock_guard<std::mutex> lock(images->mutex);
        for (const auto &entry : entries) {
            const mapping::KeyFrame &source = *entry.second;
            auto keyFrame = std::make_shared<mapping::KeyFrame>();
            keyFrame->id = source.id;
            keyFrame->pointCloud = source.pointCloud;
            keyFrame->angularVelocity = source.angularVelocity;
            // The output gets a clone, while the completion releases images in the mapper's own
            // frame set, so the clone has to exist before the completion can run.
            keyFrame->frameSet = static_cast<const FrameSetWrapper &>(*source.frameSet).clone();
            map->keyFrames.emplace_hint(map->keyFrames.end(), entry.first, std::move(keyFrame));
        }
    }
    map->mapPoints.insert(mapPointPositions.begin(), mapPointPositions.end());
    output->map = std::move(map);
    output->mesh = mesh;
    // Keyframe ids go out newest first, map-point ids ascending: a set of 3, 7 and 9 becomes 9, 7,
    // 3.
    output->updatedKeyFrames.assign(updatedKeyFrames.rbegin(), updatedKeyFrames.rend());
    output->updatedMapPoints.assign(updatedMapPoints.begin(), updatedMapPoints.end());

    // Holds the frame sets and the lock, not the mapper: a non-final output
    // may complete after the mapper is gone. Only the final output touches
    // the mapper, which waits for it before it is destroyed.
    std::shared_ptr<ImageLock> lockHolder = images;
    // The image lock is let go before complete takes finalMutex, so the two mutexes are never held
    // together and cannot deadlock.
    std::function<void()> completion = [lockHolder, reported, finalMap, this]() {
        {
            std::lock_guard<std::mutex> lock(lockHolder->mutex);
            for (const auto &frameSet : reported) frameSet->releaseImages();
        }
        if (finalMap) complete(true);
    };

    // Cleared before any callback runs: these changes belong to this output, and a throwing
    // internal callback does not make the next one repeat them.
    newKeyFrames.clear();
    updatedKeyFrames.clear();
    updatedMapPoints.clear();

    if (internalCallback) {
        try {
            internalCallback(output);
        } catch (...) {
            // The output goes nowhere now; its completion must still run, or
            // a final output would leave waitForCallback waiting for ever.
            completion();
            throw;
        }
    }
    if (outputProcessor.hasMapperCallback()) {
        auto task = std::make_shared<api::MapperOutputTask>();
        task->output = output;
        task->completion = std::move(completion);
        outputProcessor.addMapperOutput(std::move(task));
    } else {
        // Without a user callback nothing is queued, so the completion runs at once on this thread
        // and a later waitForCallback after a final output does not block.
        completion();
    }
}

void MapperImpl::complete(bool finalMap) {
    if (!finalMap) return;
    std::lock_guard<std::mutex> lock(finalMutex);
    finalOutputDone = true;
    // Notifying under the lock keeps the waiter from returning, and its owner from destroying the
    // mapper, while the condition variable is still in use.
    finalCondition.notify_one();
}

// Blocks until a final output has completed, so triggerCallback(true) must be called for it to
// return. The flag is never reset: a completion that came before the wait is not missed.
void MapperImpl::waitForCallback() {
    std::unique_lock<std::mutex> lock(finalMutex);
    finalCondition.wait(lock, [this] { return finalOutputDone; });
}

} // namespace slam
} // namespace kelvaro
