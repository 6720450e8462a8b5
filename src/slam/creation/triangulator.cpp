// Triangulation of SLAM key points: stereo pairs, depth images and two
// keyframes of one camera, and the epipolar search behind the latter.

#include "slam/creation/triangulator.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "parameters/parameters.hpp"
#include "slam/map/camera_model.hpp"
#include "slam/map/frame_set_access.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/creation/reprojection_search.hpp"
#include "tracker/depth_frame.hpp"
#include "tracker/descriptor_set.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image.hpp"
#include "tracker/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/unique_matcher.hpp"

namespace kelvaro {
namespace slam {

namespace {

// Sine of the smallest angle between two bearings that still fixes a point.
constexpr double MIN_PARALLAX_SINE = 1e-9;
// The epipolar search looks this far around each candidate's bearing.
constexpr float EPIPOLAR_SEARCH_ANGLE = 10.0f;
// Candidates per sampled key point. The depth step divides by DEPTH_SAMPLES - 1, so the value must
// be at least 2.
constexpr int DEPTH_SAMPLES = 5;

// The standard library has no hash for std::pair, so seenPairs needs this one.
struct PairHash {
    std::size_t operator()(const std::pair<int, int> &p) const {
        // The first index fills the upper 32 bits and the second the lower, so distinct pairs give
        // distinct 64-bit keys: (1, 2) becomes 0x100000002. The cast to unsigned stops a negative
        // second index from sign-extending over the upper half.
        return std::hash<long long>()((static_cast<long long>(p.first) << 32) ^ static_cast<unsigned>(p.second));
    }
};

Eigen::Vector2f keyPointPixel(const DescriptorSet &set, std::size_t i) {
    const DescriptorKeyPoint &p = set.entryAt(i);
    return Eigen::Vector2f(p.x, p.y);
}

} // namespace

// Works by the law of sines in the triangle of the two centres and the point. The cross products
// with the baseline t and between the bearings give each ray's length, and the two ray ends are
// blended. Both bearings must be unit vectors, or the lengths are scaled wrongly. `point` is
// written on success alone, so a caller's value survives a refusal.
bool triangulateBearings(const Eigen::Vector3d &f0, const Eigen::Vector3d &f1, const Eigen::Matrix4d &bToA,
    double minDistance, double maxDistance, Eigen::Vector3d &point) {
    const Eigen::Matrix3d R = bToA.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = bToA.topRightCorner<3, 1>();
    const Eigen::Vector3d g = R * f1;
    const double gt = g.cross(t).norm();
    const double gf = g.cross(f0).norm();
    const double ft = f0.cross(t).norm();
    // Parallel bearings, or a baseline along both of them, leave the depths
    // undetermined: the weights would be infinite or 0/0 and a NaN point
    // would pass every "not larger than" test below.
    if (!(gf >= MIN_PARALLAX_SINE) || !(ft + gt > 0.0)) return false;
    // With f0 = (0, 0, 1), t = (1, 0, 0) and g = (-0.707, 0, 0.707), gt = gf = 0.707 and ft = 1.
    // That gives lambda0 = 1 and lambda1 = 1.414, and both rays end at (0, 0, 1).
    const double lambda0 = gt / gf;
    const double lambda1 = ft / gf;
    // Equals lambda0 / (lambda0 + lambda1), so the end of the shorter ray gets the larger weight.
    // In the example above w is 0.414, and the first view's end counts 0.586.
    const double w = gt / (ft + gt);
    const Eigen::Vector3d p = (1.0 - w) * lambda0 * f0 + w * (t + lambda1 * g);
    if (!p.allFinite()) return false;

    // Both views must see the point in front: the sign choice (+1, +1) of the
    // two depths must close the triangle best.
    const auto gap = [&](double s0, double s1) { return (t + s1 * lambda1 * g - s0 * lambda0 * f0).squaredNorm(); };
    // The lambdas come from norms and have lost their sign, so rays that meet behind the cameras
    // look like a normal solution until this test. With f0 = (0, 0, 1), t = (1, 0, 0) and g =
    // (0.707, 0, 0.707), gap(1, 1) is 4 while gap(-1, -1) is 0, and the point is refused.
    const double front = gap(1, 1);
    if (!(front <= gap(-1, 1) && front <= gap(1, -1) && front <= gap(-1, -1))) return false;

    const double length2 = p.squaredNorm();
    // Distance is measured from A's centre, so swapping the views can change the outcome near a
    // limit. The lower limit is exclusive and the upper one inclusive.
    if (!(minDistance * minDistance < length2 && length2 <= maxDistance * maxDistance)) return false;
    point = p;
    return true;
}

// Shared by the real map and the epipolar search's scratch map, which is why both the map and the
// id counter are passed in. The counter advances by one per call, and the search relies on that to
// translate ids back into key points.
KeyFrameObservation &createMapPointFromCamera(Map &map, std::uint32_t &nextMapPointId,
    const odometry::Parameters &parameters, std::int32_t keyFrameId, const util::SE3 &keyFramePose,
    const util::SE3 &cameraPose, const Eigen::Vector3d &pointInCamera, const DescriptorSet &source,
    std::size_t keyPoint, float focalLength) {
    const std::int32_t id = static_cast<std::int32_t>(nextMapPointId++);
    MapPoint &mapPoint = map.addMapPoint(id);
    // cameraPose leads from the keyframe reference into the camera, so its inverse comes first and
    // the keyframe pose then leads into the map. The translation of the product is the camera
    // centre in the map.
    const util::SE3 cameraToWorld = keyFramePose * cameraPose.inverse();
    mapPoint.position = cameraToWorld.transformPoint(pointInCamera);
    Eigen::Vector3f direction = (mapPoint.position - cameraToWorld.translation()).cast<float>();
    const float length = direction.norm();
    // A point exactly at the camera centre has no viewing direction; the guard keeps the zero
    // vector instead of dividing 0 by 0.
    if (length > 0) direction /= length;
    const double distance = pointInCamera.norm();
    // The rows of one key point share direction and distance but may differ in octave, so each
    // gets its own distance ratio.
    for (const DescriptorView row : source.view(keyPoint)) {
        KeyPointRecord record;
        for (int i = 0; i < 3; ++i) record.direction[i] = direction[i];
        record.size = 0;
        // With a scale factor of 1.2, octave 2, distance 5 and focal length 500, this stores
        // ln(1.44 * 5 / 500) = ln(0.0144), about -4.24.
        record.logDistanceRatio = static_cast<float>(
            std::log(std::pow(static_cast<double>(parameters.slam.orbScaleFactor), row.info->octave) * distance /
                focalLength));
        map.addDescriptor(id, record, row.data, row.width);
    }
    return map.addObservation(keyFrameId, id);
}

namespace {

// Turns the epipolar search into a reprojection search: each sampled key point becomes several
// hypothetical map points along its ray, and those are matched into the target keyframe. All of it
// takes place in a scratch map, so the candidates never enter the caller's map. Candidate ids and
// record rows are translated back to key point indices at the end.
class MonoEpiploarReprojectionErrorSearchImpl : public MonoEpiploarReprojectionErrorSearch {
public:
    explicit MonoEpiploarReprojectionErrorSearchImpl(const odometry::Parameters &parameters)
        : parameters(parameters), sliceBuilder(makeMapSliceBuilder()), scratch(Map::create()),
          search(ReprojectionSearch::create(parameters.slam)) {
        search->setMaxAngle(EPIPOLAR_SEARCH_ANGLE);
    }

