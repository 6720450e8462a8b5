// Morton-keyed sample index of the dense reconstruction and its grid.
#include "reconstruction/point_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvaro {
namespace reconstruction {
namespace {

// Spreads the low 21 bits of v so that bit j lands on bit 3j.
std::uint64_t spreadBits(std::uint32_t v) {
    // 21 bits, not 20, because a corner on the far face has the coordinate 2^20. Each step splits
    // the groups of bits in half and moves the upper halves up: v = 5 (bits 0 and 2) ends as 65
    // (bits 0 and 6).
    std::uint64_t x = v & 0x1fffffu;
    x = (x | (x << 32)) & 0x1f00000000ffffULL;
    x = (x | (x << 16)) & 0x1f0000ff0000ffULL;
    x = (x | (x << 8)) & 0x100f00f00f00f00fULL;
    x = (x | (x << 4)) & 0x10c30c30c30c30c3ULL;
    x = (x | (x << 2)) & 0x1249249249249249ULL;
    return x;
}

// Undoes spreadBits by running its steps backwards. The first mask drops the bits of the other two
// axes, so mortonDecode just shifts the wanted axis down to bit 0.
std::uint32_t compactBits(std::uint64_t x) {
    x &= 0x1249249249249249ULL;
    x = (x | (x >> 2)) & 0x10c30c30c30c30c3ULL;
    x = (x | (x >> 4)) & 0x100f00f00f00f00fULL;
    x = (x | (x >> 8)) & 0x1f0000ff0000ffULL;
    x = (x | (x >> 16)) & 0x1f00000000ffffULL;
    x = (x | (x >> 32)) & 0x1fffffULL;
    return static_cast<std::uint32_t>(x);
}

// Keys of a level-L cell share the bits at and above 60 - 3L.
std::uint64_t levelMask(int level) { return ~std::uint64_t(0) << (60 - 3 * level); }

} // namespace

// For example, (1, 2, 3) gives 1 | 16 | 36 = 53.
std::uint64_t mortonEncode(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return spreadBits(x) | (spreadBits(y) << 1) | (spreadBits(z) << 2);
}

GridCoordinates mortonDecode(std::uint64_t key) {
    return {compactBits(key), compactBits(key >> 1), compactBits(key >> 2)};
}

GridCoordinates GridCube::gridCoordinates(const Vec3 &point, int level, bool round) const {
    GridCoordinates out{};
    const std::uint32_t cells = 1u << level;
    for (int a = 0; a < 3; ++a) {
        float u = (point[a] - (center[a] - 0.5f * width)) / width;
        u = std::max(std::min(u, 1.0f), 0.0f);
        // A NaN passes through the min and max above, and converting it to an integer would be
        // undefined, so it goes to cell 0.
        if (std::isnan(u)) u = 0.0f;
        const float t = static_cast<float>(cells) * u;
        // Adding 0.5 in double keeps the sum exact; in float, a value just under one half could
        // round up to 1. At level 2, u = 0.9 gives t = 3.6: cell 3 without rounding, corner 4 with
        // it.
        std::uint32_t i = round ? static_cast<std::uint32_t>(static_cast<double>(t) + 0.5)
                                : static_cast<std::uint32_t>(t);
        if (!round) i = std::min(i, cells - 1);
        // Scales the index to finest-level units, so keys from all levels share one coordinate
        // system.
        out[static_cast<std::size_t>(a)] = i << (GRID_LEVELS - level);
    }
    return out;
}

Vec3 GridCube::gridPosition(const GridCoordinates &coordinates, int level, float offset) const {
    Vec3 out{};
    const float inverseCells = 1.0f / static_cast<float>(1u << level);
    for (int a = 0; a < 3; ++a) {
        // The shift recovers the level's own index and drops finer bits, so any point key inside a
        // cell leads to the same cell.
        const float cell = static_cast<float>(coordinates[static_cast<std::size_t>(a)] >> (GRID_LEVELS - level));
        out[static_cast<std::size_t>(a)] = (cell + offset) * inverseCells * width + (center[a] - 0.5f * width);
    }
    return out;
}

CellKey GridCube::cellKey(const Vec3 &point, int level) const {
    const GridCoordinates c = gridCoordinates(point, level, false);
    return {mortonEncode(c[0], c[1], c[2]), level};
}

std::uint64_t GridCube::cornerKey(const Vec3 &point, int level) const {
    const GridCoordinates c = gridCoordinates(point, level, true);
    return mortonEncode(c[0], c[1], c[2]);
}

Vec3 GridCube::cellCentre(std::uint64_t key, int level) const {
    return gridPosition(mortonDecode(key), level, 0.5f);
}

// Corner keys use finest-level coordinates whatever level they came from, so decoding at
// GRID_LEVELS suits them all.
Vec3 GridCube::cornerPosition(std::uint64_t cornerKey) const {
    return gridPosition(mortonDecode(cornerKey), GRID_LEVELS, 0.0f);
}

float GridCube::cellWidth(int level) const {
    return static_cast<float>(static_cast<double>(width) / static_cast<double>(1u << level));
}

// Bit a of j picks the side of the corner on axis a: set for the cell starting there, clear for
// the one ending there. At level 1 the corner with indices (1, 0, 2) has both cells along x but
// one each along y and z, so 2 are returned. Entries of `cells` past the count are left as they
// were.
int cellsAroundCorner(std::uint64_t cornerKey, int level, std::array<CellKey, 8> &cells) {
    const GridCoordinates corner = mortonDecode(cornerKey);
    const std::uint32_t size = 1u << level;
    const int shift = GRID_LEVELS - level;
    int count = 0;
    for (int j = 0; j < 8; ++j) {
        std::uint32_t cell[3];
        bool keep = true;
        for (int a = 0; a < 3 && keep; ++a) {
            const std::uint32_t l = corner[static_cast<std::size_t>(a)] >> shift;
            if ((j >> a) & 1) {
                keep = l != size;
                cell[a] = l;
            } else {
                // Tested before l - 1 is used: at 0 the unsigned subtraction wraps around.
                keep = l != 0;
                cell[a] = l - 1;
            }
        }
        if (!keep) continue;
        cells[static_cast<std::size_t>(count++)] =
            CellKey{mortonEncode(cell[0] << shift, cell[1] << shift, cell[2] << shift), level};
    }
    return count;
}

bool PointIndex::fitBounds(const std::vector<SurfaceSample> &samples, float margin) {
    if (samples.empty()) return false;
    Vec3 lo = samples.front().position, hi = lo;
    for (const SurfaceSample &s : samples) {
        for (std::size_t a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], s.position[a]);
            hi[a] = std::max(hi[a], s.position[a]);
        }
    }
    float extent = 0.0f;
    for (std::size_t a = 0; a < 3; ++a) {
        extent = std::max(extent, hi[a] - lo[a]);
        bounds_.center[a] = (lo[a] + hi[a]) * 0.5f;
    }
    // The largest extent serves all axes, as the grid needs a cube. With coinciding samples the
    // extent is 0, and a positive margin is what keeps the divisions by width finite.
    bounds_.width = extent + margin;
    return true;
}

