// Map points from the odometry's tracks, with the parked sightings of
// tracks not yet triangulated.

#include "slam/creation/vio_map_point_creator.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/map.hpp"
#include "slam/creation/triangulator.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

// The result has one slot per view of the track, and a view without a descriptor leaves its slot
// empty. A bad track index or a descriptor index beyond the store throws instead of reading past
// the end.
std::array<std::optional<DescriptorObservationView>, 2> trackDescriptorObservations(
    const DescriptorObservationStore &descriptors, std::size_t trackIndex) {
    if (trackIndex >= descriptors.observations.size()) throw std::out_of_range("invalid vector subscript");
    std::array<std::optional<DescriptorObservationView>, 2> out;
    for (std::size_t v = 0; v < 2; ++v) {
        const std::optional<std::uint64_t> &index = descriptors.observations[trackIndex][v];
        if (!index) continue;
        const std::size_t i = static_cast<std::size_t>(*index);
        const std::size_t width = static_cast<std::size_t>(descriptors.descriptorWidth);
        // Both arrays are checked because the store keeps key points and bytes apart. With a width
        // of 32, index 3 needs 128 bytes and starts at byte 96.
        if (i >= descriptors.keyPoints.size() || (i + 1) * width > descriptors.descriptors.size()) {
            throw std::out_of_range("invalid vector subscript");
        }
        // The tracker knows the key point's size only; direction and
        // distance ratio are the map's to fill in.
        KeyPointRecord record;
        record.size = descriptors.keyPoints[i].size;
        out[v].emplace(record, descriptors.descriptors.data() + i * width);
    }
    return out;
}

namespace {

bool observed(tracker::TrackStatus status) { return tracker::isTracked(status); }

// One keyframe's sightings of a track that was not yet a map point.
struct PendingKeyFrameObservation {
    std::int32_t keyFrameId = 0;
    PixelObservations pixels; // first camera first
};

struct PendingTrack {
    std::int32_t trackId = 0;
    std::vector<PendingKeyFrameObservation> observations; // in keyframe order
};

// Each keyframe's tracks either continue a tied map point, become a new one, or are parked in
// `pending` until a later sighting gives enough baseline. Once a point is placed, its parked
// sightings are written as observations of their own keyframes. The two caller-owned tables tie
// tracks to points, and tracks absent from the current keyframe are removed from them at the end.
class VioMapPointCreatorImpl : public VioMapPointCreator {
public:
    VioMapPointCreatorImpl(std::uint32_t *nextMapPointId, const odometry::Parameters &parameters, int spare)
        : parameters(parameters), spare(spare), nextMapPointId(nextMapPointId) {
        KELVARO_ASSERT(nextMapPointId != nullptr, 151141);
    }

    std::size_t pendingTrackCount() const override { return pending.size(); }

