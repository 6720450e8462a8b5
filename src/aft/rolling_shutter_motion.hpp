#ifndef KELVARO_AFT_ROLLING_SHUTTER_MOTION_HPP
#define KELVARO_AFT_ROLLING_SHUTTER_MOTION_HPP

namespace kelvaro {
namespace slam {

// Camera motion during the read-out of one frame, in the camera frame; the
// reprojection residuals read the two velocities.
struct RollingShutterMotion {
    double angularVelocity[3] = {0, 0, 0};
    double velocity[3] = {0, 0, 0};
    float referenceRow = 0;
    float rowTime = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
