#include "tracker/feature_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "parameters/parameters.hpp"
#include "tracker/dynamic_threshold.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace tracker {

FeatureDetector::~FeatureDetector() = default;

void FeatureDetector::drawDebugImage(cv::Mat &) {}
bool FeatureDetector::isAccelerated() const { return false; }

namespace {

// The rectangle [row0, row1) x [column0, column1) a point strictly inside an
// image of rows x columns excludes: half side `radius`, clipped to
// [0, size - 1). False when the point is outside or nothing is left.
struct ExclusionSquare {
    int row0, row1, column0, column1;
};

bool exclusionSquare(const Feature::Point &p, int radius, int rows, int columns, ExclusionSquare &out) {
    if (!(0 < p.x && p.x < static_cast<float>(columns) && 0 < p.y && p.y < static_cast<float>(rows))) {
        return false;
    }
    const std::int64_t r = radius;
    const std::int64_t xi = static_cast<std::int64_t>(p.x);
    const std::int64_t yi = static_cast<std::int64_t>(p.y);
    out.row0 = static_cast<int>(std::max<std::int64_t>(yi - r, 0));
    out.row1 = static_cast<int>(std::min<std::int64_t>(yi + r, rows - 1));
    out.column0 = static_cast<int>(std::max<std::int64_t>(xi - r, 0));
    out.column1 = static_cast<int>(std::min<std::int64_t>(xi + r, columns - 1));
    return out.row0 < out.row1 && out.column0 < out.column1;
}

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
    // Detection on the whole image through the full working mask.
    virtual void detectImpl(const cv::Mat &image, std::vector<Feature::Point> &points,
        const std::vector<Feature::Point> &existing, odometry::FrameVisualization *visualization) {
        buildFullMask(existing);
        startDetection(points, visualization);
        detector->detect(image, keyPoints, workingMask);
        points.reserve(keyPoints.size());
        for (const cv::KeyPoint &k : keyPoints) points.push_back({k.pt.x, k.pt.y});
    }

    // Clears the outputs; exports the working mask (which must be complete)
    // when asked to.
    void startDetection(std::vector<Feature::Point> &points, odometry::FrameVisualization *visualization) {
        keyPoints.clear();
        points.clear();
        if (visualization && exportMask) workingMask.copyTo(visualization->detectionMasks.at(cameraIndex));
    }

    void buildFullMask(const std::vector<Feature::Point> &existing) {
        baseMask.copyTo(workingMask);
        if (maskRadius <= 0) return;
        ExclusionSquare square;
        for (const Feature::Point &p : existing) {
            if (!exclusionSquare(p, maskRadius, workingMask.rows, workingMask.cols, square)) continue;
            workingMask(cv::Range(square.row0, square.row1), cv::Range(square.column0, square.column1)).setTo(0);
        }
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
        detectImpl(image, points, existing, visualization);
    }
};

// FAST corners, strongest first, thinned to the mask radius and the budget.
//
// Most of the image is usually masked, so FAST runs only on the cells of a
// coarse grid that keep an allowed pixel, each run of such cells widened by
// the reach of the corner test and its non-maximum suppression. The corners
// found there, in the same order, are exactly those of the whole image under
// the mask. The working mask is only brought up to date inside those cells.
class CustomFastFeatureDetector : public MaskedFeatureDetector {
public:
    CustomFastFeatureDetector(int width, int height, const odometry::ParametersTracker &parameters,
        const cv::Mat *mask, std::size_t cameraIndex, int strongPassFactor)
        : MaskedFeatureDetector(width, height, parameters, mask, cameraIndex),
          cellColumns((width + CELL - 1) / CELL), cellRows((height + CELL - 1) / CELL) {
        if (parameters.adaptiveFastThreshold) dynamicThreshold = DynamicThreshold::buildForFast(parameters);
        fast = cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16);
        fast->setThreshold(parameters.fastThreshold);
        fast->setNonmaxSuppression(true);
        // The adaptive threshold counts every corner, which the strong pass
        // does not see. A score is at most 254: a higher cut finds nothing.
        const std::int64_t strong =
            static_cast<std::int64_t>(parameters.fastThreshold) * static_cast<std::int64_t>(strongPassFactor);
        if (!dynamicThreshold && strongPassFactor > 1 && parameters.fastThreshold >= 1 && strong <= 254) {
            strongThreshold = static_cast<int>(strong);
        }
        baseFull = cv::countNonZero(baseMask) == baseMask.rows * baseMask.cols;
        const std::size_t cellCount = static_cast<std::size_t>(cellColumns) * static_cast<std::size_t>(cellRows);
        baseOpen.assign(cellCount, 0);
        for (int cy = 0; cy < cellRows; ++cy) {
            for (int cx = 0; cx < cellColumns; ++cx) {
                baseOpen[cellIndex(cx, cy)] = cv::countNonZero(baseMask(cellRect(cx, cy))) > 0 ? 1 : 0;
            }
        }
    }

