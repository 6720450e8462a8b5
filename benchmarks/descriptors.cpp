// Built-in ORB detection and description of a 640x480 textured image, and
// one descriptor-tracker frame set of 500 ORB features.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "tracker/camera.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/descriptors.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"

namespace {

// Random values at an eighth of the size, 80 x 60 for a 640 x 480 image, are enlarged smoothly,
// which gives blobs about 8 pixels wide instead of single-pixel noise. The fixed seed repeats the
// same image on every run.
cv::Mat texture(int width, int height) {
    cv::RNG rng(5);
    cv::Mat noise(height / 8, width / 8, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat image;
    cv::resize(noise, image, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    return image;
}

void orbDetect(benchmark::State &state) {
    kelvaro::odometry::Parameters p;
    const cv::Mat image = texture(640, 480);
    auto descriptors = kelvaro::slam::createDescriptors(p);
    auto detector = descriptors->createDetector(640, 480, 500, 0.0f, p);
    kelvaro::slam::DescriptorSet set;
    for (auto _ : state) {
        detector->detect(image, set, nullptr);
        benchmark::DoNotOptimize(set.descriptorBytes.data());
    }
    // Read after the loop, so it reports the set as the last detection left it.
    state.counters["keyPoints"] = double(set.size());
}
BENCHMARK(orbDetect)->Unit(benchmark::kMillisecond);

void descriptorTrackerFrame(benchmark::State &state) {
    kelvaro::odometry::Parameters p;
    p.tracker.useOrbDescriptorTracker = true;
    p.tracker.cameraOverlapMode = 1;
    kelvaro::tracker::CameraModelParameters intrinsics;
    intrinsics.focalLengthX = intrinsics.focalLengthY = 500;
    // Centre of the pixel grid: (640 - 1) / 2 = 319.5, and likewise 239.5 for the height.
    intrinsics.principalPointX = 319.5;
    intrinsics.principalPointY = 239.5;
    std::shared_ptr<const kelvaro::tracker::Camera> camera = kelvaro::tracker::Camera::build(intrinsics, 640, 480);
    auto config = std::shared_ptr<kelvaro::tracker::FrameSetConfig>(kelvaro::tracker::FrameSetConfig::buildEmpty());
    auto set = std::make_shared<kelvaro::tracker::FrameSet>();
    set->resizeFrames(1);
    set->config = config;
    // A reference into the set, so the fields and features filled in below are what the tracker
    // gets through `set`.
    kelvaro::tracker::FrameImpl &frame = *set->frames[0];
    frame.camera = camera;
    frame.hasData = true;
    frame.width = 640;
    frame.height = 480;
    std::mt19937 rng(3);
    for (int i = 0; i < 500; ++i) {
        kelvaro::tracker::OrbDescriptorFeature f;
        // x falls in 10 to 629 and y in 10 to 469, which keeps each feature at least 10 pixels
        // from the image border.
        f.x = float(rng() % 620 + 10);
        f.y = float(rng() % 460 + 10);
        for (auto &b : f.descriptor) b = std::uint8_t(rng());
        frame.orbFeatures.push_back(f);
    }
    config->update(*set, {0}, {Eigen::Matrix4d::Identity()}, {}, p);
    std::vector<kelvaro::tracker::FrameImpl *> frames;
    set->getTrackerFrames(frames);
    // Predicts that no point moves, which is exact here because every iteration passes the same
    // frame.
    const kelvaro::tracker::FlowPredictor copy = [](const std::vector<kelvaro::tracker::Feature::Point> &points,
                                                     const std::vector<int> &, const kelvaro::tracker::Frame &,
                                                     const kelvaro::tracker::Frame &, int, int,
                                                     std::vector<kelvaro::tracker::Feature::Point> &out) {
        out = points;
    };
    auto tracker = kelvaro::tracker::DescriptorTracker::build(1, true, {}, p);
    kelvaro::tracker::DescriptorTracker::Output out;
    // The frame number advances although the frame does not, so from the second call on each
    // feature has an identical descriptor at the same position in the frame before.
    int number = 0;
    for (auto _ : state) {
        // `frames` holds raw pointers into `set`, which therefore has to stay alive through the
        // loop.
        tracker->track(frames, copy, number++, out, nullptr);
        benchmark::DoNotOptimize(out.tracks.data());
    }
    state.counters["tracks"] = double(out.tracks.size());
}
BENCHMARK(descriptorTrackerFrame)->Unit(benchmark::kMillisecond);

} // namespace

