// Merging a map copy into a map: only what is missing is taken.

#include "slam/map/map_merge.hpp"

#include <vector>

#include "slam/map/map.hpp"
#include "slam/map/map_records.hpp"

namespace kelvaro {
namespace slam {

// Cameras and points go in before keyframes, since an observation is copied only when its point is
// present. With keyframes 1, 2, 3 here and 2, 3, 4, 5 in the other map, only 4 and 5 are added; if
// 3 precedes 4 there, 4 is joined to the 3 already here.
void addMissingFrom(Map &map, const Map &other) {
    for (const auto &entry : other.cameras()) {
        if (!map.hasCamera(entry.first)) Camera::copyTo(entry.second, map.addCamera(entry.first));
    }
    for (const auto &entry : other.mapPoints()) {
        const std::int32_t m = entry.first;
        // addMapPoint would empty the observer set and descriptor store of a point already here.
        if (map.hasMapPoint(m)) continue;
        copyMapPointPosition(entry.second, map.addMapPoint(m));
        if (other.hasDescriptors(m)) other.copyDescriptorsTo(m, map);
    }

    // Remembers the new ids: after the next loop findKeyFrame also finds the added ones, so new
    // and old could no longer be told apart.
    std::vector<std::int32_t> added;
    for (const auto &entry : other.keyFrames()) {
        const std::int32_t k = entry.first;
        if (map.findKeyFrame(k, false) != nullptr) continue;
        KeyFrame &copy = map.addKeyFrame(k);
        copyKeyFrameRecord(entry.second, copy);
        // The copied pointer refers to a keyframe of the other map; the second loop sets it again
        // within this one.
        copy.previous = nullptr;
        added.push_back(k);
    }
    // In ascending id, so that a new keyframe's previous one is in place.
    for (std::int32_t k : added) {
        const KeyFrame &original = other.keyFrame(k, false);
        if (original.previous != nullptr) {
            const std::int32_t p = static_cast<std::int32_t>(original.previous->id);
            if (map.findKeyFrame(p, false) != nullptr) {
                map.setPreviousKeyFrame(k, p);
                if (other.hasLink(p, k)) copyKeyFrameLink(other.link(p, k), map.addLink(p, k));
            }
        }
        for (std::int32_t m : other.observedMapPointIds(k)) {
            if (map.hasMapPoint(m)) copyKeyFrameObservation(other.observation(k, m), map.addObservation(k, m));
        }
        for (const KeyFramePrior &prior : other.priors(k)) map.addPrior(k) = prior;
        if (other.hasFeatures(k)) map.addFeatures(k) = other.features(k);
        if (other.hasMotion(k)) map.addMotion(k) = other.motion(k);
        if (other.hasVelocityAndBiases(k)) map.addVelocityAndBiases(k) = other.velocityAndBiases(k);
    }
}

} // namespace slam
} // namespace kelvaro
