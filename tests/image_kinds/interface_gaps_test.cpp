/*
 * Pins what the in-memory image pyramid and two feature detectors do without a device: moving
 * levels to or from one throws, and both detectors report that they are not accelerated.
 */
#include <gtest/gtest.h>

#include <memory>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tests/tracker/frame_test_util.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/image_pyramid.hpp"

namespace kelvaro {
namespace interface_gaps_tests {

TEST(InterfaceGaps, InMemoryPyramidsHaveNoDeviceLevelsAndDetectorsRunOnTheCpu) {
    odometry::Parameters p;
    auto factory = tracker::ImagePyramid::Factory::build(p.tracker);
    cv::Mat image(48, 64, CV_8UC1, cv::Scalar(5));
    std::shared_ptr<tracker::ImagePyramid> pyramid = factory->create(image);
    EXPECT_FALSE(pyramid->levels().empty());
    EXPECT_EQ("Kelvaro error: TODO", testing::messageOf([&] { pyramid->uploadLevels(); }));
    EXPECT_EQ("Kelvaro error: TODO", testing::messageOf([&] { pyramid->downloadLevels(); }));

    for (const char *name : {"FAST", "GFTT"}) {
        // The detector is chosen by this string, so it must be set before build reads p.tracker;
        // both detectors are built for the 64 x 48 image size.
        p.tracker.featureDetector = name;
        auto detector = tracker::FeatureDetector::build(64, 48, p.tracker, nullptr, 0);
        EXPECT_FALSE(detector->isAccelerated()) << name;
    }
}

} // namespace interface_gaps_tests
} // namespace kelvaro
