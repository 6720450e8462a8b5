#ifndef KELVARO_SLAM_POINTMATCH_TRANSFORMATION_CHECKERS_HPP
#define KELVARO_SLAM_POINTMATCH_TRANSFORMATION_CHECKERS_HPP

// When the chain stops iterating:
// - CounterTransformationChecker {maxIterationCount 40}: after that many steps;
// - DifferentialTransformationChecker {minDiffRotErr 0.001, minDiffTransErr
//   0.001, smoothLength 3}: when the mean change of rotation (radians) and of
//   translation over the last smoothLength steps are both below the limits;
// - BoundTransformationChecker {maxRotationNorm 1, maxTranslationNorm 1}:
//   raises ConvergenceError when the total correction since the start
//   exceeds either bound.

#include <memory>

#include "slam/registration/pointmatch/modules.hpp"

namespace kelvaro {
namespace pointmatch {

std::shared_ptr<TransformationChecker> makeCounterTransformationChecker(ParameterReader &parameters);
std::shared_ptr<TransformationChecker> makeDifferentialTransformationChecker(ParameterReader &parameters);
std::shared_ptr<TransformationChecker> makeBoundTransformationChecker(ParameterReader &parameters);

// Rotation angle (radians) of a 4x4 rigid transform's rotation block.
float rotationAngle(const Transform &transform);

} // namespace pointmatch
} // namespace kelvaro

#endif
