#ifndef KELVARO_PARAMETERS_CAMERA_MODEL_PARAMETERS_HPP
#define KELVARO_PARAMETERS_CAMERA_MODEL_PARAMETERS_HPP

#include <vector>

namespace kelvaro {
namespace tracker {

// Intrinsics and projection model of one camera. A negative focal length or
// principal point means the value is not known.
struct CameraModelParameters {
    double focalLengthX = -1;    // pixels
    double focalLengthY = -1;    // pixels
    double principalPointX = -1; // pixels
    double principalPointY = -1; // pixels
    // 0 pinhole, 1 Kannala-Brandt, 2 Brown-Conrady, 3 cylindrical, 4 omnidirectional.
    int model = 0;
    std::vector<double> distortionCoefficients; // model-specific; empty = none
    float fieldOfView = 180.0f;                 // full field of view, degrees
};

} // namespace tracker
} // namespace kelvaro

#endif
