#ifndef KELVARO_AFT_ROLLING_SHUTTER_MOTION_HPP
#define KELVARO_AFT_ROLLING_SHUTTER_MOTION_HPP

// The camera motion at a keyframe's time, which the rolling-shutter
// reprojection residuals apply to each observation: a row of model y
// coordinate y was read out -(y - rollingShutterRow) * rowTime seconds from
// the keyframe time. The map keeps one record per keyframe; a new record is
// all zero.

namespace kelvaro {
namespace slam {

struct KeyFrameMotion {
    double velocity[3] = {0, 0, 0};        // camera velocity (m/s)
    double angularVelocity[3] = {0, 0, 0}; // camera angular velocity (rad/s)
    // Camera 0's model y coordinate at which the keyframe time applies (the
    // row of the optical axis).
    float rollingShutterRow = 0;
    // Readout seconds per unit of model y; 0: no rolling-shutter correction.
    float rowTime = 0;
};

} // namespace slam
} // namespace kelvaro

#endif
