// Range checks of the dense reconstruction's settings.
#include "reconstruction/reconstruction_settings.hpp"

#include <cmath>

#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace reconstruction {
namespace {

constexpr unsigned MAX_TEXTURE_SIZE = 16384;
constexpr unsigned MAX_RAY_SAMPLES = 1000;

void requireAtLeast(const char *key, float value, float minimum, bool strictly) {
    const bool ok = std::isfinite(value) && (strictly ? value > minimum : value >= minimum);
    if (!ok) {
        util::throwErrorf("%s must be finite and %s %g (current value %g)", key, strictly ? "above" : "at least",
            static_cast<double>(minimum), static_cast<double>(value));
    }
}

void requireAtMost(const char *key, unsigned value, unsigned maximum) {
    if (value > maximum) util::throwErrorf("%s must be at most %u (current value %u)", key, maximum, value);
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
    // Samples along every depth point's ray: the work of a batch grows with
    // them, and a huge count would keep the worker busy for hours.
    requireAtMost("reconstructionFreeSpaceSamples", p.reconstructionFreeSpaceSamples, MAX_RAY_SAMPLES);
    requireAtMost("reconstructionInteriorSamples", p.reconstructionInteriorSamples, MAX_RAY_SAMPLES);
    requireFraction("meshUvChartFraction", p.meshUvChartFraction);
    // The atlas is this many pixels square, held three times over (atlas,
    // texture and the mesh's copy): larger sizes would take gigabytes.
    if (p.meshMaxTextureSize < 1 || p.meshMaxTextureSize > MAX_TEXTURE_SIZE) {
        util::throwErrorf("meshMaxTextureSize must be between 1 and %u (current value %u)", MAX_TEXTURE_SIZE,
            p.meshMaxTextureSize);
    }
    // Any finite or infinite threshold has a meaning; NaN keeps no face.
    if (std::isnan(p.meshMinTriangleConfidence)) {
        util::throwError("meshMinTriangleConfidence must be a number (current value nan)");
    }
}

} // namespace reconstruction
} // namespace kelvaro