protected:
    void detectImpl(const cv::Mat &image, std::vector<Feature::Point> &points,
        const std::vector<Feature::Point> &existing, odometry::FrameVisualization *visualization) override {
        if (visualization && exportMask) buildFullMask(existing);
        startDetection(points, visualization);
        if (baseFull && (maskRadius <= 0 || existing.empty())) {
            // Nothing masked: one pass over the image finds the same corners
            // as the runs of cells, without reading the rows between runs twice.
            if (strongThreshold > 0 && detectStrongOnly(image, points)) return;
            detectWhole(image);
        } else {
            markOpenCells(existing);
            detectInOpenCells(image);
        }
        thinStrongestFirst(points);
        if (dynamicThreshold) {
            const float t = dynamicThreshold->update(static_cast<float>(keyPoints.size()));
            fast->setThreshold(static_cast<int>(std::round(t)));
        }
    }

private:
    static constexpr int CELL = 16;
    // Pixels beyond a candidate that its corner test (radius 3) and the
    // non-maximum suppression of its neighbours read.
    static constexpr int REACH = 4;
    enum CellState : std::uint8_t { UNTOUCHED = 0, CLOSED = 1, CURRENT = 2 };

    std::size_t cellIndex(int cx, int cy) const {
        return static_cast<std::size_t>(cy) * static_cast<std::size_t>(cellColumns) + static_cast<std::size_t>(cx);
    }

    cv::Rect cellRect(int cx, int cy) const {
        const int x0 = cx * CELL;
        const int y0 = cy * CELL;
        return cv::Rect(x0, y0, std::min(CELL, baseMask.cols - x0), std::min(CELL, baseMask.rows - y0));
    }

    void refreshCell(int cx, int cy, std::uint8_t &state) {
        const cv::Rect rect = cellRect(cx, cy);
        baseMask(rect).copyTo(workingMask(rect));
        state = CURRENT;
    }

    // Brings the working mask up to date in every cell that may keep an
    // allowed pixel and sets `open` for those that do.
    void markOpenCells(const std::vector<Feature::Point> &existing) {
        const int rows = workingMask.rows;
        const int columns = workingMask.cols;
        cellState.assign(baseOpen.size(), UNTOUCHED);
        squares.clear();
        ExclusionSquare square;
        if (maskRadius > 0) {
            for (const Feature::Point &p : existing) {
                if (exclusionSquare(p, maskRadius, rows, columns, square)) squares.push_back(square);
            }
        }
        // Cells inside one square need no pixels.
        for (const ExclusionSquare &s : squares) {
            for (int cy = (s.row0 + CELL - 1) / CELL; (cy + 1) * CELL <= s.row1; ++cy) {
                for (int cx = (s.column0 + CELL - 1) / CELL; (cx + 1) * CELL <= s.column1; ++cx) {
                    cellState[cellIndex(cx, cy)] = CLOSED;
                }
            }
        }
        for (const ExclusionSquare &s : squares) {
            for (int cy = s.row0 / CELL; cy * CELL < s.row1; ++cy) {
                for (int cx = s.column0 / CELL; cx * CELL < s.column1; ++cx) {
                    const std::size_t c = cellIndex(cx, cy);
                    if (!baseOpen[c] || cellState[c] == CLOSED) continue;
                    if (cellState[c] == UNTOUCHED) refreshCell(cx, cy, cellState[c]);
                    const cv::Rect part = cellRect(cx, cy) &
                        cv::Rect(s.column0, s.row0, s.column1 - s.column0, s.row1 - s.row0);
                    workingMask(part).setTo(0);
                }
            }
        }
        open.assign(baseOpen.size(), 0);
        bounds.resize(baseOpen.size());
        for (int cy = 0; cy < cellRows; ++cy) {
            for (int cx = 0; cx < cellColumns; ++cx) {
                const std::size_t c = cellIndex(cx, cy);
                if (!baseOpen[c] || cellState[c] == CLOSED) continue;
                if (cellState[c] == UNTOUCHED) refreshCell(cx, cy, cellState[c]);
                open[c] = openBounds(cx, cy, bounds[c]) ? 1 : 0;
            }
        }
    }

    // The bounding box of the allowed pixels of a current cell; false when
    // there are none.
    bool openBounds(int cx, int cy, cv::Rect &box) const {
        const cv::Rect cell = cellRect(cx, cy);
        int top = -1, bottom = -1, left = cell.width, right = -1;
        for (int y = 0; y < cell.height; ++y) {
            const std::uint8_t *row = workingMask.ptr<std::uint8_t>(cell.y + y) + cell.x;
            int first = 0;
            while (first < cell.width && row[first] == 0) ++first;
            if (first == cell.width) continue;
            int last = cell.width - 1;
            while (row[last] == 0) --last;
            if (top < 0) top = y;
            bottom = y;
            left = std::min(left, first);
            right = std::max(right, last);
        }
        if (top < 0) return false;
        box = cv::Rect(cell.x + left, cell.y + top, right - left + 1, bottom - top + 1);
        return true;
    }

    // FAST around the allowed pixels of each horizontal run of open cells;
    // keeps the corners inside the run's cells on allowed pixels, like the
    // mask filter of the whole image would.
    void detectInOpenCells(const cv::Mat &image) {
        const int rows = image.rows;
        const int columns = image.cols;
        for (int cy = 0; cy < cellRows; ++cy) {
            int cx = 0;
            while (cx < cellColumns) {
                if (!open[cellIndex(cx, cy)]) {
                    ++cx;
                    continue;
                }
                const int first = cx;
                cv::Rect box = bounds[cellIndex(cx, cy)];
                while (cx < cellColumns && open[cellIndex(cx, cy)]) box |= bounds[cellIndex(cx++, cy)];
                const int x0 = first * CELL;
                const int x1 = std::min(columns, cx * CELL);
                const int y0 = cy * CELL;
                const int y1 = std::min(rows, (cy + 1) * CELL);
                // Only the allowed pixels can keep corners.
                const int ox0 = std::max(0, box.x - REACH);
                const int oy0 = std::max(0, box.y - REACH);
                const cv::Rect window(ox0, oy0, std::min(columns, box.x + box.width + REACH) - ox0,
                    std::min(rows, box.y + box.height + REACH) - oy0);
                fast->detect(image(window), windowKeyPoints);
                for (cv::KeyPoint k : windowKeyPoints) {
                    k.pt.x += static_cast<float>(ox0);
                    k.pt.y += static_cast<float>(oy0);
                    const int x = static_cast<int>(k.pt.x);
                    const int y = static_cast<int>(k.pt.y);
                    if (x < x0 || x >= x1 || y < y0 || y >= y1) continue;
                    if (workingMask.at<std::uint8_t>(y, x) == 0) continue;
                    keyPoints.push_back(k);
                }
            }
        }
    }

    // Strongest first; ties in the scan order of the whole image. Corners
    // have distinct positions, so this order is total.
    static bool stronger(const cv::KeyPoint &a, const cv::KeyPoint &b) {
        if (a.response != b.response) return a.response > b.response;
        if (a.pt.y != b.pt.y) return a.pt.y < b.pt.y;
        return a.pt.x < b.pt.x;
    }

    // The corners in order of strength, each kept unless one already kept
    // lies closer than the mask radius; stops once the budget is reached (the
    // first corner is always kept). Only as much of the list is sorted as the
    // thinning reads: the budget is usually met long before its end. True
    // when it stopped at the budget, before the end of the list.
    bool thinStrongestFirst(std::vector<Feature::Point> &points) {
        const int r = maskRadius;
        const float minDistance2 = static_cast<float>(r) * static_cast<float>(r);
        const std::size_t budget = static_cast<std::size_t>(std::max(parameters->maxTracks, 0));
        const std::size_t n = keyPoints.size();
        // The strongest few first; should the thinning read past them, the
        // rest in one sort.
        std::size_t sorted = std::min(n, std::max<std::size_t>(256, 4 * budget));
        std::partial_sort(keyPoints.begin(), keyPoints.begin() + static_cast<std::ptrdiff_t>(sorted), keyPoints.end(),
            stronger);
        for (std::size_t i = 0; i < n; ++i) {
            if (i == sorted) {
                std::sort(keyPoints.begin() + static_cast<std::ptrdiff_t>(sorted), keyPoints.end(), stronger);
                sorted = n;
            }
            const Feature::Point p{keyPoints[i].pt.x, keyPoints[i].pt.y};
            bool tooClose = false;
            if (r >= 1) {
                for (std::size_t k = 0; k < points.size() && !tooClose; ++k) {
                    const float dx = points[k].x - p.x;
                    const float dy = points[k].y - p.y;
                    tooClose = dx * dx + dy * dy < minDistance2;
                }
            }
            if (!tooClose) points.push_back(p);
            if (points.size() >= budget) return true;
        }
        return false;
    }

    // The whole image's thinned corners from those at least strongThreshold
    // strong alone, when they fill the budget; false (nothing kept) when
    // they do not. A pass at the higher threshold finds exactly the whole
    // pass's corners of at least that score: OpenCV's FAST score (the
    // largest margin of a 9-pixel arc, less one) does not depend on the
    // threshold, and non-maximum suppression removes a corner only for a
    // neighbour scoring at least as high, which passes the higher threshold
    // too.
    // They are first in the strongest-first order (a total order), so the
    // thinning keeps the same corners before it reaches any weaker one.
    bool detectStrongOnly(const cv::Mat &image, std::vector<Feature::Point> &points) {
        const int threshold = fast->getThreshold();
        fast->setThreshold(strongThreshold);
        fast->detect(image, windowKeyPoints);
        fast->setThreshold(threshold);
        keyPoints.assign(windowKeyPoints.begin(), windowKeyPoints.end());
        if (thinStrongestFirst(points)) return true;
        keyPoints.clear();
        points.clear();
        return false;
    }

    // FAST over the whole image, every pixel allowed (the working mask is
    // neither refreshed nor read).
    void detectWhole(const cv::Mat &image) {
        fast->detect(image, windowKeyPoints);
        keyPoints.insert(keyPoints.end(), windowKeyPoints.begin(), windowKeyPoints.end());
    }

    std::unique_ptr<DynamicThreshold> dynamicThreshold;
    cv::Ptr<cv::FastFeatureDetector> fast;
    int cellColumns;
    int cellRows;
    std::vector<std::uint8_t> baseOpen;
    std::vector<std::uint8_t> cellState;
    std::vector<std::uint8_t> open;
    std::vector<cv::Rect> bounds;
    std::vector<ExclusionSquare> squares;
    std::vector<cv::KeyPoint> windowKeyPoints;
    bool baseFull = false; // the base mask allows every pixel
    int strongThreshold = 0; // of the first pass with nothing masked; 0: none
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
    const odometry::ParametersTracker &parameters, const cv::Mat *mask, std::size_t cameraIndex,
    int strongPassFactor) {
    if (parameters.featureDetector == "FAST") {
        return std::make_unique<CustomFastFeatureDetector>(
            width, height, parameters, mask, cameraIndex, strongPassFactor);
    }
    if (parameters.featureDetector == "GFTT") {
        return std::make_unique<GFTTFeatureDetector>(width, height, parameters, mask, cameraIndex);
    }
    util::throwErrorf("invalid feature detector %s", parameters.featureDetector.c_str());
}

} // namespace tracker
} // namespace kelvaro
