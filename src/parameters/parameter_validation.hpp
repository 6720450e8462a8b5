#ifndef KELVARO_PARAMETERS_PARAMETER_VALIDATION_HPP
#define KELVARO_PARAMETERS_PARAMETER_VALIDATION_HPP

// Checks of a finished configuration that the estimator's builders run at the
// moment the component concerned is created. The parameter setter checks no
// ranges or relations, so these are the places where a configuration that
// cannot work, or needs support this build lacks, is rejected. Every failure
// is a std::runtime_error "Kelvaro error: <message>".

#include <cstddef>

namespace kelvaro {
namespace odometry {

struct Parameters;
struct ParametersMain;
struct ParametersSlam;
struct ParametersTracker;

// When the SLAM handler is created: with SLAM on, the camera pose trail must
// be longer than the frames a keyframe candidate waits before and after its
// submission ("Invalid SLAM config: ..."). Does nothing with SLAM off.
// With SLAM on: mapSavePath and trajectoryOutputFile must not name one file.
void validateSlamOutputFiles(const ParametersSlam &slam);
void validateSlamConfiguration(const Parameters &parameters);

// When the odometry control is created, before anything else: the SLAM
// features this version does not have, and the factor-graph settings it
// cannot honour (its SLAM side's, a keyframe interval of 0, a window of one
// keyframe).
void validateBackEndAvailability(const Parameters &parameters);

// When the odometry control is created: settings that would divide by zero,
// index out of range or buffer without bound, or align the global heading
// from no travel.
void validateControlSettings(const ParametersMain &odometry);

// When the odometry control is created: the tracker's track budget, image
// window sizes and sample-consensus iteration counts.
void validateTrackerCounts(const ParametersTracker &tracker);
// When a Vio is built, for each calibrated camera whose image size is known:
// with corner refinement on, its window (2 x subPixelWindow + 5 pixels wide)
// must fit in the camera's images.
void validateSubPixelWindow(const ParametersTracker &tracker, int camera, int width, int height);
// Noise deviations and densities given as negative numbers.
void validateNoiseDeviations(const Parameters &parameters);

// When the sample synchroniser is created: its frame queue holds at least
// one frame.
void validateFrameQueueSize(const ParametersMain &odometry);

// When the output processor is set up: its rings of VIO and mapper outputs
// hold from 1 to 100000 entries.
void validateOutputQueueSizes(const ParametersMain &odometry);

// When the zero-velocity detector is created: its window of IMU samples fits
// the line fit (3 or more) and a plausible allocation (1e6 at most).
void validateStationarityTestWindow(const ParametersMain &odometry);

// When the SLAM step loads its map: a map can only be loaded as a fixed map.
void validateMapLoadConfiguration(const ParametersSlam &slam);

// When the odometry control is created: a map to load needs the SLAM, and the
// check above, so that such a session fails when built.
void validateMapLoadSettings(const Parameters &parameters);

// When the odometry control is created, after its back end: features that
// need visual positioning support, which this build does not have.
void validateVpsSupport(const ParametersMain &odometry);

// At the end of building a Vio: descriptor kinds and modes that need the
// Python backend, which this build does not have.
void validatePythonBackendSupport(const Parameters &parameters);

// When the initialiser is created: deriving the heading from the velocity
// needs the forward direction of the calibration. A zero `imuForward` is what
// a calibration without it leaves in the record.
void validateHeadingFromVelocity(const Parameters &parameters);

// When the calibration is applied: every entry of `frameToCameraInd` must name
// one of the calibration's cameras, unless the list is the single 0 that
// stands for the identity mapping.
void validateFrameToCameraInd(const ParametersMain &odometry, std::size_t cameraCount);

} // namespace odometry
} // namespace kelvaro

#endif
