// Map points from SLAM's own descriptor tracks, with the pairing of key
// points tied to two map points.

#include "slam/creation/descriptor_tracker_map_point_creator.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include <Eigen/LU>
#include <opencv2/core/types.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/deduplicator.hpp"
#include "slam/map/map.hpp"
#include "slam/map/slam.hpp"
#include "slam/creation/vio_map_point_creator.hpp"
#include "tracker/camera.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Follows key points from keyframe to keyframe and turns their tracks into map points. Each call
// hands the frames to a descriptor tracker, which calls back into predict for expected positions;
// predict reads the pose matrices stored just before tracking starts. The tracks are then swapped
// into a SLAM input and given to the map-point creator along with the two track tables and a list
// for key point associations. If pairing is enabled, that list is matched against the keyframe's
// own associations, and the map points that share a key point are merged.
bool associationBefore(const KeyPointAssociation &a, const KeyPointAssociation &b) {
    if (a.cameraIndex != b.cameraIndex) return a.cameraIndex < b.cameraIndex;
    return a.keyPointIndex < b.keyPointIndex;
}

// Apart from the descriptor tracker, the two helper creators and the pose matrices, the members
// are working buffers that each call clears or refills before reading, kept so that their storage
// is reused.
class DescriptorTrackerMapPointCreatorImpl : public DescriptorTrackerMapPointCreator {
public:
    DescriptorTrackerMapPointCreatorImpl(
        std::uint32_t *nextMapPointId, const odometry::Parameters &parameters, int spare)
        : parameters(parameters), deduplicator(Deduplicator::create()),
          vioMapPointCreator(VioMapPointCreator::create(nextMapPointId, parameters, spare)) {}

