// Feeding the dense reconstruction from mapper outputs (see
// dense_reconstruction.hpp).

#include "slam/step/dense_reconstruction.hpp"

#include "kelvaro/mapping.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map_records.hpp"
#include "util/error.hpp"

namespace kelvaro {
namespace reconstruction {

Reconstruction::~Reconstruction() = default;

} // namespace reconstruction
namespace slam {
namespace {

void feedOutput(reconstruction::Reconstruction &reconstruction, const mapping::MapperOutput &output,
    const odometry::ParametersSlam &parameters) {
    const mapping::Map &map = *output.map;
    if (parameters.meshTextureEnabled && !map.keyFrames.empty()) {
        const std::shared_ptr<mapping::KeyFrame> &newest = map.keyFrames.rbegin()->second;
        // A keyframe without colour frame has nothing to keep; the
        // reconstruction then warns that there is no colour data.
        if (newest && newest->frameSet && newest->frameSet->rgbFrame) reconstruction.addKeyFrameImage(*newest);
    }
    if (reconstruction.isBusy()) {
        if (!(output.finalMap && !parameters.meshSavePath.empty())) return;
        reconstruction.waitUntilIdle();
    }
    reconstruction.addKeyFrames(output.map);
}

} // namespace

void feedReconstruction(
    reconstruction::Reconstruction &reconstruction, const mapping::MapperOutput &output, const odometry::ParametersSlam &parameters) {
    if (!output.map) return;
    // The reconstruction is a by-product: its failure never fails the step.
    try {
        feedOutput(reconstruction, output, parameters);
    } catch (...) {
        util::logErrorf("dense reconstruction input dropped: %s", util::exceptionMessage(std::current_exception()).c_str());
    }
}

} // namespace slam
} // namespace kelvaro
