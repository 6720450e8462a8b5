/*
 * Renders a short stereo sequence, detects ORB features in each image and runs the descriptor
 * tracker over the frame sets one after another. Features are copied into the frames, the tracker
 * matches them, and its output is compared with that of the frame set before. Empty output or too
 * high an age fails at once, while track survival and stereo quality are summed up and judged
 * after the last frame set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "support/synthetic_sequence.hpp"
#include "tracker/descriptor_tracker.hpp"
#include "tracker/descriptors.hpp"
#include "tracker/frame_set.hpp"
#include "tracker/frame_set_config.hpp"

namespace rendered_sequence_test {

using kelvaro::tracker::Feature;

// ORB features of a rendered stereo flight through the textured room, tracked
// by the descriptor tracker: stereo matches must lie on the rectified rig's
// epipolar lines in front of the cameras, and tracks must last.
TEST(RenderedDescriptorTracking, OrbTracksOfAStereoFlight) {
    kelvaro::odometry::Parameters p;
    p.tracker.useOrbDescriptorTracker = true;
    kelvaro::test::SequenceSettings settings;
    settings.cameraCount = 2;
    settings.duration = 1.0;
    kelvaro::test::SyntheticSequence sequence(settings, p);
    const int width = settings.intrinsics.width, height = settings.intrinsics.height;

    auto descriptors = kelvaro::slam::createDescriptors(p);
    auto detector = descriptors->createDetector(width, height, 500, 0.0f, p);
    std::unique_ptr<kelvaro::tracker::DescriptorTracker> tracker;
    // Returns the input points unchanged as their predicted positions, so matching starts from the
    // assumption that nothing moved.
    const kelvaro::tracker::FlowPredictor copy = [](const std::vector<Feature::Point> &points, const std::vector<int> &,
                                                     const kelvaro::tracker::Frame &, const kelvaro::tracker::Frame &,
                                                     int, int, std::vector<Feature::Point> &out) { out = points; };

    std::map<int, int> firstSeen;
    std::vector<int> previousIds;
    long continued = 0, continuable = 0;
    int stereoMatches = 0, onEpipolarLine = 0;
    kelvaro::tracker::DescriptorTracker::Output out;
    const int frames = 15;
    for (int k = 0; k < frames; ++k) {
        const std::vector<cv::Mat> images = sequence.render(k);
        auto set = sequence.frameSet(k, images, p);
        for (std::size_t c = 0; c < images.size(); ++c) {
            cv::Mat grey = images[c];
            if (grey.channels() != 1) cv::cvtColor(images[c], grey, cv::COLOR_BGR2GRAY);
            kelvaro::slam::DescriptorSet orb;
            detector->detect(grey, orb, nullptr);
            for (std::size_t i = 0; i < orb.size(); ++i) {
                const kelvaro::slam::DescriptorView d = orb.view(i)[0];
                kelvaro::tracker::OrbDescriptorFeature f;
                f.x = orb.entryAt(i).x;
                f.y = orb.entryAt(i).y;
                std::copy(d.data, d.data + 32, f.descriptor.begin());
                f.octave = d.info->octave;
                f.angle = d.info->angle;
                set->frames[c]->orbFeatures.push_back(f);
            }
        }
        // The overlap rectangles come from a frame set's configuration, so the tracker cannot be
        // built before the first one exists.
        if (!tracker) {
            std::vector<kelvaro::tracker::OverlapRect> pairs;
            for (std::size_t c = 0; c < set->config->getCameraCount(); ++c) {
                for (const auto &r : set->config->getCameraEntry(c).overlaps) pairs.push_back(r);
            }
            tracker = kelvaro::tracker::DescriptorTracker::build(1, true, pairs, p);
        }
        std::vector<kelvaro::tracker::FrameImpl *> frameList;
        set->getTrackerFrames(frameList);
        ASSERT_EQ(2u, frameList.size());
        tracker->track(frameList, copy, k, out, nullptr);
        ASSERT_FALSE(out.tracks.empty()) << k;
        // Share of the previous output that is output again.
        std::vector<int> ids;
        for (const Feature &t : out.tracks) ids.push_back(t.id);
        for (int id : previousIds) {
            ++continuable;
            // The binary search needs ascending ids, so this count relies on the tracker's output
            // being sorted by id.
            continued += std::binary_search(ids.begin(), ids.end(), id) ? 1 : 0;
        }
        previousIds = ids;
        for (const Feature &t : out.tracks) {
            // emplace leaves an existing entry alone, so the map keeps the first frame set of each
            // id. A track first output at k = 3 may have an age of at most 5 - 3 + 1 = 3 at k = 5.
            firstSeen.emplace(t.id, k);
            // Age counts the frame sets the track was matched in.
            EXPECT_LE(t.age, std::uint64_t(k - firstSeen[t.id] + 1));
            if (t.camera[0] == 0 && t.camera[1] == 1 && isTracked(t.status[1])) {
                ++stereoMatches;
                // On a rectified pair both views share a row, here within 2 pixels, and a point in
                // front of the cameras has a larger x in camera 0 than in camera 1.
                const bool onLine = std::abs(t.point[0].y - t.point[1].y) < 2.0f && t.point[0].x > t.point[1].x;
                onEpipolarLine += onLine ? 1 : 0;
            }
        }
    }
    // The divisor cannot be zero: the output was asserted non-empty on every frame set, so each
    // one after the first added to it.
    const double survival = double(continued) / double(continuable);
    std::cout << "frame-to-frame track survival " << survival << ", stereo matches on the epipolar line "
              << onEpipolarLine << " of " << stereoMatches << "\n";
    RecordProperty("survival", std::to_string(survival));
    EXPECT_GT(survival, 0.5);
    // Stops the test when there are too few matches for a share to mean much. With 200 matches, at
    // least 191 must pass the check below.
    ASSERT_GT(stereoMatches, 100);
    EXPECT_GT(double(onEpipolarLine), 0.95 * double(stereoMatches)) << onEpipolarLine << " of " << stereoMatches;
}

} // namespace rendered_sequence_test
