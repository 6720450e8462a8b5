/*
 * Builds and grows the layout of an estimator's frames: one entry per frame position, overlap
 * rectangles between cameras, and the lists and indices that steer tracking. Data enters through
 * update, which appends entries for new positions, settles image sizes, derives overlaps from
 * them, fills the lists, picks depth and descriptor settings, and finally checks the frames
 * against the stored entries. These steps share the member state and rely on that order. Overlaps
 * come either from fixed fractions of the image or from projecting edge midpoints between camera
 * models. Frames receive pointers into the entry store, so the configuration must outlive their
 * use of them.
 */
#include "tracker/frame_set_config.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>

#include <Eigen/Dense>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {
namespace {

// Values of the tracker block's `cameraOverlapMode`.
enum OverlapMode : int {
    // The sign of the overlap fraction picks the method: positive pairs neighbours left to right,
    // negative projects between camera models. A mode value outside this enum ends up in the same
    // branches.
    OVERLAP_AUTO = 0,
    OVERLAP_NONE = 1,
    OVERLAP_FULL = 2,
    // Pairs neighbouring positions: (0, 1), (2, 3) and so on.
    OVERLAP_LEFT_RIGHT = 3,
    // Pairs position i with i + n / 2, so four frames give (0, 2) and (1, 3).
    OVERLAP_TOP_BOTTOM = 4,
};

bool contains(const FrameSetConfig::IndexList &list, std::uint64_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// One non-negative index is enough, so a half-filled pair given to a setter also counts as set and
// keeps chooseDepthPair from choosing.
bool isSet(const FrameSetConfig::DepthPair &pair) { return pair[0] >= 0 || pair[1] >= 0; }

// Exact comparison, with no tolerance. A NaN in the transform or the roll time makes an entry
// differ even from its own copy. Overlaps must match in order as well as in content.
bool sameEntry(const FrameSetConfig::CameraEntry &a, const FrameSetConfig::CameraEntry &b) {
    if (a.index != b.index || a.extraList != b.extraList || a.undistorted != b.undistorted ||
        a.sourceIndex != b.sourceIndex || a.width != b.width || a.height != b.height ||
        !(a.imuToCamera.array() == b.imuToCamera.array()).all() ||
        a.shutterRollTimeSeconds != b.shutterRollTimeSeconds ||
        a.rollingShutterLeftToRight != b.rollingShutterLeftToRight || a.overlaps.size() != b.overlaps.size()) {
        return false;
    }
    // The sizes were found equal above, so k is valid in both vectors.
    for (std::size_t k = 0; k < a.overlaps.size(); ++k) {
        const OverlapRect &r = a.overlaps[k];
        const OverlapRect &s = b.overlaps[k];
        if (r.firstFrameIndex != s.firstFrameIndex || r.secondFrameIndex != s.secondFrameIndex || r.x0 != s.x0 ||
            r.y0 != s.y0 || r.x1 != s.x1 || r.y1 != s.y1) {
            return false;
        }
    }
    return true;
}

class FrameSetConfigImpl : public FrameSetConfig {
public:
    FrameSetConfigImpl() = default;

    // Reads the source through its public getters, so it can copy any implementation of the
    // interface. The copied entries live at new addresses: frames that were updated by the source
    // keep pointing into the source, not into this copy.
    explicit FrameSetConfigImpl(const FrameSetConfig &other)
        : flaggedList(other.getFlaggedList()), unflaggedList(other.getUnflaggedList()),
          multiCameraList(other.getMultiCameraList()), firstDepthPair(other.getFirstDepthPair()),
          secondDepthPair(other.getSecondDepthPair()), primaryIndex(other.getPrimaryIndex()),
          preTrackedIndex(other.getPreTrackedIndex()), legacy(other.isLegacy()), legacyList(other.getLegacyList()),
          descriptorKind(other.getDescriptorKind()), descriptorList(other.getDescriptorList()) {
        for (std::size_t i = 0; i < other.getCameraCount(); ++i) cameras.push_back(other.getCameraEntry(i));
    }

    void setFirstDepthPair(int image, int depth) override { firstDepthPair = {image, depth}; }
    void setSecondDepthPair(int image, int depth) override { secondDepthPair = {image, depth}; }
    void setPrimaryFrame(int index) override { primaryIndex = index; }

    void update(FrameSet &frameSet, const std::vector<std::uint64_t> &frameToCameraInd,
        const std::vector<Eigen::Matrix4d> &imuToCamera, const std::vector<std::pair<double, bool>> &rollingShutter,
        const odometry::Parameters &parameters) override;

    bool equals(const FrameSetConfig &other) const override;

    void mergeFrom(const FrameSetConfig &) override {}

    std::size_t getCameraCount() const override { return cameras.size(); }
    // The reference stays valid while later updates append entries, because the deque does not
    // move its elements on push_back. Its fields can still change, as updateSizes rewrites width
    // and height.
    const CameraEntry &getCameraEntry(std::size_t index) const override { return cameras.at(index); }
    const IndexList &getFlaggedList() const override { return flaggedList; }
    const IndexList &getUnflaggedList() const override { return unflaggedList; }
    const IndexList &getMultiCameraList() const override { return multiCameraList; }
    DepthPair getFirstDepthPair() const override { return firstDepthPair; }
    DepthPair getSecondDepthPair() const override { return secondDepthPair; }
    int getPrimaryIndex() const override { return primaryIndex; }
    int getPreTrackedIndex() const override { return preTrackedIndex; }
    bool isLegacy() const override { return legacy; }
    const IndexList &getLegacyList() const override { return legacyList; }
    int getDescriptorKind() const override { return descriptorKind; }
    const IndexList &getDescriptorList() const override { return descriptorList; }

private:
    void addEntries(const FrameSet &frameSet, std::size_t start, const std::vector<std::uint64_t> &frameToCameraInd,
        const std::vector<Eigen::Matrix4d> &imuToCamera, const std::vector<std::pair<double, bool>> &rollingShutter);
    void updateSizes(FrameSet &frameSet);
    void addCameraPairs(const FrameSet &frameSet, std::size_t start, const odometry::ParametersTracker &tracker);
    void addOverlap(std::size_t first, std::size_t second, float x0, float y0, float x1, float y1);
    void updateFrameLists(const FrameSet &frameSet);
    void chooseDepthPair(const FrameSet &frameSet);
    void checkConsistency(const FrameSet &frameSet) const;

    // A deque keeps every entry at its address while entries are appended:
    // frames of frame sets still in use point into it.
    std::deque<CameraEntry> cameras;
    IndexList flaggedList;
    IndexList unflaggedList;
    // Copy of flaggedList when that has members, otherwise of unflaggedList. The two are not
    // mixed.
    IndexList multiCameraList;
    // chooseDepthPair fills at most one of the two pairs, and none once either is set, whether by
    // itself or through a setter.
    DepthPair firstDepthPair{{-1, -1}};
    DepthPair secondDepthPair{{-1, -1}};
    int primaryIndex = -1;
    int preTrackedIndex = -1;
    bool legacy = false;
    // Positions below 2 whose frame set carried a tracker image when the position was new.
    // checkConsistency expects an image there in the frame sets that follow.
    IndexList legacyList;
    int descriptorKind = FRAME_DESCRIPTORS_NONE;
    IndexList descriptorList;
};

void FrameSetConfigImpl::update(FrameSet &frameSet, const std::vector<std::uint64_t> &frameToCameraInd,
    const std::vector<Eigen::Matrix4d> &imuToCamera, const std::vector<std::pair<double, bool>> &rollingShutter,
    const odometry::Parameters &parameters) {
    const std::size_t n = frameSet.frames.size();
    // Taken before entries are appended, so [start, n) are the positions new in this call. For a
    // repeated layout start equals n, and for a smaller frame set it exceeds n; the loops over new
    // positions then do nothing.
    const std::size_t start = cameras.size();

    // The order matters: updateSizes indexes the entries without a bounds check, addCameraPairs
    // multiplies the sizes that updateSizes stores, and chooseDepthPair further down reads both
    // the sizes and the frame lists.
    addEntries(frameSet, start, frameToCameraInd, imuToCamera, rollingShutter);
    updateSizes(frameSet);
    addCameraPairs(frameSet, start, parameters.tracker);
    updateFrameLists(frameSet);

    IndexList newLegacy;
    // Looks at new positions among the first two only. With start = 0 and images at 0, 1 and 2,
    // the list becomes {0, 1}.
    for (std::size_t j = start; j < n && j < 2; ++j) {
        if (frameSet.images[j]) newLegacy.push_back(j);
    }
    if (!newLegacy.empty()) {
        legacy = true;
        legacyList = newLegacy;
    }

    // Both indices keep their first match. With features on a plain image at 0 and on a depth map
    // with a bitmap at 1, preTrackedIndex becomes 0 and primaryIndex becomes 1.
    for (std::size_t o = 0; o < n; ++o) {
        const FrameImpl &frame = *frameSet.frames[o];
        if (primaryIndex < 0 && frame.isDepthMap && frame.bitmap && !frame.monoFeatures.empty()) {
            setPrimaryFrame(static_cast<int>(o));
        }
        if (preTrackedIndex < 0 && !frame.monoFeatures.empty()) preTrackedIndex = static_cast<int>(o);
    }

    // Has to follow the loop above: a preTrackedIndex found in this very call already rules out an
    // automatic depth pair.
    chooseDepthPair(frameSet);

    // The kind is chosen once and then kept. ORB wins when the parameters enable both ORB and
    // FREAK.
    if (descriptorKind == FRAME_DESCRIPTORS_NONE) {
        const odometry::ParametersTracker &tracker = parameters.tracker;
        if (tracker.useOrbDescriptorTracker) {
            descriptorKind = FRAME_DESCRIPTORS_ORB;
        } else if (tracker.useFreakDescriptorTracker || tracker.useFreakDescriptorTrackerAlt) {
            descriptorKind = FRAME_DESCRIPTORS_FREAK;
        }
        if (descriptorKind != FRAME_DESCRIPTORS_NONE) {
            descriptorList.clear();
            for (std::size_t i = 0; i < n; ++i) descriptorList.push_back(i);
        }
    }

    // Runs last, so a failed check is reported after the entries, sizes and lists have already
    // been changed.
    checkConsistency(frameSet);
}

void FrameSetConfigImpl::addEntries(const FrameSet &frameSet, std::size_t start,
    const std::vector<std::uint64_t> &frameToCameraInd, const std::vector<Eigen::Matrix4d> &imuToCamera,
    const std::vector<std::pair<double, bool>> &rollingShutter) {
    for (std::size_t i = start; i < frameSet.frames.size(); ++i) {
        const FrameImpl &frame = *frameSet.frames[i];
        std::uint64_t cameraIndex;
        // A frame that names its source takes that source's camera, otherwise its own position
        // decides. With frameToCameraInd = {1, 0}, a frame at position 2 with sourceIndex 0 gets
        // camera 1, while the same frame with sourceIndex -1 has no mapping and raises the error
        // below. A source index beyond the map throws from at().
        if (frame.sourceIndex >= 0) {
            cameraIndex = frameToCameraInd.at(static_cast<std::size_t>(frame.sourceIndex));
        } else if (i < frameToCameraInd.size()) {
            cameraIndex = frameToCameraInd[i];
        } else {
            util::throwErrorf("Could not determine camera for frame at index %zu.", i);
        }
        // Filled before it is appended, so a failure leaves no half-made entry.
        CameraEntry entry;
        entry.index = static_cast<std::int64_t>(i);
        entry.undistorted = frame.undistorted;
        entry.sourceIndex = frame.sourceIndex;
        entry.extraList = frame.extraList;
        // An all-zero matrix means that the frame brings no transform of its own; a single
        // non-zero element is enough to use it. The calibrated matrix is looked up only in the
        // first case, so a camera index beyond imuToCamera throws only then.
        const bool ownTransform = (frame.imuToCamera.array() != 0.0).any();
        entry.imuToCamera = ownTransform ? frame.imuToCamera : imuToCamera.at(cameraIndex);
        // Cameras without rolling-shutter data keep the defaults: zero roll time and the direction
        // flag false.
        if (cameraIndex < rollingShutter.size()) {
            entry.shutterRollTimeSeconds = rollingShutter[cameraIndex].first;
            entry.rollingShutterLeftToRight = rollingShutter[cameraIndex].second;
        }
        cameras.push_back(std::move(entry));
    }
}

// Settles the size for each position by precedence: explicit frame dimensions, then the bitmap,
// then the size stored earlier. A position first seen at 640x480 therefore keeps that size when a
// later frame arrives with neither.
void FrameSetConfigImpl::updateSizes(FrameSet &frameSet) {
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
        FrameImpl &frame = *frameSet.frames[i];
        CameraEntry &entry = cameras[i];
        int width = entry.width;
        int height = entry.height;
        if (frame.bitmap) {
            width = frame.bitmap->getWidth();
            height = frame.bitmap->getHeight();
        }
        // Both dimensions must be positive to override the bitmap; a frame giving only a width is
        // treated as giving none.
        if (frame.width > 0 && frame.height > 0) {
            width = frame.width;
            height = frame.height;
        }
        // Still -1 here means that no frame at this position has ever supplied a size.
        if (width < 0 || height < 0) util::throwError("Missing bitmaps and frame dimensions in Frame.");
        // Written only on change: earlier frame sets may be read meanwhile on
        // another thread, and an unchanged layout must not touch the entry.
        if (entry.width != width) entry.width = width;
        if (entry.height != height) entry.height = height;
        // Set on every call, since each frame set brings its own frames while the entries persist.
        frame.cameraEntry = &entry;
    }
}

// Stores one direction only, in the entry of the first frame; a pair visible both ways needs a
// second call with the indices swapped. Throws std::out_of_range when first has no entry.
void FrameSetConfigImpl::addOverlap(std::size_t first, std::size_t second, float x0, float y0, float x1, float y1) {
    OverlapRect rect;
    rect.firstFrameIndex = first;
    rect.secondFrameIndex = second;
    rect.x0 = x0;
    rect.y0 = y0;
    rect.x1 = x1;
    rect.y1 = y1;
    cameras.at(first).overlaps.push_back(rect);
}

// Adds rectangles only for pairs involving new positions, so repeated updates do not duplicate
// them. They are computed from the sizes known at that moment and are not revisited here when a
// size changes later.
void FrameSetConfigImpl::addCameraPairs(
    const FrameSet &frameSet, std::size_t start, const odometry::ParametersTracker &tracker) {
    const std::size_t n = frameSet.frames.size();
    const int mode = tracker.cameraOverlapMode;
    const float f = tracker.cameraOverlapFraction;
    const float depth = tracker.cameraOverlapDepth;
    // The split modes take a fraction outside (0, 1) as the whole image.
    const float split = (f > 0.0f && f < 1.0f) ? f : 1.0f;
    auto w = [&](std::size_t i) { return static_cast<float>(cameras.at(i).width); };
    auto h = [&](std::size_t i) { return static_cast<float>(cameras.at(i).height); };
    // Camera i's left part overlaps camera i + 1, whose right part overlaps
    // camera i.
    auto leftRight = [&](std::size_t i) {
        const std::size_t j = i + 1;
        // Checked before either rectangle is added, so an unmatched camera leaves no one-sided
        // pair.
        if (j >= cameras.size()) throw std::out_of_range("camera pair beyond the camera entries");
        // With split = 0.25 and both images 640 wide, camera i gets x from 0 to 160 and camera j
        // gets x from 480 to 640, both at full height.
        addOverlap(i, j, 0.0f, 0.0f, split * w(i), h(i));
        addOverlap(j, i, (1.0f - split) * w(j), 0.0f, w(j), h(j));
    };

    // These two tests come before the mode branches, so a fraction of exactly 0 switches pairs off
    // in all modes, and a fraction of exactly 1 selects full overlap even in the left-right and
    // top-bottom modes.
    if (mode == OVERLAP_NONE || f == 0.0f) return;
    if (mode == OVERLAP_FULL || f == 1.0f) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                // Both directions arise because i and j each run over all positions. Requiring one
                // new position skips pairs that an earlier update already added: going from two
                // frames to three adds (0, 2), (1, 2), (2, 0) and (2, 1).
                if (i != j && (i >= start || j >= start)) addOverlap(i, j, 0.0f, 0.0f, w(i), h(i));
            }
        }
    } else if (mode == OVERLAP_LEFT_RIGHT) {
        // Takes positions two at a time, so an odd number of new frames throws: starting from 0
        // with three frames, i = 2 finds no partner at 3.
        for (std::size_t i = start; i < n; i += 2) leftRight(i);
    } else if (mode == OVERLAP_TOP_BOTTOM) {
        // Integer division: with five frames m is 2, giving pairs (0, 2) and (1, 3), and frame 4
        // stays unpaired.
        const std::size_t m = n / 2;
        for (std::size_t i = start; i < m && i + m < n; ++i) {
            addOverlap(i, i + m, 0.0f, 0.0f, w(i), split * h(i));
            addOverlap(i + m, i, 0.0f, (1.0f - split) * h(i + m), w(i + m), h(i + m));
        }
    } else if (f > 0.0f) {
        for (std::size_t i = start; i + 1 < n; ++i) {
            // A pair starts at position 0 or at a frame taken from source 0. Source indices 0, 1,
            // 0, 1 give the pairs (0, 1) and (2, 3); without source indices only (0, 1) is made.
            if (cameras[i].index == 0 || cameras[i].sourceIndex == 0) leftRight(i);
        }
    } else if (f < 0.0f) {
        for (std::size_t i = start; i < n; ++i) {
            // Running j below i visits each unordered pair once. The two directions are computed
            // separately because the projections differ, and one may succeed while the other finds
            // no overlap.
            for (std::size_t j = 0; j < i; ++j) {
                OverlapRect rect;
                if (computeOverlapRect(i, j, *frameSet.frames[i], *frameSet.frames[j], rect, depth)) {
                    cameras[i].overlaps.push_back(rect);
                }
                if (computeOverlapRect(j, i, *frameSet.frames[j], *frameSet.frames[i], rect, depth)) {
                    cameras[j].overlaps.push_back(rect);
                }
            }
        }
    }
}