    const std::vector<cv::DMatch> &computeMatches(Map &map, std::int32_t k, const DescriptorSet &sampled,
        const DescriptorSet &target, const Camera &camera, float focalLength,
        const util::SE3 &relativePose) override {
        // The target keyframe and the cameras in a map of their own, with the
        // sampled frame as keyframe k + 1.
        scratch->clear();
        // The slice carries the cameras and keyframe k across, because the candidates and the
        // search below work on the scratch map alone.
        sliceBuilder->reset(map);
        sliceBuilder->addAllCameras(false);
        sliceBuilder->addKeyFrame(k);
        sliceBuilder->build(slice);
        MapSlice::copyBetweenMaps(slice, map, *scratch);
        const KeyFrame &targetKeyFrame = scratch->keyFrame(k, true);
        // relativePose takes the sampled body into the target body, and the target pose takes that
        // into the map. The sampled frame therefore needs no keyframe of its own in the caller's
        // map.
        const util::SE3 sampledPose = targetKeyFrame.pose * relativePose;
        // The id k + 1 has meaning inside the scratch map only and is unrelated to whichever
        // keyframe bears that id in the caller's map.
        scratch->addKeyFrame(k + 1).pose = sampledPose;

        // Candidates along each sampled key point's ray, evenly spaced in
        // inverse depth from the nearest to the farthest triangulation
        // distance.
        const double nearInverse = 1.0 / parameters.odometry.minTriangulationDistance;
        const double farInverse = 1.0 / parameters.odometry.maxTriangulationDistance;
        // Ids start at 1 and rise by one per candidate, so candidate id c belongs to
        // candidateKeyPoints[c - 1]. Another start value would break the translation after the
        // search.
        std::uint32_t counter = 1;
        candidateKeyPoints.clear();
        for (std::size_t i = 0; i < sampled.size(); ++i) {
            Eigen::Vector3d bearing;
            Eigen::Vector2f observed;
            // A key point whose pixel has no bearing gets no candidates and draws no ids, so the
            // ids stay contiguous. If key point 1 is skipped, key point 2 owns ids 6 to 10.
            if (!imagePixelToBearing(*camera.model, keyPointPixel(sampled, i), bearing, &observed)) continue;
            for (int j = 0; j < DEPTH_SAMPLES; ++j) {
                // With limits 1 and 10 the inverse depths are 1, 0.775, 0.55, 0.325 and 0.1, so
                // the depths are 1, 1.29, 1.82, 3.08 and 10. Samples crowd near the camera, where
                // a change of depth moves the projection most.
                const double depth = 1.0 / (nearInverse + j * (farInverse - nearInverse) / (DEPTH_SAMPLES - 1));
                KeyFrameObservation &observation = createMapPointFromCamera(*scratch, counter, parameters, k + 1,
                    sampledPose, camera.pose, depth * bearing, sampled, i, focalLength);
                observation.depth = static_cast<float>(depth);
                observation.depthMeasured = false;
                observation.pixels.push_back({static_cast<std::int32_t>(camera.id), observed.x(), observed.y()});
                // Must stay in step with createMapPointFromCamera above: exactly one entry per id
                // drawn.
                candidateKeyPoints.push_back(static_cast<std::int32_t>(i));
            }
        }
        candidateIds.clear();
        for (std::size_t c = 0; c < candidateKeyPoints.size(); ++c) candidateIds.push_back(static_cast<std::int32_t>(c + 1));

        // The target keyframe's key points, one record per descriptor row.
        buildKeyPointRecords(target, storeBytes, targetRows, records);

        // The predicate lets each candidate through, since the id list already holds just the
        // points made above.
        search->searchByReprojection(*scratch, targetKeyFrame, camera, candidateIds, records,
            [](const MapPoint &) { return true; }, false, matches);

        // Back to key point indices on both sides, each pair once.
        seenPairs.clear();
        std::size_t kept = 0;
        for (const cv::DMatch &m : matches) {
            cv::DMatch match = m;
            // The search reports a map point id here, not an index: id 7 reads
            // candidateKeyPoints[6], which is the second sample of the second key point that had a
            // bearing.
            match.trainIdx = candidateKeyPoints[static_cast<std::size_t>(m.trainIdx - 1)];
            match.queryIdx = targetRows[static_cast<std::size_t>(m.queryIdx)];
            // Several depth samples of one ray, or several descriptor rows of one key point, can
            // yield the same pair. The first occurrence stays, so the order of the search decides
            // which distance is kept.
            if (!seenPairs.insert({match.trainIdx, match.queryIdx}).second) continue;
            // Compacts in place. `kept` never passes the element being read, and `match` is a
            // copy, so no unread entry is overwritten.
            matches[kept++] = match;
        }
        matches.resize(kept);
        return matches;
    }

private:
    const odometry::Parameters &parameters;
    MapSlice slice;
    MapSliceBuilderPtr sliceBuilder;
    std::unique_ptr<Map> scratch;
    std::vector<std::int32_t> candidateKeyPoints; // per candidate id - 1: the sampled key point
    std::vector<std::int32_t> candidateIds;
    std::vector<std::uint8_t> storeBytes;
    std::vector<KeyPointWithDescriptorObservation> records;
    std::vector<std::int32_t> targetRows; // per record: the target key point
    std::unique_ptr<ReprojectionSearch> search;
    std::vector<cv::DMatch> matches;
    std::unordered_set<std::pair<int, int>, PairHash> seenPairs;
};

// Creates map points along two independent paths. triangulateStereo handles one instant, taking
// distances from a depth image or from optical flow into the second camera;
// triangulateWithKeyFrame handles one camera at two poses, using the epipolar search and the
// matcher. Both draw ids from the caller's counter and finish in createMapPointFromCamera. The
// pixel lists, status and frames are working storage refilled by each stereo call.
class TriangulatorImpl : public Triangulator {
public:
    TriangulatorImpl(const tracker::FrameSet &frameSet, std::uint32_t *nextMapPointId,
        const odometry::Parameters &parameters)
        : parameters(parameters), nextMapPointId(nextMapPointId),
          pyramidFactory(tracker::ImagePyramid::Factory::build(parameters.tracker)),
          opticalFlow(tracker::OpticalFlow::build(parameters.tracker)),
          epipolarSearch(MonoEpiploarReprojectionErrorSearch::create(parameters)),
          matcher(util::UniqueMatcher::create()) {
        KELVARO_ASSERT(nextMapPointId != nullptr, 151161);
        if (frameSet.hasMultiCameraFrame()) {
            frameSet.collectUsableFrames(frames);
        } else {
            frameSet.collectCameraFrames(frames);
        }
        std::vector<tracker::FrameSet::CameraPair> pairs;
        frameSet.collectCameraPairs(frames, pairs);
        for (const tracker::FrameSet::CameraPair &pair : pairs) {
            // Only a pair listed as (1, 0) defines the region, and the first such pair wins.
            // Without one stereoRegion stays empty, and the flow path then sets no key points
            // aside.
            if (pair.firstIndex != 1 || pair.secondIndex != 0) continue;
            stereoRegion = std::array<float, 4>{pair.x0, pair.y0, pair.x1, pair.y1};
            break;
        }
    }

