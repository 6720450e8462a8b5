#include "tracker/image_comparison.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

bool matsAlmostEqual(const cv::Mat &a, const cv::Mat &b, double tolerance) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    if (a.data == b.data) return true;
    // Element-wise comparison needs one element type; different types are
    // different images.
    if (a.type() != b.type()) return false;
    if (tolerance <= 0) {
        cv::Mat differs;
        cv::compare(a, b, differs, cv::CMP_NE);
        return cv::sum(differs) == cv::Scalar::all(0);
    }
    // Sum of |a - b| over all elements (no saturation of unsigned
    // subtraction), against the per-pixel tolerance times the pixel count.
    return static_cast<double>(a.rows) * b.cols * tolerance > cv::norm(a, b, cv::NORM_L1);
}

bool imagePyramidsDiffer(const std::vector<cv::Mat> &earlier, const std::vector<cv::Mat> &newer, double tolerance,
    double textureThreshold, bool textureCheck) {
    // Every pyramid holds at least one level image and its derivative.
    KELVARO_ASSERT(earlier.size() >= 2 && newer.size() >= 2, 31531);
    const cv::Mat &earlierCoarsest = earlier[earlier.size() - 2];
    const cv::Mat &newerCoarsest = newer[newer.size() - 2];
    // The small coarse level first: most different frames fail there cheaply.
    if (matsAlmostEqual(earlierCoarsest, newerCoarsest, tolerance) && matsAlmostEqual(earlier[0], newer[0], tolerance)) {
        return false;
    }
    if (textureCheck) {
        // Mean over pixels of |dx| + |dy| of the coarsest derivative image.
        const cv::Mat &derivative = newer.back();
        const double meanGradient = cv::norm(derivative, cv::NORM_L1) / static_cast<double>(derivative.total());
        if (meanGradient < textureThreshold) return false;
    }
    return true;
}

void adjustImageIntensity(const cv::Mat &source, cv::Mat &destination, double targetMean, double targetStdDev,
    double factor) {
    KELVARO_ASSERT(source.type() == CV_8UC1, 31532);
    if (source.empty()) {
        destination.create(source.rows, source.cols, source.type());
        return;
    }
    cv::Scalar mean, stdDev;
    cv::meanStdDev(source, mean, stdDev);
    const double sigma = stdDev[0];
    const double mu = cv::sum(source)[0] / (static_cast<double>(source.rows) * source.cols);
    // scale = (sigma + x (s - sigma)) / sigma; a uniform image has no spread
    // to scale, so it is only shifted.
    const double scale = sigma > 0 ? (sigma + factor * (targetStdDev - sigma)) / sigma : 1.0;
    const double g = mu * scale;
    const double offset = g + factor * (targetMean - g);
    // The map depends on the value only: one table for all pixels.
    cv::Mat table(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) {
        const double mapped = std::round(v * scale + offset - g);
        table.at<std::uint8_t>(v) = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, mapped)));
    }
    cv::LUT(source, table, destination);
}

void matchImageIntensity(const cv::Mat &reference, cv::Mat &target, double factor) {
    cv::Scalar mean, stdDev;
    cv::meanStdDev(reference, mean, stdDev);
    adjustImageIntensity(target, target, mean[0], stdDev[0], factor);
}

void rotateQuarterTurns(const cv::Mat &source, cv::Mat &destination, int turns) {
    const int k = ((turns % 4) + 4) % 4;
    if (k == 0) {
        if (&source != &destination) source.copyTo(destination);
        return;
    }
    const int code = k == 1 ? cv::ROTATE_90_CLOCKWISE : (k == 2 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
    // Rotating into the source's own pixels would overwrite them while they
    // are read.
    const bool aliased = &source == &destination || (source.data != nullptr && source.data == destination.data);
    if (!aliased) {
        cv::rotate(source, destination, code);
        return;
    }
    cv::Mat rotated;
    cv::rotate(source, rotated, code);
    rotated.copyTo(destination);
}

} // namespace tracker
} // namespace kelvaro
