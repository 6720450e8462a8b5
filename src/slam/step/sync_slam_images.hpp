#ifndef KELVARO_SLAM_SYNC_SLAM_IMAGES_HPP
#define KELVARO_SLAM_SYNC_SLAM_IMAGES_HPP

// The SLAM step's debug images, drawn on a colour copy of camera 0's image
// of the step (the input is never written): how local-map tracking placed
// the newest keyframe, and the camera motion its keyframe record holds.
// Drawn only when a debug sink asks for the channel.
//
// Threads: the SLAM step's.

#include <cstdint>
#include <functional>

namespace cv {
class Mat;
}

namespace kelvaro {
namespace slam {

class DebugPublisher;
class Map;
class PoseOptimizer;
struct KeyFrame;
enum class DebugImageChannel : int;

// Camera 0's observations of the keyframe: map points that count for
// tracking (seen from another keyframe, with descriptors) as green circles
// joined to where the refined pose projects them; points only this keyframe
// sees as small blue dots; map points whose observation the pose optimiser
// removed as red crosses where the refined pose projects them; and a line
// of text with the number tracked and the number needed.
cv::Mat drawLocalMapTracking(const Map &map, const KeyFrame &keyFrame, const PoseOptimizer &poseOptimizer,
    const cv::Mat &image, std::uint32_t neededPoints);

// The keyframe's motion record: from each of camera 0's observations, an
// arrow to where the recorded velocity and angular velocity carry the point
// in `kMotionArrowSeconds`; with rolling-shutter correction, a line along
// the row at which the keyframe time applies. Without a record, a copy.
cv::Mat drawKeyFrameMotion(const Map &map, const KeyFrame &keyFrame, const cv::Mat &image);
constexpr double kMotionArrowSeconds = 0.1;

// Publishes draw()'s image on the channel when a sink is connected, the
// image is not empty and the sink wants the channel (asked first, so an
// unwanted channel costs no drawing).
void publishStepImage(DebugPublisher *publisher, DebugImageChannel channel, const cv::Mat &image,
    const std::function<cv::Mat()> &draw);

} // namespace slam
} // namespace kelvaro

#endif
