// The adaptive cell tree of the dense reconstruction: cells split while they
// hold enough samples and are coarser than the resolution, then balanced so
// that every cell has its same-level neighbours and split parents.
#include <algorithm>
#include <cmath>

#include "parameters/parameters.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"

namespace kelvaro {
namespace reconstruction {
namespace {

// Coordinate of a cell at its own level.
inline std::uint32_t levelCoordinate(std::uint32_t gridCoordinate, int level) {
    // Keys hold coordinates at the finest grid level, so a coarser cell drops the low bits, which
    // are zero in its own key.
    return gridCoordinate >> (GRID_LEVELS - level);
}

// Bit a of i chooses the near or far side along axis a. Corners on the far side of the grid reach
// 2^GRID_LEVELS, one past the largest cell coordinate: at level 0, corner 7 is 1 << GRID_LEVELS on
// each axis.
std::array<std::uint64_t, 8> cellCorners(const CellKey &cell) {
    const GridCoordinates c = mortonDecode(cell.key);
    const int shift = GRID_LEVELS - cell.level;
    std::array<std::uint64_t, 8> out{};
    for (std::uint32_t i = 0; i < 8; ++i) {
        std::uint32_t corner[3];
        for (std::size_t a = 0; a < 3; ++a) corner[a] = (levelCoordinate(c[a], cell.level) + ((i >> a) & 1u)) << shift;
        out[i] = mortonEncode(corner[0], corner[1], corner[2]);
    }
    return out;
}

// A child differs from its parent in one coordinate bit per axis, and these three bits lie side by
// side in the Morton key: splitting level 0 sets bits 57 to 59, splitting level 1 bits 54 to 56.
// Child 0 keeps the parent's key, so only the level tells the two apart.
std::array<CellKey, 8> cellChildren(const CellKey &cell) {
    std::array<CellKey, 8> out{};
    const int base = 57 - 3 * cell.level;
    for (std::uint64_t i = 0; i < 8; ++i) {
        std::uint64_t key = cell.key;
        for (int a = 0; a < 3; ++a) {
            if ((i >> a) & 1u) key |= std::uint64_t(1) << (base + a);
        }
        out[i] = CellKey{key, cell.level + 1};
    }
    return out;
}

// Clears the bits that place the cell inside its parent: at level 2 the low 19 bits of each
// coordinate go. The level must be above 0.
CellKey parentCell(const CellKey &cell) {
    GridCoordinates c = mortonDecode(cell.key);
    const std::uint32_t mask = ~((1u << (21 - cell.level)) - 1u);
    for (auto &v : c) v &= mask;
    return CellKey{mortonEncode(c[0], c[1], c[2]), cell.level - 1};
}

// Same-level neighbours inside the grid, in offset order (x fastest).
int cellNeighbours(const CellKey &cell, std::array<CellKey, 26> &out) {
    const GridCoordinates c = mortonDecode(cell.key);
    const std::int64_t size = std::int64_t(1) << cell.level;
    const int shift = GRID_LEVELS - cell.level;
    int count = 0;
    for (int j = 0; j < 27; ++j) {
        // j = 13 is offset (0, 0, 0), the cell itself.
        if (j == 13) continue;
        const std::int64_t offset[3] = {j % 3 - 1, (j / 3) % 3 - 1, j / 9 - 1};
        std::int64_t n[3];
        bool inside = true;
        for (std::size_t a = 0; a < 3; ++a) {
            // Signed arithmetic makes a step below 0 show as negative instead of wrapping to a
            // huge coordinate.
            n[a] = static_cast<std::int64_t>(levelCoordinate(c[a], cell.level)) + offset[a];
            inside = inside && n[a] >= 0 && n[a] < size;
        }
        if (!inside) continue;
        out[static_cast<std::size_t>(count++)] = CellKey{mortonEncode(static_cast<std::uint32_t>(n[0]) << shift,
            static_cast<std::uint32_t>(n[1]) << shift, static_cast<std::uint32_t>(n[2]) << shift), cell.level};
    }
    return count;
}

} // namespace

const Cell *SyncReconstructionImpl::findCell(const CellKey &key) const {
    const auto it = cells_.find(key);
    return it == cells_.end() ? nullptr : &it->second;
}

// Besides averaging the cell's samples this enters its corners in corners_, so a call has an
// effect even if the result is never stored.
Cell SyncReconstructionImpl::cellStatistics(const CellKey &key) {
    Cell out;
    out.key = key;
    const auto range = pointIndex_.keyRange(key.key, key.level);
    out.sampleBegin = range.first;
    out.sampleEnd = range.second;
    for (std::uint64_t corner : cellCorners(key)) {
        auto inserted = corners_.insert(corner, key.level);
        // A corner shared by cells of several levels keeps the deepest one, in whatever order they
        // come; balancing adds parents after their children.
        if (!inserted.second) *inserted.first = std::max(*inserted.first, key.level);
    }
    out.meanPosition = gridCube_.cellCentre(key.key, key.level);
    if (range.first == range.second) {
        // Without samples the value is half the cell's width: a cube 8 wide gives 1 at level 2.
        out.value = static_cast<float>(static_cast<double>(gridCube_.width) / std::ldexp(1.0, key.level) * 0.5);
        return out;
    }
    double position[3] = {0, 0, 0}, normal[3] = {0, 0, 0}, color[3] = {0, 0, 0};
    std::uint64_t colored = 0;
    for (std::size_t j = range.first; j < range.second; ++j) {
        const SurfaceSample &s = samples_[pointIndex_.sampleAt(j)];
        for (std::size_t a = 0; a < 3; ++a) {
            position[a] += s.position[a];
            normal[a] += s.normal[a];
        }
        const float c2 = s.color[0] * s.color[0] + s.color[1] * s.color[1] + s.color[2] * s.color[2];
        if (c2 > 0.0f) {
            ++colored;
            for (std::size_t a = 0; a < 3; ++a) color[a] += s.color[a];
        }
    }
    const std::uint64_t n = range.second - range.first;
    // With too few samples the mean position stays at the cell centre, while the colour below is
    // still averaged.
    if (n > parameters_.reconstructionMinNodeSamples) {
        const double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
        for (std::size_t a = 0; a < 3; ++a) {
            out.meanPosition[a] = static_cast<float>(position[a] / static_cast<double>(n));
            out.meanNormal[a] = static_cast<float>(length > 0 ? normal[a] / length : normal[a]);
        }
        out.noEstimate = false;
    }
    // Samples with an all-zero colour were left out of the sum, so they do not count here either;
    // 1 avoids a division by zero when no sample has colour.
    const double divisor = colored == 0 ? 1.0 : static_cast<double>(colored);
    for (std::size_t a = 0; a < 3; ++a) {
        const int v = static_cast<int>(color[a] / divisor * 255.0);
        out.color[a] = static_cast<std::uint8_t>(std::min(255, std::max(0, v)));
    }
    return out;
}

bool SyncReconstructionImpl::shouldSplit(const CellKey &key, const Cell &statistics) const {
    // Half the width is what the children would get. With a cube 8 wide and voxel size 1, level 2
    // may still split into cells 1 wide, but level 3 may not.
    const double halfWidth = static_cast<double>(gridCube_.width) / std::ldexp(1.0, key.level) * 0.5;
    if (static_cast<double>(parameters_.reconstructionVoxelSize) > halfWidth) return false;
    // The octree's corner keys stay distinct only down to its supported
    // depth: deeper cells would mesh with colliding keys.
    if (key.level >= MAX_CELL_LEVEL) return false;
    const std::uint64_t n = statistics.sampleCount();
    if (n <= parameters_.reconstructionMinNodeSamples) return false;
    return n >= parameters_.reconstructionNodeSplitSamples;
}

// Overwrites a cell already stored under the key and resets its split flag. A recursive split
// stores all eight children, including those without samples.
void SyncReconstructionImpl::createCell(const CellKey &key, bool recursive) {
    const Cell statistics = cellStatistics(key);
    Cell &cell = cells_[key];
    cell = statistics;
    cell.split = false;
    if (!recursive || !shouldSplit(key, statistics)) return;
    cell.split = true; // the reference dies with the next insertion
    for (const CellKey &child : cellChildren(key)) createCell(child, true);
}

void SyncReconstructionImpl::buildCells() {
    cells_.clear();
    corners_.clear();
    gridCube_ = pointIndex_.bounds();
    rootCube_.maxDepth = 1;
    for (std::size_t a = 0; a < 3; ++a) rootCube_.center[a] = gridCube_.center[a];
    rootCube_.width = gridCube_.width;
    createCell(CellKey{0, 0}, true);
    cellList_.clear();
    for (const auto &entry : cells_) {
        cellList_.push_back(entry.first);
        // Taken before balancing, yet still right after it: balancing adds cells only at levels
        // already present or coarser.
        rootCube_.maxDepth = std::max(rootCube_.maxDepth, entry.first.level);
    }
    balanceCells(cellList_);
}

void SyncReconstructionImpl::balanceCells(std::vector<CellKey> &cellList) {
    std::array<CellKey, 26> neighbours;
    for (int pass = 0; pass < 2; ++pass) {
        // Walks a snapshot, since createCell inserts into cells_ meanwhile. The second pass gives
        // neighbours to the cells that the first one added.
        for (const CellKey &cell : cellList) {
            const int count = cellNeighbours(cell, neighbours);
            for (int i = 0; i < count; ++i) {
                const CellKey &n = neighbours[static_cast<std::size_t>(i)];
                // Also protects the split flag of an existing cell, which createCell would clear.
                if (cells_.contains(n)) continue;
                createCell(n, false);
                // Make the new cell reachable: its ancestors exist and are split.
                CellKey current = n;
                while (current.level > 0) {
                    const CellKey parent = parentCell(current);
                    const auto it = cells_.find(parent);
                    // One existing ancestor is enough to stop at, because each stored cell was
                    // linked up to the root when it was added.
                    if (it != cells_.end()) {
                        it->second.split = true;
                        break;
                    }
                    createCell(parent, false);
                    cells_[parent].split = true;
                    current = parent;
                }
            }
        }
        cellList.clear();
        for (const auto &entry : cells_) cellList.push_back(entry.first);
    }
    for (const CellKey &cell : cellList) {
        const auto it = cells_.find(cell);
        if (it == cells_.end() || !it->second.split) continue;
        // A cell marked split only for the sake of one new descendant may lack the other seven
        // children.
        for (const CellKey &child : cellChildren(cell)) {
            if (!cells_.contains(child)) createCell(child, false);
        }
    }
}

} // namespace reconstruction
} // namespace kelvaro
