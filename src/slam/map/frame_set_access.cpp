/*
 * Picks, for each request, where a frame set's image, depth or camera comes from. Every function
 * except frameCamera first asks auxiliaryMode; outside it, most go through trackerFrame, which
 * refills the caller's vector and checks the index. The accessors differ mainly in what a missing
 * image does: some throw, others return null. Raw bitmap pointers returned here do not keep the
 * bitmap alive, while the shared pointers do.
 */
#include "slam/map/frame_set_access.hpp"

#include "tracker/depth_frame.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {

namespace {

bool auxiliaryMode(const tracker::FrameSet &frameSet) { return frameSet.images[0] != nullptr; }

// The auxiliary image of camera 0 or 1; null when not set.
tracker::Image *auxiliaryImage(const tracker::FrameSet &frameSet, int cameraIndex) {
    // Checked before the cast below, which would turn a negative index into a huge one.
    KELVARO_ASSERT(cameraIndex >= 0 && cameraIndex <= 1, 151132);
    return frameSet.images[static_cast<std::size_t>(cameraIndex)].get();
}

// Refills `frames` on each call, so earlier contents are not relied on. A bad index and a null
// entry fail with the same code, and the result is never null.
tracker::FrameImpl *trackerFrame(const tracker::FrameSet &frameSet, int index, TrackerFrames &frames) {
    frameSet.getTrackerFrames(frames);
    KELVARO_ASSERT(index >= 0 && static_cast<std::size_t>(index) < frames.size(), 151131);
    tracker::FrameImpl *frame = frames[static_cast<std::size_t>(index)];
    KELVARO_ASSERT(frame != nullptr, 151131);
    return frame;
}

const util::Bitmap *bitmapOf(const tracker::Image *image) {
    return image != nullptr && image->hasBitmap() ? &image->getBitmap() : nullptr;
}

} // namespace

// Stricter than frameBitmap in auxiliary mode: an unset second image throws here, while a set
// image without a bitmap still gives null.
const util::Bitmap *frameImagePointer(const tracker::FrameSet &frameSet, int cameraIndex, TrackerFrames &frames) {
    if (auxiliaryMode(frameSet)) {
        const tracker::Image *image = auxiliaryImage(frameSet, cameraIndex);
        KELVARO_ASSERT(image != nullptr, 151131);
        return bitmapOf(image);
    }
    return trackerFrame(frameSet, cameraIndex, frames)->bitmap.get();
}

std::shared_ptr<const tracker::Camera> frameCamera(
    const tracker::FrameSet &frameSet, int cameraIndex, TrackerFrames &frames) {
    // No auxiliary branch: auxiliary images replace pixels and depth, but the camera is read from
    // the tracker frame, which must therefore exist in that mode too.
    return trackerFrame(frameSet, cameraIndex, frames)->camera;
}

std::shared_ptr<tracker::DepthFrame> frameDepth(const tracker::FrameSet &frameSet, TrackerFrames &frames) {
    if (auxiliaryMode(frameSet)) return frameSet.images[0]->getDepthFrame();
    if (frameSet.hasSecondDepthPair()) return frameSet.getSecondDepthPair().second->depthFrame;
    if (frameSet.hasFirstDepthPair()) return frameSet.getFirstDepthPair().second->depthFrame;
    return trackerFrame(frameSet, 0, frames)->depthFrame;
}

int frameCount(const tracker::FrameSet &frameSet, TrackerFrames &frames) {
    if (auxiliaryMode(frameSet)) return frameSet.images[1] != nullptr ? 2 : 1;
    frameSet.getTrackerFrames(frames);
    return static_cast<int>(frames.size());
}

const util::Bitmap *frameBitmap(const tracker::FrameSet &frameSet, int cameraIndex, TrackerFrames &frames) {
    // Only the upper bound is tested here; a negative index is caught by auxiliaryImage or
    // trackerFrame below.
    KELVARO_ASSERT(cameraIndex <= 1, 151132);
    if (auxiliaryMode(frameSet)) return bitmapOf(auxiliaryImage(frameSet, cameraIndex));
    return trackerFrame(frameSet, cameraIndex, frames)->bitmap.get();
}

std::shared_ptr<util::Bitmap> frameImage(const tracker::FrameSet &frameSet, int cameraIndex) {
    if (auxiliaryMode(frameSet)) {
        const tracker::Image *image = auxiliaryImage(frameSet, cameraIndex);
        return image != nullptr && image->hasBitmap() ? image->getSharedBitmap() : nullptr;
    }
    // A local vector, and its own range check instead of trackerFrame, because an index outside
    // the frames must give null and not throw.
    TrackerFrames frames;
    frameSet.getTrackerFrames(frames);
    if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= frames.size()) return nullptr;
    const tracker::FrameImpl *frame = frames[static_cast<std::size_t>(cameraIndex)];
    return frame != nullptr ? frame->bitmap : nullptr;
}

std::shared_ptr<util::Bitmap> frameColorImage(const tracker::FrameSet &frameSet, int cameraIndex, TrackerFrames &frames) {
    if (auxiliaryMode(frameSet)) {
        const tracker::Image *image = auxiliaryImage(frameSet, cameraIndex);
        return image != nullptr ? image->getColorFrame() : nullptr;
    }
    const tracker::FrameImpl *frame = trackerFrame(frameSet, cameraIndex, frames);
    // Only tracker frames fall back to grey here; the auxiliary branch returns what getColorFrame
    // gives.
    return frame->colorBitmap != nullptr ? frame->colorBitmap : frame->bitmap;
}

bool frameHasDepth(const tracker::FrameSet &frameSet, TrackerFrames &frames) {
    // Asks the sources in the same order as frameDepth, so keep the two in step. A depth pair
    // counts by its presence alone.
    if (auxiliaryMode(frameSet)) return frameSet.images[0]->hasDepth();
    if (frameSet.hasSecondDepthPair() || frameSet.hasFirstDepthPair()) return true;
    return trackerFrame(frameSet, 0, frames)->depthFrame != nullptr;
}

} // namespace slam
} // namespace kelvaro
