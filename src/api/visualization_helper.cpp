/*
 * Composes the pictures on which tracking output is drawn, one layout per kind of input: a single
 * image, a stereo pair, a frame set, colour with depth, and depth with optional stereo. Each
 * visualize call returns a record holding the picture and the viewports, the rectangles that say
 * where each input lies in it. The calls also set up canvas[0], the video render target, which is
 * why that target can be fetched only after a first visualize call. The canvases are members
 * reused between calls, so one call can see what an earlier one left.
 */
#include "api/visualization_helper.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"
#include "util/geometry.hpp"

namespace kelvaro {
namespace api {

VisualizationHelper::~VisualizationHelper() = default;

namespace {

// A raw depth value whose scaled depth is 4 m maps to 255; beyond saturates.
constexpr double GREY_PER_METRE = 63.75;

// Scaling and conversion happen in one step with saturation. With a depthScale of 0.001, raw 1000
// gives 63.75, rounded to 64, and raw 4000 or more gives 255.
void depthToGrey(const cv::Mat &depth, double depthScale, cv::Mat &grey) {
    depth.convertTo(grey, CV_8U, GREY_PER_METRE * depthScale, 0);
}

// 3-channel 8-bit copy of an image of 1, 3 or 4 channels.
void toColour(const cv::Mat &image, cv::Mat &colour) {
    cv::Mat eightBit;
    if (image.depth() != CV_8U) {
        // Converts without a scale factor, so a 16-bit value of 300 becomes 255.
        image.convertTo(eightBit, CV_8U);
    } else {
        // Shares the pixels of the input; the conversions below write to `colour`.
        eightBit = image;
    }
    switch (eightBit.channels()) {
    case 1: cv::cvtColor(eightBit, colour, cv::COLOR_GRAY2BGR); break;
    // A 4-channel image copied unchanged into a 3-channel canvas would leave
    // the canvas untouched; drop the alpha instead.
    case 4: cv::cvtColor(eightBit, colour, cv::COLOR_BGRA2BGR); break;
    default: eightBit.copyTo(colour); break;
    }
}

// 4-channel 8-bit copy of an image of 1, 3 or 4 channels.
void toColourWithAlpha(const cv::Mat &image, cv::Mat &out) {
    switch (image.channels()) {
    case 1: cv::cvtColor(image, out, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(image, out, cv::COLOR_BGR2BGRA); break;
    default: image.copyTo(out); break;
    }
}

// Copies the part of `source` that fits into `target` at (x, y).
void pasteClipped(const cv::Mat &source, cv::Mat &target, int x, int y, int width, int height) {
    // Limited by the source, the cell and the space left in the target. A 640 wide source pasted
    // at x = 1000 into a 1280 wide target is cut to 280 columns.
    const int w = std::min({source.cols, width, target.cols - x});
    const int h = std::min({source.rows, height, target.rows - y});
    // Nothing is left to copy, for instance when x is at or past the right edge.
    if (w <= 0 || h <= 0) return;
    source(cv::Rect(0, 0, w, h)).copyTo(target(cv::Rect(x, y, w, h)));
}

// (Re)creates a zeroed canvas of the given size and type.
void zeroedCanvas(cv::Mat &canvas, int rows, int cols, int type) {
    if (canvas.empty() || canvas.rows != rows || canvas.cols != cols || canvas.type() != type) {
        canvas.create(rows, cols, type);
    }
    // Cleared on reuse too, or a smaller image would leave the edges of the previous one in the
    // padding.
    canvas.setTo(cv::Scalar::all(0));
}

// The cells of a frame set's picture. Up to 9 frames in the fixed layout
// (the third frame below the first, the fifth beside the second); a larger
// rig, which the frame-set input accepts as well, fills a near-square grid
// row by row.
struct FrameSetGrid {
    explicit FrameSetGrid(int n) : n(n) {
        static const int COLUMNS[10] = {0, 1, 2, 2, 2, 3, 3, 3, 3, 3};
        static const int ROWS[10] = {0, 1, 1, 2, 2, 2, 2, 3, 3, 3};
        if (n <= 9) {
            columns = COLUMNS[n];
            rows = ROWS[n];
            return;
        }
        // For 10 frames this gives 4 columns, and (10 + 3) / 4 = 3 rows, rounded up so that the
        // last, partly filled row counts.
        columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
        rows = (n + columns - 1) / columns;
    }
    // Needs 0 <= i < n, as the tables are read unchecked. Frame 4 of 5 lies in column 2, row 0;
    // frame 9 of 10 in column 1, row 2.
    int column(int i) const {
        static const int CELL_COLUMN[9] = {0, 1, 0, 1, 2, 2, 0, 1, 2};
        return n <= 9 ? CELL_COLUMN[i] : i % columns;
    }
    int row(int i) const {
        static const int CELL_ROW[9] = {0, 0, 1, 1, 0, 1, 2, 2, 2};
        return n <= 9 ? CELL_ROW[i] : i / columns;
    }

    const int n;
    int columns = 0;
    int rows = 0;
};

class VisualizationHelperImplementation : public VisualizationHelper {
public:
    VisualizationHelperImplementation(const odometry::Parameters &parameters, int width, int height)
        : parameters(parameters), width(width), height(height) {
        if (width < 0 || height < 0) util::throwErrorf("Invalid visualization size %dx%d.", width, height);
    }

    std::shared_ptr<util::Bitmap> getVideoRenderTarget() override {
        // The canvas takes its size from the input, so there is nothing to draw into before the
        // first visualize call.
        if (canvas[0].empty()) {
            util::throwError(
                "The VIDEO visualization render target must not be created before first output from VIO API.");
        }
        return util::Bitmap::createReference(canvas[0]);
    }

    std::unique_ptr<FrameVisualizationRecord> visualizeFrame(const cv::Mat &image) override {
        if (canvas[0].empty()) canvas[0] = cv::Mat::zeros(image.rows, image.cols, CV_8UC4);
        auto record = std::make_unique<FrameVisualizationRecord>();
        // A copy of its own, so the record stays unchanged if the caller reuses the image buffer.
        record->picture = image.clone();
        record->viewports = {cv::Rect(0, 0, width, height)};
        return record;
    }

    std::unique_ptr<FrameVisualizationRecord> visualizeStereoFrames(
        const cv::Mat &firstInput, const cv::Mat &secondInput) override {
        // The result is written to canvas[0]; the copies keep the inputs apart from it even if one
        // shares its pixels.
        const cv::Mat first = firstInput.clone();
        const cv::Mat second = secondInput.clone();
        auto record = std::make_unique<FrameVisualizationRecord>();
        const cv::Rect origin(0, 0, width, height), right(width, 0, width, height), below(0, height, width, height);
        // Wraps the setting into 0 to 3, so 5 acts as 1. In every layout viewports[0] belongs to
        // the first image and viewports[1] to the second; only the rectangles change. Joining
        // needs equal types, and equal heights side by side or equal widths when stacked.
        switch (util::positiveModulo(parameters.odometry.visualizationLayout, 4)) {
        case 0:
            cv::hconcat(first, second, canvas[0]);
            record->viewports = {origin, right};
            break;
        case 1:
            cv::vconcat(second, first, canvas[0]);
            record->viewports = {below, origin};
            break;
        case 2:
            cv::hconcat(second, first, canvas[0]);
            record->viewports = {right, origin};
            break;
        default:
            cv::vconcat(first, second, canvas[0]);
            record->viewports = {origin, below};
            break;
        }
        record->picture = canvas[0].clone();
        return record;
    }

    std::unique_ptr<FrameVisualizationRecord> visualizeFrameSet(const std::vector<VisualizationFrame> &frames) override {
        const int n = static_cast<int>(frames.size());
        if (n < 1) throw std::out_of_range("Frame set visualization needs at least 1 frame.");
        // All cells take the largest width and height among the frames present. Three frames with
        // a largest size of 640x480 use a 2x2 grid, so a 1280x960 picture, with the third at (0,
        // 480).
        int wmax = 0, hmax = 0;
        for (const VisualizationFrame &f : frames) {
            if (!f.present) continue;
            wmax = std::max(wmax, f.width);
            hmax = std::max(hmax, f.height);
        }
        const FrameSetGrid grid(n);
        auto record = std::make_unique<FrameVisualizationRecord>();
        record->picture = cv::Mat::zeros(grid.rows * hmax, grid.columns * wmax, CV_8UC3);
        cv::Mat colour, grey;
        for (int i = 0; i < n; ++i) {
            const VisualizationFrame &f = frames[static_cast<std::size_t>(i)];
            const int x = grid.column(i) * wmax, y = grid.row(i) * hmax;
            if (!f.present) {
                // An absent frame still gets a viewport of a whole cell, so viewports[i] keeps
                // belonging to frames[i].
                record->viewports.emplace_back(x, y, wmax, hmax);
                continue;
            }
            if (!f.image.empty()) {
                if (f.isDepth) {
                    depthToGrey(f.image, f.depthScale, grey);
                    toColour(grey, colour);
                } else {
                    toColour(f.image, colour);
                }
                pasteClipped(colour, record->picture, x, y, f.width, f.height);
            }
            record->viewports.emplace_back(x, y, f.width, f.height);
        }
        // Shares pixels with the record: drawing into one shows in the other, unlike in the stereo
        // layout, where the record gets a clone.
        canvas[0] = record->picture;
        return record;
    }

    std::unique_ptr<FrameVisualizationRecord> visualizeRgbd(
        const cv::Mat &colour, const cv::Mat &depth, double depthScale, bool aligned) override {
        KELVARO_ASSERT(parameters.tracker.displayDepthImage, 8124);
        KELVARO_ASSERT(!colour.empty(), 8125);
        KELVARO_ASSERT(!depth.empty(), 8126);
        cv::Mat colourSource;
        // Equal sizes need no padding. Otherwise both images go into the top left corner of
        // canvases as large as the larger extent in each direction, because joining them later
        // needs matching sizes: 1920x1080 colour and 640x480 depth both become 1920x1080.
        if (aligned && colour.size() == depth.size()) {
            depthToGrey(depth, depthScale, canvas[1]);
            colourSource = colour;
        } else {
            const int rows = std::max(colour.rows, depth.rows);
            const int cols = std::max(colour.cols, depth.cols);
            zeroedCanvas(canvas[1], rows, cols, CV_8UC1);
            zeroedCanvas(canvas[3], rows, cols, CV_8UC3);
            cv::Mat grey, colour3;
            depthToGrey(depth, depthScale, grey);
            grey.copyTo(canvas[1](cv::Rect(0, 0, grey.cols, grey.rows)));
            toColour(colour, colour3);
            colour3.copyTo(canvas[3](cv::Rect(0, 0, colour3.cols, colour3.rows)));
            colourSource = canvas[3];
        }
        // Both halves become 4-channel, since they can only be joined with the same type.
        toColourWithAlpha(colourSource, canvas[2]);
        cv::cvtColor(canvas[1], canvas[4], cv::COLOR_GRAY2BGRA);
        auto record = visualizeStereoFrames(canvas[2], canvas[4]);
        // Emptied rather than removed, so the record still has two viewports.
        if (aligned) record->viewports[1] = cv::Rect(0, 0, 0, 0);
        return record;
    }

    std::unique_ptr<FrameVisualizationRecord> visualizeDepth(
        const cv::Mat &depth, double depthScale, bool aligned, const cv::Mat *left, const cv::Mat *right) override {
        if (canvas[5].empty()) canvas[5] = cv::Mat::zeros(height, width, CV_8UC3);
        auto record = std::make_unique<FrameVisualizationRecord>();
        if (!depth.empty()) {
            if (aligned && depth.cols == width && depth.rows == height) {
                depthToGrey(depth, depthScale, canvas[1]);
            } else {
                // Without alignment the depth image is cropped to the view from its top left
                // corner, or padded with zeros if it is smaller.
                const int w = std::min(depth.cols, width), h = std::min(depth.rows, height);
                // The canvas is empty only until its first use, which keeps the warning from
                // repeating on each frame.
                if (canvas[1].empty() && (depth.cols > width || depth.rows > height)) {
                    util::warn("NOTE: depth image is cropped in visualization");
                }
                zeroedCanvas(canvas[1], height, width, CV_8UC1);
                cv::Mat grey;
                depthToGrey(depth(cv::Rect(0, 0, w, h)), depthScale, grey);
                grey.copyTo(canvas[1](cv::Rect(0, 0, w, h)));
            }
        }
        if (!depth.empty() && parameters.tracker.displayDepthImage) {
            cv::cvtColor(canvas[1], canvas[2], cv::COLOR_GRAY2BGR);
            record->viewports = {cv::Rect(0, 0, width, height), cv::Rect(width, 0, width, height)};
            if (!parameters.slam.useSlam) {
                cv::hconcat(canvas[5], canvas[2], canvas[0]);
            } else {
                // With SLAM the picture has two rows: the blank canvas and depth above, the stereo
                // pair below. A 640x480 view gives 1280x960 and four viewports.
                cv::hconcat(canvas[5], canvas[2], canvas[7]);
                record->viewports.emplace_back(0, height, width, height);
                record->viewports.emplace_back(width, height, width, height);
                // Starts black at the width of the upper row, as stacking requires. Without a
                // stereo pair in this call, the last one drawn stays visible.
                if (canvas[6].empty()) canvas[6] = cv::Mat::zeros(height, 2 * width, CV_8UC3);
                if (left && right) {
                    cv::hconcat(*left, *right, canvas[8]);
                    toColour(canvas[8], canvas[6]);
                }
                cv::vconcat(canvas[7], canvas[6], canvas[0]);
            }
            record->picture = canvas[0].clone();
            return record;
        }
        // Reached with no depth image or with its display turned off; the picture is then the
        // blank canvas or the grey depth alone, in a single viewport.
        if (depth.empty()) {
            record->picture = canvas[5];
        } else {
            cv::cvtColor(canvas[1], record->picture, cv::COLOR_GRAY2BGR);
        }
        canvas[0] = canvas[5];
        record->viewports = {cv::Rect(0, 0, width, height)};
        return record;
    }

private:
    // Held by reference, so the parameters must outlive the helper. They are read during each
    // call.
    const odometry::Parameters &parameters;
    const int width;
    const int height;
    // 0 the "VIDEO" render target, 1 the 8-bit depth canvas, 2 the colour
    // working picture, 3 the padded colour canvas of RGB-D input, 4 the depth
    // picture of RGB-D input, 5 the blank canvas, 6 the stereo canvas, 7 the
    // upper row of the depth layout, 8 the joined stereo pair.
    cv::Mat canvas[9];
};

} // namespace

// Throws for a negative width or height; zero is accepted.
std::unique_ptr<VisualizationHelper> createVisualizationHelper(
    const odometry::Parameters &parameters, int width, int height) {
    return std::make_unique<VisualizationHelperImplementation>(parameters, width, height);
}

} // namespace api
} // namespace kelvaro
