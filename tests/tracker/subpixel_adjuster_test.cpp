/*
 * Tests sub-pixel corner refinement on rendered images whose true corner position is known. Some
 * tests measure the distance to that corner; others run OpenCV's `cornerSubPix` with the same
 * window and stopping rule and demand identical coordinates. Together they cover colour input, the
 * iteration limit, results that land outside the image and empty input. The adjuster changes the
 * point list in place, so each check keeps its own start values.
 */
#include "tracker/subpixel_adjuster.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"

namespace kelvaro {
namespace tracker {
namespace {

// Sub-pixel edges drawn by supersampling: pixel (x, y) covers
// [x - 0.5, x + 0.5] x [y - 0.5, y + 0.5].
template <typename Inside>
cv::Mat render(int cols, int rows, Inside inside) {
    // Each pixel averages 8 x 8 samples taken at cell centres, so coverage is known in steps of
    // 1/64.
    constexpr int SAMPLES = 8;
    cv::Mat image(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            int count = 0;
            for (int i = 0; i < SAMPLES; ++i)
                for (int j = 0; j < SAMPLES; ++j)
                    count += inside(x - 0.5 + (i + 0.5) / SAMPLES, y - 0.5 + (j + 0.5) / SAMPLES) ? 1 : 0;
            // Grey runs from 30 to 220 and cannot overflow a byte. With an edge at x > 30.3, pixel
            // 30 has 2 of its 8 sample columns inside, so count = 16 and the value is 30 + 190 *
            // 16 / 64 = 77 in integer arithmetic.
            image.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(30 + 190 * count / (SAMPLES * SAMPLES));
        }
    }
    return image;
}

// A bright wedge opening to the left with its tip at (tipX, tipY).
cv::Mat wedge(int cols, int rows, double tipX, double tipY) {
    return render(cols, rows, [=](double x, double y) { return x < tipX && std::abs(y - tipY) < 0.5 * (tipX - x); });
}

odometry::ParametersTracker settings(int iterations) {
    odometry::ParametersTracker p;
    p.subPixelIterations = iterations;
    // This is a half size, as in `cv::Size(7, 7)` below: the search area is 15 x 15 pixels. The
    // exact comparisons with OpenCV need this and the epsilon to match the values used there.
    p.subPixelWindow = 7;
    p.subPixelEpsilon = 0.001;
    return p;
}

double distance(const Feature::Point &p, double x, double y) { return std::hypot(p.x - x, p.y - y); }

// Refinement of a rendered corner, in pixels: the edge model of the
// refinement leaves a small bias on partially covered pixels.
constexpr double CORNER_TOLERANCE = 0.15;

TEST(SubPixelAdjuster, RefinesColourImagesOnTheirGreyVersion) {
    const cv::Mat gray = render(60, 50, [](double x, double y) { return x > 30.3 && y > 21.7; });
    const auto parameters = settings(30);
    auto adjuster = SubPixelAdjuster::build(parameters);
    // Replicating grey into the colour channels leaves the corner where it was, so the tolerance
    // for grey images applies to 3 and 4 channels alike.
    for (int code : {cv::COLOR_GRAY2RGB, cv::COLOR_GRAY2RGBA}) {
        cv::Mat colour;
        cv::cvtColor(gray, colour, code);
        std::vector<Feature::Point> points = {{31, 23}};
        adjuster->adjust(colour, points);
        EXPECT_LT(distance(points[0], 30.3, 21.7), CORNER_TOLERANCE) << colour.channels();
    }
}

TEST(SubPixelAdjuster, RefinesASyntheticCorner) {
    const cv::Mat image = render(60, 50, [](double x, double y) { return x > 30.3 && y > 21.7; });
    const auto parameters = settings(30);
    auto adjuster = SubPixelAdjuster::build(parameters);
    // The two starts lie on opposite sides of the corner, each about 1.5 pixels away, ten times
    // the tolerance.
    std::vector<Feature::Point> points = {{31, 23}, {29, 21}};
    adjuster->adjust(image, points);
    for (const auto &p : points) EXPECT_LT(distance(p, 30.3, 21.7), CORNER_TOLERANCE) << p.x << "," << p.y;
}

TEST(SubPixelAdjuster, IterationLimitComesFromTheSettings) {
    const cv::Mat image = render(60, 50, [](double x, double y) { return x > 30.3 && y > 21.7; });
    auto refinedByOpenCv = [&](int iterations) {
        std::vector<cv::Point2f> p = {{33, 24.5f}};
        cv::cornerSubPix(image, p, cv::Size(7, 7), cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, iterations, 0.001));
        return p[0];
    };
    auto parameters = settings(1);
    // The adjuster sees later changes to `parameters`, so it refers to this object; keep it a
    // named local that outlives the adjuster.
    auto adjuster = SubPixelAdjuster::build(parameters);
    // Nearly 4 pixels from the corner, far enough that one iteration does not finish the job.
    std::vector<Feature::Point> once = {{33, 24.5f}};
    adjuster->adjust(image, once);
    // Read at every call, not copied at construction.
    parameters.subPixelIterations = 40;
    std::vector<Feature::Point> converged = {{33, 24.5f}};
    adjuster->adjust(image, converged);