    // Each match is triangulated in the target camera, carried into the sampled camera and checked
    // in both. The new point belongs to keyframe k and takes its descriptors from the target key
    // point; the sampled frame contributes at most an observation.
    int triangulateWithKeyFrame(Map &map, const Camera &camera, float focalLength, std::int32_t n, std::int32_t k,
        const DescriptorSet &sampled, const DescriptorSet &target, const util::SE3 &relativePose) override {
        const double limit = parameters.slam.stereoTriangulationMaxRayError;
        const double threshold = limit * limit;
        // Sampled camera into target camera.
        const util::SE3 sampledToTarget = camera.pose * relativePose * camera.pose.inverse();
        const Eigen::Matrix4d T = sampledToTarget.matrix();
        const Eigen::Matrix4d targetToSampled = T.inverse();
        const KeyFrame &keyFrame = map.keyFrame(k, true);
        // Tests the camera's movement rather than the body's, so a pure body rotation still counts
        // when the camera sits away from the body origin. The bound is a distance of 1e-6.
        if (sampledToTarget.translation().squaredNorm() < 1e-12) return 0;

        matcher->clear();
        // computeMatches only removes repeated pairs, so a key point may still occur in several
        // different ones. All of them go to the matcher, and the loop below uses what it returns.
        for (const cv::DMatch &m : epipolarSearch->computeMatches(map, k, sampled, target, camera, focalLength,
                 relativePose)) {
            matcher->add(m);
        }
        // The map is changed below; the keyframe's pose is read once.
        const util::SE3 keyFramePose = keyFrame.pose;
        int created = 0;
        for (const cv::DMatch &m : matcher->uniqueMatches()) {
            const std::size_t q = static_cast<std::size_t>(m.queryIdx);
            const std::size_t r = static_cast<std::size_t>(m.trainIdx);
            Eigen::Vector3d targetBearing;
            Eigen::Vector3d sampledBearing;
            Eigen::Vector2f targetObserved;
            Eigen::Vector2f sampledObserved;
            if (!imagePixelToBearing(*camera.model, keyPointPixel(target, q), targetBearing, &targetObserved)) continue;
            if (!imagePixelToBearing(*camera.model, keyPointPixel(sampled, r), sampledBearing, &sampledObserved)) {
                continue;
            }
            Eigen::Vector3d inTarget;
            // The limits 0 and 1e100 switch the distance check off in practice, and 1e100 squared
            // still fits a double. Parallax, the front test and the reprojection error decide
            // here.
            if (!triangulateBearings(targetBearing, sampledBearing, T, 0.0, 1e100, inTarget)) continue;
            const Eigen::Vector3d inSampled = (targetToSampled * inTarget.homogeneous()).head<3>();
            Eigen::Vector2f projected;
            // Only the return values matter: the point must be projectable in both views. The
            // pixel is overwritten and not read.
            if (!projectBearing(*camera.model, inTarget, projected)) continue;
            if (!projectBearing(*camera.model, inSampled, projected)) continue;
            // Compared on the plane z = 1, so the limit is an offset in x/z and y/z, not in
            // pixels. With a limit of 0.01, an offset of (0.003, 0.004) gives 0.000025 against a
            // threshold of 0.0001 and passes.
            const double targetError =
                (targetBearing.head<2>() / targetBearing.z() - inTarget.head<2>() / inTarget.z()).squaredNorm();
            const double sampledError =
                (sampledBearing.head<2>() / sampledBearing.z() - inSampled.head<2>() / inSampled.z()).squaredNorm();
            if (!(std::max(targetError, sampledError) <= threshold)) continue;

            KeyFrameObservation &observation = createMapPointFromCamera(map, *nextMapPointId, parameters, k,
                keyFramePose, camera.pose, inTarget, target, q, focalLength);
            const std::int32_t id = static_cast<std::int32_t>(observation.mapPointId);
            observation.depthMeasured = false;
            // Depth here is the length of the ray from the camera centre, not the z coordinate.
            observation.depth = static_cast<float>(inTarget.norm());
            observation.pixels.push_back(
                {static_cast<std::int32_t>(camera.id), targetObserved.x(), targetObserved.y()});
            // A negative n means that the sampled frame is not a keyframe of the map; the point
            // then has the target's observation alone.
            if (n >= 0) {
                KeyFrameObservation &other = map.addObservation(n, id);
                other.depthMeasured = false;
                other.depth = static_cast<float>(inSampled.norm());
                other.pixels.push_back(
                    {static_cast<std::int32_t>(camera.id), sampledObserved.x(), sampledObserved.y()});
            }
            ++created;
        }
        return created;
    }

