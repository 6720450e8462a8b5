/*
 * Keeps a fixed set of image buffers of decreasing or increasing size and fills them by repeated
 * bilinear resampling. The factory validates the settings, the constructor fixes the level sizes,
 * and each compute call overwrites the contents from level 0 onwards. The buffers hold no
 * meaningful pixels until the first compute call, and references handed out by level() show the
 * new image after the next one.
 */
#include "tracker/slam_image_pyramid.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace slam {
namespace {

// More levels than any ORB set-up uses; the bound keeps a bad setting from
// allocating without limit.
constexpr unsigned MAX_LEVELS = 32;

class ImagePyramidImpl : public ImagePyramid {
public:
    // Each size is rounded from the full-size dimensions and not from the previous level, so
    // rounding errors do not add up. For 640x480 and a factor of 1.2 the levels are 640x480,
    // 533x400, 444x333 and so on.
    ImagePyramidImpl(int width, int height, unsigned levelCount, double scaleFactor) {
        double f = 1.0;
        for (unsigned i = 0; i < levelCount; ++i) {
            const int rows = static_cast<int>(height * f + 0.5);
            const int cols = static_cast<int>(width * f + 0.5);
            levels.emplace_back(rows, cols, CV_8UC1);
            f /= scaleFactor;
        }
    }

    void compute(const cv::Mat &image) override {
        // Reuses the buffer when size and type match, otherwise level 0 is reallocated while the
        // other levels keep their sizes. With no levels at() throws std::out_of_range.
        image.copyTo(levels.at(0));
        for (std::size_t i = 1; i < levels.size(); ++i) {
            const cv::Mat &previous = levels[i - 1];
            cv::Mat &current = levels[i];
            // A level shrunk to nothing stays empty.
            if (previous.empty() || current.rows == 0 || current.cols == 0) continue;
            // The target already has the requested size, so resize needs no new buffer when the
            // type matches.
            cv::resize(previous, current, cv::Size(current.cols, current.rows), 0, 0, cv::INTER_LINEAR);
        }
    }

    std::size_t size() const override { return levels.size(); }

    const cv::Mat &level(std::size_t i) const override { return levels.at(i); }

    cv::Mat pyramidImage() const override {
        // A deep copy, so that drawing the smaller levels does not alter level 0.
        cv::Mat result = levels.at(0).clone();
        for (std::size_t i = 1; i < levels.size(); ++i) {
            // Clipped, so that a level larger than level 0 (a scale factor
            // below 1) cannot reach outside the result.
            const int cols = std::min(levels[i].cols, result.cols);
            const int rows = std::min(levels[i].rows, result.rows);
            if (cols == 0 || rows == 0) continue;
            const cv::Rect area(0, 0, cols, rows);
            levels[i](area).copyTo(result(area));
        }
        return result;
    }

private:
    std::vector<cv::Mat> levels;
};

} // namespace

std::unique_ptr<ImagePyramid> ImagePyramid::build(int width, int height, const odometry::ParametersSlam &parameters) {
    const unsigned levelCount = parameters.orbPyramidLevels;
    const double scaleFactor = parameters.orbScaleFactor;
    if (width < 0 || height < 0) util::throwErrorf("Invalid ORB pyramid image size %dx%d", width, height);
    if (levelCount > MAX_LEVELS) util::throwErrorf("orbPyramidLevels must be at most %u", MAX_LEVELS);
    // The negated comparison also rejects NaN, and isfinite rejects infinity.
    if (!(scaleFactor > 0.0) || !std::isfinite(scaleFactor)) {
        util::throwError("orbScaleFactor must be a positive number");
    }
    // A factor below 1 grows the levels; their sizes must stay integers.
    const double growth = levelCount > 1 ? std::pow(1.0 / scaleFactor, levelCount - 1) : 1.0;
    // The largest level is the last one for factors below 1 and level 0 otherwise, hence the
    // maximum with 1. A factor of 0.5 with 8 levels gives a growth of 128, so a 640 pixel side
    // ends at 81920.
    if (std::max(width, height) * std::max(growth, 1.0) + 0.5 >= double(1 << 30)) {
        util::throwError("orbScaleFactor and orbPyramidLevels give too large pyramid levels");
    }
    return std::make_unique<ImagePyramidImpl>(width, height, levelCount, scaleFactor);
}

} // namespace slam
} // namespace kelvaro
