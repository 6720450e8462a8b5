// The truncated signed-distance field of the dense reconstruction, the
// octree's questions about it, and the finishing of the extracted mesh:
// smoothing towards the local surface and per-vertex normal, confidence and
// colour.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "parameters/parameters.hpp"
#include "reconstruction/sync_reconstruction_impl.hpp"
#include "util/uniform_random.hpp"

namespace kelvaro {
namespace reconstruction {
namespace {

inline float dot(const Vec3 &a, const Vec3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 sub(const Vec3 &a, const Vec3 &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
// Largest difference along one axis, so equal distances form a cube like the cells do. The
// blending weights in surfaceAt and vertexAttributes use it to fall to zero on a cube's faces.
inline float maxAxisDistance(const Vec3 &a, const Vec3 &b) {
    return std::max(std::fabs(a[0] - b[0]), std::max(std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])));
}
// Scales to unit length in place. A zero vector stays zero instead of turning into NaN, so callers
// can still get a normal of length 0 where directions cancel out.
inline void normalise(Vec3 &v) {
    const float n2 = dot(v, v);
    if (n2 > 0.0f) {
        const float n = std::sqrt(n2);
        for (auto &x : v) x /= n;
    }
}

} // namespace

// Converts channels from the 0 to 1 range to bytes, cutting off the fraction: 0.5 gives 127.5 and
// is stored as 127. Negative values and NaN fail both comparisons and become 0.
std::array<std::uint8_t, 3> colorToBytes(const Vec3 &color) {
    std::array<std::uint8_t, 3> out{};
    for (std::size_t a = 0; a < 3; ++a) {
        const float v = color[a] * 255.0f;
        // Clamp before converting: out-of-range floats have no integer.
        out[a] = static_cast<std::uint8_t>(v >= 255.0f ? 255 : (v > 0.0f ? static_cast<int>(v) : 0));
    }
    return out;
}

// Gaussian average of the samples around a point, with a sigma of half a cell width. Returns false
// and leaves the outputs untouched when fewer than reconstructionNeighborCount samples contribute,
// so callers need a fallback. The averaged normal keeps the samples' inward direction and is not
// rescaled to unit length.
bool SyncReconstructionImpl::smoothedSurfacePoint(const Vec3 &point, float cellWidth, Vec3 &outPoint, Vec3 &outNormal) {
    const std::uint32_t k = parameters_.reconstructionNeighborCount;
    const float sigma = cellWidth * 0.5f;
    PointIndex::GaussianSums sums;
    pointIndex_.gaussianAverage(point, k, 2.0f * cellWidth, 0.25f * cellWidth, sigma * sigma, sums);
    if (sums.weight <= 0 || sums.count < k) return false;
    for (std::size_t a = 0; a < 3; ++a) {
        outPoint[a] = static_cast<float>(sums.position[a] / sums.weight);
        outNormal[a] = static_cast<float>(sums.normal[a] / sums.weight);
    }
    return true;
}

// Returns null when not even the root is found. `level` may be null; otherwise it is written only
// when a cell is found, so callers have to initialise it themselves.
const Cell *SyncReconstructionImpl::deepestCell(const Vec3 &point, int *level) const {
    // Every non-root cell has a split parent and every split cell all its
    // children, so the deepest cell holding the point is found by walking
    // down through split cells (cheaper than probing from the finest level).
    const Cell *found = nullptr;
    for (int L = 0; L <= rootCube_.maxDepth; ++L) {
        const Cell *cell = findCell(gridCube_.cellKey(point, L));
        if (cell == nullptr) break;
        found = cell;
        if (level) *level = L;
        if (!cell->split) break;
    }
    return found;
}

// Lets integrate change the cell it finds while the descent itself is written only once, in the
// const version.
Cell *SyncReconstructionImpl::deepestCellMutable(const Vec3 &point, int *level) {
    return const_cast<Cell *>(deepestCell(point, level));
}

// Folds one observation into the deepest cell at the point as a running weighted mean, positive
// outside and negative inside. A point without a cell is ignored. For example, a cell with value
// 0.1 and weight 1 that receives 0.2 with weight 0.25 ends at (0.05 + 0.1) / 1.25 = 0.12, with
// weight 1.25.
void SyncReconstructionImpl::integrate(const Vec3 &point, float signedDistance, float weight) {
    int level = 0;
    Cell *cell = deepestCellMutable(point, &level);
    if (cell == nullptr) return;
    // The truncation follows the width of the cell hit: with a width of 0.1 and a spread of 2, a
    // distance of 0.5 is stored as 0.2. Far free-space samples therefore cannot outweigh the near
    // ones by their size alone.
    const float truncation = gridCube_.cellWidth(level) * parameters_.reconstructionInteriorSpread;
    const float sign = signedDistance < 0 ? -1.0f : 1.0f;
    const float clamped = std::min(truncation, std::fabs(signedDistance)) * sign;
    cell->value = (clamped * weight + cell->weight * cell->value) / (cell->weight + weight);
    cell->weight += weight;
}

// Turns each sample into observations at the surface, in front of it and behind it. The cells must
// already be built, since integrate only updates existing ones.
void SyncReconstructionImpl::integrateSamples() {
    const std::uint32_t freeSpace = parameters_.reconstructionFreeSpaceSamples;
    const std::uint32_t behind = parameters_.reconstructionInteriorSamples;
    const bool randomSpacing = parameters_.reconstructionRandomSampleOffsets;
    const double freeFraction = 1.0 - static_cast<double>(parameters_.reconstructionFreeSpaceMargin);
    const double spread = parameters_.reconstructionInteriorSpread;
    // The loops run i from 1 to n, so even spacing gives fractions from 1/n up to exactly 1, and n
    // = 0 never reaches the division. Random spacing draws from random_ for each step, so the
    // result then depends on the order of the samples.
    const auto spacing = [&](std::uint32_t i, std::uint32_t n) {
        return randomSpacing ? util::uniformRandom01(random_) : static_cast<double>(i) / n;
    };
    for (const SurfaceSample &s : samples_) {
        // Nearer observations weigh more: a point at 2 m gets 0.5, one at 4 m gets 0.25. The loops
        // below divide this weight by their step count, so each group adds as much in total as the
        // surface point itself.
        const float weight = static_cast<float>(1.0 / static_cast<double>(s.distance));
        integrate(s.position, 0.0f, weight);
        int level = -1;
        // A sample whose deepest cell is the root, or that has none, contributes only its surface
        // observation.
        if (deepestCell(s.position, &level) == nullptr || level <= 0) continue;
        // Free space between the camera and the point: positive distances.
        for (std::uint32_t i = 1; i <= freeSpace; ++i) {
            const double t = spacing(i, freeSpace);
            // Squaring t packs the steps close to the surface. With 4 even steps, a distance of 2
            // and a margin of 0.1, d is 0.1125, 0.45, 1.0125 and 1.8, so the last tenth of the ray
            // before the camera stays unsampled.
            const float d = static_cast<float>(t * t * freeFraction * s.distance);
            const Vec3 p = {s.position[0] - d * s.viewDirection[0], s.position[1] - d * s.viewDirection[1],
                s.position[2] - d * s.viewDirection[2]};
            integrate(p, d, weight / static_cast<float>(freeSpace));
        }
        // Just behind the surface along its inward normal: negative.
        for (std::uint32_t i = 1; i <= behind; ++i) {
            const double t = spacing(i, behind);
            // The reach scales with the cell holding the sample: for a width of 0.1, a spread of 2
            // and two even steps, d is 0.05 and 0.2. The outermost step thus lies at that cell's
            // own truncation distance.
            const float d = static_cast<float>(t * t * gridCube_.cellWidth(level) * spread);
            const Vec3 p = {s.position[0] + d * s.normal[0], s.position[1] + d * s.normal[1], s.position[2] + d * s.normal[2]};
            integrate(p, -d, weight / static_cast<float>(behind));
        }
    }
}

// Signed distance at a grid corner, positive outside. Local surface estimates come first: the
// cells' mean planes in plane mode, otherwise the smoothed samples. If those are too few, it falls
// back on what integrate left in the observed cells, and finally on NaN.
float SyncReconstructionImpl::cornerValue(std::uint64_t cornerKey, int level) {
    const Vec3 P = gridCube_.cornerPosition(cornerKey);
    const bool planeMode = parameters_.reconstructionUseNodePlanes;
    float c = 1.0f;
    double valueSum = 0, weightSum = 0, planeSum = 0, sampleTotal = 0;
    int estimates = 0;
    std::array<CellKey, 8> around;
    const int count = cellsAroundCorner(cornerKey, level, around);
    for (int i = 0; i < count; ++i) {
        const Cell *cell = findCell(around[static_cast<std::size_t>(i)]);
        if (cell == nullptr) continue;
        // Keeps the width of the last cell found, which then sets the smoothing radius below.
        c = gridCube_.cellWidth(cell->key.level);
        // A cell no observation reached knows nothing of the space it covers:
        // its starting value (outside) beside the band of inside behind every
        // surface made the far side of that band a second surface.
        if (cell->weight > Cell::UNOBSERVED_WEIGHT) {
            valueSum += cell->value;
            weightSum += cell->weight;
        }
        if (cell->noEstimate) continue;
        ++estimates;
        if (planeMode) {
            const double m = static_cast<double>(cell->sampleCount());
            sampleTotal += m;
            // Distance to the cell's mean plane, weighted by its sample count. The mean normals
            // point inward, so subtracting makes the outside positive.
            planeSum -= m * dot(sub(P, cell->meanPosition), cell->meanNormal);
        }
    }
    if (estimates > 0) {
        if (planeMode) {
            // A single cell's plane is not enough here; with only one estimate the corner goes on
            // to the integrated values.
            if (estimates >= 2) return static_cast<float>(planeSum / sampleTotal);
        } else {
            Vec3 S, N;
            // The averaged normal points inward, hence the minus sign. For a surface at z = 0 with
            // normal (0, 0, -1), a corner at z = 0.1 gives -(0.1 * -1) = +0.1, which is outside.
            if (smoothedSurfacePoint(P, c, S, N)) return -dot(sub(P, S), N);
        }
    }
    if (weightSum > 0) return static_cast<float>(valueSum / weightSum);
    // Never observed: neither inside nor outside, so no surface borders it.
    return std::numeric_limits<float>::quiet_NaN();
}

// Called back by the octree while it builds the mesh. It repeats the split flags of the cells, so
// both trees get the same shape and the corner lookups below find their keys; the corner values
// passed in play no part.
bool SyncReconstructionImpl::shouldRefine(const isoOctree::NodeCube &cube, const std::array<float, 8> &) {
    // Cell keys are Morton codes of finest-grid coordinates. A node two levels above the finest
    // with offset 3 starts at 3 << 2 = 12 on that axis.
    const int shift = GRID_LEVELS - cube.depth;
    const std::uint64_t key = mortonEncode(static_cast<std::uint32_t>(cube.offset[0]) << shift,
        static_cast<std::uint32_t>(cube.offset[1]) << shift, static_cast<std::uint32_t>(cube.offset[2]) << shift);
    const Cell *cell = findCell(CellKey{key, cube.depth});
    if (cell != nullptr) return cell->split;
    std::fprintf(stderr, "Kelvaro WARN: should not happen\n");
    return false;
}

// Lookup by position, for callers without a usable node index. A corner that is not registered is
// reported and treated as outside, since positive values mean outside.
float SyncReconstructionImpl::value(const std::array<float, 3> &point) {
    const std::uint64_t key = gridCube_.cornerKey(point, GRID_LEVELS);
    const std::int32_t *level = corners_.find(key);
    if (level != nullptr) return cornerValue(key, *level);
    std::fprintf(stderr, "Kelvaro WARN: should not happen (vertex not found)\n");
    return 1.0f;
}

float SyncReconstructionImpl::cornerValue(
    const isoOctree::NodeIndex &index, int corner, const std::array<float, 3> &point) {
    // The octree's nodes are the cells (same cube, same levels): the corner's
    // grid key follows from the node's offsets exactly, where rounding its
    // float position back to the grid fails once the finest corners lie
    // closer together than floats resolve (far from the origin, tiny cubes).
    if (index.depth < 0 || index.depth > GRID_LEVELS) return value(point);
    // Each of the three low bits of `corner` moves one axis to the node's far side: corner 5 is
    // binary 101, so x and z get offset + 1 and y keeps its offset. The shift then brings the
    // result to finest-grid units.
    const int shift = GRID_LEVELS - index.depth;
    std::uint32_t c[3];
    for (int a = 0; a < 3; ++a)
        c[a] = static_cast<std::uint32_t>(index.offset(a) + ((corner >> a) & 1)) << shift;
    const std::uint64_t key = mortonEncode(c[0], c[1], c[2]);
    const std::int32_t *level = corners_.find(key);
    if (level != nullptr) return cornerValue(key, *level);
    return value(point);
}

// Finds the local surface near a position by searching from the finest level upwards, stopping at
// the first level whose surrounding cells give any weight. Returns false with the outputs
// untouched if no level does. smoothMesh and vertexAttributes both rely on it.
bool SyncReconstructionImpl::surfaceAt(const Vec3 &position, Vec3 &outwardNormal, Vec3 &surfacePoint) {
    Vec3 N{}, S{};
    double W = 0;
    int found = -1;
    std::array<CellKey, 8> around;
    for (int L = rootCube_.maxDepth; L >= 0 && found < 0; --L) {
        const std::uint64_t Q = gridCube_.cornerKey(position, L);
        const std::int32_t *stored = corners_.find(Q);
        // Skips levels where the nearest corner is unknown or registered only for a coarser level,
        // as the cells around it would not be of level L.
        if (stored == nullptr || *stored < L) continue;
        N = {0, 0, 0};
        S = {0, 0, 0};
        W = 0;
        const int count = cellsAroundCorner(Q, L, around);
        for (int i = 0; i < count; ++i) {
            const Cell *cell = findCell(around[static_cast<std::size_t>(i)]);
            if (cell == nullptr || cell->noEstimate) continue;
            const float width = gridCube_.cellWidth(cell->key.level);
            // The weight drops linearly from 1 at the cell's centre to 0 one cell width away. With
            // a width of 0.1 and an offset of 0.025 it is 0.75, so a cell of 20 samples counts as
            // 15.
            const float t = 1.0f - maxAxisDistance(position, gridCube_.cellCentre(cell->key.key, cell->key.level)) / width;
            if (t <= 0) continue;
            const float m = static_cast<float>(cell->sampleCount()) * t;
            for (std::size_t a = 0; a < 3; ++a) {
                // Subtracting the inward mean normals makes the sum point outward.
                N[a] -= m * cell->meanNormal[a];
                S[a] += m * cell->meanPosition[a];
            }
            W += m;
        }
        if (W > 0) found = L;
    }
    if (found < 0) return false;
    if (!parameters_.reconstructionUseNodePlanes) {
        Vec3 S2, N2;
        // The cell-based result above still matters in this mode: it supplies the level for the
        // smoothing width and serves as the answer when too few samples are in reach.
        if (smoothedSurfacePoint(position, gridCube_.cellWidth(found), S2, N2)) {
            surfacePoint = S2;
            outwardNormal = {-N2[0], -N2[1], -N2[2]};
            normalise(outwardNormal);
            return true;
        }
    }
    for (std::size_t a = 0; a < 3; ++a) surfacePoint[a] = static_cast<float>(S[a] / W);
    // The normal needs no division by W because only its direction is kept, whereas the point
    // above is a true weighted mean.
    normalise(N);
    outwardNormal = N;
    return true;
}

// Gives a mesh vertex its normal, colour and confidence. Colour comes from the finest level that
// has any coloured data near the vertex; if no level has, colour and confidence keep their
// defaults. It reads samples_ through pointIndex_, so the samples must not change after the index
// is built.
VertexAttributes SyncReconstructionImpl::vertexAttributes(const Vec3 &q) {
    VertexAttributes out;
    Vec3 normal, point;
    if (surfaceAt(q, normal, point)) out.normal = normal;
    const float resolution = parameters_.reconstructionVoxelSize;
    std::array<CellKey, 8> around;
    for (int L = rootCube_.maxDepth; L >= 0; --L) {
        const std::uint64_t Q = gridCube_.cornerKey(q, L);
        const std::int32_t *stored = corners_.find(Q);
        if (stored == nullptr || *stored < L) continue;
        const float c = gridCube_.cellWidth(L);
        // Cells narrower than twice the voxel size blend individual samples; wider ones use their
        // stored mean colour. At a voxel size of 0.02, a cell of 0.03 is fine and one of 0.05 is
        // not.
        const bool fine = resolution > c * 0.5f;
        Vec3 sum{};
        float U = 0;
        const int count = cellsAroundCorner(Q, L, around);
        for (int i = 0; i < count; ++i) {
            const Cell *cell = findCell(around[static_cast<std::size_t>(i)]);
            if (cell == nullptr) continue;
            if (fine) {
                // Fine cells: the samples themselves, nearer cameras count more.
                for (std::uint64_t j = cell->sampleBegin; j < cell->sampleEnd; ++j) {
                    const SurfaceSample &s = samples_[pointIndex_.sampleAt(j)];
                    // Black stands for "no colour": collectSamples also blackens points that miss
                    // the texture image. Counting them would darken the vertex.
                    if (s.color[0] == 0 && s.color[1] == 0 && s.color[2] == 0) continue;
                    float t = 1.0f - maxAxisDistance(q, s.position) / (c * 0.5f);
                    if (t <= 0) continue;
                    t /= s.distance;
                    for (std::size_t a = 0; a < 3; ++a) sum[a] += t * s.color[a];
                    U += t;
                }
            } else {
                const Vec3 k = {cell->color[0] / 255.0f, cell->color[1] / 255.0f, cell->color[2] / 255.0f};
                if (k[0] == 0 && k[1] == 0 && k[2] == 0) continue;
                float t = 1.0f - maxAxisDistance(q, gridCube_.cellCentre(cell->key.key, cell->key.level)) / c;
                if (t <= 0) continue;
                t *= cell->weight;
                for (std::size_t a = 0; a < 3; ++a) sum[a] += t * k[a];
                U += t;
            }
        }
        if (U > 0) {
            out.color = colorToBytes({sum[0] / U, sum[1] / U, sum[2] / U});
            // Confidence is full up to a cell width of 2.5 voxels and then falls with the width:
            // for a voxel size of 0.02, a cell of 0.1 gives 0.5.
            out.confidence = std::min(1.0f, resolution / c * 2.5f);
            break;
        }
    }
    return out;
}

// Vertex v's neighbours are adjacency[first] up to, but excluding, adjacency[second]. One triangle
// 0, 1, 2 gives the list 1, 2, 0, 2, 0, 1 and the ranges {0,2}, {2,4}, {4,6}. A vertex without
// triangles keeps the empty range {0,0}.
void meshAdjacency(const isoOctree::TriangleMesh &mesh, std::vector<std::uint64_t> &adjacency,
    std::vector<std::pair<std::uint64_t, std::uint64_t>> &ranges) {
    // Sorted, de-duplicated directed edges give each vertex's neighbours
    // as one contiguous run.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    edges.reserve(mesh.triangles.size() * 6);
    for (const auto &t : mesh.triangles) {
        for (int e = 0; e < 3; ++e) {
            const std::uint64_t u = t[static_cast<std::size_t>(e)], v = t[static_cast<std::size_t>((e + 1) % 3)];
            edges.emplace_back(u, v);
            edges.emplace_back(v, u);
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    adjacency.clear();
    ranges.assign(mesh.vertices.size(), {0, 0});
    for (const auto &edge : edges) {
        if (edge.first >= ranges.size()) continue;
        auto &range = ranges[edge.first];
        // {0,0} marks a range not started yet. That is unambiguous even for the run starting at
        // index 0, because `second` is at least 1 after its first entry.
        if (range.first == 0 && range.second == 0) range.first = adjacency.size();
        adjacency.push_back(edge.second);
        range.second = adjacency.size();
    }
}

// Smooths in five passes, each moving vertices towards the mean of their neighbours. The first
// four also hold them near their starting place and the local surface; the last only smooths,
// evening out what the pull left behind.
void SyncReconstructionImpl::smoothMesh(isoOctree::TriangleMesh &mesh) {
    meshAdjacency(mesh, adjacency_, adjacencyRanges_);
    const std::size_t n = mesh.vertices.size();
    initialVertices_.assign(mesh.vertices.begin(), mesh.vertices.end());
    nextVertices_.resize(n);
    for (int pass = 0; pass < 5; ++pass) {
        // The step shrinks with each pass: 0.5, 0.25, 0.167, 0.125, 0.1.
        const float a = 0.5f / static_cast<float>(pass + 1);
        for (std::size_t v = 0; v < n; ++v) {
            const Vec3 &x = mesh.vertices[v];
            const auto range = adjacencyRanges_[v];
            if (range.first == range.second) {
                // An isolated vertex stays put, avoiding a division by zero. It still has to be
                // written, as the whole buffer is copied back.
                nextVertices_[v] = x;
                continue;
            }
            Vec3 m{};
            for (std::uint64_t j = range.first; j < range.second; ++j) {
                const Vec3 &p = mesh.vertices[adjacency_[j]];
                for (std::size_t k = 0; k < 3; ++k) m[k] += p[k];
            }
            const float count = static_cast<float>(range.second - range.first);
            Vec3 y;
            for (std::size_t k = 0; k < 3; ++k) y[k] = x[k] + (m[k] / count - x[k]) * a;
            if (pass < 4) {
                for (std::size_t k = 0; k < 3; ++k) y[k] = 0.05f * initialVertices_[v][k] + 0.95f * y[k];
                Vec3 N, S;
                if (surfaceAt(x, N, S)) {
                    // Pull towards the local surface plane, never by more
                    // than twice the smoothing step.
                    const float d = dot(sub(y, S), N);
                    Vec3 e = {0.5f * d * N[0], 0.5f * d * N[1], 0.5f * d * N[2]};
                    const Vec3 step = sub(y, x);
                    const float limit2 = 4.0f * dot(step, step);
                    const float e2 = dot(e, e);
                    if (e2 > limit2) {
                        const float scale = std::sqrt(limit2 / e2);
                        for (auto &c : e) c *= scale;
                    }
                    // Takes three quarters of an already halved distance: a vertex 0.04 off the
                    // plane moves back by 0.015, unless the limit above shortens it.
                    for (std::size_t k = 0; k < 3; ++k) y[k] -= 0.75f * e[k];
                }
            }
            nextVertices_[v] = y;
        }
        // Positions are replaced only after the whole pass, so each vertex sees its neighbours'
        // old positions and the result does not depend on vertex order.
        std::copy(nextVertices_.begin(), nextVertices_.end(), mesh.vertices.begin());
    }
}

} // namespace reconstruction
} // namespace kelvaro
