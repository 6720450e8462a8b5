// Temporary: geometry stages not yet in.
#include "reconstruction/sync_reconstruction_impl.hpp"

namespace kelvaro {
namespace reconstruction {

bool SyncReconstructionImpl::smoothedSurfacePoint(const Vec3 &, float, Vec3 &, Vec3 &) { return false; }
// Enters nothing in the corner table, so a call has no side effect.
Cell SyncReconstructionImpl::cellStatistics(const CellKey &) { return Cell(); }
void SyncReconstructionImpl::createCell(const CellKey &, bool) {}
bool SyncReconstructionImpl::shouldSplit(const CellKey &, const Cell &) const { return false; }
void SyncReconstructionImpl::buildCells() {}
void SyncReconstructionImpl::balanceCells(std::vector<CellKey> &) {}
// Null is also the answer for a key that is not in the tree, so callers have to handle it in any
// case.
const Cell *SyncReconstructionImpl::findCell(const CellKey &) const { return nullptr; }
void SyncReconstructionImpl::integrate(const Vec3 &, float, float) {}
void SyncReconstructionImpl::integrateSamples() {}
// The octree counts a corner as below only if its value is less than the iso level. At level 0 a
// constant 1 therefore gives no sign bits, no crossings and no vertices.
float SyncReconstructionImpl::cornerValue(std::uint64_t, int) { return 1.0f; }
// The octree's refinement goes below a node only on a true answer.
bool SyncReconstructionImpl::shouldRefine(const isoOctree::NodeCube &, const std::array<float, 8> &) { return false; }
float SyncReconstructionImpl::value(const std::array<float, 3> &) { return 1.0f; }
bool SyncReconstructionImpl::surfaceAt(const Vec3 &, Vec3 &, Vec3 &) { return false; }
VertexAttributes SyncReconstructionImpl::vertexAttributes(const Vec3 &) { return VertexAttributes(); }
void SyncReconstructionImpl::smoothMesh(isoOctree::TriangleMesh &) {}
const Cell *SyncReconstructionImpl::deepestCell(const Vec3 &, int *) const { return nullptr; }
Cell *SyncReconstructionImpl::deepestCellMutable(const Vec3 &, int *) { return nullptr; }

} // namespace reconstruction
} // namespace kelvaro
