#ifndef KELVARO_UTIL_FEATURE_GRID_HPP
#define KELVARO_UTIL_FEATURE_GRID_HPP

#include <array>
#include <cstddef>
#include <vector>

namespace kelvaro {
namespace util {

// Uniform bucket grid over a width x height rectangle (an image, or the unit
// square) for finding stored items near a point without scanning them all.
// Use per frame: reset, add every item, build, then any number of
// findNeighbors. All storage is kept between frames.
//
// Points outside the rectangle (features just off the image edge, positions
// read from recordings) are clamped into the border cells, so every finite
// point has a cell; non-finite coordinates throw std::out_of_range.
class FeatureGrid {
public:
    // Opaque to the grid; callers store indices into their own lists.
    using Item = std::size_t;

    static constexpr int MAX_CELLS_PER_SIDE = 20;

    // Cell size = min(width, height) * cellFraction, at most 20 cells a side.
    // Sizes below 1 throw a runtime error.
    void reset(int width, int height, float cellFraction);
    // Returns the index (row * columns + column) of the cell that got the item.
    std::size_t add(float x, float y, Item item);
    // Makes the items added since reset visible to findNeighbors.
    void build();
    // Replaces out with the items of the (up to) 2 x 2 cells around the grid
    // vertex nearest to (x, y).
    void findNeighbors(float x, float y, std::vector<Item> &out) const;
    // Items visible to findNeighbors.
    std::size_t size() const { return items.size(); }

    int columns() const { return columnCount; }
    int rows() const { return rowCount; }
    std::size_t cellCount() const { return cellLists.size(); }

private:
    int width = 0;
    int height = 0;
    int columnCount = 0;
    int rowCount = 0;
    std::vector<std::vector<Item>> cellLists;
    std::vector<std::size_t> cellStarts;
    std::vector<Item> items;
    // Per vertex (rows + 1) x (columns + 1), row-major: the cells (r-1, c-1),
    // (r, c-1), (r-1, c), (r, c), -1 where outside the grid.
    std::vector<std::array<int, 4>> vertexCells;
};

} // namespace util
} // namespace kelvaro

#endif
