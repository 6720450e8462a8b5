#ifndef KELVARO_TRACKER_FRAME_SET_CONFIG_HPP
#define KELVARO_TRACKER_FRAME_SET_CONFIG_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/track.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace tracker {

class FrameSet;

// What frame sets descriptors are tracked from.
enum FrameDescriptorKind : int {
    FRAME_DESCRIPTORS_NONE = 0,
    FRAME_DESCRIPTORS_ORB = 1,
    FRAME_DESCRIPTORS_FREAK = 2,
};

// The layout of the frame sets of one estimator: one camera entry per frame
// position, and the lists and indices that tell the tracker which frames to
// consume and how. It only grows: entries, pairs and list members are added
// for new frame positions, indices only while unset.
class FrameSetConfig {
public:
    struct CameraEntry {
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
        std::int64_t index = -1; // frame position the entry was created for
        int width = -1;          // image size the tracker uses
        int height = -1;
        Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
        double shutterRollTimeSeconds = 0.0;
        bool rollingShutterLeftToRight = false;
        std::vector<std::int64_t> extraList;
        bool undistorted = false;
        int sourceIndex = -1;
        // Rectangles of this camera's pairs; each starts with this entry's
        // position.
        std::vector<OverlapRect> overlaps;
    };

    // (image frame index, depth frame index), -1 when unset.
    using DepthPair = std::array<int, 2>;
    using IndexList = std::vector<std::uint64_t>;

    virtual ~FrameSetConfig() = default;

    virtual void setFirstDepthPair(int image, int depth) = 0;
    virtual void setSecondDepthPair(int image, int depth) = 0;
    virtual void setPrimaryFrame(int index) = 0;

    // Adds entries for new frame positions, refreshes image sizes, sets every
    // frame's camera entry and grows the lists. `frameToCameraInd` maps frame
    // positions to calibrated cameras; `imuToCamera` and `rollingShutter`
    // (readout seconds, left-to-right) are per camera. Throws on inconsistent
    // input, keeping the entries added so far. Entries already handed out to
    // frames stay at their addresses.
    virtual void update(FrameSet &frameSet, const std::vector<std::uint64_t> &frameToCameraInd,
        const std::vector<Eigen::Matrix4d> &imuToCamera,
        const std::vector<std::pair<double, bool>> &rollingShutter,
        const odometry::Parameters &parameters) = 0;
    // Same content; floating-point fields compare with ==.
    virtual bool equals(const FrameSetConfig &other) const = 0;
    // Nothing to merge in this implementation.
    virtual void mergeFrom(const FrameSetConfig &other) = 0;

    virtual std::size_t getCameraCount() const = 0;
    // Throws std::out_of_range beyond the entries.
    virtual const CameraEntry &getCameraEntry(std::size_t index) const = 0;
    virtual const IndexList &getFlaggedList() const = 0;   // undistorted frames
    virtual const IndexList &getUnflaggedList() const = 0; // other frames
    virtual const IndexList &getMultiCameraList() const = 0;
    virtual DepthPair getFirstDepthPair() const = 0;  // sizes differ
    virtual DepthPair getSecondDepthPair() const = 0; // sizes equal
    virtual int getPrimaryIndex() const = 0;   // depth frame with pre-tracked features
    virtual int getPreTrackedIndex() const = 0; // first frame with pre-tracked features
    virtual bool isLegacy() const = 0;          // frame sets carry their tracker images
    virtual const IndexList &getLegacyList() const = 0;
    virtual int getDescriptorKind() const = 0; // FrameDescriptorKind
    virtual const IndexList &getDescriptorList() const = 0;

    static std::unique_ptr<FrameSetConfig> buildEmpty();
    // Deep copy.
    static std::unique_ptr<FrameSetConfig> build(const FrameSetConfig &other);
};

class FrameImpl;

// The pixel of `from` seen at `depth` (at infinity when depth < 0),
// projected into `to`; true when it lands inside `to`'s image.
// Frames without a camera model transfer nothing.
bool transferPixel(const double pixel[2], double out[2], const FrameImpl &from, const FrameImpl &to, float depth);

// The part of `to`'s image that `from` sees, from the projections of the
// midpoints of `from`'s image edges; bounds whose projection fails stay at
// `to`'s image edges. True when at least one bound came from a projection.
bool computeOverlapRect(std::size_t first, std::size_t second, const FrameImpl &from, const FrameImpl &to,
    OverlapRect &rect, float depth);

} // namespace tracker
} // namespace kelvaro

#endif
