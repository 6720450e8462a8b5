#ifndef KELVARO_AFT_CERES_COST_FUNCTIONS_HPP
#define KELVARO_AFT_CERES_COST_FUNCTIONS_HPP

// Ceres Solver terms of the residual kinds. Each keeps a copy of its
// record's data and evaluates the double kernel; Jacobians are with respect to
// the stored values (four columns for an orientation), the manifolds of the
// problem do the rest.

#include <memory>

#include <ceres/cost_function.h>

#include "aft/noise_parameters.hpp"
#include "aft/problem_adapter.hpp"

namespace kelvaro {
namespace slam {
namespace optimization {

using RB = ProblemAdapter::ResidualBlock;

std::unique_ptr<ceres::CostFunction> makeTerm(const RB::ReprojectionError &record);
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::ReprojectionErrorWithDepth &record);
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::PoseGraphConstraint &record);
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::RobustPoseGraphConstraint &record);
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::PosePrior &record);
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::AbsolutePositionPrior &record);
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::GravityPrior &record);
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::VioFactor &record);
std::unique_ptr<ceres::CostFunction> makeTerm(const RecoveredImuFactorRecord &record);
// The noise record must outlive the term.
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::ImuFactor &record, const NoiseParameters *noise);
std::unique_ptr<ceres::CostFunction> makeTerm(const RB::GaugeFixConstraint &record, const NoiseParameters *noise);
// Intrinsics count 3 or 4; anything else raises "unsupported number of
// intrinsics %d".
std::unique_ptr<ceres::CostFunction> makeVariableCameraTerm(const RB::ReprojectionErrorWithIntrinsics &record);
// Intrinsics count 0, 3 or 4.
std::unique_ptr<ceres::CostFunction> makeDepthIntrinsicsTerm(const RB::ReprojectionErrorWithDepthAndIntrinsics &record);

} // namespace optimization
} // namespace slam
} // namespace kelvaro

#endif
