/*
 * Presents a reconstruction mesh through the public mesh interface by forwarding to the shared
 * object. Counts and raw pointers read the mesh's own arrays directly, while getFace assembles one
 * triangle by value. The raw pointers stay valid only as long as the mesh is alive, which the
 * wrapper ensures for its own lifetime.
 */
#include "api/mapping/mesh_wrapper.hpp"

#include "reconstruction/mesh.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace mapping {

Mesh::~Mesh() = default;

} // namespace mapping

namespace slam {

MeshWrapper::MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh) : mesh(std::move(mesh)) {
    // Checks the member, because the parameter of the same name has been moved from and is null by
    // now. The other methods dereference it unchecked.
    KELVARO_ASSERT(this->mesh != nullptr, 171013);
}

bool MeshWrapper::empty() const { return mesh->empty(); }

bool MeshWrapper::hasNormals() const { return !mesh->normals.empty(); }

std::size_t MeshWrapper::vertexCount() const { return mesh->vertices.size(); }

std::size_t MeshWrapper::normalCount() const { return mesh->normals.size(); }

std::size_t MeshWrapper::faceCount() const { return mesh->faces.size(); }

mapping::Mesh::Face MeshWrapper::getFace(std::size_t index) const {
    const reconstruction::Mesh::Triangle triangle = mesh->triangle(index, true);
    Face face;
    for (int corner = 0; corner < 3; ++corner) {
        const Eigen::Vector3f &p = triangle.positions[corner];
        const Eigen::Vector3f &n = triangle.normals[corner];
        face.positions[corner] = {p.x(), p.y(), p.z()};
        face.normals[corner] = {n.x(), n.y(), n.z()};
    }
    return face;
}

const float *MeshWrapper::getPositionData() const {
    return mesh->vertices.empty() ? nullptr : mesh->vertices.front().data();
}

const float *MeshWrapper::getNormalData() const {
    return mesh->normals.empty() ? nullptr : mesh->normals.front().data();
}

// Gives null when there are no vertices, even if faces exist, since the indices would refer to
// nothing.
const std::uint32_t *MeshWrapper::getFaceVertices() const {
    return mesh->vertices.empty() || mesh->faces.empty() ? nullptr : mesh->faces.front().data();
}

const std::uint32_t *MeshWrapper::getFaceNormals() const {
    // Readers take faceCount() rows: a list of another length has no rows to give.
    return mesh->normals.empty() || mesh->faceNormals.size() != mesh->faces.size() || mesh->faces.empty()
        ? nullptr
        : mesh->faceNormals.front().data();
}

void MeshWrapper::save(const std::string &path) const {
    // An empty mesh writes no file.
    if (!mesh->empty()) mesh->saveObj(path);
}

} // namespace slam
} // namespace kelvaro