    // Runs in three steps. Key points are first sorted into leftOver or the parallel lists
    // firstPixels, status and sourceIndex; the flow then fills secondPixels and status; finally
    // each entry with status 1 is turned into a point. An entry that fails a check in the last
    // step is dropped without going to leftOver.
    int triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &first, const Camera &second,
        float focalLength, const DescriptorSet &keyPoints, DescriptorSet &leftOver,
        std::vector<std::int32_t> &createdIds, std::vector<std::int32_t> &createdKeyPoints,
        const KeyFrame &keyFrame) override {
        const odometry::ParametersSlam &slam = parameters.slam;
        const double limit = slam.stereoTriangulationMaxRayError;
        const double threshold = limit * limit;
        const util::SE3 firstToSecondPose = second.pose * first.pose.inverse();
        const Eigen::Matrix4d firstToSecond = firstToSecondPose.matrix();
        const Eigen::Matrix4d secondToFirst = firstToSecond.inverse();
        // A depth camera delivers one image: its depth map is the only
        // distance there is, with every camera setting.
        const bool twoImages = hasTwoImages(frameSet);
        // With slamMultiCamera on and both images present, the flow path is taken even if a depth
        // image exists, so that both cameras observe the point.
        const bool useDepth = frameHasDepth(frameSet, frames) && (!slam.slamMultiCamera || !twoImages);
        std::shared_ptr<tracker::DepthFrame> depth;
        if (useDepth) depth = frameDepth(frameSet, frames);
        const bool setAside = slam.triangulationMaskFilter || slam.triangulationMaskFilter2;
        const double minDistance = parameters.odometry.minTriangulationDistance;
        const double maxDistance = parameters.odometry.maxTriangulationDistance;

        leftOver.clear();
        createdIds.clear();
        createdKeyPoints.clear();
        firstPixels.clear();
        // stereoFlow reads a non-empty list as predicted positions, so entries left from an
        // earlier call would be taken for guesses.
        secondPixels.clear();
        status.clear();
        sourceIndex.clear();
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const Eigen::Vector2f x = keyPointPixel(keyPoints, i);
            if (setAside) {
                bool aside = false;
                if (useDepth) {
                    // On the depth path a key point is set aside when its pixel has no positive
                    // depth. On the flow path the test is the stereo region instead, with its
                    // upper edges exclusive.
                    aside = !(depth != nullptr && depth->getDistance(x.x(), x.y()) > 0.0f);
                } else if (stereoRegion) {
                    const std::array<float, 4> &r = *stereoRegion;
                    aside = !(r[0] <= x.x() && x.x() < r[2] && r[1] <= x.y() && x.y() < r[3]);
                }
                if (aside) {
                    leftOver.appendFrom(keyPoints, i);
                    continue;
                }
            }
            if (useDepth) {
                firstPixels.push_back({x.x(), x.y()});
                // The depth path needs no tracking, so the entry is usable at once; flow entries
                // start at 0 and wait for stereoFlow.
                status.push_back(1);
                sourceIndex.push_back(static_cast<std::int32_t>(i));
                continue;
            }
            if (slam.stereoMatchPrediction) {
                Eigen::Vector3d bearing;
                if (!imagePixelToBearing(*first.model, x, bearing)) continue;
                // Places the key point at the assumed depth and views it from the second camera.
                // With bearing (0, 0, 1), depth 2 and a second camera 0.1 to the right with the
                // same orientation, the guess is (-0.1, 0, 2).
                const Eigen::Vector3d guess =
                    (firstToSecond * (parameters.tracker.assumedFeatureDepth * bearing).homogeneous()).head<3>();
                Eigen::Vector2f predicted;
                if (!bearingToImagePixel(*second.model, guess, predicted)) continue;
                // Pushed only after both conversions succeeded and just before the other lists
                // grow, so index i means the same key point in all of them.
                secondPixels.push_back({predicted.x(), predicted.y()});
            }
            firstPixels.push_back({x.x(), x.y()});
            status.push_back(0);
            sourceIndex.push_back(static_cast<std::int32_t>(i));
        }

