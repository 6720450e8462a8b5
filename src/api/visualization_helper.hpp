#ifndef KELVARO_API_VISUALIZATION_HELPER_HPP
#define KELVARO_API_VISUALIZATION_HELPER_HPP

// Composes every incoming frame, stereo pair, RGB-D pair, depth image or
// frame set into one 8-bit colour picture with the rectangles (viewports)
// where each source image was placed, and keeps the shared "VIDEO" render
// target. Used from the thread that delivers frames; no lock of its own.

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/frame_visualization.hpp"

namespace kelvaro {
namespace odometry {
struct Parameters;
}
namespace util {
class Bitmap;
}
namespace api {

// The composed picture of one input and where each source image sits in it
// (`picture`, `viewports`); it travels with the frame set, where the
// tracker and the odometry add their drawings.
using FrameVisualizationRecord = odometry::FrameVisualization;

// One place of a frame set as the helper sees it.
struct VisualizationFrame {
    bool present = false;   // false: a missing frame
    cv::Mat image;          // the colour image when the frame has one, else its image; may be empty
    int width = 0;
    int height = 0;
    bool isDepth = false;   // the image is a depth map
    double depthScale = 1.0; // metres per raw depth unit
};

class VisualizationHelper {
public:
    virtual ~VisualizationHelper();
    // A bitmap referring to the "VIDEO" canvas without copying; the next
    // visualization call may overwrite it. Fails before the first frame.
    virtual std::shared_ptr<util::Bitmap> getVideoRenderTarget() = 0;
    virtual std::unique_ptr<FrameVisualizationRecord> visualizeFrame(const cv::Mat &image) = 0;
    // Placed by the stereo layout mode: 0 side by side, 1 second above first,
    // 2 second left of first, 3 first above second (mode taken modulo 4).
    virtual std::unique_ptr<FrameVisualizationRecord> visualizeStereoFrames(
        const cv::Mat &first, const cv::Mat &second) = 0;
    // One or more frames in a grid; none throws std::out_of_range.
    virtual std::unique_ptr<FrameVisualizationRecord> visualizeFrameSet(
        const std::vector<VisualizationFrame> &frames) = 0;
    // Colour and depth as a stereo pair; needs the depth-visualization switch.
    virtual std::unique_ptr<FrameVisualizationRecord> visualizeRgbd(
        const cv::Mat &colour, const cv::Mat &depth, double depthScale, bool aligned) = 0;
    // A blank canvas beside the depth image; with SLAM on, the stereo pair
    // (`left`, `right`, grey, either may be null) below them.
    virtual std::unique_ptr<FrameVisualizationRecord> visualizeDepth(const cv::Mat &depth, double depthScale,
        bool aligned, const cv::Mat *left, const cv::Mat *right) = 0;
};

// `parameters` must outlive the helper. Width and height are the helper's
// size (of the first frame, or 320 x 200 when made on request).
std::unique_ptr<VisualizationHelper> createVisualizationHelper(
    const odometry::Parameters &parameters, int width, int height);

} // namespace api
} // namespace kelvaro

#endif
