#ifndef KELVARO_SLAM_FRAME_SET_ACCESS_HPP
#define KELVARO_SLAM_FRAME_SET_ACCESS_HPP

// Images, depth and cameras of a frame set as the SLAM modules and the
// mapper read them. A frame set either carries its own tracker frames or, in
// auxiliary mode (its first auxiliary image set), auxiliary images that
// supply images and depth instead; these functions hide the difference.
//
// The functions that take a frame vector fill it with the frame set's tracker
// frames and index it: an index outside it (or a missing frame) throws
// "Kelvaro error: x:151131"; in auxiliary mode a camera index above 1 throws
// "Kelvaro error: x:151132".

#include <memory>
#include <vector>

namespace kelvaro {
namespace util {
class Bitmap;
}
namespace tracker {
class Camera;
class DepthFrame;
class FrameImpl;
class FrameSet;
} // namespace tracker
namespace slam {

using TrackerFrames = std::vector<tracker::FrameImpl *>;

// The grey image of a camera (null for a frame without one).
const util::Bitmap *frameImagePointer(const tracker::FrameSet &frameSet, int cameraIndex, TrackerFrames &frames);
// The tracker frame's camera, in both modes.
std::shared_ptr<const tracker::Camera> frameCamera(
    const tracker::FrameSet &frameSet, int cameraIndex, TrackerFrames &frames);
// The depth frame: the auxiliary image's, else that of the depth frame of the
// second (image, depth) pair, of the first pair, or of frame 0.
std::shared_ptr<tracker::DepthFrame> frameDepth(const tracker::FrameSet &frameSet, TrackerFrames &frames);
// Number of images: 1 or 2 in auxiliary mode, else the tracker frames.
int frameCount(const tracker::FrameSet &frameSet, TrackerFrames &frames);
// The grey image of camera 0 or 1, or null when there is none; a camera
// index above 1 throws in both modes.
const util::Bitmap *frameBitmap(const tracker::FrameSet &frameSet, int cameraIndex, TrackerFrames &frames);
// The grey image, or an empty pointer when there is none, also for an index
// outside the frames.
std::shared_ptr<util::Bitmap> frameImage(const tracker::FrameSet &frameSet, int cameraIndex);
// The colour image when there is one, else the grey image.
std::shared_ptr<util::Bitmap> frameColorImage(const tracker::FrameSet &frameSet, int cameraIndex, TrackerFrames &frames);
bool frameHasDepth(const tracker::FrameSet &frameSet, TrackerFrames &frames);

} // namespace slam
} // namespace kelvaro

#endif