    // A new point's position is sought in a fixed order: the track's own depth, then the two views
    // of this instant, then a parked sighting from an earlier keyframe. A track that fails all of
    // them is parked and gets no observation, association or descriptor this time.
    void createFromTracks(Map &map, const KeyFrame &keyFrame, TrackMapPointTable &trackToMapPoint,
        TrackMapPointTable &mapPointToTrack, std::vector<KeyPointAssociation> &associations,
        const std::vector<tracker::FrameImpl *> &trackerFrames, const Slam::Input &input) override {
        if (!parameters.slam.vioMapPoints) return;
        const std::int32_t k = static_cast<std::int32_t>(keyFrame.id);
        cameraWorldPoses.clear();
        for (std::size_t i = 0; i < trackerFrames.size(); ++i) {
            // Indexed by tracker camera, so the map's camera ids must follow the order of
            // trackerFrames.
            cameraWorldPoses.push_back(keyFrame.pose * map.camera(static_cast<std::int32_t>(i)).pose.inverse());
        }
        mapPointsOfKeyFrame.clear();
        tracksOfKeyFrame.clear();
        // Descriptors are addressed by track index, so a store with a different count cannot be
        // lined up and is left out altogether.
        const bool withDescriptors = input.descriptors.observationCount() == input.tracks.size();

        for (std::size_t index = 0; index < input.tracks.size(); ++index) {
            const tracker::Feature &track = input.tracks[index];
            // Recorded before any check can skip the track, so one without a usable pixel in this
            // keyframe still keeps its table entry.
            tracksOfKeyFrame.insert(track.id);
            KeyFrameObservation record;
            // An infinite depth measured nothing; it would place the point at
            // infinity.
            record.depth = std::isfinite(track.depth) ? track.depth : -1.0f;
            record.depthMeasured = false;
            bool positionKnown = false;
            Eigen::Vector3d position = Eigen::Vector3d::Zero();
            for (int j = 0; j < 2; ++j) {
                if (!observed(track.status[j])) continue;
                const std::int32_t c = track.camera[j];
                const Camera &camera = map.camera(c);
                Eigen::Vector2f point;
                if (!camera.model->fromPixel(Eigen::Vector2f(track.point[j].x, track.point[j].y), point)) continue;
                // The track's depth is applied to the first view only. A value of 0 or below,
                // including the -1 set above for a non-finite depth, leaves the position to
                // triangulation.
                if (j == 0 && record.depth > 0.0f) {
                    Eigen::Vector3d ray;
                    const tracker::FrameImpl *frame = trackerFrames.at(static_cast<std::size_t>(c));
                    if (frame->camera->pixelToRay(Eigen::Vector2d(track.point[0].x, track.point[0].y), ray)) {
                        // The ray is scaled by the depth in the camera frame and then carried into
                        // the map: a ray (0, 0, 1) with depth 3 ends at (0, 0, 3) before the
                        // transform.
                        position = cameraWorldPoses.at(static_cast<std::size_t>(c)).transformPoint(ray * record.depth);
                        positionKnown = true;
                    }
                }
                record.pixels.push_back({static_cast<std::int32_t>(camera.id), point.x(), point.y()});
            }
            // Leaves before an id is drawn, so unseen tracks do not advance the counter.
            if (record.pixels.empty()) continue;

            // An id drawn for a track that cannot be placed yet is not used again.
            const auto tied = trackToMapPoint.find(track.id);
            const std::int32_t id =
                tied != trackToMapPoint.end() ? tied->second : static_cast<std::int32_t>((*nextMapPointId)++);

            // Also true for a tied track whose map point has since left the map; the point is then
            // placed anew under its old id.
            if (!map.hasMapPoint(id)) {
                if (!positionKnown) {
                    if (record.pixels.size() >= 2) {
                        positionKnown = triangulateStereo(map, keyFrame, record.pixels[0], record.pixels[1], position);
                    } else if (pending.count(track.id) != 0) {
                        positionKnown = triangulatePending(map, keyFrame, record.pixels[0], pending[track.id], position);
                    }
                }
                if (!positionKnown) {
                    PendingTrack &parked = pending[track.id];
                    parked.trackId = track.id;
                    // The pixels of both views are parked, though triangulatePending later looks
                    // at the first of them only.
                    parked.observations.push_back({k, record.pixels});
                    continue;
                }
                // The point has to be in the map before flushPending attaches observations to it.
                map.addMapPoint(id).position = position;
                trackToMapPoint[track.id] = id;
                mapPointToTrack[id] = track.id;
                flushPending(map, track.id, id, position);
            }

            // Two tracks tied to one map point: only the first is its observation.
            if (!mapPointsOfKeyFrame.insert(id).second) continue;

            if (parameters.slam.vioMapPointTrackPairs) {
                for (int j = 0; j < 2; ++j) {
                    if (track.camera[j] < 0) continue;
                    // A negative `extra` ends the loop rather than skipping one view, so if the
                    // first view has none the second is not considered. A negative camera only
                    // skips its own view.
                    if (track.extra[j] < 0) break;
                    if (observed(track.status[j])) associations.push_back({track.camera[j], track.extra[j], id});
                }
            }

            record.mapPointId = static_cast<std::uint32_t>(id);
            storeObservation(map, k, id, record);

            // Comes after the point is certain to be in the map, because the viewing direction and
            // distance are computed from its stored position.
            if (withDescriptors) addTrackDescriptors(map, input, index, track, id, trackerFrames);
        }

        // The tables keep only the tracks of this keyframe.
        mapPointsOfKeyFrame.clear();
        // The set changes meaning here: until now it held the points observed in this keyframe,
        // from here on the points tied to any of its tracks, including tracks that were skipped.
        for (std::int32_t trackId : tracksOfKeyFrame) {
            const auto tied = trackToMapPoint.find(trackId);
            if (tied != trackToMapPoint.end()) mapPointsOfKeyFrame.insert(tied->second);
        }
        for (auto it = mapPointToTrack.begin(); it != mapPointToTrack.end();) {
            // erase returns the following iterator, so the loop advances exactly once per entry in
            // either case.
            it = mapPointsOfKeyFrame.count(it->first) != 0 ? std::next(it) : mapPointToTrack.erase(it);
        }
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            it = tracksOfKeyFrame.count(it->first) != 0 ? std::next(it) : trackToMapPoint.erase(it);
        }

