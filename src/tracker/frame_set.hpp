#ifndef KELVARO_TRACKER_FRAME_SET_HPP
#define KELVARO_TRACKER_FRAME_SET_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tracker/frame.hpp"

namespace kelvaro {
struct InputFrameSet;
namespace odometry {
struct FrameVisualization;
}
namespace tracker {

class Image;

// Everything the estimator receives for one instant. Pooled: a producer
// refills it with `reset`, `setFromInput` or `copyFrom`, lets the
// configuration update itself from it and hands it on read-only.
class FrameSet {
public:
    // Two frames of a camera pair and the overlap rectangle (in the second
    // frame's pixels) with the pair's positions in the tracker frame list.
    struct CameraPair {
        FrameImpl *first = nullptr;
        FrameImpl *second = nullptr;
        float x0 = 0;
        float y0 = 0;
        float x1 = 0;
        float y1 = 0;
        std::uint64_t firstIndex = 0;
        std::uint64_t secondIndex = 0;
    };

    FrameSet();
    ~FrameSet();
    FrameSet(const FrameSet &) = delete;
    FrameSet &operator=(const FrameSet &) = delete;

    // Every frame is reset, the frame count and `visualization` are kept.
    void reset(double time, int number, std::shared_ptr<FrameSetConfig> config);
    // Frames from the first `count` input records (count < 0: all). Throws on
    // an inconsistent input before changing anything.
    void setFromInput(const InputFrameSet &input, std::shared_ptr<FrameSetConfig> config, int count);
    // Frames share `other`'s bitmaps (count < 0: all of other's frames); a
    // count beyond other's frames throws std::out_of_range.
    void copyFrom(const FrameSet &other, std::shared_ptr<FrameSetConfig> config, int count);
    void resizeFrames(std::size_t count);

    // The frames the tracker consumes; null entries for missing frames. The
    // positions are the frame indices of the track records.
    void getTrackerFrames(std::vector<FrameImpl *> &out) const;
    void collectDescriptorFrames(std::vector<FrameImpl *> &out) const;
    void collectCameraFrames(std::vector<FrameImpl *> &out) const;
    void collectUsableFrames(std::vector<FrameImpl *> &out) const;
    void collectFlaggedFrames(std::vector<FrameImpl *> &out) const;
    void collectUnflaggedFrames(std::vector<FrameImpl *> &out) const;

    // Accessors below throw std::out_of_range for an index outside the frame
    // list; the predicates never throw.
    std::pair<FrameImpl *, FrameImpl *> getFirstDepthPair() const;
    std::pair<FrameImpl *, FrameImpl *> getSecondDepthPair() const;
    FrameImpl *getPrimaryFrame() const;
    FrameImpl *getPreTrackedFrame() const;
    int getDescriptorKind() const;
    bool hasDescriptors() const;
    bool hasPreTrackedFrame() const;
    bool hasPrimaryFrame() const;
    bool isLegacyTracking() const;
    bool hasMultiCameraFrame() const;
    bool hasFlaggedFrame() const;
    bool hasUnflaggedFrame() const;
    bool hasFirstDepthPair() const;
    bool hasSecondDepthPair() const;
    bool hasAnyTrackerInput() const;

    // Pairs of the given frames (as from `getTrackerFrames`) from their camera
    // entries' overlap rectangles. Returns the number of frames.
    std::size_t collectCameraPairs(const std::vector<FrameImpl *> &frames, std::vector<CameraPair> &out) const;

    std::shared_ptr<FrameSetConfig> config;
    double time = 0;      // seconds
    double inputTime = 0; // seconds; the input synchroniser orders by it
    int number = -1;      // frame number given with the input
    int inputIndex = 0;   // running input count, written by the input synchroniser only
    // Optional debug record, owned by this frame set.
    std::shared_ptr<odometry::FrameVisualization> visualization;
    std::vector<std::unique_ptr<FrameImpl>> frames;
    // Tracker images of cameras 0 and 1 when the producer builds them.
    std::array<std::shared_ptr<Image>, 2> images;

private:
    const FrameSetConfig &layout() const;
    FrameImpl *frameAt(long long index) const;
    bool isValidPair(const FrameSetConfig::DepthPair &pair) const;
};

} // namespace tracker
} // namespace kelvaro

#endif
