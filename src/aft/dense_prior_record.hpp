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

    // Information form (matrix H, vector b, minimum at delta = H^-1 b) to
    // square-root form: matrix := L^T, vector := -L^-1 b with H = L L^T, so
    // that |vector + matrix delta|^2 is the same cost up to a constant.
    // False, with the record unchanged, when H is not square with a vector of
    // its size, not positive definite, or the result holds a NaN or an entry
    // above 1e20 in magnitude.
    bool toSquareRootForm();
};

} // namespace slam
} // namespace kelvaro

#endif
