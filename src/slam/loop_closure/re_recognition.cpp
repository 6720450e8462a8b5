// Re-recognition: candidates outside the local map, the matching cascade and
// the vote for the recognised keyframe.

#include "slam/loop_closure/re_recognition.hpp"

#include <cmath>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/creation/reprojection_search.hpp"
#include "tracker/descriptors.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Keyframes sharing at least this many map points with the keyframe form its
// local map: their points are not candidates.
constexpr int LOCAL_MAP_MIN_SHARED = 50;

// The map's descriptors as the descriptor matcher reads them.
class MapDescriptors final : public MapPointDescriptorSource {
public:
    explicit MapDescriptors(const Map &map) : map(map) {}
    const std::vector<std::int32_t> &keyFrameMapPoints(std::int32_t keyFrameId) const override {
        return map.observedMapPointIds(keyFrameId);
    }
    // Gives one pointer per descriptor of the point, not copies, so the rows hold only as long as
    // the map's descriptors stay in place. A point without descriptors leaves the list empty.
    void descriptorRows(std::int32_t mapPointId, std::vector<const std::uint8_t *> &rows) const override {
        rows.clear();
        if (!map.hasDescriptors(mapPointId)) return;
        for (const DescriptorObservationView view : map.descriptors(mapPointId)) rows.push_back(view.data());
    }
    std::uint64_t descriptorLength() const override { return map.descriptorLength(); }

private:
    const Map &map;
};

struct PairHash {
    std::size_t operator()(const std::pair<int, int> &p) const {
        // Packs the pair into 64 bits, `first` in the upper half and `second` in the lower: (1, 2)
        // becomes 4294967298. The cast to unsigned keeps a negative `second` from sign-extending
        // into the upper half.
        return std::hash<long long>()((static_cast<long long>(p.first) << 32) ^ static_cast<unsigned>(p.second));
    }
};