        if (useDepth) {
            secondPixels = firstPixels;
        } else if (!firstPixels.empty() && twoImages) {
            stereoFlow(frameSet);
        }

        const util::SE3 keyFramePose = keyFrame.pose;
        const std::int32_t keyFrameId = static_cast<std::int32_t>(keyFrame.id);
        for (std::size_t i = 0; i < firstPixels.size(); ++i) {
            if (status[i] != 1) continue;
            const Eigen::Vector2f pixel1(firstPixels[i].x, firstPixels[i].y);
            Eigen::Vector3d b1;
            Eigen::Vector2f o1;
            if (!imagePixelToBearing(*first.model, pixel1, b1, &o1)) continue;
            Eigen::Vector3d p1;
            Eigen::Vector2f o2 = Eigen::Vector2f::Zero();
            if (useDepth) {
                // A missing depth map yields -1, which the distance check below refuses for any
                // non-negative minimum.
                const double z = depth != nullptr ? depth->getDistance(pixel1.x(), pixel1.y()) : -1.0;
                if (!(minDistance < z && z <= maxDistance)) continue;
                // The depth image's value is applied along the bearing, so it is used as distance
                // from the camera centre.
                p1 = z * b1;
            } else {
                Eigen::Vector3d b2;
                const Eigen::Vector2f pixel2(secondPixels[i].x, secondPixels[i].y);
                if (!imagePixelToBearing(*second.model, pixel2, b2, &o2)) continue;
                if (!triangulateBearings(b1, b2, secondToFirst, minDistance, maxDistance, p1)) continue;
                const Eigen::Vector3d p2 = (firstToSecond * p1.homogeneous()).head<3>();
                // The error is the chord between unit vectors, which for small angles is nearly
                // the angle in radians: a limit of 0.01 allows about 0.57 degrees. The keyframe
                // path applies the same parameter on the plane z = 1 instead.
                const double e1 = (p1.normalized() - b1).squaredNorm();
                const double e2 = (p2.normalized() - b2).squaredNorm();
                if (!(std::max(e1, e2) <= threshold)) continue;
            }
            const std::size_t source = static_cast<std::size_t>(sourceIndex[i]);
            KeyFrameObservation &observation = createMapPointFromCamera(map, *nextMapPointId, parameters, keyFrameId,
                keyFramePose, first.pose, p1, keyPoints, source, focalLength);
            observation.depth = static_cast<float>(p1.norm());
            observation.pixels.push_back({static_cast<std::int32_t>(first.id), o1.x(), o1.y()});
            // With slamMultiCamera off, the flow result is stored like a measured depth on a
            // single pixel. With it on, the second pixel added below carries that information and
            // the depth is not marked as measured.
            observation.depthMeasured = useDepth || !slam.slamMultiCamera;
            if (!useDepth && slam.slamMultiCamera) {
                observation.pixels.push_back({static_cast<std::int32_t>(second.id), o2.x(), o2.y()});
            }
            createdIds.push_back(static_cast<std::int32_t>(observation.mapPointId));
            createdKeyPoints.push_back(static_cast<std::int32_t>(source));
        }
        return static_cast<int>(createdIds.size());
    }