    std::int64_t processSlamDescriptorTracker(Map &map, const KeyFrame &keyFrame, bool hasPrevious,
        const util::SE3 &relativePose, TrackMapPointTable &trackToMapPoint, TrackMapPointTable &mapPointToTrack,
        const tracker::FrameSet &frameSet) override {
        frameSet.getTrackerFrames(trackerFrames);
        // The cut has to come before the camera pairs are collected, so that no pair refers to a
        // frame that is not tracked.
        if (trackerFrames.size() > 2) trackerFrames.resize(2);

        // The tracker is built on the first call, because descriptor kind and camera pairs are
        // known only from a frame set. Later calls keep it, so the first frame set fixes both for
        // the life of this object.
        if (!descriptorTracker) {
            std::vector<tracker::FrameSet::CameraPair> pairs;
            frameSet.collectCameraPairs(trackerFrames, pairs);
            std::vector<tracker::OverlapRect> cameraPairs;
            for (const tracker::FrameSet::CameraPair &pair : pairs) {
                cameraPairs.push_back({pair.firstIndex, pair.secondIndex, pair.x0, pair.y0, pair.x1, pair.y1});
            }
            descriptorTracker =
                tracker::DescriptorTracker::build(frameSet.getDescriptorKind(), false, cameraPairs, parameters);
        }

        if (hasPrevious) {
            // Poses map body to world. relativePose maps the previous body into the current one,
            // so keyFrame.pose * relativePose is the previous body to world. All three matrices
            // must be set before track() runs, since predict reads them.
            currentToWorld = keyFrame.pose.matrix();
            worldToCurrent = currentToWorld.inverse();
            worldToPrevious = (keyFrame.pose * relativePose).matrix().inverse();
            trackerOutput.tracks.clear();
            trackerOutput.store.clear();
            const tracker::FlowPredictor predictor =
                [&](const std::vector<tracker::Feature::Point> &points, const std::vector<int> &ids,
                    const tracker::Frame &first, const tracker::Frame &second, int temporal, int secondFlag,
                    std::vector<tracker::Feature::Point> &predicted) {
                    predict(map, trackToMapPoint, points, ids, first, second, temporal, secondFlag, predicted);
                };
            descriptorTracker->track(trackerFrames, predictor, frameSet.number, trackerOutput, nullptr);
        }

        // Swapping with cleared containers leaves trackerOutput empty after each call. A keyframe
        // without a previous one skips tracking, so it passes on no tracks rather than those of
        // the keyframe before.
        input.tracks.clear();
        input.descriptors.clear();
        std::swap(input.tracks, trackerOutput.tracks);
        std::swap(input.descriptors, trackerOutput.store);
        input.frameNumber = frameSet.number;

        associations.clear();
        vioMapPointCreator->createFromTracks(
            map, keyFrame, trackToMapPoint, mapPointToTrack, associations, trackerFrames, input);

        if (parameters.slam.vioMapPointTrackPairs && hasPrevious) {
            const std::int32_t k = static_cast<std::int32_t>(keyFrame.id);
            keyFrameAssociations.clear();
            // This is a copy, so the sorting in pairDuplicates does not reorder the map's own
            // list. Without features the list stays empty and nothing is paired.
            if (map.hasFeatures(k)) keyFrameAssociations = map.features(k).associations;
            pairDuplicates(map, trackToMapPoint, mapPointToTrack);
        }
        return 1;
    }

private:
    // Where the points of `first` should appear in `second`: map points at
    // their positions, other points at the default depth along their rays,
    // carried with the keyframe poses; the pixel itself where that fails.
    void predict(const Map &map, const TrackMapPointTable &trackToMapPoint,
        const std::vector<tracker::Feature::Point> &points, const std::vector<int> &ids, const tracker::Frame &first,
        const tracker::Frame &second, int temporal, int secondFlag, std::vector<tracker::Feature::Point> &predicted) {
        predicted.clear();
        const auto *frameA = dynamic_cast<const tracker::FrameImpl *>(&first);
        const auto *frameB = dynamic_cast<const tracker::FrameImpl *>(&second);
        if (frameA == nullptr || frameB == nullptr || !frameA->camera || !frameB->camera) {
            // Every exit yields exactly one prediction per input point, because the results are
            // matched to the points by index.
            predicted = points;
            return;
        }
        // A temporal pair starts in the previous keyframe, whose body pose
        // is the inverse of worldToPrevious.
        const Eigen::Matrix4d bodyToWorldA = temporal == 0 ? currentToWorld : worldToPrevious.inverse();
        const Eigen::Matrix4d cameraToWorldA = bodyToWorldA * frameA->getImuToCamera().inverse();
        // temporal picks the keyframe of the first frame and secondFlag that of the second. With
        // both zero, the two frames belong to the current keyframe and only the camera mounting
        // differs.
        const Eigen::Matrix4d worldToCameraB =
            frameB->getImuToCamera() * (secondFlag != 0 ? worldToPrevious : worldToCurrent);
        const double defaultDepth = parameters.tracker.assumedFeatureDepth;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const tracker::Feature::Point &pixel = points[i];
            Eigen::Vector3d world;
            bool placed = false;
            // ids may be shorter than points; a point without an id counts as untied. A tie whose
            // map point has left the map also falls through to the assumed depth.
            const auto tied = i < ids.size() ? trackToMapPoint.find(ids[i]) : trackToMapPoint.end();
            if (tied != trackToMapPoint.end() && map.hasMapPoint(tied->second)) {
                world = map.mapPoint(tied->second).position;
                placed = true;
            } else {
                Eigen::Vector3d ray;
                if (frameA->camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) {
                    // A ray (0, 0, 1) with an assumed depth of 5 gives the camera point (0, 0, 5);
                    // homogeneous() appends the 1 that lets the matrix apply its translation.
                    world = (cameraToWorldA * (ray * defaultDepth).homogeneous()).head<3>();
                    placed = true;
                }
            }
            Eigen::Vector2d projected;
            // placed must be tested first, because world is uninitialised when neither a map point
            // nor a ray was found.
            if (placed &&
                frameB->camera->rayToPixel((worldToCameraB * world.homogeneous()).head<3>(), projected)) {
                predicted.push_back({static_cast<float>(projected.x()), static_cast<float>(projected.y())});
            } else {
                predicted.push_back(pixel);
            }
        }
    }

    // Key points tied both to a map point of these tracks (V) and to another
    // map point of the keyframe's own list (W): V is folded into W.
    void pairDuplicates(Map &map, TrackMapPointTable &trackToMapPoint, TrackMapPointTable &mapPointToTrack) {
        // The walk below advances two indices in step, which works only if both lists are sorted
        // by the same order. With key points 3 and 7 in one list and 5 and 7 in the other, all of
        // camera 0, it skips 3, then 5, and meets at 7.
        std::sort(associations.begin(), associations.end(), associationBefore);
        std::sort(keyFrameAssociations.begin(), keyFrameAssociations.end(), associationBefore);
        paired.clear();
        pairs.clear();
        std::size_t n = 0;
        std::size_t o = 0;
        while (n < associations.size() && o < keyFrameAssociations.size()) {
            const KeyPointAssociation &a = associations[n];
            const KeyPointAssociation &b = keyFrameAssociations[o];
            if (associationBefore(a, b)) {
                ++n;
                continue;
            }
            if (associationBefore(b, a)) {
                ++o;
                continue;
            }
            const std::int32_t v = a.mapPointId;
            const std::int32_t w = b.mapPointId;
            // One map point in both lists: nothing to merge, and merging it
            // with itself would delete it.
            if (v != w && map.hasMapPoint(w) && paired.count(v) == 0 && paired.count(w) == 0) {
                // W goes in as queryIdx and V as trainIdx; the order tells the deduplicator which
                // is which. The image index and distance are fillers, as no descriptors were
                // compared.
                pairs.emplace_back(w, v, -1, std::numeric_limits<float>::max());
                const auto track = mapPointToTrack.find(v);
                if (track == mapPointToTrack.end()) throw std::out_of_range("absl::container_internal::raw_hash_map<>::at");
                // V loses its tie in both tables, which must stay inverses of each other. The
                // track id is read through the iterator, so this erase has to precede the one that
                // invalidates it.
                trackToMapPoint.erase(track->second);
                mapPointToTrack.erase(track);
                paired.insert(v);
                paired.insert(w);
            }
            ++n;
            ++o;
        }
        // Merging waits until the walk is over, so the hasMapPoint checks above see a map that no
        // merge has changed yet.
        if (!pairs.empty()) deduplicator->merge(map, pairs);
    }

    const odometry::Parameters &parameters;
    std::unique_ptr<Deduplicator> deduplicator;
    std::unique_ptr<VioMapPointCreator> vioMapPointCreator;
    // Null until the first processed keyframe.
    std::unique_ptr<tracker::DescriptorTracker> descriptorTracker;
    std::unordered_set<std::int32_t> paired;
    std::vector<cv::DMatch> pairs;
    std::vector<tracker::FrameImpl *> trackerFrames;
    tracker::DescriptorTracker::Output trackerOutput;
    Slam::Input input;
    std::vector<KeyPointAssociation> associations;
    std::vector<KeyPointAssociation> keyFrameAssociations;
    // Body poses of the current and previous keyframe, refreshed only when there is a previous
    // one; predict runs only in that case.
    Eigen::Matrix4d currentToWorld = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d worldToCurrent = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d worldToPrevious = Eigen::Matrix4d::Identity();
};

} // namespace

std::unique_ptr<DescriptorTrackerMapPointCreator> DescriptorTrackerMapPointCreator::create(
    std::uint32_t *nextMapPointId, const odometry::Parameters &parameters, int spare) {
    return std::make_unique<DescriptorTrackerMapPointCreatorImpl>(nextMapPointId, parameters, spare);
}

} // namespace slam
} // namespace kelvaro
