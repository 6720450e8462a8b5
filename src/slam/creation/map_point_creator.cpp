// Map points from SLAM's own key points: detection, triangulation, ties to
// the odometry's points and to the local map, deduplication.

#include "slam/creation/map_point_creator.hpp"

#include <algorithm>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/debug_publisher.hpp"
#include "slam/creation/descriptor_tracker_map_point_creator.hpp"
#include "slam/map/frame_set_access.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/creation/reprojection_search.hpp"
#include "slam/creation/triangulator.hpp"
#include "slam/creation/vio_map_point_matcher.hpp"
#include "tracker/descriptors.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Fills the map from one keyframe's image. Detected key points go straight into the map's feature
// set for that keyframe, and later stages read them there: stereo triangulation, ties to odometry
// tracks, reprojection against the local map, and triangulation with the previous keyframe. Stereo
// triangulation and reprojection shrink the set to what they could not use, so stage order decides
// what later stages, and the next keyframe, get to work with. The stereo path ends by folding
// together fresh and older points that coincide. Lists passed between stages are members,
// overwritten by later calls.
bool wants(DebugPublisher *publisher, DebugImageChannel channel) {
    return publisher != nullptr && publisher->isChannelEnabled(static_cast<int>(channel));
}

// Call this after wants() has returned true for the same channel: the publisher is dereferenced
// here without a null test. Checking first also spares building a debug image that nobody
// receives.
void publish(DebugPublisher *publisher, DebugImageChannel channel, const cv::Mat &image) {
    publisher->publishChannelImage(static_cast<int>(channel), image);
}

// The keyframe's key points of one camera; a camera without any throws as
// the hash map's lookup does.
DescriptorSet &cameraKeyPoints(Map &map, std::int32_t keyFrameId, std::int32_t cameraId) {
    auto &sets = map.features(keyFrameId).perCamera;
    const auto found = sets.find(cameraId);
    if (found == sets.end()) throw std::out_of_range("absl::container_internal::raw_hash_map<>::at");
    return found->second;
}

// Construction settles one of three modes, told apart later by which pointers are null. With
// tracker descriptors, descriptorTrackerCreator is set and handles createMapPoints alone.
// Otherwise a nonzero slamMaxFeatures sets detector and triangulator. With neither,
// createMapPoints returns 0 and leaves the map as it was.
class MapPointCreatorImpl : public MapPointCreator {
public:
    MapPointCreatorImpl(std::uint32_t *nextMapPointId, const tracker::FrameSet &frameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher)
        : parameters(parameters), slam(parameters.slam), publisher(publisher) {
        frameSet.getTrackerFrames(frames);
        KELVARO_ASSERT(!frames.empty() && frames[0] != nullptr, 151151);
        // This describes the rig, not a single call. A later frame set may lack its second image,
        // so createMapPoints also checks the image count before it takes the stereo path.
        stereo = frames.size() == 2;
        const int width = frames[0]->getImageWidth();
        const int height = frames[0]->getImageHeight();
        descriptors = createDescriptors(parameters);
        reprojectionSearch = ReprojectionSearch::create(slam);
        mapSearch = MapSearch::create();
        vioMapPointMatcher = VioMapPointMatcher::create(stereo, slam);
        if (frameSet.hasDescriptors()) {
            descriptorTrackerCreator = DescriptorTrackerMapPointCreator::create(nextMapPointId, parameters, 0);
        } else if (slam.slamMaxFeatures != 0) {
            triangulator = Triangulator::create(frameSet, nextMapPointId, parameters);
            // The cap of 1 << 24 (16777216) keeps the unsigned setting within int range. A setting
            // of 4000000000 is passed as 16777216 instead of turning negative in the cast.
            detector = descriptors->createDetector(
                width, height, static_cast<int>(std::min<unsigned>(slam.slamMaxFeatures, 1u << 24)), 0.0f, parameters);
        }
    }

