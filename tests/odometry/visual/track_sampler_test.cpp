#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "odometry/ekf/ekf.hpp"
#include "odometry/visual/track_sampler.hpp"
#include "odometry/visual/track_store.hpp"
#include "parameters/parameters.hpp"
#include "tracker/track.hpp"

namespace {

using namespace kelvaro::odometry;
using kelvaro::tracker::Feature;
using kelvaro::tracker::TrackStatus;

// Tracks 0..5 (id = 10 + index); track k moves k pixels per frame through
// the trail (track 0 does not move), track 5 is seen only in the newest frame.
struct Frames {
    Parameters parameters;
    std::unique_ptr<TrackStore> store;
    std::vector<Feature> tracks;
    std::vector<std::size_t> order;

    explicit Frames(int scoring = 1) {
        parameters.odometry.trackScoringMethod = scoring;
        store = std::make_unique<TrackStore>(parameters);
        for (int frame = 1; frame <= 4; ++frame) {
            store->insertFrame(frame, frame * 0.1, frame * 0.1);
            for (int k = 0; k < 6; ++k) {
                if (k == 5 && frame < 4) continue;
                TrackObservation o;
                o.firstCamera = 0;
                o.cameras[0].pixel = Eigen::Vector2d(100 + k * frame, 50);
                store->frame(0).tracks[10 + k] = o;
            }
        }
        for (int k = 0; k < 6; ++k) {
            Feature f;
            f.id = 10 + k;
            f.camera = {{0, 1}};
            f.status = {{TrackStatus::TRACKED, TrackStatus::TRACKED}};
            tracks.push_back(f);
            order.push_back(k);
        }
    }

