#ifndef KELVARO_SLAM_POINTMATCH_RIGID_TRANSFORMATION_HPP
#define KELVARO_SLAM_POINTMATCH_RIGID_TRANSFORMATION_HPP

// RigidTransformation: moves a cloud's positions by a 4x4 rigid transform and
// rotates its "normals" and "observationDirections". A transform is valid
// when finite, with an orthonormal rotation of determinant +1 (to 1e-4) and
// bottom row (0 0 0 1); correctParameters projects the rotation onto the
// nearest one. compute refuses an invalid transform with TransformationError.

#include <memory>

#include "slam/registration/pointmatch/modules.hpp"

namespace kelvaro {
namespace pointmatch {

std::shared_ptr<Transformation> makeRigidTransformation(ParameterReader &parameters);

} // namespace pointmatch
} // namespace kelvaro

#endif