    cv::Mat debugImage(const cv::Mat &image, const cv::Mat *) override { return image.clone(); }

private:
    // Whether the frame set holds the images of both cameras of the pair.
    bool hasTwoImages(const tracker::FrameSet &frameSet) {
        // A frame set may hold its images directly or through its frames. stereoFlow makes the
        // same distinction, so the two must agree for its assertions to hold.
        if (frameSet.images[0] != nullptr) {
            return frameBitmap(frameSet, 0, frames) != nullptr && frameBitmap(frameSet, 1, frames) != nullptr;
        }
        frameSet.collectUsableFrames(frames);
        return frames.size() >= 2 && frames[0] != nullptr && frames[1] != nullptr;
    }

    // Follows the first-camera pixels into the second image; status 1 where
    // the flow converged.
    void stereoFlow(const tracker::FrameSet &frameSet) {
        std::shared_ptr<tracker::ImagePyramid> firstPyramid;
        std::shared_ptr<tracker::ImagePyramid> secondPyramid;
        if (frameSet.images[0] != nullptr) {
            const util::Bitmap *a = frameBitmap(frameSet, 0, frames);
            const util::Bitmap *b = frameBitmap(frameSet, 1, frames);
            KELVARO_ASSERT(a != nullptr && b != nullptr, 151162);
            firstPyramid = pyramidFactory->create(*a);
            secondPyramid = pyramidFactory->create(*b);
        } else {
            frameSet.collectUsableFrames(frames);
            KELVARO_ASSERT(frames.size() >= 2 && frames[0] != nullptr && frames[1] != nullptr, 151163);
            frames[0]->ensurePyramid(*pyramidFactory);
            frames[1]->ensurePyramid(*pyramidFactory);
            firstPyramid = frames[0]->pyramid;
            secondPyramid = frames[1]->pyramid;
        }
        // Non-empty only when triangulateStereo predicted the positions; otherwise the tracker
        // starts without a guess.
        const bool guess = !secondPixels.empty();
        opticalFlow->track(*firstPyramid, *secondPyramid, firstPixels, secondPixels, flowStatus, guess, -1);
        // Only tracked entries are raised to 1; the rest keep the 0 they were given.
        for (std::size_t i = 0; i < status.size() && i < flowStatus.size(); ++i) {
            if (flowStatus[i] == static_cast<int>(tracker::TrackStatus::TRACKED)) status[i] = 1;
        }
    }

