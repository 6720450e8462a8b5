// What a built Vio offers beyond its outputs: a connected debug interface
// receives every output and the auto exposure's steps, and the visualization
// requests answer as the engine supports them.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/internal_api.hpp"
#include "api/visualization_helper.hpp"
#include "error_text.hpp"
#include "kelvaro/vio.hpp"
#include "kelvaro/vio_output.hpp"
#include "odometry/sync/debug_api.hpp"
#include "tracker/frame_visualization.hpp"
#include "support/synthetic_sequence.hpp"
#include "tracker/frame_set.hpp"
#include "util/bitmap.hpp"

namespace kelvaro {
namespace test {
namespace vio_debug_visualization {

// Keeps the tag of each output in the order of arrival, so that the test can compare the whole
// sequence with what the output callback saw.
class OutputPublisher : public odometry::DebugPublisher {
public:
    void publishTracks(const std::vector<tracker::Feature> &) override {}
    void publishVioOutput(std::shared_ptr<const VioOutput> output) override {
        // Outputs may arrive on a thread of the Vio. The test later reads `tags` without this
        // lock, which is sound only because the Vio has been destroyed by then.
        std::lock_guard<std::mutex> lock(mutex);
        if (output) tags.push_back(output->tag);
    }
    std::mutex mutex;
    std::vector<int> tags;
};

class ExposureChannel : public odometry::DebugChannel {
public:
    void publishAuxiliaryRecord(std::shared_ptr<const void>, int) override {}
    // Stores a copy of each step without a lock, so `steps` may be read only once the Vio has
    // stopped.
    void publishAutoExposure(const AutoExposureOutput &step) override { steps.push_back(step); }
    std::vector<AutoExposureOutput> steps;
};

// Owns both sinks and hands out raw pointers to them, so it has to outlive the Vio's use of the
// interface. The requests the tests don't look at are empty, and no SLAM publisher is offered.
class RecordingApi : public odometry::DebugAPI {
public:
    odometry::DebugPublisher *publisher() override { return &outputs; }
    std::unique_ptr<slam::DebugPublisher> slamDebugPublisher(int, int, int) override { return nullptr; }
    void publishSample(const odometry::SyncedSample &, const std::vector<slam::PoseSampleMaybeWgs> &,
        const std::vector<odometry::SampleSync::Trigger> &) override {}
    void frameProcessed() override {}
    odometry::DebugChannel *channel(int index) override {
        // Noted before the answer is chosen, so a request for an index that gets null shows up in
        // the list too.
        channelsAsked.push_back(index);
        return index == 1 ? &exposure : nullptr;
    }
    void publishStatus(int) override {}
    void publishPose(double, const std::array<double, 3> &, const std::array<double, 4> &) override {}
    void publishMotion(const std::array<float, 3> &, const std::array<float, 3> &) override {}
    void publishGlobalOrigin(double, double) override {}
    OutputPublisher outputs;
    ExposureChannel exposure;
    std::vector<int> channelsAsked;
};

// Plays the rendered stereo sequence into the Vio in time order; the frame
// count and the frame size.
struct Played {
    int frames = 0;
    int width = 0;
    int height = 0;
};

// Gyroscope and accelerometer readings of a sample go in with the same time stamp, and each frame
// is tagged with its index k. The returned size is that of the last frame played, and all fields
// stay 0 if there was none.
Played playStereo(const SyntheticSequence &sequence, Vio &vio) {
    Played played;
    sequence.play(
        -1,
        [&](const ImuSample &s) {
            vio.addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio.addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        },
        [&](int k) {
            // The images live until this lambda returns, and the frame call gets raw pointers into
            // them.
            const std::vector<cv::Mat> images = sequence.render(k);
            played.width = images[0].cols;
            played.height = images[0].rows;
            vio.addFrameStereo(sequence.frameTime(k), played.width, played.height, images[0].data, images[1].data,
                ColorFormat::GRAY, k);
            ++played.frames;
        });
    return played;
}

// Every converted output reaches the connected publisher after delivery, and
// the auto exposure reports each frame it measured on channel 1.
TEST(VioDebugApi, OutputsAndAutoExposureStepsReachTheConnectedInterface) {
    SequenceSettings settings;
    settings.duration = 1.0;
    SyntheticSequence sequence(settings, odometry::Parameters());
    // Blocking replay keeps frames from being thinned out when processing lags; the check of one
    // exposure step per frame depends on it.
    std::unique_ptr<Vio> vio = Vio::builder()
                                   .setConfigurationYAML("blockingReplay: true\naeEnabled: true\naeWaitForConvergence: false")
                                   .setCalibrationJSON(sequence.calibrationJson())
                                   .build();
    std::mutex mutex;
    std::vector<int> delivered;
    vio->setOutputCallback([&](std::shared_ptr<const VioOutput> out) {
        std::lock_guard<std::mutex> lock(mutex);
        delivered.push_back(out->tag);
    });
    RecordingApi api;
    // Connected before the first input, so the publisher and the output callback both start with
    // the first output and their lists can be equal.
    dynamic_cast<api::InternalAPI &>(*vio).connectDebugAPI(api);
    EXPECT_EQ(api.channelsAsked, std::vector<int>{1});

    const int frames = playStereo(sequence, *vio).frames;
    vio.reset(); // delivery threads joined: every output has arrived
    // Without this, two empty lists would pass the comparison that follows.
    ASSERT_GT(delivered.size(), 5u);
    // Equal vectors mean the same tags in the same order, with none lost or doubled on either
    // path.
    EXPECT_EQ(api.outputs.tags, delivered);
    ASSERT_EQ(api.exposure.steps.size(), static_cast<std::size_t>(frames));
    // Tags count from 0, so after 20 frames the last step carries tag 19.
    EXPECT_EQ(api.exposure.steps.back().tag, frames - 1);
    EXPECT_GT(api.exposure.steps.back().brightness, 0);
}

// No input is fed here, so the answers are those of a Vio that has produced no output.
TEST(VioVisualization, RequestsByNameAreRefusedAndTheHelperIsMadeOnce) {
    SequenceSettings settings;
    settings.duration = 0.2;
    SyntheticSequence sequence(settings, odometry::Parameters());
    std::unique_ptr<Vio> vio = Vio::builder().setCalibrationJSON(sequence.calibrationJson()).build();
    // "VIDEO" is refused as well, although the helper has a video render target. "%s%n" has to
    // come back literally, which would fail if the name were ever used as a format string.
    for (const std::string name : {"VIDEO", "", "%s%n", "TRACKING"}) {
        EXPECT_EQ(errorText([&] { vio->getVisualization(name); }),
            "Kelvaro error: Unsupported visualization type: " + name + ".");
    }
    api::InternalAPI &internal = dynamic_cast<api::InternalAPI &>(*vio);
    api::VisualizationHelper &helper = internal.getVisualizationHelper();
    // Compares addresses: a second request must give the same object, not an equal one.
    EXPECT_EQ(&internal.getVisualizationHelper(), &helper);
    // Has to come before the depth picture is drawn, since after that the same request succeeds.
    EXPECT_EQ(errorText([&] { helper.getVideoRenderTarget(); }),
        "Kelvaro error: The VIDEO visualization render target must not be created before first output from VIO API.");
    // Made on request, the helper has the default size: a depth picture of
    // nothing is its blank canvas.
    const auto record = helper.visualizeDepth(cv::Mat(), 1.0, true, nullptr, nullptr);
    EXPECT_EQ(record->picture.cols, 320);
    EXPECT_EQ(record->picture.rows, 200);
    // The request that threw above now returns a target as wide as the picture; drawing the depth
    // picture is the only helper call in between.
    EXPECT_EQ(helper.getVideoRenderTarget()->getWidth(), 320);
}

// With the visualization flag on, every stereo frame is composed side by
// side (layout 0) into the "VIDEO" target and the frame set handed to the
// odometry carries the picture; with it off nothing is drawn.
TEST(VioVisualization, RenderedStereoRunFillsTheVideoTargetAndEveryFrameCarriesItsPicture) {
    SequenceSettings settings;
    settings.duration = 0.5;
    SyntheticSequence sequence(settings, odometry::Parameters());
    for (const bool enabled : {true, false}) {
        std::unique_ptr<Vio> vio = Vio::builder()
                                       .setConfigurationYAML("blockingReplay: true\nvisualizationLayout: 0\n")
                                       .setCalibrationJSON(sequence.calibrationJson())
                                       .build();
        api::InternalAPI &internal = dynamic_cast<api::InternalAPI &>(*vio);
        // Set before any frame is fed, so the choice holds for the whole run.
        internal.setVisualizationEnabled(enabled);
        std::vector<cv::Size> pictures;
        // A frame set without a picture adds an empty size, so the list has one entry per frame in
        // both passes. The callback runs inside the input call, so the list needs no lock and can
        // be read while the Vio still exists.
        internal.setFrameSetCallback([&](std::shared_ptr<const tracker::FrameSet> frameSet) {
            pictures.push_back(frameSet->visualization ? frameSet->visualization->picture.size() : cv::Size());
        });
        const Played played = playStereo(sequence, *vio);
        const int frames = played.frames, width = played.width, height = played.height;
        ASSERT_EQ(pictures.size(), static_cast<std::size_t>(frames));
        if (!enabled) {
            for (const cv::Size &size : pictures) EXPECT_TRUE(size.empty());
            // With drawing off, even a full run leaves the target uncreated, and the request fails
            // just as it does before any output.
            EXPECT_EQ(errorText([&] { internal.getVisualizationHelper().getVideoRenderTarget(); }),
                "Kelvaro error: The VIDEO visualization render target must not be created before first output from "
                "VIO API.");
            continue;
        }
        // Left and right images share one picture: two 320 by 240 images would give 640 by 240.
        for (const cv::Size &size : pictures) EXPECT_EQ(size, cv::Size(2 * width, height));
        std::shared_ptr<util::Bitmap> target = internal.getVisualizationHelper().getVideoRenderTarget();
        // Fatal on mismatch, because the rectangles cut out below must lie inside the target.
        ASSERT_EQ(target->getWidth(), 2 * width);
        ASSERT_EQ(target->getHeight(), height);
        // Both halves hold the rendered room, not a blank canvas.
        const cv::Mat video = target->asMat();
        // The L1 norm sums absolute pixel values, so it is 0 only if the half is entirely black.
        // The second rectangle starts at x = width, where the right image begins.
        EXPECT_GT(cv::norm(video(cv::Rect(0, 0, width, height)), cv::NORM_L1), 0.0);
        EXPECT_GT(cv::norm(video(cv::Rect(width, 0, width, height)), cv::NORM_L1), 0.0);
    }
}

} // namespace vio_debug_visualization
} // namespace test
} // namespace kelvaro
