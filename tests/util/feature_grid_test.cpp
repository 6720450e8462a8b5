#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "util/feature_grid.hpp"

namespace {

using kelvaro::util::FeatureGrid;
using Items = std::vector<FeatureGrid::Item>;

TEST(FeatureGrid, CellCounts) {
    const struct {
        int width, height;
        float fraction;
        int columns, rows;
    } cases[] = {
        {640, 480, 0.1f, 14, 11},
        {1, 1, 0.01f, 20, 20},  // capped
        {1, 1, 0.5f, 3, 3},     // unit square of the map search
        {640, 480, 1.0f, 2, 2},
        {100, 100, 0.25f, 5, 5},
        {640, 480, 0.0f, 20, 20},  // zero cell size: finest grid
        {640, 480, -0.1f, 1, 1},   // negative: one cell, never a bogus count
        {640, 480, std::numeric_limits<float>::quiet_NaN(), 20, 20},
    };
    FeatureGrid grid;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " f=" << c.fraction);
        grid.reset(c.width, c.height, c.fraction);
        EXPECT_EQ(c.columns, grid.columns());
        EXPECT_EQ(c.rows, grid.rows());
        EXPECT_EQ(static_cast<std::size_t>(c.columns * c.rows), grid.cellCount());
    }
}

TEST(FeatureGrid, RejectsEmptyRectangle) {
    FeatureGrid grid;
    for (auto size : {std::make_pair(0, 10), std::make_pair(10, 0), std::make_pair(-5, 10)}) {
        EXPECT_THROW(grid.reset(size.first, size.second, 0.1f), std::runtime_error);
    }
}

TEST(FeatureGrid, AddPicksCellAndClampsOutsidePoints) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 100 x 100 with 5 x 5 cells of 20 pixels.
    const struct {
        float x, y;
        std::size_t cell;
    } cases[] = {
        {0, 0, 0},
        {19.9f, 0, 0},
        {20, 0, 1},
        {50, 39.9f, 7},
        {99.9f, 99.9f, 24},
        {-0.01f, -0.01f, 0},
        // Outside the rectangle: the border cell of the same row or column,
        // never a cell of the next row.
        {100, 50, 14},
        {150, 0, 4},
        {-5, 50, 10},
        {50, -1000, 2},
        {50, 100, 22},
        {1e30f, 1e30f, 24},
        {-1e30f, 1e30f, 20},
    };
    FeatureGrid grid;
    grid.reset(100, 100, 0.25f);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        EXPECT_EQ(c.cell, grid.add(c.x, c.y, 0));
    }
    EXPECT_THROW(grid.add(nan, 10, 0), std::out_of_range);
    EXPECT_THROW(grid.add(10, nan, 0), std::out_of_range);
    EXPECT_THROW(grid.add(inf, 10, 0), std::out_of_range);
    EXPECT_THROW(grid.add(10, -inf, 0), std::out_of_range);
}

// One item per cell: item = 100 * cell + k for the k-th item of a cell.
void fillOneItemPerCell(FeatureGrid &grid, int width, int height) {
    const float cw = static_cast<float>(width) / grid.columns();
    const float ch = static_cast<float>(height) / grid.rows();
    for (int r = 0; r < grid.rows(); ++r) {
        for (int c = 0; c < grid.columns(); ++c) {
            const std::size_t cell = r * grid.columns() + c;
            ASSERT_EQ(cell, grid.add((c + 0.5f) * cw, (r + 0.5f) * ch, 100 * cell));
        }
    }
    grid.build();
}

