#include "tracker/feature_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "odometry/frame_visualization.hpp"
#include "parameters/parameters.hpp"
#include "tracker/dynamic_threshold.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

FeatureDetector::~FeatureDetector() = default;

void FeatureDetector::drawDebugImage(cv::Mat &) {}
bool FeatureDetector::isAccelerated() const { return false; }

namespace {

// Masks the neighbourhood of existing tracks, then detects on what is left.
class MaskedFeatureDetector : public FeatureDetector {
public:
    MaskedFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters,
        const cv::Mat *mask, std::size_t cameraIndex)
        : FeatureDetector(parameters), cameraIndex(cameraIndex),
          exportMask(parameters.displayFeatureDetectionMask) {
        if (width <= 0 || height <= 0) {
            util::throwErrorf("Feature detector needs a positive image size, got %d x %d", width, height);
        }
        if (mask) {
            if (mask->cols != width || mask->rows != height || mask->type() != CV_8UC1) {
                util::throwErrorf("Feature detector mask must be 8-bit %d x %d", width, height);
            }
            mask->copyTo(baseMask);
        } else {
            baseMask = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
        }
        baseMask.copyTo(workingMask);
    }

    void detect(const util::Bitmap &image, std::vector<Feature::Point> &points,
        const std::vector<Feature::Point> &existing, int maskRadius,
        odometry::FrameVisualization *visualization) override {
        detectOnMatrix(image.asMat(), points, existing, maskRadius, visualization);
    }

    void detect(const Image &image, std::vector<Feature::Point> &points,
        const std::vector<Feature::Point> &existing, int maskRadius,
        odometry::FrameVisualization *visualization) override {
        const auto *cpuImage = dynamic_cast<const CpuImage *>(&image);
        if (!cpuImage) util::throwError("Feature detection needs an image with pixels in memory");
        detectOnMatrix(cpuImage->getMat(), points, existing, maskRadius, visualization);
    }

protected:
    virtual void detectImpl(const cv::Mat &image, std::vector<Feature::Point> &points,
        odometry::FrameVisualization *visualization) {
        startDetection(points, visualization);
        detector->detect(image, keyPoints, workingMask);
        points.reserve(keyPoints.size());
        for (const cv::KeyPoint &k : keyPoints) points.push_back({k.pt.x, k.pt.y});
    }

    void startDetection(std::vector<Feature::Point> &points, odometry::FrameVisualization *visualization) {
        keyPoints.clear();
        points.clear();
        if (visualization && exportMask) workingMask.copyTo(visualization->detectionMasks.at(cameraIndex));
    }

    int maskRadius = 0;
    cv::Mat workingMask;
    cv::Mat baseMask;
    cv::Ptr<cv::Feature2D> detector;
    std::size_t cameraIndex;
    bool exportMask;
    std::vector<cv::KeyPoint> keyPoints;

private:
    void detectOnMatrix(const cv::Mat &image, std::vector<Feature::Point> &points,
        const std::vector<Feature::Point> &existing, int radius, odometry::FrameVisualization *visualization) {
        // The working mask only fits images of the construction size.
        if (image.cols != baseMask.cols || image.rows != baseMask.rows) {
            util::throwErrorf("Feature detector built for %d x %d images got %d x %d", baseMask.cols,
                baseMask.rows, image.cols, image.rows);
        }
        maskRadius = radius;
        baseMask.copyTo(workingMask);
        if (radius > 0) maskExisting(existing, radius);
        detectImpl(image, points, visualization);
    }

    // Zeroes rows [y - r, y + r) and columns [x - r, x + r) around every
    // existing point strictly inside the mask, clipped to [0, size - 1).
    void maskExisting(const std::vector<Feature::Point> &existing, int radius) {
        const int rows = workingMask.rows;
        const int columns = workingMask.cols;
        const std::int64_t r = radius;
        for (const Feature::Point &p : existing) {
            if (!(0 < p.x && p.x < static_cast<float>(columns) && 0 < p.y && p.y < static_cast<float>(rows))) {
                continue;
            }
            const std::int64_t xi = static_cast<std::int64_t>(p.x);
            const std::int64_t yi = static_cast<std::int64_t>(p.y);
            const int row0 = static_cast<int>(std::max<std::int64_t>(yi - r, 0));
            const int row1 = static_cast<int>(std::min<std::int64_t>(yi + r, rows - 1));
            const int column0 = static_cast<int>(std::max<std::int64_t>(xi - r, 0));
            const int column1 = static_cast<int>(std::min<std::int64_t>(xi + r, columns - 1));
            if (row0 >= row1 || column0 >= column1) continue;
            workingMask(cv::Range(row0, row1), cv::Range(column0, column1)).setTo(0);
        }
    }
};

