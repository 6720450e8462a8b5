/*
 * Pins down the default values of a track record and the meaning of each status number. Other code
 * compares against these defaults and numbers, so a changed default or a renumbered status shows
 * up here first.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tracker/track.hpp"

namespace {

using kelvaro::tracker::Feature;
using kelvaro::tracker::isTracked;
using kelvaro::tracker::trackStatusLabel;
using kelvaro::tracker::TrackStatus;

// Both views start at -1 in camera, pixel and extra value, so an unset view cannot pass for camera
// 0 or pixel (0, 0).
TEST(TrackRecord, FreshRecordMeansNoObservation) {
    const Feature f;
    EXPECT_EQ(-1, f.id);
    EXPECT_EQ(-1, f.sourceId);
    for (int view = 0; view < 2; ++view) {
        SCOPED_TRACE(view);
        EXPECT_EQ(-1, f.camera[view]);
        EXPECT_EQ(TrackStatus::NONE, f.status[view]);
        EXPECT_FALSE(isTracked(f.status[view]));
        EXPECT_EQ(-1.0f, f.point[view].x);
        EXPECT_EQ(-1.0f, f.point[view].y);
        EXPECT_EQ(-1, f.extra[view]);
    }
    EXPECT_EQ(-1.0f, f.depth);
    EXPECT_EQ(0u, f.age);
    EXPECT_EQ(-1, f.frameIndex);
}

TEST(TrackRecord, TrackedExactlyForStatusOneAndTwo) {
    // The status values are exchanged as plain integers with the odometry, so
    // the numbering is part of the contract.
    const struct {
        int value;
        bool tracked;
        const char *label;
    } cases[] = {
        {0, false, "none"},
        {1, true, "TRACKED"},
        {2, true, "TRACKED (promoted)"},
        {3, false, "flow"},
        {4, false, "ransac"},
        {5, false, "flow range"},
        {6, false, "range"},
        {7, false, "epipolar"},
        {8, false, "culled"},
        {9, false, "masked"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const auto status = static_cast<TrackStatus>(c.value);
        EXPECT_EQ(c.tracked, isTracked(status));
        std::string expected = c.label;
        // Labels have a fixed width of 20 characters: "TRACKED (promoted)" has 18 and gains two
        // spaces.
        expected.resize(20, ' ');
        EXPECT_EQ(expected, trackStatusLabel(status));
    }
    // The values just below and just above the valid range 0 to 9, and one far beyond. isTracked
    // answers false for them, while the label lookup throws.
    for (int value : {-1, 10, 1 << 20}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(isTracked(static_cast<TrackStatus>(value)));
        EXPECT_THROW(trackStatusLabel(static_cast<TrackStatus>(value)), std::out_of_range);
    }
}

} // namespace