void FrameSetConfigImpl::updateFrameLists(const FrameSet &frameSet) {
    bool appended = false;
    for (std::size_t j = 0; j < frameSet.frames.size(); ++j) {
        const FrameImpl &frame = *frameSet.frames[j];
        // A position without a bitmap is skipped now but can still join a list in a later update,
        // so the lists follow the order of first appearance and need not be sorted.
        if (!frame.bitmap || frame.isDepthMap) continue;
        IndexList &list = frame.undistorted ? flaggedList : unflaggedList;
        if (!contains(list, j)) {
            list.push_back(j);
            appended = true;
        }
    }
    // Without a new member the multi-camera list would come out the same, so it is left untouched.
    if (!appended) return;
    if (!flaggedList.empty()) multiCameraList = flaggedList;
    else if (!unflaggedList.empty()) multiCameraList = unflaggedList;
}

void FrameSetConfigImpl::chooseDepthPair(const FrameSet &frameSet) {
    const auto &frames = frameSet.frames;
    const std::size_t n = frames.size();
    // A pair needs two frames and no earlier choice, and is not made for input with pre-tracked
    // features.
    if (n < 2 || isSet(firstDepthPair) || isSet(secondDepthPair) || preTrackedIndex >= 0) return;
    auto isDepthWithBitmap = [](const FrameImpl &frame) { return frame.isDepthMap && frame.bitmap != nullptr; };
    bool anyDepth = false;
    bool anyOther = false;
    for (const auto &frame : frames) {
        if (isDepthWithBitmap(*frame)) anyDepth = true;
        else anyOther = true;
    }
    // A depth map that lacks its bitmap counts as other here. If no usable image exists, the loop
    // below ends without setting a pair, and a later update tries again.
    if (!anyDepth || !anyOther) return;

    int image = -1;
    int depth = -1;
    if (!flaggedList.empty()) {
        // An (image, depth) pair is chosen only for a single undistorted image.
        KELVARO_ASSERT(flaggedList.size() == 1, 620);
        image = static_cast<int>(flaggedList[0]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const FrameImpl &frame = *frames[i];
        if (image < 0 && !frame.isDepthMap && frame.bitmap) image = static_cast<int>(i);
        if (depth < 0 && isDepthWithBitmap(frame)) depth = static_cast<int>(i);
        // Takes the first usable image and the first usable depth map. An image at 640x480 with
        // depth at 320x240 sets the first pair; equal sizes set the second.
        if (image >= 0 && depth >= 0) {
            const CameraEntry &a = cameras.at(static_cast<std::size_t>(image));
            const CameraEntry &b = cameras.at(static_cast<std::size_t>(depth));
            if (a.width == b.width && a.height == b.height) setSecondDepthPair(image, depth);
            else setFirstDepthPair(image, depth);
            return;
        }
    }
}

// Entries are created once, from the first frame seen at a position. Later frames there must keep
// the same undistorted flag, source index and extra list, or these asserts fail.
void FrameSetConfigImpl::checkConsistency(const FrameSet &frameSet) const {
    for (std::uint64_t index : legacyList) KELVARO_ASSERT(frameSet.images.at(index) != nullptr, 663);
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
        const FrameImpl &frame = *frameSet.frames[i];
        const CameraEntry &entry = cameras[i];
        KELVARO_ASSERT(frame.undistorted == entry.undistorted, 668);
        KELVARO_ASSERT(frame.sourceIndex == entry.sourceIndex, 669);
        KELVARO_ASSERT(frame.extraList == entry.extraList, 670);
    }
}