        prunePending(map, k);
    }

private:
    // Creates or replaces the observation (k, id).
    static void storeObservation(Map &map, std::int32_t k, std::int32_t id, const KeyFrameObservation &record) {
        // An existing observation is overwritten, so a keyframe never gets a second one for the
        // same point through this path.
        KeyFrameObservation *existing = map.findObservation(k, id);
        KeyFrameObservation &target = existing != nullptr ? *existing : map.addObservation(k, id);
        copyKeyFrameObservation(record, target);
    }

    // Two sightings in the keyframe of one instant.
    bool triangulateStereo(const Map &map, const KeyFrame &keyFrame, const PixelObservation &a,
        const PixelObservation &b, Eigen::Vector3d &position) const {
        // Both views hang on the same keyframe pose, so the baseline between them is fixed by the
        // two camera poses alone.
        const util::SE3 poseA = keyFrame.pose * map.camera(a.cameraId).pose.inverse();
        const util::SE3 poseB = keyFrame.pose * map.camera(b.cameraId).pose.inverse();
        return triangulateTwoViews(map, poseA, poseB, a, b, position);
    }

    // The current sighting e against the parked sighting, of the same camera,
    // whose keyframe saw it from farthest away.
    bool triangulatePending(const Map &map, const KeyFrame &keyFrame, const PixelObservation &e,
        const PendingTrack &parked, Eigen::Vector3d &position) const {
        const util::SE3 cameraToBody = map.camera(e.cameraId).pose.inverse();
        const util::SE3 poseE = keyFrame.pose * cameraToBody;
        const Eigen::Vector3f centre = poseE.translation().cast<float>();
        const PendingKeyFrameObservation *chosen = nullptr;
        util::SE3 chosenPose;
        // Starting at 0 with a strict comparison rules out sightings from the very same position,
        // which have no baseline. If no other remains, the track stays parked.
        float farthest = 0.0f;
        for (const PendingKeyFrameObservation &o : parked.observations) {
            // Only the first pixel of a parked sighting is considered, and it must come from the
            // camera of e because cameraToBody is reused for it.
            if (o.pixels.empty() || o.pixels[0].cameraId != e.cameraId) continue;
            const KeyFrame *other = map.findKeyFrame(o.keyFrameId, false);
            if (other == nullptr) continue;
            const util::SE3 pose = other->pose * cameraToBody;
            // Squared distances are enough for a comparison: sightings 0.2 and 0.5 away compare as
            // 0.04 and 0.25, and the second is chosen.
            const float distance = (pose.translation().cast<float>() - centre).squaredNorm();
            if (distance > farthest) {
                farthest = distance;
                chosen = &o;
                chosenPose = pose;
            }
        }
        if (chosen == nullptr) return false;
        return triangulateTwoViews(map, poseE, chosenPose, e, chosen->pixels[0], position);
    }

    bool triangulateTwoViews(const Map &map, const util::SE3 &poseA, const util::SE3 &poseB,
        const PixelObservation &a, const PixelObservation &b, Eigen::Vector3d &position) const {
        Eigen::Vector3d bearingA;
        Eigen::Vector3d bearingB;
        if (!Camera::Model::pixelToBearing(*map.camera(a.cameraId).model, Eigen::Vector2f(a.x, a.y), bearingA)) {
            return false;
        }
        if (!Camera::Model::pixelToBearing(*map.camera(b.cameraId).model, Eigen::Vector2f(b.x, b.y), bearingB)) {
            return false;
        }
        // Both poses lead from camera to map, so this product carries camera B into camera A, as
        // triangulateBearings expects. The distance limits therefore apply from camera A, which is
        // the current view when a parked sighting is used.
        const Eigen::Matrix4d bToA = (poseA.inverse() * poseB).matrix();
        Eigen::Vector3d point;
        if (!triangulateBearings(bearingA, bearingB, bToA, parameters.odometry.minTriangulationDistance,
                parameters.odometry.maxTriangulationDistance, point)) {
            return false;
        }
        // The point comes back in camera A's frame and is stored in map coordinates.
        position = poseA.transformPoint(point);
        return true;
    }

