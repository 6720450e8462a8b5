#ifndef KELVARO_API_MAPPING_FRAME_SET_WRAPPER_HPP
#define KELVARO_API_MAPPING_FRAME_SET_WRAPPER_HPP

// The mapper's implementation of the public mapping frame set: the four
// frames plus what the depth alignment and undistortion need (where the
// depth frame was taken, the shared table caches) and the keyframe's motion.
//
// Threads: the public operations may run on any thread at once (the caches
// lock). The mapper's own frame sets are changed only by the mapper, under
// its image lock (clone and releaseImages).

#include <memory>

#include <Eigen/Core>

#include "api/mapping/aligner.hpp"
#include "api/mapping/camera_cache.hpp"
#include "api/mapping/undistorter.hpp"
#include "kelvaro/mapping.hpp"

namespace kelvaro {
namespace slam {

using AlignerCache = CameraTableCache<Aligner>;
using UndistorterCache = CameraTableCache<Undistorter>;

// Motion of a keyframe in its own frame.
struct KeyFrameMotionRecord {
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero(); // rad/s
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();        // m/s
};

class FrameSetWrapper : public mapping::FrameSet {
public:
    // Caches must not be null.
    FrameSetWrapper(bool depthInPrimary, std::shared_ptr<AlignerCache> aligners,
        std::shared_ptr<UndistorterCache> undistorters, const KeyFrameMotionRecord &motion);

    std::shared_ptr<const mapping::Frame> getAlignedDepthFrame(std::shared_ptr<const mapping::Frame> target) const override;
    std::shared_ptr<const mapping::Frame> getUndistortedFrame(
        std::shared_ptr<const mapping::Frame> distortedFrame) const override;

    // A frame set with fresh copies of the present frames (images, cameras
    // and caches shared, lists copied) and the same flag and motion.
    std::shared_ptr<FrameSetWrapper> clone() const;
    // Empties the image of every present frame.
    void releaseImages();

    bool depthIsInPrimary() const { return depthInPrimary; }
    const KeyFrameMotionRecord &motion() const { return keyFrameMotion; }

private:
    bool depthInPrimary;
    std::shared_ptr<AlignerCache> aligners;
    std::shared_ptr<UndistorterCache> undistorters;
    KeyFrameMotionRecord keyFrameMotion;
};

} // namespace slam
} // namespace kelvaro

#endif
