/*
 * Fills the frames of one instant and picks out, by the configuration's index lists, those a
 * consumer should see. A refill replaces the configuration, renews the frames and then sets the
 * tracker images; it leaves the frames without camera entries, so the configuration's update has
 * to follow. Selection reads the configuration through layout(), which falls back to an empty one
 * when none is set. getTrackerFrames chooses one source by priority, and its list can go on to
 * collectCameraPairs, which does need the entries.
 */
#include "tracker/frame_set.hpp"

#include <stdexcept>

#include "kelvaro/input_frame_set.hpp"
#include "tracker/frame_input_check.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {
namespace {

// A frame set that has not been given a configuration yet answers as one
// with an empty configuration.
const FrameSetConfig &emptyConfig() {
    static const std::unique_ptr<FrameSetConfig> empty = FrameSetConfig::buildEmpty();
    return *empty;
}

bool isUsable(const FrameImpl *frame) {
    // hasData alone is not enough: a record with features but no pixels sets it too, and a depth
    // map must not be tracked on.
    return frame != nullptr && frame->hasData && frame->bitmap != nullptr && !frame->isDepthMap;
}

} // namespace

FrameSet::FrameSet() = default;
FrameSet::~FrameSet() = default;

void FrameSet::reset(double newTime, int newNumber, std::shared_ptr<FrameSetConfig> newConfig) {
    config = std::move(newConfig);
    time = newTime;
    inputTime = newTime;
    number = newNumber;
    // Also clears the frames' entry pointers, which may refer to the configuration just replaced.
    for (auto &frame : frames) frame->reset();
    images = {};
}

void FrameSet::setFromInput(const InputFrameSet &input, std::shared_ptr<FrameSetConfig> newConfig, int count) {
    // Checks the records in use before the set changes. Each frame repeats the check when filled,
    // but a failure only there would leave the set half refilled.
    checkInputFrameSet(input, count);
    const int n = count < 0 ? input.frameCount : count;
    config = std::move(newConfig);
    time = input.time;
    inputTime = input.time;
    number = input.tag;
    resizeFrames(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) frames[i]->setFromInput(input.frames[i]);
    images = {};
}

void FrameSet::copyFrom(const FrameSet &other, std::shared_ptr<FrameSetConfig> newConfig, int count) {
    const std::size_t n = count < 0 ? other.frames.size() : static_cast<std::size_t>(count);
    // Checked before anything changes, so a bad count leaves this set intact.
    if (n > other.frames.size()) throw std::out_of_range("FrameSet::copyFrom: frame count beyond the source");
    config = std::move(newConfig);
    time = other.time;
    inputTime = other.time;
    number = other.number;
    resizeFrames(n);
    for (std::size_t i = 0; i < n; ++i) frames[i]->copyFrom(*other.frames.at(i));
    images = other.images;
}

// Removes from the back and appends empty frames, so those that stay keep their address and
// content. Going from 4 to 2 destroys frames 2 and 3, and raw pointers to them dangle.
void FrameSet::resizeFrames(std::size_t count) {
    while (frames.size() > count) frames.pop_back();
    while (frames.size() < count) frames.push_back(std::make_unique<FrameImpl>());
}

const FrameSetConfig &FrameSet::layout() const { return config ? *config : emptyConfig(); }

// Takes a signed index so that a negative one, which the configuration uses for none, is caught
// here instead of wrapping to a huge position.
FrameImpl *FrameSet::frameAt(long long index) const {
    if (index < 0 || static_cast<unsigned long long>(index) >= frames.size()) {
        throw std::out_of_range("FrameSet: frame index outside the frame list");
    }
    return frames[static_cast<std::size_t>(index)].get();
}