    const cv::Point2f expectedOnce = refinedByOpenCv(1), expectedConverged = refinedByOpenCv(40);
    // Without this gap the equalities below would hold even if the iteration limit were ignored.
    ASSERT_GT(cv::norm(expectedOnce - expectedConverged), 1e-3) << "one step must differ from convergence";
    EXPECT_EQ(once[0].x, expectedOnce.x);
    EXPECT_EQ(once[0].y, expectedOnce.y);
    EXPECT_EQ(converged[0].x, expectedConverged.x);
    EXPECT_EQ(converged[0].y, expectedConverged.y);
}

TEST(SubPixelAdjuster, CornersRefinedOutOfTheImageKeepTheirPosition) {
    const auto parameters = settings(40);
    auto adjuster = SubPixelAdjuster::build(parameters);
    struct Case {
        double tipX;
        // True when the refined position is kept, false when the point must return to its start.
        bool kept;
    };
    // The wedge tip lies beyond the last column (40 columns: x < 40 is inside)
    // or just inside it.
    const Case cases[] = {{44.0, false}, {39.3, true}};
    for (const auto &c : cases) {
        // With the tip at 44 the wedge is still about 5 rows high at the last column, x = 39, so
        // the visible edges point to a corner outside the image.
        const cv::Mat image = wedge(40, 40, c.tipX, 20.0);
        // Within one half window of the tip, so the refinement may reach it.
        const Feature::Point start{37.0f, 20.4f};
        std::vector<cv::Point2f> raw = {{start.x, start.y}};
        cv::cornerSubPix(image, raw, cv::Size(7, 7), cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 40, 0.001));
        // Confirms that OpenCV itself lands on the intended side of x = 40. It returns the start
        // when the result is more than a half window away, and the case would then prove nothing.
        ASSERT_EQ(raw[0].x >= 40.0f, !c.kept) << "refinement lands at " << raw[0].x;

        std::vector<Feature::Point> points = {start};
        adjuster->adjust(image, points);
        if (c.kept) {
            EXPECT_EQ(points[0].x, raw[0].x);
            EXPECT_EQ(points[0].y, raw[0].y);
        } else {
            EXPECT_EQ(points[0].x, start.x);
            EXPECT_EQ(points[0].y, start.y);
        }
    }
}

TEST(SubPixelAdjuster, EmptyListDoesNotTouchOpenCv) {
    const auto parameters = settings(10);
    auto adjuster = SubPixelAdjuster::build(parameters);
    std::vector<Feature::Point> none;
    // An empty image would make the refinement fail.
    EXPECT_NO_THROW(adjuster->adjust(cv::Mat(), none));
    EXPECT_TRUE(none.empty());
    // The same empty image with one point must throw, which shows that the call above succeeds
    // because of the empty list and not because the image is tolerated.
    std::vector<Feature::Point> one = {{1, 1}};
    EXPECT_THROW(adjuster->adjust(cv::Mat(), one), cv::Exception);
}

} // namespace
} // namespace tracker
} // namespace kelvaro
