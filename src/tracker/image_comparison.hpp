#ifndef KELVARO_TRACKER_IMAGE_COMPARISON_HPP
#define KELVARO_TRACKER_IMAGE_COMPARISON_HPP

#include <vector>

namespace cv {
class Mat;
}

namespace kelvaro {
namespace tracker {

// Equal sizes and, with tolerance <= 0, identical elements; with a positive
// tolerance, a mean absolute difference per pixel (summed over channels)
// below the tolerance. Views of the same pixels are always equal.
bool matsAlmostEqual(const cv::Mat &a, const cv::Mat &b, double tolerance);

// Duplicate test of two interleaved pyramids (level, derivative, level, ...,
// coarsest derivative). False (duplicate) when the coarsest levels and then
// the full-resolution images are almost equal, or, with the texture check,
// when the newer coarsest derivative's mean |dx| + |dy| is below the texture
// threshold.
bool imagePyramidsDiffer(const std::vector<cv::Mat> &earlier, const std::vector<cv::Mat> &newer,
    double tolerance, double textureThreshold, bool textureCheck);

// Moves the target's mean and spread towards the reference's first channel by
// the given factor (0 keeps the target, 1 matches fully). 8-bit grey images.
void matchImageIntensity(const cv::Mat &reference, cv::Mat &target, double factor);

// The step behind matchImageIntensity with an explicit target mean and
// standard deviation. source and destination may be the same matrix.
void adjustImageIntensity(const cv::Mat &source, cv::Mat &destination, double targetMean,
    double targetStdDev, double factor);

// Rotates by quarter turns clockwise (negative turns go counter-clockwise);
// a multiple of four copies.
void rotateQuarterTurns(const cv::Mat &source, cv::Mat &destination, int turns);

} // namespace tracker
} // namespace kelvaro

#endif
