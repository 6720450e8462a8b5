#ifndef KELVARO_CALIBRATION_CALIBRATION_HPP
#define KELVARO_CALIBRATION_CALIBRATION_HPP

// The calibration tool: from a recording (folder or video file) of a
// calibration pattern to the cameras' intrinsics and extrinsics and, for a
// recording with IMU data unless `visual_only`, the IMU-to-camera
// transforms, the IMU biases and the camera time shift, returned
// as JSON text {"calibration": ..., "report": ...} and optionally written to
// calibration.json and a report file. Python reaches it through
// kelvaro.calibration.run.
//
// Progress goes to standard output, errors to standard error. Input errors
// are thrown as std::runtime_error "Kelvaro <message>" after the line
// "Kelvaro ERROR: <message>". Runs on the calling thread (corner detection
// has worker threads of its own).

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace camcalib {
class CamCalibState;
class CamImuCalibState;
struct CamImuOptArgs;
} // namespace camcalib

namespace kelvaro {
namespace calibration {

struct Args {
    std::string dataset_path;                 // recording folder or video file
    std::string cam_model = "pinhole-radtan8"; // model, or one per camera, comma-separated
    std::string pattern_type = "aprilgrid-6x6"; // aprilgrid-NxM, checkerboard-NxM, circlegrid-NxM
    float tag_size = -1.0f;                   // metres; not above 0: not given
    bool verbose = false;                     // full parameter block every iteration
    std::string cache_path;                   // corner and pose caches, result fallback folder; empty: none
    std::string output;                       // calibration.json path; its folder must exist
    int32_t min_pose_inliers = 5;             // initial-pose inliers for an image to tie cameras together
    double huber_threshold = 4.0;             // pixels
    int32_t min_frame_corners = 4;            // corners of an image in the camera-IMU phase
    std::array<double, 4> imu_noise_std = {0.016, 0.000282, 0.001, 0.0001};
    double stop_threshold = 1e-8;             // change of the mean reprojection error, pixels
    bool opt_cam_time_offset = false;
    bool opt_imu_scale = false;
    bool opt_mocap = false;
    uint64_t num_cam_iterations = 70;
    uint64_t num_imu_iterations = 50;
    bool visual_only = false;                 // skip the camera-IMU phase
    bool imu_extrinsics_from_first_camera = false;
    std::string calib_pattern_path;           // pattern definition file
    bool use_base_calibration = false;        // start from the dataset's calibration.json
    double shift_frame_timestamps_seconds = 0.0;
    double duplicate_image_threshold = -1.0;  // negative: no repeated-image test
    std::string base_calibration_path;        // filled by `run`
    std::string video_filter;                 // ffmpeg filter of the decoder
    std::string pose_name;                    // "pose" records of this name only
    std::string report_path;                  // report JSON path; its folder must exist
    bool preload = false;                     // decode every image while loading
    std::string pattern_definition;           // filled by `run`
};

// Runs the calibration; completes `args` in place (base_calibration_path,
// visual_only, cache_path, tag_size, pattern_definition). Returns '' when
// the dataset path does not exist (after "No such folder: <path>" on
// standard error) or when no corner was detected.
//
// Nothing wrong is written as a success: the camera models and the result
// paths (`output`, `report_path`: not a folder, in a folder that exists, not a
// file of the recording) are
// checked before anything else, each camera needs enough views of the pattern for
// its model (at different tilts: a camera standing still gives one view), and the result of each phase is checked (reprojection errors,
// focal length and principal point for the image size, IMU biases, and
// camera-IMU reprojections not far worse than the camera phase's: IMU data
// that does not agree with the images, as from unsynchronised clocks without
// `opt_cam_time_offset`) before it is written; a failed check fails the run
// naming the check and its figures. Base calibration intrinsics implausible
// for the recording's image size are refused before the camera phase.
// Models the engine cannot read (eucm, ucm, ds) are calibrated with a
// warning at the start and when written.
std::string run(Args &args);

// Thrown out of `run` when its `interrupted` check said to stop; the run
// then has written nothing.
struct Interrupted : std::exception {
    const char *what() const noexcept override { return "Kelvaro calibration interrupted"; }
};

// As run(args), asking `interrupted` on the calling thread at least between
// any two images of the corner detection (and every few milliseconds while
// it waits for its workers), optimisation steps and a few thousand lines of
// data.jsonl; when it returns true the run ends by throwing Interrupted.
std::string run(Args &args, const std::function<bool()> &interrupted);

// The optimisation steps of the camera phase on a state ready for them: up
// to `num_cam_iterations`, ending at the first that reports convergence.
// An estimate that is no longer finite (no corner left to measure it by, or
// a parameter not a number) fails at once, naming the phase and the step.
void runCameraSteps(const Args &args, camcalib::CamCalibState &state, const std::function<void()> &checkInterrupt);

// The same for the camera-IMU phase on a state with its measurements
// loaded: up to `num_imu_iterations` steps with `options`. An estimate that
// is no longer finite (its error, the IMU trajectory, the IMU biases,
// gravity, a camera's transform or intrinsics, the motion-capture
// alignment) fails at once, naming the phase, the step and what was lost.
void runImuSteps(const Args &args, camcalib::CamImuCalibState &state, const camcalib::CamImuOptArgs &options,
    const std::function<void()> &checkInterrupt);

// Checks and completes the dataset arguments; false when the path does not exist.
bool checkDatasetArguments(Args &args);
// Checks the pattern arguments and fills `pattern_definition`.
void checkPatternArguments(Args &args, bool singleCamera, bool supportsImu);
// The pattern definition JSON of a pattern type ("checkerboard-7x10") and
// size; '' when the type is not one of the three kinds with two positive
// integer sizes.
std::string makePatternDefinition(const std::string &patternType, float size);
bool readTextFile(const std::string &path, std::string &text);
// printf of two sizes into a string of exactly the formatted length.
std::string formatString(const char *format, std::size_t a, std::size_t b);

} // namespace calibration
} // namespace kelvaro

#endif
