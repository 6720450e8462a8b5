/*
 * Checks the converters that turn caller-supplied mono and stereo features into tracker Feature
 * records. A successful call replaces the output vector, keeping input order, and fills only the
 * id and pixels. Rejected coordinates raise an error and leave the output as it was. Error
 * messages are compared as exact text through errorText.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/error_text.hpp"
#include "tracker/external_features.hpp"

namespace {

using kelvaro::MonocularFeature;
using kelvaro::StereoFeature;
using kelvaro::api::toTrackerMonoFeatures;
using kelvaro::api::toTrackerStereoFeatures;
using kelvaro::test::errorText;
using kelvaro::tracker::Feature;
using kelvaro::tracker::TrackStatus;

// Everything but the id and the pixels is as on a fresh record.
void expectRecord(const Feature &f, int id, Feature::Point first, Feature::Point second) {
    EXPECT_EQ(id, f.id);
    EXPECT_EQ(first.x, f.point[0].x);
    EXPECT_EQ(first.y, f.point[0].y);
    EXPECT_EQ(second.x, f.point[1].x);
    EXPECT_EQ(second.y, f.point[1].y);
    // From here on the fields must hold their unset values, so a converter that starts filling one
    // of them fails here.
    EXPECT_EQ(-1, f.sourceId);
    EXPECT_EQ(-1, f.camera[0]);
    EXPECT_EQ(-1, f.camera[1]);
    EXPECT_EQ(TrackStatus::NONE, f.status[0]);
    EXPECT_EQ(TrackStatus::NONE, f.status[1]);
    EXPECT_EQ(-1.0f, f.depth);
    EXPECT_EQ(0u, f.age);
    EXPECT_EQ(-1, f.frameIndex);
    EXPECT_EQ(-1, f.extra[0]);
    EXPECT_EQ(-1, f.extra[1]);
}

TEST(ExternalFeatures, MonoRecordsReplaceOutputInOrder) {
    // The repeated id 12, the negative id and the negative pixel must all pass through, as only
    // non-finite coordinates are rejected.
    const MonocularFeature in[] = {{12, 3.5f, 4.25f}, {-7, -1.0f, 1e6f}, {12, 0, 0}};
    std::vector<Feature> out(5);
    // Stale content makes appending or leftover entries visible.
    out[0].id = 99;
    toTrackerMonoFeatures(in, 3, out);
    ASSERT_EQ(3u, out.size());
    // A mono feature has no second pixel, so that point stays at (-1, -1).
    expectRecord(out[0], 12, {3.5f, 4.25f}, {-1, -1});
    expectRecord(out[1], -7, {-1.0f, 1e6f}, {-1, -1});
    expectRecord(out[2], 12, {0, 0}, {-1, -1});

    // A null buffer is accepted when the count is zero, and the earlier records are still cleared.
    toTrackerMonoFeatures(nullptr, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(ExternalFeatures, StereoRecordsCarryBothPixels) {
    const StereoFeature in[] = {{1, 10, 20, 8, 20.5f}, {2, 0.5f, 0.25f, 0, 0}};
    std::vector<Feature> out;
    toTrackerStereoFeatures(in, 2, out);
    ASSERT_EQ(2u, out.size());
    expectRecord(out[0], 1, {10, 20}, {8, 20.5f});
    expectRecord(out[1], 2, {0.5f, 0.25f}, {0, 0});
}

TEST(ExternalFeatures, NonFiniteInputRejectedWithoutTouchingOutput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Across the four stereo rows each coordinate is non-finite once, so skipping the check on any
    // one of them fails a row.
    const float inf = std::numeric_limits<float>::infinity();
    // The bad feature comes second, so a converter that fills as it checks
    // would leave a partial output behind.
    const StereoFeature stereoCases[] = {
        {5, nan, 1, 1, 1}, {5, 1, inf, 1, 1}, {5, 1, 1, -inf, 1}, {5, 1, 1, 1, nan}};
    for (const auto &bad : stereoCases) {
        const StereoFeature in[] = {{4, 1, 2, 3, 4}, bad};
        // Seven entries differ from the two inputs, so clearing, resizing or appending before the
        // throw would change the size.
        std::vector<Feature> out(7);
        // The message carries the feature's id, 5, and not its index, 1.
        EXPECT_EQ("Kelvaro error: Feature 5 has non-finite coordinates.",
            errorText([&] { toTrackerStereoFeatures(in, 2, out); }));
        EXPECT_EQ(7u, out.size());
    }
    const MonocularFeature monoCases[] = {{5, nan, 0}, {5, 0, -inf}};
    for (const auto &bad : monoCases) {
        const MonocularFeature in[] = {{4, 1, 2}, bad};
        std::vector<Feature> out(7);
        EXPECT_EQ("Kelvaro error: Feature 5 has non-finite coordinates.",
            errorText([&] { toTrackerMonoFeatures(in, 2, out); }));
        EXPECT_EQ(7u, out.size());
    }
}

// A null buffer with a nonzero count must throw, and each converter reports its own code.
TEST(ExternalFeatures, MissingBufferIsAnInternalError) {
    std::vector<Feature> out;
    EXPECT_EQ("Kelvaro error: x:2312", errorText([&] { toTrackerMonoFeatures(nullptr, 3, out); }));
    EXPECT_EQ("Kelvaro error: x:2313", errorText([&] { toTrackerStereoFeatures(nullptr, 1, out); }));
}

} // namespace
