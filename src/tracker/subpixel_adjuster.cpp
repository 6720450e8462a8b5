#include "tracker/subpixel_adjuster.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"

namespace kelvaro {
namespace tracker {
namespace {

static_assert(sizeof(Feature::Point) == 2 * sizeof(float), "points are viewed as OpenCV two-float elements");

class SubPixelAdjusterImplementation : public SubPixelAdjuster {
public:
    explicit SubPixelAdjusterImplementation(const odometry::ParametersTracker &parameters) : parameters(parameters) {}

    void adjust(const cv::Mat &input, std::vector<Feature::Point> &points) override {
        if (points.empty()) return;
        // The refinement works on one channel; colour frames are refined on
        // their grey version instead of failing inside OpenCV.
        const cv::Mat *imagePointer = &input;
        if (input.channels() == 3 || input.channels() == 4) {
            cv::cvtColor(input, gray, input.channels() == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY);
            imagePointer = &gray;
        }
        const cv::Mat &image = *imagePointer;
        backup = points;
        // Refine the caller's points in place through a matrix header.
        cv::Mat corners(static_cast<int>(points.size()), 1, CV_32FC2, points.data());
        const int window = parameters.subPixelWindow;
        cv::cornerSubPix(image, corners, cv::Size(window, window), cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, parameters.subPixelIterations,
                parameters.subPixelEpsilon));
        // A corner refined out of the image (or to a non-finite position)
        // keeps its detected position.
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Feature::Point &p = points[i];
            if (!(p.x >= 0 && p.x < image.cols && p.y >= 0 && p.y < image.rows)) points[i] = backup[i];
        }
    }

private:
    const odometry::ParametersTracker &parameters;
    std::vector<Feature::Point> backup;
    cv::Mat gray;
};

} // namespace

SubPixelAdjuster::~SubPixelAdjuster() = default;

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::build(const odometry::ParametersTracker &parameters) {
    return std::make_unique<SubPixelAdjusterImplementation>(parameters);
}

} // namespace tracker
} // namespace kelvaro