bool FrameSetConfigImpl::equals(const FrameSetConfig &other) const {
    // Besides being a cheap early exit, this keeps getCameraEntry below from throwing for a
    // shorter configuration.
    if (cameras.size() != other.getCameraCount()) return false;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        if (!sameEntry(cameras[i], other.getCameraEntry(i))) return false;
    }
    return flaggedList == other.getFlaggedList() && unflaggedList == other.getUnflaggedList() &&
        multiCameraList == other.getMultiCameraList() && firstDepthPair == other.getFirstDepthPair() &&
        secondDepthPair == other.getSecondDepthPair() && primaryIndex == other.getPrimaryIndex() &&
        preTrackedIndex == other.getPreTrackedIndex() && legacy == other.isLegacy() &&
        legacyList == other.getLegacyList() && descriptorKind == other.getDescriptorKind() &&
        descriptorList == other.getDescriptorList();
}

} // namespace

std::unique_ptr<FrameSetConfig> FrameSetConfig::buildEmpty() { return std::make_unique<FrameSetConfigImpl>(); }

std::unique_ptr<FrameSetConfig> FrameSetConfig::build(const FrameSetConfig &other) {
    return std::make_unique<FrameSetConfigImpl>(other);
}

bool transferPixel(const double pixel[2], double out[2], const FrameImpl &from, const FrameImpl &to, float depth) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Preset so that an early return leaves infinities rather than stale values. When the
    // projection merely falls outside the image, out holds the projected pixel although the result
    // is false.
    out[0] = inf;
    out[1] = inf;
    // Frames without a camera model cannot be related.
    if (!from.camera || !to.camera) return false;

    // Starting from NaN lets the finite check catch a camera model that leaves the ray unwritten.
    Eigen::Vector3d ray = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    from.camera->pixelToRay(Eigen::Vector2d(pixel[0], pixel[1]), ray);
    if (!ray.allFinite()) return false;

    const Eigen::Matrix4d &fromImuToCamera = from.getImuToCamera();
    const Eigen::Matrix4d &toImuToCamera = to.getImuToCamera();
    Eigen::Vector3d target;
    // Translation has no effect on a point at infinity, so only the rotation blocks are used. A
    // depth of 0 takes the other branch.
    if (depth < 0.0f) {
        // Direction only: r' = R_to R_from^-1 r.
        target = toImuToCamera.topLeftCorner<3, 3>() * fromImuToCamera.topLeftCorner<3, 3>().inverse() * ray;
    } else {
        // Point at the depth: p' = T_to T_from^-1 p, in homogeneous coordinates.
        const Eigen::Vector4d point = (toImuToCamera * fromImuToCamera.inverse()) * (ray * double(depth)).homogeneous();
        target = point.head<3>() / point(3);
    }
    // Starts at infinity, so a projection that writes nothing fails the bounds test below. That
    // test is half-open: for a 640-wide image x = 639.5 passes and x = 640 does not. NaN fails
    // too.
    Eigen::Vector2d projected(inf, inf);
    to.camera->rayToPixel(target, projected);
    out[0] = projected.x();
    out[1] = projected.y();
    return out[0] >= 0.0 && out[0] < to.getImageWidth() && out[1] >= 0.0 && out[1] < to.getImageHeight();
}