void FrameSet::getTrackerFrames(std::vector<FrameImpl *> &out) const {
    out.clear();
    const FrameSetConfig &c = layout();
    // The first source that applies wins and the rest are ignored: without descriptors, a primary
    // index of 2 gives a list of just frame 2, even beside a valid depth pair. The second pair is
    // preferred to the first, and the camera list is the fallback whatever isLegacy() says.
    if (c.getDescriptorKind() != FRAME_DESCRIPTORS_NONE) {
        collectDescriptorFrames(out);
    } else if (c.getPrimaryIndex() >= 0) {
        out.push_back(getPrimaryFrame());
    } else if (c.getPreTrackedIndex() >= 0) {
        out.push_back(getPreTrackedFrame());
    } else if (hasSecondDepthPair()) {
        const auto pair = getSecondDepthPair();
        out.push_back(pair.first);
        out.push_back(pair.second);
    } else if (hasFirstDepthPair()) {
        const auto pair = getFirstDepthPair();
        out.push_back(pair.first);
        out.push_back(pair.second);
    } else if (hasMultiCameraFrame()) {
        collectUsableFrames(out);
    } else {
        collectCameraFrames(out);
    }
}

void FrameSet::collectDescriptorFrames(std::vector<FrameImpl *> &out) const {
    out.clear();
    for (std::uint64_t index : layout().getDescriptorList()) {
        // An index outside the frame list throws here, while collectUsableFrames gives null for
        // it. Only hasData is asked, so a frame with features and no bitmap is kept.
        FrameImpl *frame = frames.at(index).get();
        out.push_back(frame != nullptr && frame->hasData ? frame : nullptr);
    }
}

void FrameSet::collectCameraFrames(std::vector<FrameImpl *> &out) const {
    out.clear();
    for (std::uint64_t index : layout().getLegacyList()) {
        FrameImpl *frame = frames.at(index).get();
        out.push_back(frame != nullptr && frame->hasData ? frame : nullptr);
    }
}

void FrameSet::collectUsableFrames(std::vector<FrameImpl *> &out) const {
    out.clear();
    for (std::uint64_t index : layout().getMultiCameraList()) {
        // Absent or unusable frames become null instead of being skipped, which keeps positions
        // fixed: list {0, 3, 1} with two usable frames gives frame 0, null, frame 1.
        FrameImpl *frame = index < frames.size() ? frames[index].get() : nullptr;
        out.push_back(isUsable(frame) ? frame : nullptr);
    }
}

void FrameSet::collectFlaggedFrames(std::vector<FrameImpl *> &out) const {
    out.clear();
    for (std::uint64_t index : layout().getFlaggedList()) {
        FrameImpl *frame = index < frames.size() ? frames[index].get() : nullptr;
        // Reads the frame's own flag, not isUndistorted(), which would need a camera entry.
        out.push_back(isUsable(frame) && frame->undistorted ? frame : nullptr);
    }
}

void FrameSet::collectUnflaggedFrames(std::vector<FrameImpl *> &out) const {
    out.clear();
    for (std::uint64_t index : layout().getUnflaggedList()) {
        FrameImpl *frame = index < frames.size() ? frames[index].get() : nullptr;
        out.push_back(isUsable(frame) && !frame->undistorted ? frame : nullptr);
    }
}

std::pair<FrameImpl *, FrameImpl *> FrameSet::getFirstDepthPair() const {
    const auto pair = layout().getFirstDepthPair();
    return {frameAt(pair[0]), frameAt(pair[1])};
}

std::pair<FrameImpl *, FrameImpl *> FrameSet::getSecondDepthPair() const {
    const auto pair = layout().getSecondDepthPair();
    return {frameAt(pair[0]), frameAt(pair[1])};
}

FrameImpl *FrameSet::getPrimaryFrame() const { return frameAt(layout().getPrimaryIndex()); }

FrameImpl *FrameSet::getPreTrackedFrame() const { return frameAt(layout().getPreTrackedIndex()); }

int FrameSet::getDescriptorKind() const { return layout().getDescriptorKind(); }

