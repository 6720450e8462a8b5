// Placeholders until the texture renderer, the UV mapper and the texture
// source selection land: texturing fails loudly instead of linking nothing.
#include "reconstruction/sync_reconstruction_impl.hpp"
#include "reconstruction/texture_renderer.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace reconstruction {

std::unique_ptr<TextureRenderer> createTextureRenderer(const odometry::ParametersSlam &) {
    throw std::runtime_error("Kelvaro error: mesh texturing is not available in this build");
}

std::unique_ptr<UVMapper> createUVMapper() {
    throw std::runtime_error("Kelvaro error: mesh texturing is not available in this build");
}

void SyncReconstructionImpl::selectTextures(const isoOctree::TriangleMesh &, const std::vector<VertexAttributes> &,
    std::vector<FaceTexture> &faceTextures) {
    faceTextures.clear();
}

} // namespace reconstruction
} // namespace kelvaro
