/*
 * Checks the per-cell totals of how far tracks travelled. A test builds statistics for an image
 * size, registers a track with trackStarted, finishes it under the same id with trackEnded, then
 * reads the grids from a snapshot taken at a given time. An ended track adds the square root of
 * its travel to its start cell and its end cell, in all-time grids and in 15-second window grids.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "tracker/track_statistics.hpp"

namespace {

using kelvaro::tracker::Feature;
using kelvaro::tracker::TrackStatistics;

Feature track(int id, float x, float y) {
    Feature f;
    f.id = id;
    f.point[0] = {x, y};
    return f;
}

// The 0.0 start value makes the sum run in double; an integer 0 would truncate each partial sum.
double total(const TrackStatistics::Grid &grid) {
    return std::accumulate(grid.data.begin(), grid.data.end(), 0.0);
}

// The longer side gets 15 cells, the shorter the rounded number of cells of that size. For 640 x
// 480 a cell is 42.67 px wide, 480 / 42.67 = 11.25 gives 11 rows, and the cell height becomes 480
// / 11 so the rows fill the image exactly.
TEST(TrackStatistics, GridGeometry) {
    const struct {
        int width, height, rows, columns;
        double cellWidth, cellHeight;
    } cases[] = {
        {640, 480, 11, 15, 640.0 / 15, 480.0 / 11},
        {480, 640, 15, 11, 480.0 / 11, 640.0 / 15},
        {300, 300, 15, 15, 20, 20},
        {640, 20, 1, 15, 640.0 / 15, 20},  // very flat: one row, never zero rows
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        auto stats = TrackStatistics::build(c.width, c.height);
        auto snap = stats->snapshot(0);
        EXPECT_EQ(c.rows, snap->starts.rows);
        EXPECT_EQ(c.columns, snap->starts.columns);
        EXPECT_EQ(static_cast<std::size_t>(c.rows * c.columns), snap->windowEnds.data.size());
        EXPECT_DOUBLE_EQ(c.cellWidth, snap->cellWidth);
        EXPECT_DOUBLE_EQ(c.cellHeight, snap->cellHeight);
    }
}

TEST(TrackStatistics, RejectsEmptyImage) {
    EXPECT_THROW(TrackStatistics::build(0, 480), std::runtime_error);
    EXPECT_THROW(TrackStatistics::build(640, -1), std::runtime_error);
}

TEST(TrackStatistics, EndedTrackWeighsSquareRootOfDistanceAtBothCells) {
    auto stats = TrackStatistics::build(640, 480);
    EXPECT_TRUE(stats->trackStarted(1.0, track(4, 100, 100)));
    EXPECT_FALSE(stats->trackStarted(2.0, track(4, 500, 400))); // already started: unchanged
    stats->trackEnded(3.0, track(4, 103, 104));
    auto snap = stats->snapshot(3.0);
    // The travel is (3, 4), length 5, measured from the first start; a start moved to (500, 400)
    // would change both weight and cell.
    const double w = std::sqrt(5.0);
    // (100, 100) and (103, 104): column 2 (42.67 px cells), row 2 (43.64 px cells).
    EXPECT_DOUBLE_EQ(w, snap->starts.at(2, 2));
    EXPECT_DOUBLE_EQ(w, snap->ends.at(2, 2));
    EXPECT_DOUBLE_EQ(w, snap->windowStarts.at(2, 2));
    EXPECT_DOUBLE_EQ(w, total(snap->starts));
    // The id is gone: ending it again fails like a missing map key.
    EXPECT_THROW(stats->trackEnded(4.0, track(4, 0, 0)), std::out_of_range);
}

TEST(TrackStatistics, UnknownIdThrows) {
    auto stats = TrackStatistics::build(640, 480);
    EXPECT_THROW(stats->trackEnded(0, track(9, 1, 1)), std::out_of_range);
}

TEST(TrackStatistics, WindowKeepsTracksEndedWithinFifteenSeconds) {
    auto stats = TrackStatistics::build(640, 480);
    const double endTimes[] = {1.0, 5.0, 5.5, 19.0};
    for (int i = 0; i < 4; ++i) {
        // With every start at 0, only the end time can decide what stays in the window, for
        // windowStarts too.
        stats->trackStarted(0, track(i, 10, 10));
        stats->trackEnded(endTimes[i], track(i, 10, 26)); // weight 4 each
    }
    // The track that ended at exactly 5.0 drops out; 5.5 and 19.0 remain, 2 x 4 = 8.
    auto snap = stats->snapshot(20.0); // keeps times > 5.0
    EXPECT_DOUBLE_EQ(8.0, total(snap->windowStarts));
    EXPECT_DOUBLE_EQ(8.0, total(snap->windowEnds));
    EXPECT_DOUBLE_EQ(16.0, total(snap->starts)); // all-time totals keep everything
    snap = stats->snapshot(40.0);
    EXPECT_DOUBLE_EQ(0.0, total(snap->windowEnds));
    EXPECT_DOUBLE_EQ(16.0, total(snap->ends));
}

TEST(TrackStatistics, PixelsOffTheImageStayInsideTheGrid) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float x, y;
        int row, column;
    } cases[] = {
        {-3, -0.5f, 0, 0},
        {640, 480, 10, 14},   // exactly at the far edges
        {1e9f, 200, 4, 14},
        {nan, 479, 10, 0},
    };
    int id = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        auto stats = TrackStatistics::build(640, 480);
        stats->trackStarted(0, track(id, 320, 240));
        stats->trackEnded(1, track(id, c.x, c.y));
        auto snap = stats->snapshot(1);
        ++id;
        const double atCell = snap->ends.at(c.row, c.column);
        EXPECT_TRUE(std::isfinite(atCell));
        // Equality with the sum shows that no other cell received weight.
        EXPECT_EQ(atCell, total(snap->ends));
        // Only NaN differs from itself. Its travel has no defined length, so a positive weight is
        // not demanded there.
        if (c.x == c.x) EXPECT_GT(atCell, 0.0);
    }
}

} // namespace
