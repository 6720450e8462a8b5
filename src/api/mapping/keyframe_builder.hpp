#ifndef KELVARO_API_MAPPING_KEYFRAME_BUILDER_HPP
#define KELVARO_API_MAPPING_KEYFRAME_BUILDER_HPP

// The mapper's step from one SLAM keyframe and the frame set it was made
// from to a public mapping keyframe: up to four frames (primary, secondary,
// RGB, depth) with images, public cameras and depth scale, the point cloud
// and markers; and, redone whenever SLAM moves the keyframe, every frame's
// camera pose and velocity, the angular velocity and the sparse features.
//
// The public cameras and where the depth frame sits are decided by the first
// keyframe that needs them and kept for the builder's life.
//
// Threads: the SLAM step's thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "api/mapping/frame_set_wrapper.hpp"
#include "kelvaro/mapping.hpp"
#include "slam/map/frame_set_access.hpp"
#include "util/se3.hpp"

namespace kelvaro {
namespace tracker {
class FrameSet;
}
namespace slam {

class Map;
struct KeyFrame;

using MapPointPositions = std::map<std::int64_t, Vector3d>;

class MapperKeyFrameBuilder {
public:
    // The template's frames give the camera-to-primary transforms.
    explicit MapperKeyFrameBuilder(const tracker::FrameSet &frameSetTemplate);

    // Images are copied once here: the tracker's frames are refilled by
    // their producers, while a keyframe's images must stay as they were.
    // Throws "Kelvaro error: no depth frame available" for a depth frame
    // without bitmap.
    std::shared_ptr<mapping::KeyFrame> buildKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
        const KeyFrameMotionRecord &motion, const Map &map);

    // Rewrites the angular velocity and every frame's pose, velocity and
    // sparse features from the keyframe's pose. The ids of the map points
    // the keyframe observes go to `updatedMapPoints` when given; the
    // positions of those the cameras see go to `positions`.
    void updateKeyFramePoses(const Map &map, const KeyFrame &keyFrame, mapping::KeyFrame &target,
        std::set<std::int64_t> *updatedMapPoints, MapPointPositions &positions) const;

    const std::shared_ptr<AlignerCache> &alignerCache() const { return aligners; }
    const std::shared_ptr<UndistorterCache> &undistorterCache() const { return undistorters; }
    const std::vector<util::SE3> &cameraToPrimaryTransforms() const { return cameraToPrimary; }
    bool depthIsInPrimary() const { return depthInPrimary; }

private:
    const util::SE3 &cameraToPrimaryAt(std::size_t index) const;
    void addMarkers(const Map &map, const KeyFrame &keyFrame, FrameSetWrapper &frameSet) const;

    std::shared_ptr<const kelvaro::Camera> primaryCamera;
    std::shared_ptr<const kelvaro::Camera> secondaryCamera;
    std::shared_ptr<const kelvaro::Camera> depthCamera;
    bool depthInPrimary = false;
    std::vector<util::SE3> cameraToPrimary;
    std::shared_ptr<AlignerCache> aligners;
    std::shared_ptr<UndistorterCache> undistorters;
    TrackerFrames scratch;
};

// The frame's pose from the keyframe's (camera-to-world) and the camera's
// camera-to-primary transform; the camera-centre velocity of the rigid body
// moving with R v and R ω (motion in the keyframe's frame).
void computeCameraPose(mapping::Frame &frame, double time, const util::SE3 &keyFramePose,
    const util::SE3 &cameraToPrimary, const KeyFrameMotionRecord &motion);

// The frame's sparse features: the keyframe's map-point observations by
// camera `cameraIndex` that convert to image pixels.
void computeSparseFeatures(mapping::Frame &frame, std::set<std::int64_t> *updatedMapPoints,
    MapPointPositions &positions, const Map &map, std::int32_t keyFrameId, std::int32_t cameraIndex);

} // namespace slam
} // namespace kelvaro

#endif
