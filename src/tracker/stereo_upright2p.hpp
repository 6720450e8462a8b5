#ifndef KELVARO_TRACKER_STEREO_UPRIGHT2P_HPP
#define KELVARO_TRACKER_STEREO_UPRIGHT2P_HPP

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/ransac_pipeline.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {

class FrameImpl;

// Stereo outlier check for levelled cameras: points triangulated from the
// reference pair are matched with the current first camera's rays, and an
// upright motion (rotation about the vertical plus translation) is fitted by
// two-point RANSAC.
class StereoUpright2p {
public:
    virtual ~StereoUpright2p() = default;

    // Frames: the group's first and second camera at the reference and the
    // current time (fewer than two throws std::out_of_range). Views: the
    // first and the second camera's pixel lists, one entry per candidate.
    // `levellingRotations` points to the reference and the current levelling
    // matrix. On success the last result gets model UPRIGHT_2P and the inlier
    // count, and the inliers' bits are set; with fewer than two usable
    // candidates or no model, false and nothing is written.
    virtual bool estimate(const std::vector<const FrameImpl *> &referenceFrames,
        const std::vector<const FrameImpl *> &currentFrames, const std::vector<RansacPipeline::View> &views,
        const Eigen::Matrix4d *levellingRotations, RansacPipeline::Result &lastResult,
        std::vector<bool> &inlierBits) = 0;

    // Takes its settings from the parameters once.
    static std::unique_ptr<StereoUpright2p> build(const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