    std::vector<std::size_t> computeOrder(unsigned seed, const std::map<int, int> &slots = {},
        std::optional<double> reference = std::nullopt)
    {
        const auto ekf = EKF::build(parameters);
        const auto sampler = TrackSampler::build(parameters);
        std::mt19937 engine(seed);
        std::vector<std::size_t> result = order;
        sampler->computeVisualUpdateTrackOrder(*ekf, *store, tracks, {}, slots, reference, engine, result);
        return result;
    }
};

std::vector<std::size_t> sorted(std::vector<std::size_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(TrackSampler, OrdersByScoringMethod) {
    const struct {
        const char *name;
        int scoring;
        std::vector<std::size_t> members; // the tracks that can appear
    } cases[] = {
        {"uniform shuffle keeps every track", 0, {0, 1, 2, 3, 4, 5}},
        // Tracks 0 (no motion) and 5 (newest frame only) have no path.
        {"motion score drops still tracks", 1, {1, 2, 3, 4}},
        // The trail poses of a fresh filter are all at the current position.
        {"baseline score without travel", 2, {}},
        {"constant weights", 3, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Frames frames(c.scoring);
        const auto first = frames.computeOrder(7);
        EXPECT_EQ(c.members, sorted(first));
        EXPECT_EQ(first, frames.computeOrder(7)) << "same seed, same order";
    }
}

TEST(TrackSampler, FasterTracksComeEarlierOnAverage) {
    Frames frames(1);
    std::vector<double> meanPosition(6, 0.0);
    const int runs = 400;
    for (int seed = 0; seed < runs; ++seed) {
        const auto order = frames.computeOrder(seed);
        for (std::size_t p = 0; p < order.size(); ++p) meanPosition[order[p]] += static_cast<double>(p) / runs;
    }
    EXPECT_GT(meanPosition[1], meanPosition[2]);
    EXPECT_GT(meanPosition[2], meanPosition[4]);
}

TEST(TrackSampler, FeatureSlotTracksComeFirstInDrawOrder) {
    Frames frames(3);
    const auto plain = frames.computeOrder(3);
    const auto withSlots = frames.computeOrder(3, {{13, 0}, {11, 1}});
    // The slot tracks lead, in the order in which they were drawn.
    std::vector<std::size_t> expectedLead;
    for (std::size_t index : plain) {
        if (index == 3 || index == 1) expectedLead.push_back(index);
    }
    ASSERT_EQ(6u, withSlots.size());
    EXPECT_EQ(expectedLead, std::vector<std::size_t>(withSlots.begin(), withSlots.begin() + 2));
    EXPECT_EQ(sorted(plain), sorted(withSlots));
}

TEST(TrackSampler, MonoTracksWeighLess) {
    Frames frames(3);
    frames.tracks[2].status[1] = TrackStatus::NONE;
    double monoPosition = 0.0;
    for (int seed = 0; seed < 200; ++seed) {
        const auto order = frames.computeOrder(seed);
        monoPosition += std::find(order.begin(), order.end(), 2) - order.begin();
    }
    // With a weight of 0.05 against 1 it is nearly always drawn last.
    EXPECT_GT(monoPosition / 200, 4.5);
}

TEST(TrackSampler, InvalidScoringFailsWhenBuilt) {
    Parameters parameters;
    for (int scoring : {-1, 4}) {
        parameters.odometry.trackScoringMethod = scoring;
        try {
            TrackSampler::build(parameters);
            ADD_FAILURE() << scoring;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ("Kelvaro error: invalid scoring method", e.what());
        }
    }
}

TEST(TrackSampler, StandaloneDrawEndsEvenWhenRoundingLeavesWeight) {
    const Parameters parameters;
    const auto ekf = EKF::build(parameters);
    const auto sampler = TrackSampler::build(parameters);
    std::size_t out = 0;
    EXPECT_FALSE(sampler->drawNext(out));

    std::vector<Feature> tracks(4);
    const std::vector<float> weights = {5000.0f, 5000.0f, 1e20f, 0.0f};
    for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i].id = static_cast<int>(i);
    // Summing these weights rounds: once the three positive ones are drawn a
    // few thousand units of total remain with only the zero weight left.
    sampler->beginDraw([&](const Feature &f, const std::vector<double> &) { return weights[f.id]; }, *ekf, tracks,
        {0, 1, 2, 3});
    std::vector<std::size_t> drawn;
    bool ended = false;
    for (int guard = 0; guard < 10; ++guard) {
        if (!sampler->drawNext(out)) {
            ended = true;
            break;
        }
        drawn.push_back(out);
    }
    EXPECT_TRUE(ended);
    drawn = sorted(drawn);
    EXPECT_TRUE(std::adjacent_find(drawn.begin(), drawn.end()) == drawn.end()) << "drawn twice";
    EXPECT_TRUE(std::binary_search(drawn.begin(), drawn.end(), 2u));
    EXPECT_FALSE(std::binary_search(drawn.begin(), drawn.end(), 3u)) << "zero weight drawn";
}

TEST(TrackSampler, TrackOrderEndsEvenWhenRoundingLeavesWeight) {
    Frames frames(1);
    // Path scores 5000, 5000, 1e20 and 0 (tracks 1, 2, 3 and 0).
    const double steps[] = {0.0, 5000.0 / 3, 5000.0 / 3, 1e20 / 3};
    for (std::size_t i = 0; i < frames.store->trailSize(); ++i) {
        for (int k = 0; k < 4; ++k) {
            auto it = frames.store->frame(i).tracks.find(10 + k);
            if (it != frames.store->frame(i).tracks.end()) it->second.cameras[0].pixel.x() = steps[k] * i;
        }
    }
    frames.order = {0, 1, 2, 3};
    for (unsigned seed = 0; seed < 20; ++seed) {
        const auto order = sorted(frames.computeOrder(seed));
        EXPECT_TRUE(std::binary_search(order.begin(), order.end(), 3u));
        EXPECT_FALSE(std::binary_search(order.begin(), order.end(), 0u));
    }
}

TEST(TrackSampler, UniformRandomUsesFiftyThreeBits) {
    std::mt19937 engine(0), copy(0);
    for (int i = 0; i < 1000; ++i) {
        const double u = uniformRandom01(engine);
        const double a = copy();
        const double b = copy();
        EXPECT_EQ((b * 2097152.0 + std::floor(a / 2048.0)) / 9007199254740992.0, u);
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
}

TEST(TrackScore, PathLengthAndUsedObservations) {
    Frames frames;
    TrackStore &store = *frames.store;
    // Track 13 moves 3 px per frame over frames 4..1: path 3+3+3 between 4 views.
    EXPECT_FLOAT_EQ(9.0f, computeTrackScore(store, 13, 0.05f, 1));
    EXPECT_FLOAT_EQ(9.0f, computeTrackScore(store, 13, 0.05f, 0));
    // Frames 1 and 2 used: method 0 counts the unused ones and the oldest.
    store.frame(1).tracks[13].used = true;
    store.frame(2).tracks[13].used = true;
    // Newest (index 0) then used 1, 2 (skipped but kept as the previous one),
    // then the oldest (index 3) counted: |9 - 12| + |6 - 9|... only the last step counts.
    EXPECT_FLOAT_EQ(3.0f, computeTrackScore(store, 13, 0.05f, 0));
    EXPECT_FLOAT_EQ(9.0f, computeTrackScore(store, 13, 0.05f, 1));
    // Method 2 counts unused observations: round(0.75 x 2).
    EXPECT_FLOAT_EQ(2.0f, computeTrackScore(store, 13, 0.05f, 2));
    EXPECT_THROW(computeTrackScore(store, 13, 0.05f, 5), std::runtime_error);
}

} // namespace
