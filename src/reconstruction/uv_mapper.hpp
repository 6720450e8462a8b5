#ifndef KELVARO_RECONSTRUCTION_UV_MAPPER_HPP
#define KELVARO_RECONSTRUCTION_UV_MAPPER_HPP

// Chooses, per mesh triangle, which key-frame views paint it and how
// strongly: each candidate view is weighted by how deep the triangle lies
// in the region that view covers and in the region where it is the best
// view; weak candidates are dropped.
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

// One key-frame view of one triangle.
struct ViewCandidate {
    std::int32_t viewId = 0; // key-frame id; 0 for a colour patch
    // Corners a, b, c in the view's colour image: u = x / width,
    // v = 1 - y / height.
    std::array<std::array<float, 2>, 3> imageUv{};
    std::array<std::array<std::uint8_t, 3>, 3> patchColors{}; // RGB per corner, colour patches only
    bool isColorPatch = false;
    float weight = 1.0f;
};

class UVMapper {
public:
    virtual ~UVMapper() = default;
    virtual void clear() = 0;
    virtual void addCandidate(std::uint32_t triangle, const ViewCandidate &candidate) = 0;
    // The triangle's surviving candidates, best first (empty when none).
    virtual void candidates(std::uint32_t triangle, std::vector<ViewCandidate> &out) const = 0;
    virtual void weightCandidates(const isoOctree::TriangleMesh &mesh) = 0;
    // Removes the weakest views while more than maxViews remain; lists them
    // in removal order.
    virtual void reduceViews(std::uint32_t maxViews, std::vector<std::uint32_t> &removed) = 0;
};

std::unique_ptr<UVMapper> createUVMapper();

} // namespace reconstruction
} // namespace kelvaro

#endif
