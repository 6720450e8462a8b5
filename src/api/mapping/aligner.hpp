#ifndef KELVARO_API_MAPPING_ALIGNER_HPP
#define KELVARO_API_MAPPING_ALIGNER_HPP

// Renders a mapping depth frame into the view of another camera of the same
// frame set, so that an RGB or grey frame gets a depth map on its own pixel
// grid. One aligner serves one (depth camera, target camera) pair and pair of
// image sizes; its per-pixel ray table is computed once.
//
// Threads: built once, then read-only; align may run on several threads at
// once.

#include <array>
#include <memory>
#include <vector>

#include "kelvaro/camera.hpp"
#include "kelvaro/mapping.hpp"
#include "kelvaro/types.hpp"

namespace kelvaro {
namespace slam {

class Aligner {
public:
    // depthToTarget: row-major homogeneous transform from depth-camera to
    // target-camera coordinates.
    Aligner(std::shared_ptr<const kelvaro::Camera> depthCamera, const Matrix4x4 &depthToTarget, int targetWidth,
        int targetHeight, int depthWidth, int depthHeight);

    // A GRAY16 frame of the target's size with the target's camera pose and
    // the depth frame's scale; where several depth pixels land on one cell
    // the nearest surface wins. The depth image must be GRAY16 of the
    // aligner's depth size with a positive scale, the target must have a
    // camera ("Kelvaro error: x:171042" otherwise).
    std::shared_ptr<mapping::Frame> align(
        std::shared_ptr<const mapping::Frame> target, std::shared_ptr<const mapping::Frame> depth) const;

    int splatRadiusX() const { return rx; }
    int splatRadiusY() const { return ry; }

private:
    // Normalised image point (x/z, y/z) of each depth pixel's ray, row by
    // row; x = -1 marks a pixel without a forward ray.
    std::vector<std::array<double, 2>> rays;
    Matrix4x4 depthToTarget;
    int targetWidth;
    int targetHeight;
    int depthWidth;
    int depthHeight;
    int rx = 0; // splat radii: a target larger than the depth image leaves no holes
    int ry = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