    std::int64_t createMapPoints(Map &map, const KeyFrame &keyFrame, const KeyFrame *previous,
        const tracker::FrameSet &frameSet, const std::vector<tracker::Feature> *tracks, const Camera &camera0,
        float focalLength, std::int32_t secondCameraId, TrackMapPointTable &trackToMapPoint,
        TrackMapPointTable &mapPointToTrack, const util::SE3 &relativePose, bool merge, bool allCameras) override {
        if (descriptorTrackerCreator) {
            return descriptorTrackerCreator->processSlamDescriptorTracker(
                map, keyFrame, previous != nullptr, relativePose, trackToMapPoint, mapPointToTrack, frameSet);
        }
        if (slam.slamMaxFeatures == 0 || !detector) return 0;
        const util::Bitmap *image0 = frameBitmap(frameSet, 0, frames);
        const int imageCount = frameCount(frameSet, frames);
        // Leaving before addFeatures means that a keyframe without an image gets no feature set
        // here. That is why later calls ask hasFeatures about the previous keyframe before using
        // it.
        if (image0 == nullptr) return 0;

        const std::int32_t k = static_cast<std::int32_t>(keyFrame.id);
        const std::int32_t c0 = static_cast<std::int32_t>(camera0.id);
        // The detector writes directly into the map's set for this keyframe and camera. All stages
        // below look the key points up there, so detection has to come first.
        detector->detect(image0->asMat(), map.addFeatures(k).selectPerCamera(c0), nullptr);
        if (wants(publisher, DebugImageChannel::DetectedKeyPoints)) {
            publish(publisher, DebugImageChannel::DetectedKeyPoints, drawKeyPoints(image0->asMat(), map, k, c0));
        }
        if (wants(publisher, DebugImageChannel::DetectorImage) && slam.slamDescriptorType == DESCRIPTOR_ORB) {
            publish(publisher, DebugImageChannel::DetectorImage, detector->pyramidImage());
        }

        std::int64_t result = 0;
        if (stereo && imageCount >= 2) {
            // A reference into the map, not a copy: assigning to it further down changes the
            // keyframe's stored key points.
            DescriptorSet &keyPoints = map.features(k).selectPerCamera(c0);
            result = triangulator->triangulateStereo(map, frameSet, camera0, map.camera(secondCameraId), focalLength,
                keyPoints, leftOver, createdIds, createdKeyPoints, keyFrame);
            if (wants(publisher, DebugImageChannel::Triangulation)) {
                const util::Bitmap *image1 = frameBitmap(frameSet, 1, frames);
                publish(publisher, DebugImageChannel::Triangulation,
                    triangulator->debugImage(image0->asMat(), image1 != nullptr ? &image1->asMat() : nullptr));
            }
            if (tracks != nullptr) {
                // This has to run before keyPoints is replaced by leftOver. The entries of
                // createdKeyPoints index the full detected set and would point at the wrong key
                // points in the shortened one.
                vioMapPointMatcher->matchTracks(
                    map, frameSet, *tracks, keyPoints, createdIds, createdKeyPoints, keyFrame, trackToMapPoint);
            }
            // From here on the keyframe keeps just the key points that stereo did not turn into
            // map points, so the searches below do not create or tie a second point for the same
            // feature.
            keyPoints = leftOver;
            if (previous != nullptr && map.hasFeatures(static_cast<std::int32_t>(previous->id)) &&
                slam.triangulationMaskFilter) {
                result += searchLocalMapByReprojection(map, keyFrame, camera0);
            }
            if (slam.triangulationMaskFilter2) {
                // Runs after the reprojection search, which has already removed the key points it
                // tied to existing map points. Swapping the two would triangulate new points for
                // features the local map already holds.
                result += triangulateMono(map, previous, keyFrame, relativePose, camera0, focalLength, *image0);
            }
            // Deduplication comes last because it looks at the observations this keyframe has
            // gained by now, including those just created. Each merge adds to the result, so one
            // key point can count once when its point is created and again when that point is
            // merged.
            for (const auto &entry : map.cameras()) {
                if (entry.first != c0 && !allCameras) continue;
                result += deduplicateLocalMapByReprojection(
                    map, keyFrame, nullptr, frameSet, mapPointToTrack, entry.second, false, merge);
            }
        } else {
            // No points were triangulated on this path, yet the lists may still hold ids from an
            // earlier stereo call. Clearing them stops the matcher from tying tracks to points of
            // another keyframe.
            createdIds.clear();
            createdKeyPoints.clear();
            if (tracks != nullptr) {
                vioMapPointMatcher->matchTracks(map, frameSet, *tracks, map.features(k).selectPerCamera(c0),
                    createdIds, createdKeyPoints, keyFrame, trackToMapPoint);
            }
            result = searchLocalMapByReprojection(map, keyFrame, camera0);
            if (wants(publisher, DebugImageChannel::ReprojectionSearch)) {
                publish(publisher, DebugImageChannel::ReprojectionSearch,
                    reprojectionSearch->debugImage(image0->asMat()));
            }
            if (previous != nullptr && map.hasFeatures(static_cast<std::int32_t>(previous->id))) {
                result += triangulateMono(map, previous, keyFrame, relativePose, camera0, focalLength, *image0);
            }
        }
        return result;
    }