bool FrameSet::hasDescriptors() const { return getDescriptorKind() != FRAME_DESCRIPTORS_NONE; }

bool FrameSet::hasPreTrackedFrame() const { return layout().getPreTrackedIndex() >= 0; }

bool FrameSet::hasPrimaryFrame() const { return layout().getPrimaryIndex() >= 0; }

bool FrameSet::isLegacyTracking() const { return layout().isLegacy(); }

// The three list scans stop, answering false, at the first listed index
// outside the frame list.
bool FrameSet::hasMultiCameraFrame() const {
    for (std::uint64_t index : layout().getMultiCameraList()) {
        // With two frames and the list {5, 1} the answer is false at 5 even if frame 1 is usable,
        // and getTrackerFrames then goes on to the camera list.
        if (index >= frames.size()) return false;
        if (isUsable(frames[index].get())) return true;
    }
    return false;
}

bool FrameSet::hasFlaggedFrame() const {
    for (std::uint64_t index : layout().getFlaggedList()) {
        if (index >= frames.size()) return false;
        const FrameImpl *frame = frames[index].get();
        if (isUsable(frame) && frame->undistorted) return true;
    }
    return false;
}

bool FrameSet::hasUnflaggedFrame() const {
    for (std::uint64_t index : layout().getUnflaggedList()) {
        if (index >= frames.size()) return false;
        const FrameImpl *frame = frames[index].get();
        if (isUsable(frame) && !frame->undistorted) return true;
    }
    return false;
}

// Both indices must be in range: {0, 2} fails with two frames. Whether the frames hold data or
// pixels is not considered.
bool FrameSet::isValidPair(const FrameSetConfig::DepthPair &pair) const {
    const long long count = static_cast<long long>(frames.size());
    return pair[0] >= 0 && pair[1] >= 0 && pair[0] < count && pair[1] < count;
}

bool FrameSet::hasFirstDepthPair() const { return isValidPair(layout().getFirstDepthPair()); }

bool FrameSet::hasSecondDepthPair() const { return isValidPair(layout().getSecondDepthPair()); }

bool FrameSet::hasAnyTrackerInput() const {
    const FrameSetConfig &c = layout();
    // Several of these terms ask only the configuration, so a true answer does not promise that
    // getTrackerFrames yields a non-null entry.
    return c.getDescriptorKind() != FRAME_DESCRIPTORS_NONE || hasMultiCameraFrame() || hasFirstDepthPair() ||
        hasSecondDepthPair() || c.getPrimaryIndex() >= 0 || c.getPreTrackedIndex() >= 0 || c.isLegacy();
}

// Matches rectangles by camera index, not by list position. For a list of camera 4, null and
// camera 7, a rectangle of camera 4 naming 7 yields firstIndex 0 and secondIndex 2, and the return
// value is 3 because nulls count. Pairs are directed: the reverse one appears only if camera 7 has
// a rectangle naming 4.
std::size_t FrameSet::collectCameraPairs(const std::vector<FrameImpl *> &list, std::vector<CameraPair> &out) const {
    out.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const FrameImpl *first = list[i];
        if (first == nullptr) continue;
        KELVARO_ASSERT(first->cameraEntry != nullptr, 1721);
        for (const OverlapRect &rect : first->cameraEntry->overlaps) {
            for (std::size_t j = 0; j < list.size(); ++j) {
                const FrameImpl *second = list[j];
                if (j == i || second == nullptr) continue;
                KELVARO_ASSERT(second->cameraEntry != nullptr, 1721);
                if (static_cast<std::uint64_t>(second->cameraEntry->index) != rect.secondFrameIndex) continue;
                out.push_back({list[i], list[j], rect.x0, rect.y0, rect.x1, rect.y1, i, j});
                // One rectangle gives at most one pair, with the first frame that matches; without
                // a match it is dropped.
                break;
            }
        }
    }
    return list.size();
}

} // namespace tracker
} // namespace kelvaro
