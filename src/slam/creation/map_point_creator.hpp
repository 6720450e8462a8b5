#ifndef KELVARO_SLAM_MAP_POINT_CREATOR_HPP
#define KELVARO_SLAM_MAP_POINT_CREATOR_HPP

// Map points of a new keyframe from the key points SLAM detects itself in
// camera 0's image: triangulated from the stereo pair or depth image, or on a
// mono rig against the previous keyframe; tied to the odometry's map points
// of the same features; matched against the local map by reprojection; and
// fresh points that duplicate local-map points merged. When the frame sets
// carry the tracker's descriptors, SLAM's own descriptor tracker does all of
// this instead.
//
// One thread per instance: lists are members reused from call to call.

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/map/track_association.hpp"
#include "tracker/track.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}
namespace slam {

class DebugPublisher;
class Map;
struct Camera;
struct KeyFrame;

class MapPointCreator {
public:
    // The frame set fixes the rig (two tracker frames: stereo or image with
    // depth) and the detector's image size. Counter, parameters and the
    // publisher (may be null) must outlive the creator.
    static std::unique_ptr<MapPointCreator> create(std::uint32_t *nextMapPointId, const tracker::FrameSet &frameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher);
    virtual ~MapPointCreator() = default;

    // Adds the map points of keyframe `keyFrame` (previous keyframe
    // `previous`, may be null; `relativePose` the previous keyframe's body in
    // this keyframe's body frame). tracks (may be null) and the two tables
    // are the odometry's. camera0 is map camera 0, focalLength frame 0's mean
    // focal length; secondCameraId names the stereo partner. merge: fold
    // duplicates into the fresh point (else move the observation to the
    // older point); allCameras: deduplicate in every camera. Returns the
    // number of map points created or matched.
    virtual std::int64_t createMapPoints(Map &map, const KeyFrame &keyFrame, const KeyFrame *previous,
        const tracker::FrameSet &frameSet, const std::vector<tracker::Feature> *tracks, const Camera &camera0,
        float focalLength, std::int32_t secondCameraId, TrackMapPointTable &trackToMapPoint,
        TrackMapPointTable &mapPointToTrack, const util::SE3 &relativePose, bool merge, bool allCameras) = 0;

    // Always false.
    virtual bool query(int a, int b, int c) = 0;

    // Ties the keyframe's key points of `camera` to map points of the local
    // map (the covisible keyframes of its previous keyframe, or of itself
    // without one) that it does not observe yet; the key points left untied
    // remain its key points of that camera. Returns the number of ties
    // (including those whose pixel could not be placed in the camera model).
    virtual std::int64_t searchLocalMapByReprojection(Map &map, const KeyFrame &keyFrame, const Camera &camera) = 0;

    // Fresh map points of the keyframe (seen by it alone, first seen in
    // `camera`) that match a local-map point by reprojection are merged
    // with it; with skipTracked, points tied to a track are left alone.
    // `other` (may be null) replaces the keyframe's previous keyframe as the
    // centre of the local map. Returns the number of merges.
    virtual std::int64_t deduplicateLocalMapByReprojection(Map &map, const KeyFrame &keyFrame,
        const KeyFrame *other, const tracker::FrameSet &frameSet, const TrackMapPointTable &mapPointToTrack,
        const Camera &camera, bool skipTracked, bool merge) = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