    bool query(int a, int b, int c) override { return reprojectionSearch->query(a, b, c); }

    std::int64_t searchLocalMapByReprojection(Map &map, const KeyFrame &keyFrame, const Camera &camera) override {
        const std::int32_t k = static_cast<std::int32_t>(keyFrame.id);
        DescriptorSet &keyPoints = cameraKeyPoints(map, k, static_cast<std::int32_t>(camera.id));
        buildKeyPointRecords(keyPoints);

        candidateIds.clear();
        // The local map is centred on the previous keyframe because a new one may have few or no
        // neighbours of its own yet. The flag passed below is true exactly when the centre is a
        // different keyframe.
        const KeyFrame &centre = keyFrame.previous != nullptr ? *keyFrame.previous : keyFrame;
        mapSearch->findSecondNeighborMapPoints(map, static_cast<std::int32_t>(centre.id),
            [this](std::int32_t id) { candidateIds.push_back(id); }, &centre != &keyFrame, 1);
        // The filter drops map points this keyframe already observes, and unique matching allows
        // each key point and each map point one match. Together they ensure that the loop below
        // adds at most one observation per map point.
        reprojectionSearch->searchByReprojection(map, keyFrame, camera, candidateIds, records,
            [&map, k](const MapPoint &point) { return !map.hasObservation(k, static_cast<std::int32_t>(point.id)); },
            true, matches);

        for (const cv::DMatch &m : matches) {
            // queryIdx counts records, not key points. If key point 0 has two descriptor rows and
            // key point 1 has one, a match of key point 1 has queryIdx 2, and keyPointIndex leads
            // back to 1.
            const KeyPointWithDescriptorObservation &record = records[static_cast<std::size_t>(m.queryIdx)];
            Eigen::Vector2f point;
            // The pixel is placed before the observation exists, so that a
            // failure cannot leave (or remove) anything in the map.
            if (!camera.model->fromPixel(Eigen::Vector2f(record.x, record.y), point)) continue;
            KeyFrameObservation &observation = map.addObservation(k, m.trainIdx);
            observation.depth = -1.0f;
            observation.depthMeasured = false;
            // The stored position is the output of fromPixel, in the camera model's coordinates
            // rather than image pixels. Code that needs pixels again must go through toPixel, as
            // the deduplication does.
            observation.pixels.push_back({static_cast<std::int32_t>(camera.id), point.x(), point.y()});
            matched[static_cast<std::size_t>(record.keyPointIndex)] = 1;
        }

        unmatched.clear();
        // A key point whose pixel could not be placed still has flag 0 and stays available. The
        // survivors are gathered in a second set because the original is being read; after the
        // assignment, indices in records and matched no longer fit keyPoints.
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            if (matched[i] == 0) unmatched.appendFrom(keyPoints, i);
        }
        keyPoints = unmatched;
        return static_cast<std::int64_t>(matches.size());
    }

    std::int64_t deduplicateLocalMapByReprojection(Map &map, const KeyFrame &keyFrame, const KeyFrame *other,
        const tracker::FrameSet &frameSet, const TrackMapPointTable &mapPointToTrack, const Camera &camera,
        bool skipTracked, bool merge) override {
        const std::int32_t k = static_cast<std::int32_t>(keyFrame.id);
        records.clear();
        for (const KeyFrameObservation &observation : map.observationsOf(k)) {
            const std::int32_t id = static_cast<std::int32_t>(observation.mapPointId);
            if (skipTracked && mapPointToTrack.count(id) != 0) continue;
            KELVARO_ASSERT(!observation.pixels.empty(), 151152);
            const PixelObservation &first = observation.pixels[0];
            if (first.cameraId != static_cast<std::int32_t>(camera.id)) continue;
            Eigen::Vector2f pixel;
            // Observations hold camera model coordinates, while the search turns record positions
            // into bearings as image pixels, so they are converted back first.
            if (!camera.model->toPixel(Eigen::Vector2f(first.x, first.y), pixel)) continue;
            // A second observer means the point is already established. Restricting the records to
            // points seen by this keyframe alone keeps the merge from rewriting points that other
            // keyframes rely on.
            if (map.observerCount(id) > 1) continue;
            // All descriptors of a point are added in a row under its id, which the search needs
            // in order to treat them as one group with a single best match.
            for (const DescriptorObservationView d : map.descriptors(id)) records.emplace_back(pixel.x(), pixel.y(), id, d);
        }
        if (records.empty()) return 0;

        const KeyFrame &centre =
            other != nullptr ? *other : (keyFrame.previous != nullptr ? *keyFrame.previous : keyFrame);
        candidateIds.clear();
        mapSearch->findSecondNeighborMapPoints(map, static_cast<std::int32_t>(centre.id),
            [this](std::int32_t id) { candidateIds.push_back(id); }, &centre != &keyFrame, 1);
        // Since the filter rejects points this keyframe observes, a fresh point can match neither
        // itself nor another fresh one. Unique matching then gives each older point at most one
        // fresh partner, so merges do not chain.
        reprojectionSearch->searchByReprojection(map, keyFrame, camera, candidateIds, records,
            [&map, k](const MapPoint &point) { return !map.hasObservation(k, static_cast<std::int32_t>(point.id)); },
            true, matches);

        std::int64_t count = 0;
        for (const cv::DMatch &m : matches) {
            // Once the loop starts changing the map, just the id is read from a record. The
            // descriptor views were taken from map points that may since have been removed.
            const std::int32_t fresh = records[static_cast<std::size_t>(m.queryIdx)].keyPointIndex;
            const std::int32_t older = m.trainIdx;
            const KeyFrameObservation *observation = map.findObservation(k, fresh);
            if (observation == nullptr || static_cast<std::int32_t>(observation->mapPointId) == older) continue;
            if (!map.hasMapPoint(older)) continue;
            // Say keyframe 12 alone sees fresh point 90, and keyframes 7 and 9 see older point 40.
            // With merge, 90 takes 40's position, is observed by 12, 7 and 9, and 40 is removed.
            // Without it, 12's observation moves to 40, which is then seen by 7, 9 and 12, and 90
            // loses its one observer.
            if (merge) {
                // The fresh point takes the older one's place and sightings.
                copyMapPointPosition(map.mapPoint(older), map.mapPoint(fresh));
                // The ids are copied out first because the loop adds observations to the map while
                // walking them.
                const std::vector<std::int32_t> observers(map.observers(older).begin(), map.observers(older).end());
                for (std::int32_t e : observers) {
                    if (map.hasObservation(e, fresh)) continue;
                    KeyFrameObservation copy;
                    copyKeyFrameObservation(map.observation(e, older), copy);
                    // The copied observation still names the older point, so its id is rewritten
                    // before it is stored under the fresh one.
                    copy.mapPointId = static_cast<std::uint32_t>(fresh);
                    copyKeyFrameObservation(copy, map.addObservation(e, fresh));
                }
                // Removal waits until the loop is done, since the older point's observations are
                // the source of the copies.
                map.removeMapPoint(older);
            } else {
                // The keyframe's sighting moves to the older point.
                KeyFrameObservation copy;
                copyKeyFrameObservation(*observation, copy);
                copy.mapPointId = static_cast<std::uint32_t>(older);
                KeyFrameObservation *existing = map.findObservation(k, older);
                copyKeyFrameObservation(copy, existing != nullptr ? *existing : map.addObservation(k, older));
                // The old observation is removed after its content has been copied and stored,
                // because `observation` points at it.
                map.removeObservation(k, fresh);
            }
            ++count;
        }
        const util::Bitmap *image0 = frameImagePointer(frameSet, 0, frames);
        if (publisher != nullptr && image0 != nullptr && wants(publisher, DebugImageChannel::ReprojectionSearch)) {
            publish(publisher, DebugImageChannel::ReprojectionSearch, reprojectionSearch->debugImage(image0->asMat()));
        }
        return count;
    }

