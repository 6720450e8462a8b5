// The information-to-square-root conversion of a dense prior, with the
// sanity checks that keep a failed factorisation out of the map.

#include "aft/dense_prior_record.hpp"

#include <algorithm>
#include <utility>

#include <Eigen/Cholesky>

namespace kelvaro {
namespace slam {
namespace {

// Coefficients beyond this mean the marginal was numerically meaningless.
constexpr double kLargestPriorCoefficient = 1e20;

} // namespace

bool DensePriorRecord::toSquareRootForm() {
    if (state != 0) return false;
    const Eigen::Index n = matrix.rows();
    if (n == 0 || matrix.cols() != n || vector.size() != n) return false;
    if (!matrix.allFinite() || !vector.allFinite()) return false;
    // A failed factorisation would leave garbage that may still be finite.
    const Eigen::LLT<Eigen::MatrixXd> cholesky(matrix);
    if (cholesky.info() != Eigen::Success) return false;
    Eigen::VectorXd rootVector = -cholesky.matrixL().solve(vector);
    Eigen::MatrixXd root = cholesky.matrixU();
    if (root.hasNaN() || rootVector.hasNaN()) return false;
    const double largest = std::max(root.cwiseAbs().maxCoeff(), rootVector.cwiseAbs().maxCoeff());
    if (!(largest <= kLargestPriorCoefficient)) return false;
    matrix = std::move(root);
    vector = std::move(rootVector);
    state = 1;
    return true;
}

} // namespace slam
} // namespace kelvaro
