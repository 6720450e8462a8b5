#ifndef KELVARO_RECONSTRUCTION_ISO_OCTREE_TABLES_HPP
#define KELVARO_RECONSTRUCTION_ISO_OCTREE_TABLES_HPP

// Index conventions of the iso-octree cube and the case tables that give, for
// every sign configuration of a cube, the surface polygons inside it.
//
// Corners: c = x + 2y + 4z. Edges: 0..3 along x (index y + 2z), 4..7 along y
// (4 + x + 2z), 8..11 along z (8 + x + 2y). Faces: 2 * axis + side. Each face
// has a right-handed square frame whose corners j = u + 2v and edges
// 0: 0->1, 1: 1->3, 2: 3->2, 3: 2->0 map to cube corners and edges below.

#include <array>
#include <cstdint>
#include <vector>

#include "util/constant_tables.hpp"

namespace kelvaro {
namespace isoOctree {

constexpr int CORNERS = 8;
constexpr int EDGES = 12;
constexpr int FACES = 6;
// Sign index of a cube with every corner and face centre below the value.
constexpr std::int32_t ALL_BELOW = (1 << 14) - 1;

// The two corners of a cube edge, lower index first.
extern const int edgeCorners[EDGES][2];
// Square corners 0..3 of each face as cube corners.
extern const int faceCorners[FACES][4];
// Square edges 0..3 of each face as cube edges.
extern const int faceEdges[FACES][4];

// Axis (0 x, 1 y, 2 z) along which an edge runs.
inline int edgeAxis(int edge) { return edge >> 2; }

// The two faces that contain an edge: for an x edge 2 + y and 4 + z, for a y
// edge x and 4 + z, for a z edge x and 2 + y.
std::array<int, 2> facesOfEdge(int edge);

// The same edge as seen from the same-depth neighbour across `face`.
int mirrorEdgeAcrossFace(int edge, int face);

// True when the two corners of `edge` have different bits in `signIndex`.
bool edgeHasCrossing(std::int32_t signIndex, int edge);

// Square segments indexed by (centre bit << 4) | corner bits: each a pair
// (entry edge, exit edge) of square edges.
extern const std::array<util::SquareCase, 32> &squareSegmentTable;
// One list of polygons (closed loops of cube edges) per cube case and
// per choice of centre signs on that case's ambiguous faces: 656 entries.
extern const std::vector<std::vector<util::EdgeLoop>> &cubePolygonTable;
// Entry of `cubePolygonTable` for every 14-bit sign index
// (face bits << 8 | corner bits).
extern const std::array<std::int32_t, 1 << 14> &cubePolygonIndex;

// Number of entries of `cubePolygonTable` once built.
constexpr std::size_t CUBE_POLYGON_ENTRIES = 656;

// Fills the tables above (and the plain per-corner-sign tables next to them).
// Runs once per process, whatever the number of callers and threads.
void buildPolygonTables();

// The polygon list of a sign index; the tables must have been built.
const std::vector<util::EdgeLoop> &polygonsOfSignIndex(std::int32_t signIndex);

// Chains directed segments (pairs of edge indices) into closed loops; exposed
// for the table checks.
std::vector<util::EdgeLoop> chainSegments(std::vector<std::array<int, 2>> segments);

} // namespace isoOctree
} // namespace kelvaro

#endif
