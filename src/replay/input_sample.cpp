#include "replay/input_sample.hpp"

#include "util/bitmap.hpp"

namespace kelvaro {
namespace odometry {

InputGlobalPose defaultRecordedInputGlobalPose() {
    InputGlobalPose pose;
    pose.covariance = identityMatrix3Rows();
    pose.orientation = {0, 0, 0, 0};
    pose.orientationVariance = -1;
    pose.kind = 0;
    return pose;
}

void clearRecord(InputSample &record) {
    // Every group goes back to its default, so nothing of the line survives.
    InputSample empty;
    empty.time = 0;
    empty.frameNumber = -1;
    empty.vpsCameraIndex = -1;
    empty.triggerTag = -1;
    empty.shouldSkip = false;
    record = std::move(empty);
}

} // namespace odometry
} // namespace kelvaro
