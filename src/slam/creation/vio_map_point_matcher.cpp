// Pixel-distance ties between odometry map points and SLAM key points.

#include "slam/creation/vio_map_point_matcher.hpp"

#include <cmath>
#include <unordered_map>

#include "parameters/parameters.hpp"
#include "slam/map/frame_set_access.hpp"
#include "slam/map/map.hpp"
#include "tracker/camera.hpp"
#include "tracker/descriptor_set.hpp"

namespace kelvaro {
namespace slam {

namespace {

// The vectors and tables held as members are working storage for one matchTracks call. Both
// `claimed` and `createdOf` are reset there, so nothing carries over from one keyframe to the
// next.
class VioMapPointMatcherImpl : public VioMapPointMatcher {
public:
    VioMapPointMatcherImpl(bool stereo, const odometry::ParametersSlam &parameters)
        : stereo(stereo), parameters(parameters) {}

    std::int64_t matchTracks(Map &map, const tracker::FrameSet &frameSet, const std::vector<tracker::Feature> &tracks,
        const DescriptorSet &keyPoints, const std::vector<std::int32_t> &createdIds,
        const std::vector<std::int32_t> &createdKeyPoints, const KeyFrame &keyFrame,
        const TrackMapPointTable &trackToMapPoint) override {
        const float radius = parameters.vioMapPointMatchRadius;
        // Written as a negated comparison so that a NaN radius is refused as well as a negative
        // one. A radius of zero passes but matches nothing, since the distance test is strict.
        if (!(radius >= 0.0f)) return 0;
        // Distances are compared squared, which saves a square root per key point. With a radius
        // of 8 the limit is 64: a key point 3 right and 4 down gives 25 and is accepted, one
        // exactly 8 away gives 64 and is refused.
        const float limit = radius * radius;
        claimed.assign(keyPoints.size(), 0);
        const double focalLength = frameCamera(frameSet, 0, frames)->getFocalLength();
        createdOf.clear();
        if (stereo) {
            // The two lists run in parallel, so the shorter one bounds the loop. If a key point
            // appears twice, emplace keeps its first map point.
            for (std::size_t i = 0; i < createdIds.size() && i < createdKeyPoints.size(); ++i) {
                createdOf.emplace(createdKeyPoints[i], createdIds[i]);
            }
        }

        const std::int32_t k = static_cast<std::int32_t>(keyFrame.id);
        std::int64_t count = 0;
        for (const tracker::Feature &track : tracks) {
            // The negated test also drops a NaN depth.
            if (!(track.depth > 0.0f) || track.camera[0] != 0) continue;
            const auto tied = trackToMapPoint.find(track.id);
            if (tied == trackToMapPoint.end()) continue;
            const std::int32_t v = tied->second;
            KeyFrameObservation *observation = map.findObservation(k, v);
            if (observation == nullptr) continue;

            const int t = nearestFreeKeyPoint(keyPoints, track.point[0].x, track.point[0].y, limit);
            if (t < 0) continue;
            // The claim is made before the hand-over and stands even if that finds no stereo point
            // to take from. Tracks are served in list order, so an earlier track can take the key
            // point a later one is nearer to.
            claimed[static_cast<std::size_t>(t)] = 1;
            ++count;
            if (stereo) {
                handOverStereoPoint(map, t, v);
            } else {
                addKeyPointDescriptors(map, keyPoints, t, v, keyFrame, *observation, focalLength);
            }
        }
        return count;
    }

private:
    // The unclaimed full-resolution key point nearest to (x, y), strictly
    // closer than sqrt(limit); the first of equal distances wins. -1: none.
    int nearestFreeKeyPoint(const DescriptorSet &keyPoints, float x, float y, float limit) const {
        int best = -1;
        float bestDistance = 0;
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            if (claimed[i] != 0) continue;
            const DescriptorSet::Range rows = keyPoints.view(i);
            // The size test must come first, because rows[0] does not exist for an empty range.
            // Only the first row's octave decides whether the key point takes part.
            if (rows.size() == 0 || rows[0].info->octave > 0) continue;
            const DescriptorKeyPoint &p = keyPoints.entryAt(i);
            const float dx = p.x - x;
            const float dy = p.y - y;
            const float d = dx * dx + dy * dy;
            if (best < 0 || d < bestDistance) {
                best = static_cast<int>(i);
                bestDistance = d;
            }
        }
        // The limit is applied once, to the winner: if the nearest candidate is too far, so are
        // the others.
        if (best < 0 || !(bestDistance < limit)) return -1;
        return best;
    }

    // The stereo map point made from key point t gives its descriptors to v
    // and goes: v is the odometry's point of the same feature.
    void handOverStereoPoint(Map &map, int t, std::int32_t v) {
        const auto made = createdOf.find(t);
        if (made == createdOf.end()) return;
        const std::int32_t stereoPoint = made->second;
        // Without the first test a point would be handed to itself and then removed. The second
        // covers a stereo point that has already left the map.
        if (stereoPoint == v || !map.hasMapPoint(stereoPoint)) return;
        const std::uint64_t length = map.descriptorLength();
        // The descriptors must be copied before the removal, which takes the stereo point out of
        // the map.
        for (const DescriptorObservationView d : map.descriptors(stereoPoint)) map.addDescriptor(v, d, length);
        map.removeMapPoint(stereoPoint);
    }

    void addKeyPointDescriptors(Map &map, const DescriptorSet &keyPoints, int t, std::int32_t v,
        const KeyFrame &keyFrame, KeyFrameObservation &observation, double focalLength) {
        // Vector from the keyframe's position to the map point, in map axes. It is not rotated
        // into the camera, and the depth stored below is its full length, not the part along the
        // optical axis.
        const Eigen::Vector3d d = map.mapPoint(v).position - keyFrame.pose.translation();
        const double distance = d.norm();
        // The floor keeps the division finite when the point lies at the keyframe's position; the
        // direction is then zero.
        const Eigen::Vector3d direction = d / std::max(distance, 1e-6);
        observation.depth = static_cast<float>(distance);
        for (const DescriptorView row : keyPoints.view(static_cast<std::size_t>(t))) {
            KeyPointRecord record;
            for (int i = 0; i < 3; ++i) record.direction[i] = static_cast<float>(direction[i]);
            record.size = 0;
            // Each row uses its own octave, so the rows of one key point can differ here. With a
            // scale factor of 1.2, octave 2, distance 5 and focal length 500 this is log(1.44 * 5
            // / 500), about -4.24.
            record.logDistanceRatio = static_cast<float>(
                std::log(std::pow(static_cast<double>(parameters.orbScaleFactor), row.info->octave) * distance /
                    focalLength));
            map.addDescriptor(v, record, row.data, row.width);
        }
    }

    bool stereo;
    const odometry::ParametersSlam &parameters;
    std::vector<int> claimed;
    std::unordered_map<std::int32_t, std::int32_t> createdOf; // key point index -> stereo map point
    TrackerFrames frames;
};

} // namespace

std::unique_ptr<VioMapPointMatcher> VioMapPointMatcher::create(
    bool stereo, const odometry::ParametersSlam &parameters) {
    return std::make_unique<VioMapPointMatcherImpl>(stereo, parameters);
}

} // namespace slam
} // namespace kelvaro