// The two public searches differ in how they fill `candidates` and in which stages they allow;
// matchingCascade does the rest for both. The stages hand data on through members, `matches` above
// all, which each RANSAC trims in place. The lists are cleared before they are refilled, so
// between calls only `loadedBelow` matters.
class ReRecognitionImpl final : public ReRecognition {
public:
    ReRecognitionImpl(const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
        : parameters(parameters.slam), descriptors(createDescriptors(parameters)),
          reprojectionSearch(ReprojectionSearch::create(parameters.slam)),
          ransac(LoopClosureRansac::create(parameters, debugPublisher)), mapSearch(MapSearch::create()),
          debugPublisher(debugPublisher) {}

    void matchMapPointsOutsideLocalMap(Map &map, const KeyFrame &keyFrame, const Camera &camera, bool tryPoseGuess,
        bool tryDescriptors, Result &result) override {
        result.matches.clear();
        result.matchedKeyFrame = nullptr;
        const std::int32_t keyFrameId = static_cast<std::int32_t>(keyFrame.id);

        localKeyFrames.clear();
        mapSearch->forEachCovisibleKeyFrame(
            map, keyFrameId, [&](std::int32_t id) { localKeyFrames.insert(id); }, LOCAL_MAP_MIN_SHARED);
        // Seeding the visited set with the keyframe's own points keeps them out of the candidates.
        // The same set then admits a point seen by several older keyframes only once.
        visitedMapPoints.clear();
        for (std::int32_t id : map.observedMapPointIds(keyFrameId)) visitedMapPoints.insert(id);

        candidates.clear();
        const double separation = static_cast<double>(parameters.loopClosureMinTimeSeparation);
        for (const auto &entry : map.keyFrames()) {
            // Ends the whole walk at the first keyframe of this session that is too close in time,
            // which counts on the map listing its keyframes from old to new. With a separation of
            // 10 s and a keyframe at 100 s, one at 89 s is used and one at 91 s stops the loop.
            if (!isLoaded(entry.first) && std::abs(entry.second.time - keyFrame.time) < separation) break;
            if (entry.first == keyFrameId || localKeyFrames.count(entry.first)) continue;
            for (std::int32_t id : map.observedMapPointIds(entry.first)) {
                if (visitedMapPoints.insert(id).second) candidates.push_back(id);
            }
        }
        keepVisibleCandidates(map, keyFrame, camera);
        matchingCascade(map, keyFrame, camera, tryPoseGuess, tryDescriptors, result);
    }

    // Applies neither the time separation nor the viewing direction test, which would need
    // comparable times and a usable pose. The keyframe's own points can therefore be among the
    // candidates; the filter in searchByReprojection drops them, and vote does not count the
    // keyframe itself.
    void relocalizeInWholeMap(Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &result) override {
        candidates.clear();
        for (const auto &entry : map.mapPoints()) {
            if (map.hasDescriptors(entry.first)) candidates.push_back(entry.first);
        }
        matchingCascade(map, keyFrame, camera, false, true, result);
    }

    void setLoadedKeyFramesBelow(std::int32_t keyFrameId) override { loadedBelow = keyFrameId; }

    bool debugMapPointFlag(std::int32_t) override { return reprojectionSearch->query(0, 0, 0); }

    cv::Mat debugImage(const cv::Mat &image) override { return image; }

private:
    // Keeps, in order, the candidates with descriptors that lie in front of
    // the camera and that one of their descriptors saw from a direction
    // within the descriptors' viewing angle of the current one.
    void keepVisibleCandidates(const Map &map, const KeyFrame &keyFrame, const Camera &camera) {
        const util::SE3 worldToCamera = camera.pose * keyFrame.pose.inverse();
        const Eigen::Vector3d centre = worldToCamera.inverse().translation();
        // The limit in degrees becomes a cosine to compare with a dot product: 60 degrees gives
        // 0.5, so a direction 53 degrees off, with a cosine of about 0.6, passes.
        const float threshold =
            static_cast<float>(std::cos(descriptors->properties().maxViewAngle() * M_PI / 180.0));
        std::size_t kept = 0;
        // Compacts the list in place: `kept` never runs ahead of the element being read, so no id
        // is overwritten before it was looked at.
        for (std::int32_t id : candidates) {
            if (!map.hasDescriptors(id) || !camera.model) continue;
            const Eigen::Vector3d position = map.mapPoint(id).position;
            Eigen::Vector2f projected;
            // Only the return value counts: a point with a camera depth below 1e-6 is dropped, but
            // `projected` is not compared with the image borders.
            if (!projectBearing(*camera.model, worldToCamera.transformPoint(position), projected)) continue;
            const Eigen::Vector3f direction = (position - centre).normalized().cast<float>();
            bool seen = false;
            for (const DescriptorObservationView view : map.descriptors(id)) {
                const float *d = view.keyPoint.direction;
                // Equals the cosine of the angle only if the stored direction is a unit vector in
                // the map frame that points from camera to point, as `direction` does.
                if (d[0] * direction.x() + d[1] * direction.y() + d[2] * direction.z() > threshold) {
                    seen = true;
                    break;
                }
            }
            if (seen) candidates[kept++] = id;
        }
        candidates.resize(kept);
    }

    bool isLoaded(std::int32_t keyFrameId) const { return keyFrameId < loadedBelow; }

    void report(LoopClosureStage stage) {
        if (debugPublisher != nullptr) debugPublisher->reportLoopClosureStage(stage);
    }

    // Runs the stages in order and returns at the first that leaves too few matches. Success shows
    // in `result.matchedKeyFrame`, which finalStage sets; the result's pose starts as the
    // keyframe's own, so a failed run hands that back.
    void matchingCascade(Map &map, const KeyFrame &keyFrame, const Camera &camera, bool tryPoseGuess,
        bool tryDescriptors, Result &result) {
        result.matches.clear();
        result.matchedKeyFrame = nullptr;
        result.pose = keyFrame.pose;
        result.statistics = DebugPublisher::CurrentLoopClosureStats();
        const std::int32_t keyFrameId = static_cast<std::int32_t>(keyFrame.id);
        if (debugPublisher != nullptr) {
            for (std::int32_t id : map.observedMapPointIds(keyFrameId)) {
                if (map.hasDescriptors(id)) ++result.statistics.keyFrameDescriptorPoints;
            }
            result.statistics.candidates = candidates.size();
        }
        if (candidates.empty()) {
            report(LoopClosureStage::NoCandidates);
            return;
        }
        if (tryPoseGuess) {
            // finalStage appends to `matches`, so the list must be empty here for the pose guess
            // to rest on reprojection matches alone.
            matches.clear();
            if (finalStage(map, keyFrame, camera, keyFrame.pose, result)) {
                result.foundByPoseGuess = true;
                return;
            }
        }
        if (!tryDescriptors) {
            result.matches.clear();
            return;
        }
        result.foundByPoseGuess = false;
        matches.clear();
        descriptors->utils().matchMapPoints(MapDescriptors(map), keyFrameId, candidates, matches,
            parameters.reprojectionMaxDescriptorDistance);
        if (debugPublisher != nullptr) result.statistics.descriptorMatches = matches.size();
        // Leaves the inliers in `matches` and the solved pose in `result.ransac`. A failed solve
        // empties the list, so the size test below covers failure too; its empty() part still
        // rejects when the configured minimum is 0.
        ransac->run(map, keyFrame, camera, matches, result.ransac);
        if (debugPublisher != nullptr) {
            result.statistics.descriptorInliers = matches.size();
            result.statistics.ransacFlags[0] = result.ransac.solverFlags[0];
            result.statistics.ransacFlags[1] = result.ransac.solverFlags[1];
        }
        if (matches.size() < parameters.loopClosureRansacMinInliers || matches.empty()) {
            report(LoopClosureStage::TooFewDescriptorInliers);
            return;
        }
        // The descriptor inliers are still in `matches` and are joined there by what reprojection
        // from the solved pose finds.
        finalStage(map, keyFrame, camera, keyFramePose(result.ransac.pose, camera), result);
    }

    // The keyframe's map pose for a solved world-to-camera pose.
    static util::SE3 keyFramePose(const util::SE3 &worldToCamera, const Camera &camera) {
        // Solves worldToCamera = camera.pose * keyFramePose⁻¹ for the keyframe pose. Without
        // rotation, a world-to-camera shift of -5 and a camera shift of 0.1 along one axis give 5
        // + 0.1 = 5.1.
        return (worldToCamera.inverse() * camera.pose).normalized();
    }

    // Adds reprojection matches to those already in `matches`, solves again over the union and
    // lets the inliers vote. The result's keyframe, pose and matches are written only after the
    // vote has passed, so after a false return the cascade can still go on to the descriptors;
    // `result.ransac` is replaced before the vote.
    bool finalStage(Map &map, const KeyFrame &keyFrame, const Camera &camera, const util::SE3 &guess, Result &result) {
        searchByReprojection(map, keyFrame, camera, guess);
        matches.insert(matches.end(), reprojectionMatches.begin(), reprojectionMatches.end());
        if (debugPublisher != nullptr) result.statistics.reprojectionMatches = matches.size();
        if (matches.size() < parameters.reRecognitionMinMatches) {
            report(LoopClosureStage::TooFewReprojectionMatches);
            return false;
        }
        ransac->run(map, keyFrame, camera, matches, result.finalRansac);
        if (debugPublisher != nullptr) result.statistics.finalInliers = matches.size();
        if (matches.size() < parameters.reRecognitionMinInliers || !result.finalRansac.success || matches.empty()) {
            report(LoopClosureStage::TooFewFinalInliers);
            return false;
        }
        const util::SE3 pose = keyFramePose(result.finalRansac.pose, camera);
        result.ransac = result.finalRansac;
        KeyFrame *winner = vote(map, keyFrame, result);
        if (winner == nullptr) {
            report(LoopClosureStage::TooFewVotes);
            return false;
        }
        result.matchedKeyFrame = winner;
        result.pose = pose;
        result.matches = matches;
        return true;
    }

    void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera, const util::SE3 &guess) {
        keyPoints.clear();
        ownMapPoints.clear();
        const std::int32_t keyFrameId = static_cast<std::int32_t>(keyFrame.id);
        for (const KeyFrameObservation &observation : map.observationsOf(keyFrameId)) {
            if (observation.pixels.empty() || !camera.model) continue;
            const PixelObservation &pixel = observation.pixels.front();
            if (pixel.cameraId != static_cast<std::int32_t>(camera.id)) continue;
            const std::int32_t id = static_cast<std::int32_t>(observation.mapPointId);
            // Recorded before the descriptor test, so that the filter below also rejects the
            // keyframe's points that have no descriptors.
            ownMapPoints.insert(id);
            if (!map.hasDescriptors(id)) continue;
            Eigen::Vector2f image(-1.0f, -1.0f);
            if (!camera.model->toPixel(Eigen::Vector2f(pixel.x, pixel.y), image)) image = Eigen::Vector2f(-1, -1);
            for (const DescriptorObservationView view : map.descriptors(id)) {
                keyPoints.emplace_back(image.x(), image.y(), id, view);
            }
        }
        copyKeyFrameRecord(keyFrame, scratchKeyFrame);
        // The guess goes into a copy, so the search can start from it while the keyframe itself
        // keeps its pose.
        scratchKeyFrame.pose = guess;
        const ReprojectionSearch::Filter notOwn = [this](const MapPoint &point) {
            return ownMapPoints.count(static_cast<std::int32_t>(point.id)) == 0;
        };
        found.clear();
        reprojectionSearch->searchByReprojection(
            map, scratchKeyFrame, camera, candidates, keyPoints, notOwn, false, found);
        matchPairs.clear();
        reprojectionMatches.clear();
        for (cv::DMatch match : found) {
            // Turns the index into `keyPoints` into the map point id stored there. Since a point
            // has one key point per descriptor, pairs can repeat: if key points 4 and 5 both
            // belong to point 17 and both match old point 90, each becomes (90, 17) and the set
            // drops the second.
            match.queryIdx = keyPoints[static_cast<std::size_t>(match.queryIdx)].keyPointIndex;
            if (!matchPairs.insert({match.trainIdx, match.queryIdx}).second) continue;
            reprojectionMatches.push_back(match);
        }
    }