// Leaves the bounds and the sample pointer alone; searches then find nothing because the sorted
// lists are empty.
void PointIndex::clear() {
    sortedIndices_.clear();
    sortedKeys_.clear();
    scratchKeys_.clear();
    heap_.clear();
}

void PointIndex::build(const std::vector<SurfaceSample> &samples, bool fit) {
    clear();
    samples_ = &samples;
    // Must come before the keys are made, as they are quantised against the bounds. For the same
    // reason, changing the bounds afterwards calls for a new build.
    if (fit) fitBounds(samples, 1e-6f);
    scratchKeys_.reserve(samples.size());
    sortedIndices_.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const GridCoordinates c = bounds_.gridCoordinates(samples[i].position, GRID_LEVELS, false);
        sortedIndices_.push_back(i);
        scratchKeys_.push_back(mortonEncode(c[0], c[1], c[2]));
    }
    // Sorts indices, leaving the caller's samples in place. scratchKeys_ is addressed by sample
    // index, sortedKeys_ by sorted position.
    std::sort(sortedIndices_.begin(), sortedIndices_.end(),
        [this](std::uint64_t a, std::uint64_t b) { return scratchKeys_[a] < scratchKeys_[b]; });
    sortedKeys_.reserve(samples.size());
    for (std::uint64_t i : sortedIndices_) sortedKeys_.push_back(scratchKeys_[i]);
}

// Clearing low bits never reverses the order of two keys, so the list is still sorted under the
// mask and binary search works. The two lambdas take their arguments in opposite order because
// upper_bound passes the value first and lower_bound the element.
std::size_t PointIndex::searchKeys(std::uint64_t maskedKey, std::uint64_t mask, bool upper) const {
    const auto it = upper ? std::upper_bound(sortedKeys_.begin(), sortedKeys_.end(), maskedKey,
                                [mask](std::uint64_t k, std::uint64_t key) { return k < (key & mask); })
                          : std::lower_bound(sortedKeys_.begin(), sortedKeys_.end(), maskedKey,
                                [mask](std::uint64_t key, std::uint64_t k) { return (key & mask) < k; });
    return static_cast<std::size_t>(it - sortedKeys_.begin());
}

// An empty cell yields two equal positions, so the range's length is its sample count.
std::pair<std::size_t, std::size_t> PointIndex::keyRange(std::uint64_t key, int level) const {
    const std::uint64_t mask = levelMask(level);
    return {searchKeys(key & mask, mask, false), searchKeys(key & mask, mask, true)};
}

