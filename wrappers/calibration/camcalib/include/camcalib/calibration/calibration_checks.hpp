#ifndef CAMCALIB_CALIBRATION_CALIBRATION_CHECKS_HPP
#define CAMCALIB_CALIBRATION_CALIBRATION_CHECKS_HPP

// What a calibration run checks before it trusts its data and its result:
// enough views of the pattern for each camera model, where in the image the
// pattern was seen, and after each phase the solution itself (reprojection
// errors, focal lengths and principal points plausible for the image size,
// IMU biases plausible for an inertial sensor). A solution that fails is
// never written: the run fails naming the check and its figures.
//
// Failures follow the calibration convention ("Kelvaro ERROR: " line, then
// std::runtime_error "Kelvaro <message>"); warnings are "Kelvaro WARN: "
// lines on standard error.

#include <cstddef>
#include <vector>

#include "camcalib/calibration/cam_calib_state.hpp"
#include "camcalib/calibration/calibration.hpp"
#include "camcalib/optimization/corner_frame_data.hpp"
#include "camcalib/optimization/spline_optimize.hpp"

namespace camcalib {

// Mean reprojection error allowed for images up to 1280 pixels wide and
// high; larger images scale both limits with their larger side.
constexpr double MAX_MEAN_REPROJECTION_ERROR_PX = 3.0;
constexpr double MAX_P95_REPROJECTION_ERROR_PX = 10.0;
// Additive IMU biases beyond these are no sensor's: the fit went wrong.
constexpr double MAX_ACCELEROMETER_BIAS = 3.0; // m/s^2
constexpr double MAX_GYROSCOPE_BIAS = 0.5;     // rad/s

// One camera's detections against the reprojections of a solution.
struct ReprojectionFigures {
    std::size_t images = 0;
    std::size_t corners = 0;
    std::size_t unprojected = 0; // detected corners the solution cannot project
    double mean = 0;             // pixels, over the projected corners
    double p95 = 0;              // pixels; unprojected corners count as infinitely far
};

ReprojectionFigures reprojectionFigures(const std::vector<CornerFrameData> &measurements,
    const ProjectedCornerMap &reprojected, std::size_t camera);

// The fewest images of a planar pattern that fix a camera model: three for a
// pinhole camera (each view gives two constraints on the intrinsics), and
// one more for every two further free parameters.
std::size_t minimumViews(const GenericCamera &camera);

// Refuses a camera with fewer images than its model needs, or with fewer
// corner coordinates than two per unknown (its intrinsics and six per image
// pose).
void checkViewCounts(const std::vector<GenericCamera> &cameras, const std::vector<CornerFrameData> &measurements);

// A planar pattern fixes the intrinsics only through views at different
// tilts: images of a camera that stands still, or that moves without turning
// against the pattern, are one view however many there are. Views count as
// different when the pattern's normals in the camera frame lie at least this
// far apart.
constexpr double MIN_VIEW_TILT_DIFFERENCE_DEGREES = 5.0;
// The number of normals at least MIN_VIEW_TILT_DIFFERENCE_DEGREES from each
// other, taken in order.
std::size_t distinctTilts(const std::vector<Eigen::Vector3d> &normals);
// Refuses a camera whose images with an initial pose show the pattern at
// fewer different tilts than its model needs views (minimumViews).
void checkViewVariety(const std::vector<GenericCamera> &cameras, const std::vector<CornerFrameData> &measurements,
    const InitialPoseMap &poses);

// Warns for each camera whose detected corners never reached some cells of a
// 4 x 4 grid over the image: the lens model is extrapolated there.
void warnUncoveredImage(const std::vector<CornerFrameData> &measurements, std::size_t cameras, int width, int height);

// Checks the solution of one phase ("camera", "camera-IMU") against the
// detections it was fitted to. A failure names what to check: `advice` of the
// camera when given (a run from a base calibration names that file), else
// the pattern type and size.
void checkSolution(const char *phase, const Calibration<double> &calibration,
    const std::vector<CornerFrameData> &measurements, const ProjectedCornerMap &reprojected,
    const std::function<std::string(std::size_t camera)> &advice = nullptr);

// Refuses base calibration intrinsics (the start of the camera phase) whose
// focal lengths are implausible for the recording's image size or whose
// principal point lies outside its images: the run would fail later without
// naming the base calibration.
void checkBaseIntrinsics(const Calibration<double> &base, int width, int height);

// The camera-IMU solution moves the cameras along one trajectory that the IMU
// samples drive, the camera phase gives each image a pose of its own. A
// camera-IMU mean reprojection error far above the camera phase's (by
// MAX_IMU_PHASE_ERROR_RATIO and IMU_PHASE_ERROR_ALLOWANCE_PX) says that the
// IMU data does not agree with the images (unsynchronised clocks, another
// rig's data): the transforms fitted to it are wrong.
constexpr double MAX_IMU_PHASE_ERROR_RATIO = 2.0;
constexpr double IMU_PHASE_ERROR_ALLOWANCE_PX = 0.3;
void checkImuAgreement(const std::vector<ReprojectionFigures> &cameraPhase, const Calibration<double> &calibration,
    const std::vector<CornerFrameData> &measurements, const ProjectedCornerMap &reprojected, bool timeOffsetOptimized);

// Checks the IMU biases of a camera-IMU solution.
void checkImuSolution(const Calibration<double> &calibration);

// The scale of the pattern (its side in metres) sets the scale of every
// camera position; the accelerometer measures the same motion in metres.
// Between three consecutive image times the change of the first camera's
// velocity on the fitted trajectory, times `s`, must equal the measured
// acceleration over that span (gravity and the camera's lever arm from the
// IMU fitted too): a least-squares `s`
// away from 1 says the pattern size is wrong. Judged only when it is
// determined to within a quarter of its distance from 1.
struct ImuScaleFigures {
    std::size_t spans = 0; // image-time triples used
    double scale = 1;      // true motion over the pattern's
    double scaleStd = 0;
};
ImuScaleFigures imuScaleFigures(const SplineOptimization<5, double> &opt);
constexpr double MAX_IMU_SCALE_DEVIATION = 0.25;
constexpr std::size_t MIN_IMU_SCALE_SPANS = 10;
void checkImuScale(const SplineOptimization<5, double> &opt);

// Without a fitted time offset the camera and IMU clocks are taken as
// synchronised. The driver fits the offset once more on a copy of the
// solution (`fittedOffsetSeconds`, added to the frame times): clocks this far
// apart make the transforms and biases wrong.
constexpr double MAX_UNFITTED_CLOCK_OFFSET_S = 0.01;
void checkClockOffset(double fittedOffsetSeconds, bool timeOffsetOptimized);

} // namespace camcalib

#endif
