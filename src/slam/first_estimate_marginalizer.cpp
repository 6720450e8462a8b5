// First-estimate marginalisation of the factor-graph window.

#include "slam/first_estimate_marginalizer.hpp"

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace aft {
namespace mapCullingHelpers {

std::unique_ptr<FullMarginalizer> makeFullMarginalizer(const odometry::Parameters &) {
    util::throwError("useFullMarginalization is not available in this version");
}

} // namespace mapCullingHelpers
} // namespace aft
} // namespace kelvaro
