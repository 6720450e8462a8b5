#ifndef KELVARO_TRACKER_RANSAC_PIPELINE_HPP
#define KELVARO_TRACKER_RANSAC_PIPELINE_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/track.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {

class FrameImpl;

// Geometric outlier check of the trackers: fits a rigid-motion model to the
// correspondences between reference tracks and current tracks of each stereo
// camera pair and of each single camera, and marks the current views that do
// not fit it as RANSAC. Models: stereo PnP against points triangulated from
// the reference pair, the upright two-point model, or the better of a pure
// rotation and an essential matrix (the two-view check).
class RansacPipeline {
public:
    enum class Model : std::uint8_t {
        NONE = 0,
        ROTATION = 1,
        STEREO_PNP = 2,
        ESSENTIAL = 3,
        UPRIGHT_2P = 4,
    };

    // One estimation.
    struct Result {
        Model model = Model::NONE;
        std::uint64_t inlierCount = 0;
        // Per correspondence: TRACKED (inlier) or RANSAC; written by the
        // rotation and essential models only.
        std::vector<TrackStatus> statuses;
    };

    // Reference and current pixels of one camera of a group.
    struct View {
        const std::vector<Feature::Point> *reference = nullptr;
        const std::vector<Feature::Point> *current = nullptr;
    };

    virtual ~RansacPipeline() = default;

    // `indexMap[i]` is the position in `currentTracks` of reference track i.
    // Frames are indexed by camera index (null where missing); pairs with
    // firstFrameIndex < secondFrameIndex are the stereo pairs.
    // `levellingRotations`, when given, points to two matrices (reference,
    // current) whose upper-left 3x3 blocks level the two cameras. Only view
    // statuses of current tracks are written. Inconsistent indices throw
    // std::out_of_range.
    virtual void rejectOutliers(const std::vector<Feature> &referenceTracks, std::vector<Feature> &currentTracks,
        const std::vector<std::uint64_t> &indexMap, const std::vector<FrameImpl *> &referenceFrames,
        const std::vector<FrameImpl *> &currentFrames, const std::vector<OverlapRect> &cameraPairs,
        const Eigen::Matrix4d *levellingRotations) = 0;

    virtual const Result &lastResult() const = 0;

    // Keeps a reference to the parameters, which must outlive the pipeline.
    static std::unique_ptr<RansacPipeline> build(const odometry::Parameters &parameters);
};

} // namespace tracker
} // namespace kelvaro

#endif
