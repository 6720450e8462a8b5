// Frame inputs composed by the visualization helper, and the API
// implementation's side of it: the visualization flag, the helper made on
// first use and the public visualization request.

#include "api/input_visualization.hpp"

#include <opencv2/imgproc.hpp>

#include "api/internal_api_impl.hpp"
#include "kelvaro/bitmap.hpp"
#include "tracker/frame.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace api {
namespace {

// Size of the helper made on request before any frame made it.
constexpr int REQUESTED_HELPER_WIDTH = 320;
constexpr int REQUESTED_HELPER_HEIGHT = 200;

// An empty or multi-channel image comes back as the same cv::Mat, sharing its pixels; only a
// one-channel image gets a new buffer. The empty case has to leave early because cvtColor throws
// on an empty source.
cv::Mat inColour(const cv::Mat &image) {
    if (image.empty() || image.channels() != 1) return image;
    cv::Mat colour;
    cv::cvtColor(image, colour, cv::COLOR_GRAY2RGB);
    return colour;
}

void attach(tracker::FrameSet &frameSet, std::unique_ptr<FrameVisualizationRecord> record) {
    frameSet.visualization = std::move(record);
}

} // namespace

void visualizeMono(VisualizationHelper &helper, tracker::FrameSet &frameSet, const cv::Mat &image) {
    attach(frameSet, helper.visualizeFrame(inColour(image)));
}

void visualizeStereo(
    VisualizationHelper &helper, tracker::FrameSet &frameSet, const cv::Mat &first, const cv::Mat &second) {
    attach(frameSet, helper.visualizeStereoFrames(inColour(first), inColour(second)));
}

// Only the colour image goes through inColour. The depth map has one channel too, but its values
// belong with depthScale, so it is passed on unchanged.
void visualizeRgbd(VisualizationHelper &helper, tracker::FrameSet &frameSet, const cv::Mat &colour,
    const cv::Mat &depth, double depthScale, bool aligned) {
    attach(frameSet, helper.visualizeRgbd(inColour(colour), depth, depthScale, aligned));
}

// The optional images go on as the pointers given, null included, so a grey one reaches the helper
// with its single channel.
void visualizeDepth(VisualizationHelper &helper, tracker::FrameSet &frameSet, const cv::Mat &depth,
    double depthScale, bool aligned, const cv::Mat *first, const cv::Mat *second) {
    attach(frameSet, helper.visualizeDepth(depth, depthScale, aligned, first, second));
}

// Gives one place per frame, so that place i describes frame i. A null frame or one without data
// keeps a default place instead of being dropped: three frames with the middle one absent still
// give three places.
std::vector<VisualizationFrame> visualizationFrames(const tracker::FrameSet &frameSet) {
    std::vector<VisualizationFrame> places;
    places.reserve(frameSet.frames.size());
    for (const std::unique_ptr<tracker::FrameImpl> &frame : frameSet.frames) {
        VisualizationFrame place;
        if (frame && frame->hasData) {
            place.present = true;
            // Both bitmaps may be missing, as the test below allows; the image then stays empty.
            const std::shared_ptr<util::Bitmap> &source = frame->colorBitmap ? frame->colorBitmap : frame->bitmap;
            if (source) place.image = source->asMat();
            // Each dimension falls back to the image's only when the frame reports none: a
            // reported width of 0 with a 640-pixel-wide bitmap gives 640, and with no bitmap it
            // stays 0.
            place.width = frame->getWidth() > 0 ? frame->getWidth() : place.image.cols;
            place.height = frame->getHeight() > 0 ? frame->getHeight() : place.image.rows;
            place.isDepth = frame->isDepthMap;
            place.depthScale = frame->depthScale;
        }
        places.push_back(place);
    }
    return places;
}

void visualizeFrames(VisualizationHelper &helper, tracker::FrameSet &frameSet) {
    attach(frameSet, helper.visualizeFrameSet(visualizationFrames(frameSet)));
}

// The size counts only in the call that makes the helper. If a 640 x 480 frame came first, a later
// 1280 x 720 frame gets the same helper.
VisualizationHelper &InternalAPIImplementation::ensureVisualizationHelper(int width, int height) {
    if (!visualizationHelper) visualizationHelper = createVisualizationHelper(parameters, width, height);
    return *visualizationHelper;
}

// Makes the helper even while visualization is off. Called before the first frame, it also fixes
// the size that later frames find.
VisualizationHelper &InternalAPIImplementation::getVisualizationHelper() {
    return ensureVisualizationHelper(REQUESTED_HELPER_WIDTH, REQUESTED_HELPER_HEIGHT);
}

// A plain bool read at the start of each visualize...Input method, so it must not change while
// another thread hands in frames. Switching it off keeps the helper.
void InternalAPIImplementation::setVisualizationEnabled(bool enabled) { visualizationEnabled = enabled; }

// Refuses every type. Nothing is returned after throwError, so that call must not come back.
std::shared_ptr<const Bitmap> InternalAPIImplementation::getVisualization(const std::string &type) {
    util::throwError("Unsupported visualization type: " + type + ".");
}

// The flag is tested before the helper is asked for, so an input never creates one while
// visualization is off.
void InternalAPIImplementation::visualizeMonoInput(tracker::FrameSet &frameSet, const cv::Mat &colour) {
    if (!visualizationEnabled) return;
    visualizeMono(ensureVisualizationHelper(colour.cols, colour.rows), frameSet, colour);
}

void InternalAPIImplementation::visualizeStereoInput(
    tracker::FrameSet &frameSet, const cv::Mat &left, const cv::Mat &right) {
    if (!visualizationEnabled) return;
    visualizeStereo(ensureVisualizationHelper(left.cols, left.rows), frameSet, left, right);
}

// The helper takes its size from the colour image; a depth map of another size has no influence on
// it.
void InternalAPIImplementation::visualizeRgbdInput(
    tracker::FrameSet &frameSet, const cv::Mat &colour, const cv::Mat &depth, double depthScale, bool aligned) {
    if (!visualizationEnabled) return;
    visualizeRgbd(ensureVisualizationHelper(colour.cols, colour.rows), frameSet, colour, depth, depthScale, aligned);
}

// The size comes as arguments because depth may be empty and both images null, which leaves no
// picture to read it from.
void InternalAPIImplementation::visualizeFeatureInput(tracker::FrameSet &frameSet, int width, int height,
    const cv::Mat &depth, double depthScale, bool aligned, const cv::Mat *first, const cv::Mat *second) {
    if (!visualizationEnabled) return;
    visualizeDepth(ensureVisualizationHelper(width, height), frameSet, depth, depthScale, aligned, first, second);
}

// Passes 0 x 0 because the frames of a set may differ in size; it matters only if no helper exists
// yet.
void InternalAPIImplementation::visualizeFrameSetInput(tracker::FrameSet &frameSet) {
    if (!visualizationEnabled) return;
    visualizeFrames(ensureVisualizationHelper(0, 0), frameSet);
}

} // namespace api
} // namespace kelvaro
