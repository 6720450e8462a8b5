#ifndef KELVARO_API_MAPPING_MESH_WRAPPER_HPP
#define KELVARO_API_MAPPING_MESH_WRAPPER_HPP

// The dense reconstruction's mesh as the public mapping interface shows it;
// shared, never copied. Threads: any, at once (read-only).

#include <memory>

#include "kelvaro/mapping.hpp"

namespace kelvaro {
namespace reconstruction {
struct Mesh;
}
namespace slam {

class MeshWrapper : public mapping::Mesh {
public:
    // `mesh` must not be null and must not change while wrapped.
    explicit MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh);

    bool empty() const override;
    bool hasNormals() const override;
    std::size_t vertexCount() const override;
    std::size_t normalCount() const override;
    std::size_t faceCount() const override;
    Face getFace(std::size_t index) const override;
    const float *getPositionData() const override;
    const float *getNormalData() const override;
    const std::uint32_t *getFaceVertices() const override;
    const std::uint32_t *getFaceNormals() const override;
    void save(const std::string &path) const override;

    const reconstruction::Mesh *wrapped() const { return mesh.get(); }

private:
    std::shared_ptr<const reconstruction::Mesh> mesh;
};

} // namespace slam
} // namespace kelvaro

#endif