private:
    // One query record per descriptor row of every key point.
    void buildKeyPointRecords(const DescriptorSet &keyPoints) {
        // The qualifier selects the free function; an unqualified call would find this method
        // instead. Name lookup before :: ignores the data member that is also called slam.
        slam::buildKeyPointRecords(keyPoints, storeBytes, recordKeyPoints, records);
        // Per key point: several descriptor rows share one flag.
        matched.assign(keyPoints.size(), 0);
    }

    std::int64_t triangulateMono(Map &map, const KeyFrame *previous, const KeyFrame &keyFrame,
        const util::SE3 &relativePose, const Camera &camera0, float focalLength, const util::Bitmap &image0) {
        if (previous == nullptr) return 0;
        const std::int32_t p = static_cast<std::int32_t>(previous->id);
        if (!map.hasFeatures(p)) return 0;
        const std::int32_t c0 = static_cast<std::int32_t>(camera0.id);
        const std::int32_t k = static_cast<std::int32_t>(keyFrame.id);
        // A previous keyframe without key points of this camera has nothing to offer.
        const auto &previousSets = map.features(p).perCamera;
        if (previousSets.find(c0) == previousSets.end()) return 0;
        // Both sets hold what earlier stages left untied, so this pairs features that have no map
        // point from stereo or reprojection in either keyframe.
        const int created = triangulator->triangulateWithKeyFrame(map, camera0, focalLength, p, k,
            descriptorSetAt(map.features(p), c0), descriptorSetAt(map.features(k), c0), relativePose);
        if (created > 0 && wants(publisher, DebugImageChannel::Triangulation)) {
            publish(publisher, DebugImageChannel::Triangulation, triangulator->debugImage(image0.asMat(), nullptr));
        }
        return created;
    }

    cv::Mat drawKeyPoints(const cv::Mat &image, const Map &map, std::int32_t k, std::int32_t camera) const {
        cv::Mat canvas;
        // Converting to three channels gives a separate canvas on which green is visible, and
        // leaves the tracker's image untouched. An image with more than one channel is taken to
        // have four.
        cv::cvtColor(image, canvas, image.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
        const DescriptorSet &set = descriptorSetAt(map.features(k), camera);
        for (const DescriptorKeyPoint &p : set.keyPoints) {
            cv::circle(canvas, cv::Point2f(p.x, p.y), 3, cv::Scalar(0, 255, 0), 1);
        }
        return canvas;
    }

    // Both references point into the caller's parameter block, with slam being a part of
    // parameters, so that block must outlive this object.
    const odometry::Parameters &parameters;
    const odometry::ParametersSlam &slam;
    DebugPublisher *publisher;
    bool stereo = false;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    std::unique_ptr<Descriptors::Detector> detector;
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<Triangulator> triangulator;
    std::unique_ptr<VioMapPointMatcher> vioMapPointMatcher;
    std::unique_ptr<DescriptorTrackerMapPointCreator> descriptorTrackerCreator;
    TrackerFrames frames;
    std::vector<std::int32_t> createdIds;
    std::vector<std::int32_t> createdKeyPoints; // per created id: its key point
    DescriptorSet leftOver;
    std::vector<std::int32_t> candidateIds;
    // Backs the descriptor views in records after buildKeyPointRecords. Changing it while those
    // records are in use would leave the views dangling.
    std::vector<std::uint8_t> storeBytes;
    std::vector<KeyPointWithDescriptorObservation> records;
    DescriptorSet unmatched;
    std::vector<int> matched;                 // per key point
    std::vector<std::int32_t> recordKeyPoints; // per record: its key point
    std::vector<cv::DMatch> matches;
};

} // namespace

std::unique_ptr<MapPointCreator> MapPointCreator::create(std::uint32_t *nextMapPointId,
    const tracker::FrameSet &frameSet, const odometry::Parameters &parameters, DebugPublisher *publisher) {
    return std::make_unique<MapPointCreatorImpl>(nextMapPointId, frameSet, parameters, publisher);
}

} // namespace slam
} // namespace kelvaro
