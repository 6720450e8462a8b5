#ifndef KELVARO_SLAM_KEYFRAME_CREATOR_HPP
#define KELVARO_SLAM_KEYFRAME_CREATOR_HPP

// Turns each SLAM input into the map's pending keyframe: placed by the
// odometry pose (carried into the map frame by the VIO-to-map transform),
// linked to the previous keyframe by the odometry's relative motion, with the
// frame set's cameras registered, map points from tracks with depth, and
// further map points from SLAM's own key points (map-point creator). Keeps
// the tables that tie the tracker's track ids to map points across
// keyframes.
//
// Runs on the thread of the SLAM step; one thread per instance.

#include <cstdint>
#include <memory>

#include "slam/map/slam.hpp"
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

class KeyFrameCreator {
public:
    // The frame set describes the rig: without tracker descriptors, the
    // creator makes SLAM's own key points and map points as well. Counter
    // (owned by the SLAM base; every new map point id is drawn from it),
    // parameters and publisher (may be null) must outlive the creator.
    static std::unique_ptr<KeyFrameCreator> create(std::uint32_t *nextMapPointId, const tracker::FrameSet &frameSet,
        const odometry::Parameters &parameters, DebugPublisher *publisher);
    virtual ~KeyFrameCreator() = default;

    // Begins the map's pending keyframe of the input (the caller commits or
    // discards it). lost: the odometry lost track, so no link to the previous
    // keyframe may be formed. A pose trail that no longer holds the previous
    // keyframe's frame leaves the keyframe unlinked, with a warning. The
    // input needs a frame set and a non-empty pose trail.
    virtual void createKeyFrame(Map &map, const Slam::Input &input, bool lost) = 0;
    // Forgets the relative motion gathered for the next link; called at the
    // end of every SLAM step.
    virtual void resetOdometryLink() = 0;
    // The id of the next keyframe (after loading a map: its last id + 1);
    // must be positive and not below the current next id.
    virtual void setNextKeyFrameId(int id) = 0;
    // Moves the VIO-to-map transform towards the one that puts the newest
    // keyframe's odometry pose at `mapPose` (its refined map pose), rotating
    // about the vertical only; with jump, it is replaced at once, else
    // blended by `vioCorrectionBlendFraction`.
    virtual void updateVioToMapTransform(const util::SE3 &mapPose, bool jump) = 0;
    virtual bool queryMapPointCreator(int a, int b, int c) = 0;
    // The track id tied to the map point, or -1.
    virtual int trackOfMapPoint(int mapPointId) const = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