    const odometry::Parameters &parameters;
    std::uint32_t *nextMapPointId;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<tracker::OpticalFlow> opticalFlow;
    std::optional<std::array<float, 4>> stereoRegion; // x-min, y-min, x-max, y-max of the first camera
    std::unique_ptr<MonoEpiploarReprojectionErrorSearch> epipolarSearch;
    std::unique_ptr<util::UniqueMatcher> matcher;
    std::vector<tracker::Feature::Point> firstPixels;
    std::vector<tracker::Feature::Point> secondPixels;
    std::vector<int> status;
    std::vector<int> flowStatus;
    std::vector<std::int32_t> sourceIndex; // per first-camera pixel: its key point
    // Scratch list refilled by several helpers, so its contents should not be relied on across
    // calls to them.
    TrackerFrames frames;
};

} // namespace

std::unique_ptr<MonoEpiploarReprojectionErrorSearch> MonoEpiploarReprojectionErrorSearch::create(
    const odometry::Parameters &parameters) {
    return std::make_unique<MonoEpiploarReprojectionErrorSearchImpl>(parameters);
}

std::unique_ptr<Triangulator> Triangulator::create(
    const tracker::FrameSet &frameSet, std::uint32_t *nextMapPointId, const odometry::Parameters &parameters) {
    return std::make_unique<TriangulatorImpl>(frameSet, nextMapPointId, parameters);
}

} // namespace slam
} // namespace kelvaro
