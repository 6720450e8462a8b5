#ifndef KELVARO_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP
#define KELVARO_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP

// The dense reconstruction engine: one call rebuilds the whole triangle mesh
// (per-vertex colours, and a texture when texturing is on) from the key
// frames' depth point clouds, poses and colour images.
//
// Threads: not thread-safe. One thread at a time calls `reconstruct` (the
// "dense reconstruction" worker) and leaves the mesh alone until it returns.

#include <memory>
#include <vector>

namespace kelvaro {
namespace mapping {
struct KeyFrame;
}
namespace odometry {
struct ParametersSlam;
}
namespace reconstruction {

struct Mesh;

class SyncReconstruction {
public:
    virtual ~SyncReconstruction() = default;
    // Replaces the mesh's contents with the reconstruction of `keyFrames`
    // (all of them, not only new ones). Only key frames that are still in
    // the list keep their texture images between calls. Throws
    // std::runtime_error "Kelvaro error: ..." for a key frame without frame
    // set, primary frame or point cloud (the mesh is then empty) and for
    // texture errors. A colour image the texture atlas cannot take (another
    // size than the first, not 8-bit, not smaller than meshMaxTextureSize) is
    // left out with a warning; its key frame is meshed untextured.
    virtual void reconstruct(const std::vector<mapping::KeyFrame> &keyFrames, Mesh &mesh) = 0;
};

// Keeps a reference to the parameters, which must outlive the result.
// Refuses unusable settings ("Kelvaro error: <key> must ...").
std::unique_ptr<SyncReconstruction> createSyncReconstruction(const odometry::ParametersSlam &parameters);

} // namespace reconstruction
} // namespace kelvaro

#endif
