/*
 * Builds, in two stages, the lookup tables that turn a cube's corner and face-centre signs into
 * closed loops of cube edges. The first stage works out which square edges are joined on a face
 * for each pattern of corner signs and centre sign. The second maps those pairs onto the six faces
 * of a cube, chains them into loops and records which loop list belongs to each 14-bit sign index.
 * Lookups go through references to storage in util, so buildPolygonTables must have finished
 * before they are read. The small edge and face helpers are plain bit arithmetic and do not need
 * the built tables.
 */
#include "reconstruction/iso_octree_tables.hpp"

#include <mutex>

namespace kelvaro {
namespace isoOctree {

const int edgeCorners[EDGES][2] = {
    {0, 1}, {2, 3}, {4, 5}, {6, 7}, // along x
    {0, 2}, {1, 3}, {4, 6}, {5, 7}, // along y
    {0, 4}, {1, 5}, {2, 6}, {3, 7}, // along z
};

// On both faces of an axis the square frame is the same, with its normal along the positive axis.
// Two cubes sharing a face therefore derive the same square case for it. Reordering a row means
// reordering its row in faceEdges too.
const int faceCorners[FACES][4] = {
    {0, 2, 4, 6}, {1, 3, 5, 7}, {4, 5, 0, 1}, {6, 7, 2, 3}, {0, 1, 2, 3}, {4, 5, 6, 7},
};

const int faceEdges[FACES][4] = {
    {4, 10, 6, 8}, {5, 11, 7, 9}, {2, 9, 0, 8}, {3, 11, 1, 10}, {0, 5, 1, 4}, {2, 7, 3, 6},
};

const std::array<util::SquareCase, 32> &squareSegmentTable = util::squareFullCaseTable;
const std::vector<std::vector<util::EdgeLoop>> &cubePolygonTable = util::cubeFullCaseTable;
const std::array<std::int32_t, 1 << 14> &cubePolygonIndex = util::cubeFullCaseIndex;

// Edge 6 runs along y with b0 = 0 and b1 = 1, which gives faces 0 (minimum x) and 5 (maximum z).
std::array<int, 2> facesOfEdge(int edge) {
    const int axis = edge >> 2;
    const int b0 = edge & 1;
    const int b1 = (edge >> 1) & 1;
    switch (axis) {
    case 0: return {2 + b0, 4 + b1};
    case 1: return {b0, 4 + b1};
    default: return {b0, 2 + b1};
    }
}

// Flips the one position bit that belongs to the face's axis: edge 6 across face 5 becomes 6 ^ 2 =
// 4. An edge running along the face's axis does not lie in the face and comes back unchanged.
// Whether the edge touches the face is not checked.
int mirrorEdgeAcrossFace(int edge, int face) {
    const int faceAxis = face >> 1;
    const int axis = edge >> 2;
    if (axis == faceAxis) return edge;
    // The fixed coordinates are stored in increasing axis order of the two
    // axes other than the edge's own: bit 0 for the lower, bit 1 for the upper.
    const int lowerAxis = axis == 0 ? 1 : 0;
    const int bit = faceAxis == lowerAxis ? 1 : 2;
    return edge ^ bit;
}

bool edgeHasCrossing(std::int32_t signIndex, int edge) {
    const int c0 = edgeCorners[edge][0];
    const int c1 = edgeCorners[edge][1];
    return ((signIndex >> c0) & 1) != ((signIndex >> c1) & 1);
}

// Segments match at either end, so the first one taken sets a loop's direction. The input must
// form closed loops, because the last end reached is not stored: {0,4}, {4,8}, {8,0} gives 0, 4,
// 8. Removal moves the last segment into the gap, so the remaining order changes.
std::vector<util::EdgeLoop> chainSegments(std::vector<std::array<int, 2>> segments) {
    std::vector<util::EdgeLoop> polygons;
    auto takeOut = [&segments](std::size_t i) {
        segments[i] = segments.back();
        segments.pop_back();
    };
    while (!segments.empty()) {
        const std::array<int, 2> first = segments[0];
        takeOut(0);
        util::EdgeLoop polygon{first[0]};
        int current = first[1];
        bool extended = true;
        while (extended) {
            extended = false;
            for (std::size_t i = segments.size(); i-- > 0;) {
                const std::array<int, 2> s = segments[i];
                if (s[0] != current && s[1] != current) continue;
                polygon.push_back(current);
                current = s[0] == current ? s[1] : s[0];
                takeOut(i);
                extended = true;
                // The removal has reordered the list, so the search restarts with the new end.
                break;
            }
        }
        polygons.push_back(std::move(polygon));
    }
    return polygons;
}

namespace {

// Square corner each square edge starts and ends at.
const int squareEdgeStart[4] = {0, 1, 3, 2};
const int squareEdgeEnd[4] = {1, 3, 2, 0};

// Walks the square's boundary once; an entry edge goes from above to below and an exit edge from
// below to above. On a closed walk the two alternate, so their counts are equal and each entry has
// an exit to pair with.
void buildSquareTables() {
    for (int i = 0; i < 16; ++i) {
        int entries[2] = {0, 0};
        int exits[2] = {0, 0};
        int entryCount = 0;
        int exitCount = 0;
        for (int j = 0; j < 4; ++j) {
            const bool startBelow = (i >> squareEdgeStart[j]) & 1;
            const bool endBelow = (i >> squareEdgeEnd[j]) & 1;
            if (!startBelow && endBelow) entries[entryCount++] = j;
            if (startBelow && !endBelow) exits[exitCount++] = j;
        }
        util::SquareCase plain{};
        plain.edgeCount = entryCount;
        for (int n = 0; n < entryCount; ++n) {
            plain.edgePairs[n][0] = entries[n];
            plain.edgePairs[n][1] = exits[n];
        }
        util::squareCaseTable[i] = plain;
        util::squareFullCaseTable[i] = plain;
        util::squareFullCaseTable[i + 16] = plain;
        // Two entries occur only when diagonal corners share a sign, cases 6 and 9. In case 6 the
        // plain pairs (0,1) and (2,3) cut off the below corners 1 and 2. Corner 1 is shared and
        // below, so entry 22 gets (0,3) and (2,1), which join them through the centre.
        if (entryCount == 2) {
            util::SquareCase rePaired = plain;
            rePaired.edgePairs[0][1] = exits[1];
            rePaired.edgePairs[1][1] = exits[0];
            // The corner shared by the two edges of segment 0 decides which
            // centre sign the re-pairing belongs to: the centre joins it with
            // the other corner of the same sign.
            const int a = entries[0];
            const int b = exits[0];
            int shared = -1;
            for (int ca : {squareEdgeStart[a], squareEdgeEnd[a]}) {
                if (ca == squareEdgeStart[b] || ca == squareEdgeEnd[b]) shared = ca;
            }
            const bool sharedBelow = shared >= 0 && ((i >> shared) & 1);
            util::squareFullCaseTable[sharedBelow ? i + 16 : i] = rePaired;
        }
    }
}

// Cube case 9 (corners 0 and 3 below) gives 9 on face 4, but 2 on face 1.
int faceConfiguration(int cubeCase, int face) {
    int config = 0;
    for (int j = 0; j < 4; ++j) {
        if ((cubeCase >> faceCorners[face][j]) & 1) config |= 1 << j;
    }
    return config;
}

// Adds one entry per choice of centre signs on the ambiguous faces. Case 9 is ambiguous only on
// face 4, so it gets two entries, each serving 32 of the 64 face masks.
void buildCubeTables() {
    util::cubeFullCaseTable.clear();
    util::cubeFullCaseTable.reserve(CUBE_POLYGON_ENTRIES);
    for (int a = 0; a < 256; ++a) {
        int config[FACES];
        std::vector<int> ambiguous;
        for (int f = 0; f < FACES; ++f) {
            config[f] = faceConfiguration(a, f);
            if (config[f] == 6 || config[f] == 9) ambiguous.push_back(f);
        }
        const int assignments = 1 << ambiguous.size();
        for (int assignment = 0; assignment < assignments; ++assignment) {
            int centreMask = 0;
            for (std::size_t k = 0; k < ambiguous.size(); ++k) {
                if ((assignment >> k) & 1) centreMask |= 1 << ambiguous[k];
            }
            std::vector<std::array<int, 2>> segments;
            for (int f = 0; f < FACES; ++f) {
                const int entry = config[f] | (((centreMask >> f) & 1) ? 16 : 0);
                const util::SquareCase &square = util::squareFullCaseTable[entry];
                for (int n = 0; n < square.edgeCount; ++n) {
                    const int p = faceEdges[f][square.edgePairs[n][0]];
                    const int q = faceEdges[f][square.edgePairs[n][1]];
                    // Faces on the minimum planes see the square frame from
                    // inside the cube, so their segments run backwards.
                    if (f & 1) segments.push_back({p, q});
                    else segments.push_back({q, p});
                }
            }
            const std::int32_t entryNumber = static_cast<std::int32_t>(util::cubeFullCaseTable.size());
            util::cubeFullCaseTable.push_back(chainSegments(std::move(segments)));
            // Assignment 0 takes the centres of all ambiguous faces as above the value.
            if (assignment == 0) util::cubeCaseTable[a] = util::cubeFullCaseTable.back();
            for (int mask = 0; mask < 64; ++mask) {
                bool agrees = true;
                for (int f : ambiguous) {
                    if (((mask >> f) & 1) != ((centreMask >> f) & 1)) agrees = false;
                }
                // Centre bits of unambiguous faces do not affect the choice, so several masks
                // share one entry.
                if (agrees) util::cubeFullCaseIndex[(mask << 8) | a] = entryNumber;
            }
        }
    }
}

} // namespace

void buildPolygonTables() {
    // A once-flag instead of a plain boolean: two first meshes built on
    // different threads must not fill the shared storage concurrently.
    static std::once_flag built;
    // The square tables come first because the cube stage reads them. If the build throws, the
    // flag stays unset and a later call starts again, which works because the cube stage clears
    // its list first.
    std::call_once(built, [] {
        buildSquareTables();
        buildCubeTables();
    });
}

const std::vector<util::EdgeLoop> &polygonsOfSignIndex(std::int32_t signIndex) {
    return cubePolygonTable[cubePolygonIndex[signIndex & ALL_BELOW]];
}

} // namespace isoOctree
} // namespace kelvaro