    // The older keyframe that observes the most matched old points; ties go
    // to the lower id. Null without enough votes.
    KeyFrame *vote(Map &map, const KeyFrame &keyFrame, Result &result) {
        keyFrameVotes.clear();
        const double separation = static_cast<double>(parameters.loopClosureMinTimeSeparation);
        for (const cv::DMatch &match : matches) {
            // Each keyframe that saw the matched old point gets a vote. If keyframe 3 saw two
            // matched points and keyframe 8 one of them, 3 leads by 2 to 1.
            for (std::int32_t id : map.observers(match.trainIdx)) {
                if (id == static_cast<std::int32_t>(keyFrame.id)) continue;
                const KeyFrame *observer = map.findKeyFrame(id, true);
                if (observer == nullptr) continue;
                // A candidate point may also have been seen recently, so the time test is repeated
                // for each observer; otherwise a recent keyframe could win. Here it skips one
                // observer and needs no time order.
                if (!isLoaded(id) && std::abs(observer->time - keyFrame.time) < separation) continue;
                ++keyFrameVotes[id];
            }
        }
        std::int32_t best = -1;
        int bestVotes = 0;
        // The lower id wins a tie because std::map iterates in ascending order and the comparison
        // is strict. An unordered container would make the winner of a tie arbitrary.
        for (const auto &entry : keyFrameVotes) {
            if (entry.second > bestVotes) {
                best = entry.first;
                bestVotes = entry.second;
            }
        }
        // Written before the vote is judged, so a rejected vote still shows its count. The
        // distance is measured from the keyframe's stored pose, not from the solved one.
        if (debugPublisher != nullptr && best >= 0) {
            result.statistics.votes = static_cast<std::uint64_t>(bestVotes);
            result.statistics.keyFrameDistance =
                (map.keyFrame(best, true).pose.translation() - keyFrame.pose.translation()).norm();
        }
        // Without a vote `best` is still -1, which fails even for a configured minimum of 0.
        if (best < 0 || bestVotes <= 0 || static_cast<unsigned>(bestVotes) < parameters.reRecognitionMinVotes) {
            return nullptr;
        }
        return map.findKeyFrame(best, true);
    }

    const odometry::ParametersSlam &parameters;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    std::unique_ptr<LoopClosureRansac> ransac;
    std::unique_ptr<MapSearch> mapSearch;
    DebugPublisher *debugPublisher;
    std::int32_t loadedBelow = 0;
    std::map<std::int32_t, int> keyFrameVotes;
    std::unordered_set<std::int32_t> ownMapPoints;
    std::unordered_set<std::int32_t> visitedMapPoints;
    std::unordered_set<std::int32_t> localKeyFrames;
    std::unordered_set<std::pair<int, int>, PairHash> matchPairs;
    std::vector<KeyPointWithDescriptorObservation> keyPoints;
    KeyFrame scratchKeyFrame;
    std::vector<std::int32_t> candidates;
    // The working list passed from stage to stage; its indices are map point ids on both sides.
    std::vector<cv::DMatch> matches;
    std::vector<cv::DMatch> reprojectionMatches;
    std::vector<cv::DMatch> found;
};

} // namespace

std::unique_ptr<ReRecognition> ReRecognition::create(
    const odometry::Parameters &parameters, DebugPublisher *debugPublisher) {
    return std::make_unique<ReRecognitionImpl>(parameters, debugPublisher);
}

} // namespace slam
} // namespace kelvaro
