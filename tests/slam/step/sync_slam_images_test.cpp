// The SLAM step's debug images on rendered stereo flight: local-map tracking
// (channel 5) and the keyframe's motion record (channel 8) reach a sink that
// wants them, drawn at the camera's size with their marks visible, and are
// never drawn for a sink that does not; the frame set's own image is handed
// over before the map.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "slam/map/debug_publisher.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_search.hpp"
#include "slam/step/sync_slam.hpp"
#include "slam/step/sync_slam_publishing.hpp"
#include "support/rendered_rig.hpp"
#include "tests/tracker/frame_test_util.hpp"

namespace kelvaro {
namespace sync_slam_images_test {

using rendered_rig::RenderedRig;

// Wants the given channels; keeps every image it is given and what it was
// asked.
class ImageSink : public slam::DebugPublisher {
public:
    explicit ImageSink(std::set<int> wanted) : wanted(std::move(wanted)) {}
    bool isChannelEnabled(int channel) override {
        asked.insert(channel);
        return wanted.count(channel) != 0;
    }
    void beginPublication() override { calls.push_back("begin"); }
    void beginMap(const slam::Map &) override { calls.push_back("map"); }
    void publishChannelImage(int channel, const cv::Mat &image) override {
        images[channel].push_back(image.clone());
    }
    void publishImage(std::shared_ptr<const void> image, int value) override {
        calls.push_back("image " + std::to_string(value));
        handle = image;
    }
    std::set<int> wanted;
    std::set<int> asked;
    std::map<int, std::vector<cv::Mat>> images;
    std::vector<std::string> calls;
    std::shared_ptr<const void> handle;
};

// Pixels of exactly this BGR colour.
int countColour(const cv::Mat &image, const cv::Vec3b &colour) {
    int count = 0;
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) count += image.at<cv::Vec3b>(y, x) == colour;
    }
    return count;
}

constexpr int kLocalMapTracking = static_cast<int>(slam::DebugImageChannel::LocalMapTracking);
constexpr int kKeyFrameMotion = static_cast<int>(slam::DebugImageChannel::KeyFrameMotion);
const cv::Vec3b kTrackedColour(0, 200, 0);
const cv::Vec3b kMotionColour(0, 220, 255);

// Every 8th frame of a second and a half of stereo flight, moving sideways
// at 0.5 m/s by the motion record.
struct FlightFixture {
    FlightFixture() : rig(2, 1.6) {
        std::vector<tracker::Feature> tracks;
        for (int k = 0; k <= 42; ++k) {
            std::shared_ptr<tracker::FrameSet> set = rig.frame(k, tracks);
            if ((k - 2) % 8 != 0 || k < 2) continue;
            rig.addStereoDepth(*set, tracks);
            inputs.push_back(rig.input(k, set, tracks));
            inputs.back().motion = {0.5, 0.0, 0.0, 0.0, 0.0, 0.0};
        }
    }
    odometry::Parameters parameters() const {
        odometry::Parameters p = rig.parameters;
        p.slam.useSlam = true;
        p.slam.loopClosureDetection = false;
        return p;
    }
    RenderedRig rig;
    std::vector<slam::Slam::Input> inputs;
};

FlightFixture &flight() {
    static FlightFixture fixture;
    return fixture;
}

TEST(SyncSlamImages, WantedChannelsGetTheirImagesOthersAreNeverDrawn) {
    FlightFixture &f = flight();
    struct Case {
        const char *name;
        std::set<int> wanted;
    };
    const Case cases[] = {
        {"none", {}},
        {"tracking", {kLocalMapTracking}},
        {"motion", {kKeyFrameMotion}},
        {"both", {kLocalMapTracking, kKeyFrameMotion}},
    };
    const int width = f.rig.settings.intrinsics.width;
    const int height = f.rig.settings.intrinsics.height;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ImageSink sink(c.wanted);
        std::unique_ptr<slam::SyncSlam> slam = slam::SyncSlam::create(f.parameters(), f.inputs[0], nullptr, &sink);
        slam::Slam::Result result;
        for (const slam::Slam::Input &input : f.inputs) ASSERT_TRUE(slam->process(input, result));
        // Asked before drawing, whatever the answer.
        EXPECT_EQ(1u, sink.asked.count(kLocalMapTracking));
        EXPECT_EQ(1u, sink.asked.count(kKeyFrameMotion));
        for (const int channel : {kLocalMapTracking, kKeyFrameMotion}) {
            if (c.wanted.count(channel) == 0) {
                EXPECT_EQ(0u, sink.images.count(channel)) << channel;
                continue;
            }
            // Every step tracks the local map and every keyframe has its
            // motion record.
            ASSERT_EQ(f.inputs.size(), sink.images[channel].size()) << channel;
            for (const cv::Mat &image : sink.images[channel]) {
                EXPECT_EQ(width, image.cols);
                EXPECT_EQ(height, image.rows);
                EXPECT_EQ(CV_8UC3, image.type());
            }
        }
        if (c.wanted.count(kLocalMapTracking) != 0) {
            // Once keyframes share points, tracked points are circled.
            EXPECT_GT(countColour(sink.images[kLocalMapTracking].back(), kTrackedColour), 200);
        }
        if (c.wanted.count(kKeyFrameMotion) != 0) {
            // Sideways motion: every observed point gets an arrow.
            const cv::Mat &image = sink.images[kKeyFrameMotion].back();
            EXPECT_GT(countColour(image, kMotionColour), 200);
            EXPECT_EQ(0, countColour(sink.images[kKeyFrameMotion].back(), kTrackedColour));
        }
    }
}

TEST(SyncSlamImages, AFrameSetsOwnImageIsHandedOverBeforeTheMap) {
    FlightFixture &f = flight();
    std::unique_ptr<slam::Map> map = slam::Map::create();
    slam::KeyFrame &keyFrame = map->addKeyFrame(1);
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::create();
    // The fixture's frame set, given back as it was at the end.
    tracker::FrameSet &set = *f.inputs[0].frameSet;
    const int number = set.number;
    set.number = 17;
    slam::SlamStepPublication step;
    step.keyFrame = &keyFrame;
    step.frameSet = &set;

    ImageSink without({});
    slam::publishSlamStep(without, *map, *search, step);
    EXPECT_EQ((std::vector<std::string>{"begin", "map"}), without.calls);

    set.images[0] = std::make_shared<testing::FakeImage>(4, 3, 0);
    ImageSink with({});
    slam::publishSlamStep(with, *map, *search, step);
    EXPECT_EQ((std::vector<std::string>{"begin", "image 17", "map"}), with.calls);
    EXPECT_EQ(set.images[0].get(), with.handle.get());
    set.images[0].reset();
    set.number = number;
}

} // namespace sync_slam_images_test
} // namespace kelvaro
