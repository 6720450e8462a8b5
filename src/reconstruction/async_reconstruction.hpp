#ifndef KELVARO_RECONSTRUCTION_ASYNC_RECONSTRUCTION_HPP
#define KELVARO_RECONSTRUCTION_ASYNC_RECONSTRUCTION_HPP

// The dense reconstruction on its own worker thread (the interface is in
// slam/step/dense_reconstruction.hpp): at most one pending batch of keyframes,
// a store of keyframe colour images, a bounded pool of meshes and the latest
// finished mesh.

#include <memory>

#include "slam/step/dense_reconstruction.hpp"

namespace kelvaro {
namespace reconstruction {

class SyncReconstruction;

// As createAsyncReconstruction, over a given engine (never null) and
// whatever `reconstructionEnabled` says.
std::unique_ptr<Reconstruction> createAsyncReconstruction(
    const odometry::ParametersSlam &parameters, std::unique_ptr<SyncReconstruction> engine);

} // namespace reconstruction
} // namespace kelvaro

#endif