// FAST corners, strongest first, thinned to the mask radius and the budget.
class CustomFastFeatureDetector : public MaskedFeatureDetector {
public:
    CustomFastFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters,
        const cv::Mat *mask, std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
        if (parameters.adaptiveFastThreshold) dynamicThreshold = DynamicThreshold::buildForFast(parameters);
        fast = cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16);
        fast->setThreshold(parameters.fastThreshold);
        fast->setNonmaxSuppression(true);
    }

protected:
    void detectImpl(const cv::Mat &image, std::vector<Feature::Point> &points,
        odometry::FrameVisualization *visualization) override {
        startDetection(points, visualization);
        fast->detect(image, keyPoints, workingMask);
        std::stable_sort(keyPoints.begin(), keyPoints.end(),
            [](const cv::KeyPoint &a, const cv::KeyPoint &b) { return a.response > b.response; });
        points.reserve(keyPoints.size());
        for (const cv::KeyPoint &k : keyPoints) points.push_back({k.pt.x, k.pt.y});
        thin(points);
        if (dynamicThreshold) {
            const float t = dynamicThreshold->update(static_cast<float>(keyPoints.size()));
            fast->setThreshold(static_cast<int>(std::round(t)));
        }
    }

private:
    // Keeps points in order unless one already kept lies closer than the mask
    // radius; stops once the budget is reached (the first point is always kept).
    void thin(std::vector<Feature::Point> &points) const {
        const int r = maskRadius;
        const float minDistance2 = static_cast<float>(r) * static_cast<float>(r);
        const std::size_t budget = static_cast<std::size_t>(std::max(parameters->maxTracks, 0));
        std::size_t kept = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Feature::Point p = points[i];
            bool tooClose = false;
            if (r >= 1) {
                for (std::size_t k = 0; k < kept && !tooClose; ++k) {
                    const float dx = points[k].x - p.x;
                    const float dy = points[k].y - p.y;
                    tooClose = dx * dx + dy * dy < minDistance2;
                }
            }
            if (!tooClose) points[kept++] = p;
            if (kept >= budget) break;
        }
        points.resize(kept);
    }

    std::unique_ptr<DynamicThreshold> dynamicThreshold;
    cv::Ptr<cv::FastFeatureDetector> fast;
};

// OpenCV good-features-to-track.
class GFTTFeatureDetector : public MaskedFeatureDetector {
public:
    GFTTFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters,
        const cv::Mat *mask, std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex) {
        cv::Ptr<cv::GFTTDetector> gftt = cv::GFTTDetector::create(1000, 0.01, 1, 3, false, 0.04);
        gftt->setMaxFeatures(parameters.maxTracks);
        gftt->setQualityLevel(parameters.gfttQualityLevel);
        // The minimum distance is configured for a 720-pixel image side.
        gftt->setMinDistance(static_cast<double>(std::min(width, height)) / 720.0 * parameters.gfttMinDistance);
        gftt->setBlockSize(parameters.gfttBlockSize);
        gftt->setHarrisDetector(false);
        gftt->setK(parameters.gfttHarrisK);
        detector = gftt;
    }
};

} // namespace

std::unique_ptr<FeatureDetector> FeatureDetector::build(int width, int height,
    const odometry::ParametersTracker &parameters, const cv::Mat *mask, std::size_t cameraIndex) {
    if (parameters.featureDetector == "FAST") {
        return std::make_unique<CustomFastFeatureDetector>(width, height, parameters, mask, cameraIndex);
    }
    if (parameters.featureDetector == "GFTT") {
        return std::make_unique<GFTTFeatureDetector>(width, height, parameters, mask, cameraIndex);
    }
    util::throwErrorf("invalid feature detector %s", parameters.featureDetector.c_str());
}

} // namespace tracker
} // namespace kelvaro
