#ifndef KELVARO_RECONSTRUCTION_POINT_INDEX_HPP
#define KELVARO_RECONSTRUCTION_POINT_INDEX_HPP

// Spatial lookup over the dense reconstruction's surface samples: positions
// quantised on a 2^20 grid over a bounding cube and sorted by Morton key, so
// that every octree cell is one contiguous range of the sorted order and a
// neighbour search visits at most eight ranges. Also the grid geometry the
// cell tree shares (cube, grid coordinates, cell and corner keys).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kelvaro {
namespace reconstruction {

// Finest grid level: coordinates in [0, 2^20] (the far corner included).
constexpr int GRID_LEVELS = 20;
constexpr std::uint32_t GRID_SIZE = 1u << GRID_LEVELS;

using Vec3 = std::array<float, 3>;
using GridCoordinates = std::array<std::uint32_t, 3>;

// One depth point in world coordinates. Normals point into the surface
// (away from the camera that saw it).
struct SurfaceSample {
    Vec3 position{};
    Vec3 normal{};
    Vec3 viewDirection{}; // unit, camera centre to point
    Vec3 color{};         // [0, 1]; zero when the point has none
    std::int32_t keyFrameId = 0; // key frame whose colour image sees it; 0 none
    float distance = 0.0f;       // from the camera centre
};

// Bit j of coordinate a is bit 3j + a of the key (21 bits per axis).
std::uint64_t mortonEncode(std::uint32_t x, std::uint32_t y, std::uint32_t z);
GridCoordinates mortonDecode(std::uint64_t key);

// A cell: Morton key of its minimum corner (finest-level coordinates) and
// its level (0 the whole cube, 20 the finest).
struct CellKey {
    std::uint64_t key = 0;
    std::int32_t level = 0;

    bool operator==(const CellKey &other) const { return key == other.key && level == other.level; }
    bool operator!=(const CellKey &other) const { return !(*this == other); }
    template <typename H>
    friend H AbslHashValue(H h, const CellKey &cell) {
        return H::combine(std::move(h), cell.key, cell.level);
    }
};

// Axis-aligned cube [centre - width / 2, centre + width / 2] per axis.
struct GridCube {
    Vec3 center{};
    float width = 1.0f;

    // Grid coordinates of a point at level L (multiples of 2^(20 - L)).
    // Points outside are clamped in. Without rounding the far face falls in
    // the last cell (2^L - 1); with rounding the nearest corner is taken and
    // may be 2^L.
    GridCoordinates gridCoordinates(const Vec3 &point, int level, bool round) const;
    // World point at ((coordinate >> (20 - L)) + offset) level-L cells.
    Vec3 gridPosition(const GridCoordinates &coordinates, int level, float offset) const;
    // The level-L cell that contains the point.
    CellKey cellKey(const Vec3 &point, int level) const;
    // The level-L grid corner nearest to the point, as a finest-level key.
    std::uint64_t cornerKey(const Vec3 &point, int level) const;
    Vec3 cellCentre(std::uint64_t key, int level) const;
    Vec3 cornerPosition(std::uint64_t cornerKey) const;
    // Edge length of a level-L cell.
    float cellWidth(int level) const;
};

// The level-L cells that have the finest-level corner as a corner: 8 inside
// the cube, fewer on its faces. Returns how many were written.
int cellsAroundCorner(std::uint64_t cornerKey, int level, std::array<CellKey, 8> &cells);

class PointIndex {
public:
    // Sorts the samples by key; with `fit` the bounds become their bounding
    // cube first. The samples must outlive every later query.
    void build(const std::vector<SurfaceSample> &samples, bool fit);
    // Bounding cube of the samples widened by `margin`; false (bounds kept)
    // when there are none.
    bool fitBounds(const std::vector<SurfaceSample> &samples, float margin);
    void clear();

    // Sorted positions [begin, end) of the samples inside cell (key, L).
    std::pair<std::size_t, std::size_t> keyRange(std::uint64_t key, int level) const;
    // First position whose masked key is >= (upper: >) the masked key.
    std::size_t searchKeys(std::uint64_t maskedKey, std::uint64_t mask, bool upper) const;

    // Visits the samples of the 2 x 2 x 2 block of cells around the corner
    // nearest to `point`, growing the cells from `initialRadius` until at
    // least k samples are found or the radius passes `maxRadius`.
    void forEachCandidate(const Vec3 &point, std::uint32_t k, float maxRadius, float initialRadius,
        const std::function<void(std::uint64_t)> &visitor) const;

    struct GaussianSums {
        double position[3] = {0, 0, 0};
        double normal[3] = {0, 0, 0};
        std::uint64_t count = 0;
        double weight = 0;
    };
    // Adds the Gaussian-weighted positions and normals of the k nearest
    // samples within maxRadius to `sums`.
    void gaussianAverage(const Vec3 &point, std::uint32_t k, float maxRadius, float initialRadius,
        float sigmaSquared, GaussianSums &sums);

    const GridCube &bounds() const { return bounds_; }
    void setBounds(const GridCube &bounds) { bounds_ = bounds; }
    // Sample index at sorted position j.
    std::uint64_t sampleAt(std::size_t j) const { return sortedIndices_[j]; }
    std::size_t size() const { return sortedIndices_.size(); }

private:
    GridCube bounds_;
    std::vector<std::uint64_t> sortedIndices_;
    std::vector<std::uint64_t> sortedKeys_;
    std::vector<std::uint64_t> scratchKeys_;
    std::vector<std::pair<std::uint64_t, float>> heap_;
    const std::vector<SurfaceSample> *samples_ = nullptr;
};

} // namespace reconstruction
} // namespace kelvaro

#endif