    // The parked sightings of the track become observations of their
    // keyframes still in the map.
    void flushPending(Map &map, std::int32_t trackId, std::int32_t id, const Eigen::Vector3d &position) {
        const auto parked = pending.find(trackId);
        if (parked == pending.end()) return;
        for (const PendingKeyFrameObservation &o : parked->second.observations) {
            // A keyframe may have left the map since the sighting was parked; its sighting is
            // dropped, as the whole entry is erased below.
            const KeyFrame *other = map.findKeyFrame(o.keyFrameId, false);
            if (other == nullptr || o.pixels.empty()) continue;
            const util::SE3 cameraToWorld = other->pose * map.camera(o.pixels[0].cameraId).pose.inverse();
            KeyFrameObservation record;
            record.mapPointId = static_cast<std::uint32_t>(id);
            record.depthMeasured = false;
            // The parked sighting had no known depth, so it is derived now from the placed point
            // and the camera of the first pixel.
            record.depth = static_cast<float>((position.cast<float>() - cameraToWorld.translation().cast<float>()).norm());
            record.pixels = o.pixels;
            storeObservation(map, o.keyFrameId, id, record);
        }
        pending.erase(parked);
    }

    void addTrackDescriptors(Map &map, const Slam::Input &input, std::size_t index, const tracker::Feature &track,
        std::int32_t id, const std::vector<tracker::FrameImpl *> &trackerFrames) {
        const auto views = trackDescriptorObservations(input.descriptors, index);
        const Eigen::Vector3f position = map.mapPoint(id).position.cast<float>();
        for (std::size_t j = 0; j < 2; ++j) {
            if (!observed(track.status[j]) || !views[j]) continue;
            const std::size_t c = static_cast<std::size_t>(track.camera[j]);
            const Eigen::Vector3f d = position - cameraWorldPoses.at(c).translation().cast<float>();
            const float length = d.norm();
            const float focalLength = static_cast<float>(trackerFrames.at(c)->camera->getFocalLength());
            // For a length of 5, focal length 500 and size 2 the ratio is 0.005, stored as
            // ln(0.005), about -5.3. A size of 0 makes it infinite, and a point at the camera
            // centre makes it 0 or NaN; all of these take the else branch.
            const float ratio = length / (focalLength * views[j]->keyPoint.size);
            KeyPointRecord record = views[j]->keyPoint;
            // A key point without a size (ratio infinite) has no distance ratio either.
            if (ratio > 0 && std::isfinite(ratio)) {
                record.logDistanceRatio = std::log(ratio);
                // A tiny length can square to zero in float, in which case the difference is
                // stored unscaled.
                const Eigen::Vector3f direction = length * length > 0 ? Eigen::Vector3f(d / length) : d;
                for (int i = 0; i < 3; ++i) record.direction[i] = direction[i];
            } else {
                // A ratio of -1 with a zero direction marks a descriptor without viewing geometry.
                // The descriptor itself is still added.
                record.logDistanceRatio = -1.0f;
                for (float &value : record.direction) value = 0.0f;
            }
            map.addDescriptor(id, record, views[j]->data(), input.descriptors.descriptorWidth);
        }
    }

    // Parked sightings of keyframes that left the map can never be written;
    // dropping them, and tracks left with none, bounds the table by the
    // keyframes the map holds. The current keyframe's sightings stay.
    void prunePending(const Map &map, std::int32_t currentKeyFrame) {
        for (auto it = pending.begin(); it != pending.end();) {
            std::vector<PendingKeyFrameObservation> &list = it->second.observations;
            list.erase(std::remove_if(list.begin(), list.end(),
                           [&](const PendingKeyFrameObservation &o) {
                               // The current keyframe is exempt from the lookup, so sightings
                               // parked during this very call stay whether or not the map finds
                               // it.
                               return o.keyFrameId != currentKeyFrame && map.findKeyFrame(o.keyFrameId, false) == nullptr;
                           }),
                list.end());
            // Removing tracks left without sightings also keeps pendingTrackCount to tracks that
            // can still be used.
            it = list.empty() ? pending.erase(it) : std::next(it);
        }
    }

    const odometry::Parameters &parameters;
    int spare;
    std::uint32_t *nextMapPointId;
    // Keyed by track id. An entry ends when its track gets a map point or when pruning leaves it
    // empty.
    std::unordered_map<std::int32_t, PendingTrack> pending;
    std::unordered_set<std::int32_t> mapPointsOfKeyFrame;
    std::unordered_set<std::int32_t> tracksOfKeyFrame;
    std::vector<util::SE3> cameraWorldPoses; // per camera index: camera to map
};

} // namespace

std::unique_ptr<VioMapPointCreator> VioMapPointCreator::create(
    std::uint32_t *nextMapPointId, const odometry::Parameters &parameters, int spare) {
    return std::make_unique<VioMapPointCreatorImpl>(nextMapPointId, parameters, spare);
}

} // namespace slam
} // namespace kelvaro
