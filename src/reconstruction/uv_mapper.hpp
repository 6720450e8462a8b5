#ifndef KELVARO_RECONSTRUCTION_UV_MAPPER_HPP
#define KELVARO_RECONSTRUCTION_UV_MAPPER_HPP

// Chooses, per mesh triangle, which keyframe views paint it and how
// strongly: a view's candidate keeps weight where the triangle lies deep
// inside the mesh region that view covers and near the triangles for which
// that view is the best one. It also thins out the set of views when there
// are more than the atlas should keep.
//
// Threads: not synchronised; the reconstruction uses it from its one worker.

#include <cstdint>
#include <memory>
#include <vector>

#include "reconstruction/view_candidate.hpp"

namespace kelvaro {
namespace isoOctree {
struct TriangleMesh;
}
namespace reconstruction {

class UVMapper {
public:
    virtual ~UVMapper();
    // Forgets every candidate and the view index.
    virtual void clear() = 0;
    virtual void addCandidate(std::uint32_t triangle, const ViewCandidate &candidate) = 0;
    // The triangle's surviving candidates, best first; empty when it has none.
    virtual void candidates(std::uint32_t triangle, std::vector<ViewCandidate> &out) const = 0;
    // Re-weights every candidate by how deep its triangle lies in its view's
    // region (pass 1) and near the triangles that view wins (pass 2), then
    // sorts each list best first and drops candidates of weight 0 or less.
    // Candidates must name triangles of `mesh` (std::out_of_range otherwise).
    virtual void weightCandidates(const isoOctree::TriangleMesh &mesh) = 0;
    // Removes the view that wins the fewest triangles, one at a time, while
    // more than `maxViews` remain; never the smallest or the largest view id.
    // Lists the removed ids in removal order.
    virtual void reduceViews(std::uint32_t maxViews, std::vector<std::int32_t> &removed) = 0;
};

std::unique_ptr<UVMapper> createUVMapper();

} // namespace reconstruction
} // namespace kelvaro

#endif
