#include "util/feature_grid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "util/error.hpp"

namespace kelvaro {
namespace util {

namespace {

// min(20, int(extent / cellSize) + 1), made total: a zero cell size gives the
// finest grid and a negative one a single cell instead of a bogus count.
int cellsAlong(int extent, float cellSize) {
    const float q = static_cast<float>(extent) / cellSize;
    if (!(q < static_cast<float>(FeatureGrid::MAX_CELLS_PER_SIDE))) return FeatureGrid::MAX_CELLS_PER_SIDE;
    if (q < 0.0f) return 1;
    return static_cast<int>(q) + 1;
}

// Truncates a grid coordinate to an index in [0, count - 1]. Inside the
// rectangle this is plain truncation; outside it picks the border index.
std::size_t clampedIndex(double v, int count) {
    if (!std::isfinite(v)) throw std::out_of_range("invalid vector subscript");
    if (v < 0.0) return 0;
    if (v >= static_cast<double>(count)) return static_cast<std::size_t>(count - 1);
    return static_cast<std::size_t>(v);
}

} // namespace

void FeatureGrid::reset(int w, int h, float cellFraction) {
    if (w < 1 || h < 1) throwErrorf("Invalid feature grid size %dx%d", w, h);
    const float cellSize = static_cast<float>(std::min(w, h)) * cellFraction;
    const int columnsNew = cellsAlong(w, cellSize);
    const int rowsNew = cellsAlong(h, cellSize);

    const std::size_t cells = static_cast<std::size_t>(columnsNew) * static_cast<std::size_t>(rowsNew);
    cellLists.resize(cells);
    for (auto &list : cellLists) list.clear();
    // Starts and items from the previous frame would describe other cells;
    // emptying them keeps a query before build from reading stale ranges.
    cellStarts.assign(cells, 0);
    items.clear();

    if (w == width && h == height && columnsNew == columnCount && rowsNew == rowCount) return;
    width = w;
    height = h;
    columnCount = columnsNew;
    rowCount = rowsNew;

    auto cellAt = [this](int r, int c) {
        if (r < 0 || c < 0 || r >= rowCount || c >= columnCount) return -1;
        return r * columnCount + c;
    };
    vertexCells.clear();
    vertexCells.reserve(static_cast<std::size_t>(rowCount + 1) * static_cast<std::size_t>(columnCount + 1));
    for (int r = 0; r <= rowCount; ++r) {
        for (int c = 0; c <= columnCount; ++c) {
            vertexCells.push_back({cellAt(r - 1, c - 1), cellAt(r, c - 1), cellAt(r - 1, c), cellAt(r, c)});
        }
    }
}

std::size_t FeatureGrid::add(float x, float y, Item item) {
    if (cellLists.empty()) throw std::out_of_range("invalid vector subscript");
    // Single precision, as the callers' pixel coordinates are.
    const float column = x / static_cast<float>(width) * static_cast<float>(columnCount);
    const float row = y / static_cast<float>(height) * static_cast<float>(rowCount);
    const std::size_t cell = clampedIndex(row, rowCount) * static_cast<std::size_t>(columnCount) +
        clampedIndex(column, columnCount);
    cellLists[cell].push_back(item);
    return cell;
}

void FeatureGrid::build() {
    items.clear();
    for (std::size_t cell = 0; cell < cellLists.size(); ++cell) {
        cellStarts[cell] = items.size();
        items.insert(items.end(), cellLists[cell].begin(), cellLists[cell].end());
    }
}

void FeatureGrid::findNeighbors(float x, float y, std::vector<Item> &out) const {
    if (vertexCells.empty()) throw std::out_of_range("invalid vector subscript");
    const float column = x / static_cast<float>(width) * static_cast<float>(columnCount);
    const float row = y / static_cast<float>(height) * static_cast<float>(rowCount);
    // Nearest vertex: +0.5 and truncate; there is one more vertex than cells
    // along each side.
    const std::size_t vertexColumn = clampedIndex(static_cast<double>(column) + 0.5, columnCount + 1);
    const std::size_t vertexRow = clampedIndex(static_cast<double>(row) + 0.5, rowCount + 1);
    const auto &cells = vertexCells[vertexRow * static_cast<std::size_t>(columnCount + 1) + vertexColumn];

    out.clear();
    for (int cell : cells) {
        if (cell < 0) continue;
        const std::size_t index = static_cast<std::size_t>(cell);
        const std::size_t begin = cellStarts[index];
        const std::size_t end = index + 1 < cellStarts.size() ? cellStarts[index + 1] : items.size();
        out.insert(out.end(), items.begin() + begin, items.begin() + end);
    }
}

} // namespace util
} // namespace kelvaro
