#ifndef KELVARO_TRACKER_FEATURE_DETECTOR_HPP
#define KELVARO_TRACKER_FEATURE_DETECTOR_HPP

#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/track.hpp"

namespace cv {
class Mat;
}

namespace kelvaro {
namespace odometry {
struct FrameVisualization;
struct ParametersTracker;
} // namespace odometry
namespace util {
class Bitmap;
}
namespace tracker {

class Image;

// Detects new corner features away from the existing tracks. One detector per
// camera image size; not shared between threads.
class FeatureDetector {
public:
    explicit FeatureDetector(const odometry::ParametersTracker &parameters) : parameters(&parameters) {}
    virtual ~FeatureDetector();

    // Replaces `points` with new corners of the image. Squares of half side
    // `maskRadius` around `existing` are excluded (no exclusion when the
    // radius is 0 or less). The image must have the size the detector was
    // built for. `visualization` may be null.
    virtual void detect(const util::Bitmap &image, std::vector<Feature::Point> &points,
        const std::vector<Feature::Point> &existing, int maskRadius,
        odometry::FrameVisualization *visualization) = 0;
    // The same on the pixel matrix of a CPU tracker image.
    virtual void detect(const Image &image, std::vector<Feature::Point> &points,
        const std::vector<Feature::Point> &existing, int maskRadius,
        odometry::FrameVisualization *visualization) = 0;
    // Whether detection runs on an accelerator; the detectors here run on
    // the CPU.
    virtual bool isAccelerated() const;
    // Detectors here have no debug picture: the output is left as it is.
    virtual void drawDebugImage(cv::Mat &out);

    // The detector named by `featureDetector` ("FAST" or "GFTT", exactly)
    // for images of width x height. `mask` (8-bit, that size; nonzero where
    // detection is allowed) may be null. cameraIndex selects the slot of the
    // visualisation's mask list. The block must outlive the detector.
    //
    // strongPassFactor > 1 (FAST with a fixed threshold only) makes a
    // detection with nothing masked look first for corners at that many
    // times the threshold, and for all corners only when those do not fill
    // the budget: the same corners in the same order, cheaper when a
    // textured image fills a small budget from its strongest corners alone.
    static std::unique_ptr<FeatureDetector> build(int width, int height,
        const odometry::ParametersTracker &parameters, const cv::Mat *mask, std::size_t cameraIndex,
        int strongPassFactor = 1);

protected:
    const odometry::ParametersTracker *parameters;
};

} // namespace tracker
} // namespace kelvaro

#endif