void PointIndex::forEachCandidate(const Vec3 &point, std::uint32_t k, float maxRadius, float initialRadius,
    const std::function<void(std::uint64_t)> &visitor) const {
    // Start at the level whose cells are about as wide as the radius.
    const double ratio = static_cast<double>(bounds_.width) / static_cast<double>(initialRadius);
    // Converting an out-of-range double to an integer is undefined, so a zero radius (infinite
    // ratio), a NaN or a huge ratio takes the maximum, which ends at the finest level.
    const std::uint32_t q = ratio >= 0 && ratio < 4294967296.0 ? static_cast<std::uint32_t>(ratio)
                                                               : std::numeric_limits<std::uint32_t>::max();
    int level = 0;
    // Counts halvings, the floor of log2: width 10 and radius 0.5 give ratio 20 and level 4, with
    // cells 0.625 wide.
    for (std::uint32_t v = q; v > 1; v >>= 1) ++level;
    level = std::min(level, GRID_LEVELS);
    float radius = initialRadius;
    std::array<CellKey, 8> cells;
    std::array<std::pair<std::size_t, std::size_t>, 8> ranges;
    int cellCount = 0;
    for (;;) {
        cellCount = cellsAroundCorner(bounds_.cornerKey(point, level), level, cells);
        std::size_t n = 0;
        for (int i = 0; i < cellCount; ++i) {
            ranges[static_cast<std::size_t>(i)] = keyRange(cells[static_cast<std::size_t>(i)].key, level);
            n += ranges[static_cast<std::size_t>(i)].second - ranges[static_cast<std::size_t>(i)].first;
        }
        // Stops with enough samples, with all of them, or at the root, where no larger cell
        // exists.
        if (n >= k || n == sortedIndices_.size() || level == 0) break;
        // Doubling the radius matches the step to cells twice as wide. Past maxRadius the ranges
        // of the last level tried are still visited, so the visitor may get fewer than k samples,
        // and some beyond maxRadius.
        radius *= 2.0f;
        if (radius > maxRadius) break;
        --level;
    }
    for (int i = 0; i < cellCount; ++i) {
        for (std::size_t j = ranges[static_cast<std::size_t>(i)].first; j < ranges[static_cast<std::size_t>(i)].second; ++j) {
            visitor(sortedIndices_[j]);
        }
    }
}

void PointIndex::gaussianAverage(const Vec3 &point, std::uint32_t k, float maxRadius, float initialRadius,
    float sigmaSquared, GaussianSums &sums) {
    // heap_ is a member to reuse its memory between calls, so calls on one index must not overlap.
    heap_.clear();
    if (samples_ == nullptr || k == 0) return;
    const std::vector<SurfaceSample> &samples = *samples_;
    const float maxSquared = maxRadius * maxRadius;
    const auto closer = [](const std::pair<std::uint64_t, float> &a, const std::pair<std::uint64_t, float> &b) {
        return a.second < b.second;
    };
    const auto squaredDistance = [&](std::uint64_t i) {
        float d2 = 0.0f;
        for (std::size_t a = 0; a < 3; ++a) {
            const float d = samples[i].position[a] - point[a];
            d2 += d * d;
        }
        return d2;
    };
    // Bounded max-heap of the k nearest: no sorting of the candidates.
    forEachCandidate(point, k, maxRadius, initialRadius, [&](std::uint64_t i) {
        const float d2 = squaredDistance(i);
        if (d2 > maxSquared) return;
        if (heap_.size() < k) {
            heap_.emplace_back(i, d2);
            // The heap order is needed only once the list is full and the farthest entry must be
            // found. With fewer than k samples it stays a plain list, which is enough for summing.
            if (heap_.size() == k) std::make_heap(heap_.begin(), heap_.end(), closer);
            return;
        }
        if (d2 > heap_.front().second) return;
        // Moves the farthest entry to the back, where the new one overwrites it before the heap is
        // restored.
        std::pop_heap(heap_.begin(), heap_.end(), closer);
        heap_.back() = {i, d2};
        std::push_heap(heap_.begin(), heap_.end(), closer);
    });
    for (const auto &entry : heap_) {
        const SurfaceSample &s = samples[entry.first];
        // The weight is exp(-d2 / (2 * sigmaSquared)), about 0.61 where d2 equals sigmaSquared.
        // The sums are not divided by the total weight here, so results of several calls can be
        // accumulated in one `sums`.
        const float e = static_cast<float>(std::exp(-0.5 * static_cast<double>(squaredDistance(entry.first)) / sigmaSquared));
        for (std::size_t a = 0; a < 3; ++a) {
            sums.position[a] += e * s.position[a];
            sums.normal[a] += e * s.normal[a];
        }
        sums.count += 1;
        sums.weight += e;
    }
}

} // namespace reconstruction
} // namespace kelvaro
