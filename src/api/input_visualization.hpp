#ifndef KELVARO_API_INPUT_VISUALIZATION_HPP
#define KELVARO_API_INPUT_VISUALIZATION_HPP

// One composition per kind of frame input: the visualization helper places
// the input's images and the record it returns becomes the frame set's
// visualisation record (replacing an earlier one), which the tracker and the
// odometry draw on later. Frame-input thread only.

#include <vector>

#include <opencv2/core/mat.hpp>

#include "api/visualization_helper.hpp"

namespace kelvaro {
namespace tracker {
class FrameSet;
}
namespace api {

// 8-bit images with 1, 3 or 4 channels; grey is expanded to three channels
// so that every picture is in colour.
void visualizeMono(VisualizationHelper &helper, tracker::FrameSet &frameSet, const cv::Mat &image);
void visualizeStereo(VisualizationHelper &helper, tracker::FrameSet &frameSet, const cv::Mat &first,
    const cv::Mat &second);
void visualizeRgbd(VisualizationHelper &helper, tracker::FrameSet &frameSet, const cv::Mat &colour,
    const cv::Mat &depth, double depthScale, bool aligned);
// `depth` may be empty; `first` and `second` may be null.
void visualizeDepth(VisualizationHelper &helper, tracker::FrameSet &frameSet, const cv::Mat &depth,
    double depthScale, bool aligned, const cv::Mat *first, const cv::Mat *second);
// Every frame of the frame set in order, its colour image where it keeps
// one; 1 to 9 frames (std::out_of_range otherwise).
void visualizeFrames(VisualizationHelper &helper, tracker::FrameSet &frameSet);

// The places of a frame set as the helper's grid takes them.
std::vector<VisualizationFrame> visualizationFrames(const tracker::FrameSet &frameSet);

} // namespace api
} // namespace kelvaro

#endif