TEST(FeatureGrid, NeighborsAreTheCellsAroundTheNearestVertex) {
    const struct {
        float x, y;
        Items expected; // in the stored order of the vertex's cells
    } cases[] = {
        {0, 0, {0}},
        {99.99f, 99.99f, {2400}},
        {20, 20, {0, 500, 100, 600}},
        {29.9f, 10, {0, 500, 100, 600}},
        {30.1f, 10, {100, 600, 200, 700}},
        {50, 0, {200, 300}},
        // Outside: the nearest border vertex, not a wrapped one.
        {-50, -50, {0}},
        {1000, 1000, {2400}},
        {1000, 0, {400}},
        {1000, 50, {1400, 1900}},
        {50, -3, {200, 300}},
    };
    FeatureGrid grid;
    grid.reset(100, 100, 0.25f);
    fillOneItemPerCell(grid, 100, 100);
    EXPECT_EQ(25u, grid.size());
    Items out{12345};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        grid.findNeighbors(c.x, c.y, out);
        EXPECT_EQ(c.expected, out);
    }
    EXPECT_THROW(grid.findNeighbors(std::numeric_limits<float>::quiet_NaN(), 0, out), std::out_of_range);
}

TEST(FeatureGrid, ItemsKeepCellThenInsertionOrder) {
    FeatureGrid grid;
    grid.reset(100, 100, 0.25f);
    grid.add(25, 5, 7);  // cell 1
    grid.add(5, 5, 8);   // cell 0
    grid.add(26, 6, 9);  // cell 1
    grid.add(5, 25, 10); // cell 5
    grid.build();
    Items out;
    grid.findNeighbors(20, 20, out);
    EXPECT_EQ((Items{8, 10, 7, 9}), out);
}

TEST(FeatureGrid, EveryPointFindsItsOwnItem) {
    // The cell an item goes to is always one of the cells a query at the same
    // position returns, inside the rectangle or clamped outside it.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> ux(-700.0f, 1400.0f), uy(-500.0f, 1000.0f);
    FeatureGrid grid;
    grid.reset(640, 480, 0.1f);
    std::vector<std::pair<float, float>> points;
    for (std::size_t i = 0; i < 2000; ++i) {
        points.emplace_back(ux(rng), uy(rng));
        ASSERT_LT(grid.add(points.back().first, points.back().second, i), grid.cellCount());
    }
    grid.build();
    ASSERT_EQ(points.size(), grid.size());
    Items out;
    for (std::size_t i = 0; i < points.size(); ++i) {
        grid.findNeighbors(points[i].first, points[i].second, out);
        ASSERT_NE(out.end(), std::find(out.begin(), out.end(), i)) << points[i].first << ", " << points[i].second;
    }
}

TEST(FeatureGrid, FrameLifecycle) {
    FeatureGrid grid;
    Items out;
    // Nothing to find or fill before the first reset.
    EXPECT_THROW(grid.add(1, 1, 0), std::out_of_range);
    EXPECT_THROW(grid.findNeighbors(1, 1, out), std::out_of_range);

    grid.reset(100, 100, 0.25f);
    fillOneItemPerCell(grid, 100, 100);
    // Added after build: not visible until the next build.
    grid.add(5, 5, 777);
    grid.findNeighbors(0, 0, out);
    EXPECT_EQ((Items{0}), out);
    grid.build();
    grid.findNeighbors(0, 0, out);
    EXPECT_EQ((Items{0, 777}), out);

    // A new frame with a different geometry: nothing of the last frame is
    // returned, before or after build.
    grid.reset(640, 480, 0.1f);
    EXPECT_EQ(0u, grid.size());
    grid.add(639, 479, 5);
    grid.findNeighbors(639, 479, out);
    EXPECT_TRUE(out.empty());
    grid.build();
    grid.findNeighbors(639, 479, out);
    EXPECT_EQ((Items{5}), out);
    grid.findNeighbors(0, 0, out);
    EXPECT_TRUE(out.empty());

    // Back to the first geometry: the vertex table follows.
    grid.reset(100, 100, 0.25f);
    fillOneItemPerCell(grid, 100, 100);
    grid.findNeighbors(30.1f, 10, out);
    EXPECT_EQ((Items{100, 600, 200, 700}), out);
}

} // namespace
