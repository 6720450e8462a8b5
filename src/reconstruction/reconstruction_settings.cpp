// Range checks of the dense reconstruction's settings.
#include "reconstruction/reconstruction_settings.hpp"

#include <cmath>

#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace reconstruction {
namespace {

void requireAtLeast(const char *key, float value, float minimum, bool strictly) {
    const bool ok = std::isfinite(value) && (strictly ? value > minimum : value >= minimum);
    if (!ok) {
        util::throwErrorf("%s must be finite and %s %g (current value %g)", key, strictly ? "above" : "at least",
            static_cast<double>(minimum), static_cast<double>(value));
    }
}

void requireFraction(const char *key, float value) {
    if (!(value >= 0.0f && value <= 1.0f)) {
        util::throwErrorf("%s must be between 0 and 1 (current value %g)", key, static_cast<double>(value));
    }
}

} // namespace

void validateReconstructionSettings(const odometry::ParametersSlam &p) {
    requireAtLeast("reconstructionVoxelSize", p.reconstructionVoxelSize, 0.0f, true);
    requireAtLeast("reconstructionMinDepth", p.reconstructionMinDepth, 0.0f, false);
    requireAtLeast("reconstructionMaxDepth", p.reconstructionMaxDepth, p.reconstructionMinDepth, false);
    requireAtLeast("reconstructionInteriorSpread", p.reconstructionInteriorSpread, 0.0f, false);
    requireFraction("reconstructionFreeSpaceMargin", p.reconstructionFreeSpaceMargin);
    requireAtLeast("reconstructionCoarseCellFactor", p.reconstructionCoarseCellFactor, 0.0f, true);
    requireFraction("meshUvChartFraction", p.meshUvChartFraction);
    // Any finite or infinite threshold has a meaning; NaN keeps no face.
    if (std::isnan(p.meshMinTriangleConfidence)) {
        util::throwError("meshMinTriangleConfidence must be a number (current value nan)");
    }
}

} // namespace reconstruction
} // namespace kelvaro