bool computeOverlapRect(
    std::size_t first, std::size_t second, const FrameImpl &from, const FrameImpl &to, OverlapRect &rect, float depth) {
    const int w = from.getImageWidth();
    const int h = from.getImageHeight();
    rect.firstFrameIndex = first;
    rect.secondFrameIndex = second;
    // Starts from the whole target image, and the four transfers below then replace single bounds.
    // A failed transfer leaves its bound at the image edge.
    rect.x0 = 0.0f;
    rect.y0 = 0.0f;
    rect.x1 = static_cast<float>(to.getImageWidth());
    rect.y1 = static_cast<float>(to.getImageHeight());
    bool any = false;
    double out[2];

    const double left[2] = {0.0, double(h / 2)};
    if (transferPixel(left, out, from, to, depth)) {
        rect.x0 = static_cast<float>(out[0]);
        any = true;
    }
    const double right[2] = {double(w), double(h / 2)};
    // The right bound must lie beyond the left one, which is why the left edge is transferred
    // first. With x0 = 300, a right edge landing at 200 is ignored and x1 keeps the image width.
    if (transferPixel(right, out, from, to, depth) && out[0] > rect.x0) {
        rect.x1 = static_cast<float>(out[0]);
        any = true;
    }
    const double top[2] = {double(w / 2), 0.0};
    if (transferPixel(top, out, from, to, depth)) {
        rect.y0 = static_cast<float>(out[1]);
        any = true;
    }
    const double bottom[2] = {double(w / 2), double(h)};
    // Same ordering rule as for the sides: y0 has to be settled before the lower bound is compared
    // with it.
    if (transferPixel(bottom, out, from, to, depth) && out[1] > rect.y0) {
        rect.y1 = static_cast<float>(out[1]);
        any = true;
    }
    return any;
}

} // namespace tracker
} // namespace kelvaro
