#ifndef KELVARO_AFT_DENSE_PRIOR_RECORD_HPP
#define KELVARO_AFT_DENSE_PRIOR_RECORD_HPP

// The dense Gaussian prior that marginalisation leaves on a map and that the
// optimiser adds back as one residual over a list of blocks.

#include <cstdint>

#include <Eigen/Core>

namespace kelvaro {
namespace slam {

// state 1: square-root form, residual r = vector + matrix * delta (m x N);
// state 0: information form (N x N). delta stacks each block's local
// difference from its part of linearizationPoint (relative rotation vector
// for orientations).
struct DensePriorRecord {
    std::uint32_t state = 0;
    Eigen::MatrixXd matrix;
    Eigen::VectorXd vector;
    Eigen::VectorXd linearizationPoint;
};

} // namespace slam
} // namespace kelvaro

#endif
