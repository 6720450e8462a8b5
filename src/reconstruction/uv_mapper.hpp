#ifndef KELVARO_RECONSTRUCTION_UV_MAPPER_HPP
#define KELVARO_RECONSTRUCTION_UV_MAPPER_HPP

// Chooses, per mesh triangle, which key-frame views paint it and how
// strongly: each candidate view is weighted by how deep the triangle lies
// in the region that view covers and in the region where it is the best
// view; weak candidates are dropped. It also thins out the set of views when
// there are more than the atlas should keep.
//
// Threads: not synchronised; the reconstruction worker uses it alone.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvaro {
namespace isoOctree {
struct TriangleMesh;
}
namespace reconstruction {

// One key-frame view of one triangle, or a colour patch painted from the
// triangle's vertex colours.
struct ViewCandidate {
    std::int32_t viewId = 0; // key-frame id; 0 for a colour patch
    // Corners a, b, c in the view's colour image: u = x / width,
    // v = 1 - y / height.
    std::array<std::array<float, 2>, 3> imageUv{};
    std::array<std::array<std::uint8_t, 3>, 3> patchColors{}; // RGB per corner, colour patches only
    bool isColorPatch = false;
    // The view's score before the mapper, its weight after it.
    float weight = 1.0f;
};

class UVMapper {
public:
    virtual ~UVMapper() = default;
    // Forgets every candidate and the view index.
    virtual void clear() = 0;
    virtual void addCandidate(std::uint32_t triangle, const ViewCandidate &candidate) = 0;
    // The triangle's surviving candidates, best first (empty when none).
    virtual void candidates(std::uint32_t triangle, std::vector<ViewCandidate> &out) const = 0;
    // Re-weights every candidate by how deep its triangle lies in its view's
    // region (pass 1) and near the triangles that view wins (pass 2), then
    // sorts each list best first and drops candidates of weight 0 or less.
    // Candidates must name triangles of `mesh` (std::out_of_range otherwise).
    virtual void weightCandidates(const isoOctree::TriangleMesh &mesh) = 0;
    // Removes the view that wins the fewest triangles, one at a time, while
    // more than maxViews remain; never the smallest or the largest view id.
    // Lists the removed ids in removal order.
    virtual void reduceViews(std::uint32_t maxViews, std::vector<std::uint32_t> &removed) = 0;
};

std::unique_ptr<UVMapper> createUVMapper();

} // namespace reconstruction
} // namespace kelvaro

#endif
